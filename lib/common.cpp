#include "common.h"

#include <syslog.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scoped.h"

const char *prog_name = "murrel";

void set_prog_name(const char *argv0) {
  const char *slash = std::strrchr(argv0, '/');
  prog_name = slash != nullptr ? slash + 1 : argv0;
}

void setup_message_catalogue() {
  setlocale(LC_ALL, "");
  bindtextdomain(TEXT_DOMAIN, LOCALE_DIR);
  textdomain(TEXT_DOMAIN);
}

namespace {

// Switches LC_ALL to "C" and returns the previous locale's name; null, with
// the locale left alone, when that name cannot be had. errno survives, so
// that "%m" still reports the caller's error.
malloc_ptr<char> switch_to_c_locale() {
  errno_guard keep;
  const char *current = setlocale(LC_ALL, nullptr);
  malloc_ptr<char> previous(current != nullptr ? strdup(current) : nullptr);
  if (previous != nullptr) {
    setlocale(LC_ALL, "C");
  }
  return previous;
}

}  // namespace

void log_untranslated(int priority, const char *format, ...) {
  errno_guard keep;
  malloc_ptr<char> previous = switch_to_c_locale();
  va_list args;
  va_start(args, format);
  vsyslog(priority, format, args);
  va_end(args);
  if (previous != nullptr) {
    setlocale(LC_ALL, previous.get());
  }
}

void assertion_failed(const char *module, const char *function,
                      const char *expression) {
  std::fprintf(stderr, "%s: %s: %s: assertion '%s' failed\n", prog_name, module,
               function, expression);
  std::abort();
}
