// Conventions every module shares: the program name that starts each
// diagnostic, translated messages, untranslated system-log messages, exit
// statuses and the assertion that guards programming errors.
#pragma once

#include <libintl.h>
#include <locale.h>

#include <string>
#include <string_view>

// Last path component of argv[0]; "murrel" until start-up sets it.
extern const char *prog_name;

// Text domain and catalogue directory of the translated diagnostics.
inline constexpr const char *TEXT_DOMAIN = "lantern";
inline constexpr const char *LOCALE_DIR = MURREL_LOCALEDIR;

// Translate a diagnostic through the message catalogue.
#define _(msgid) dcgettext(nullptr, msgid, LC_MESSAGES)

enum exit_status {
  STATUS_SUCCESS = 0,
  STATUS_FAILURE = 1,
  STATUS_USAGE = 2,
  STATUS_BAD_ROOT = 3,
  STATUS_NO_MEMORY = 13,
};

// Sets prog_name from argv[0]: the text after the last "/", or all of it.
void set_prog_name(const char *argv0);

// Locale from the environment and the "lantern" catalogue.
void setup_message_catalogue();

// The text as a message shows it: printable characters, UTF-8 included, as
// they are; control characters (tab, newline and carriage return as \t, \n,
// \r) and bytes of no printable UTF-8 character as \xHH. So input echoed in
// a message cannot act on the terminal that shows it.
std::string shown_text(std::string_view text);

// Logs an untranslated message: the LC_ALL locale is switched to "C" around
// the call (so "%m" also comes out untranslated) unless its name cannot be
// had, in which case the message is logged as the locale stands.
void log_untranslated(int priority, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Reports a failed consistency check naming module and function, and ends
// the process. The expression is printed as written, and the texts of the
// existing checks ("NULL != member", "NULL != gr2->prev", ...) are fixed on
// purpose: keep their spelling, variable names included.
[[noreturn]] void assertion_failed(const char *module, const char *function,
                                   const char *expression);

#define MODULE_ASSERT(module, expression) \
  ((expression) ? static_cast<void>(0)    \
                : assertion_failed(module, __func__, #expression))
