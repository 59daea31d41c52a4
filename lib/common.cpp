#include "common.h"

#include <syslog.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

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

// The length of the UTF-8 sequence of a printable character at the start of
// the text; 0 for a byte that starts none (a stray or overlong byte, a
// surrogate, past U+10FFFF, or a C1 control, which terminals may act on).
std::size_t printable_sequence(std::string_view text) {
  auto byte = [&](std::size_t at) {
    return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u;
  };
  unsigned lead = byte(0);
  std::size_t length = lead < 0x80                    ? 1
                       : lead >= 0xc2 && lead <= 0xdf ? 2
                       : lead >= 0xe0 && lead <= 0xef ? 3
                       : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                      : 0;
  if (length == 1) {
    return lead >= 0x20 && lead != 0x7f ? 1 : 0;
  }
  for (std::size_t at = 1; at < length; at++) {
    if ((byte(at) & 0xc0) != 0x80) {
      return 0;
    }
  }
  unsigned second = byte(1);
  bool valid =
      length != 0 && !(lead == 0xc2 && second < 0xa0) &&
      !(lead == 0xe0 && second < 0xa0) && !(lead == 0xed && second >= 0xa0) &&
      !(lead == 0xf0 && second < 0x90) && !(lead == 0xf4 && second >= 0x90);
  return valid ? length : 0;
}

void append_escaped(std::string &shown, unsigned char byte) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  switch (byte) {
    case '\t':
      shown += "\\t";
      return;
    case '\n':
      shown += "\\n";
      return;
    case '\r':
      shown += "\\r";
      return;
    default:
      shown += "\\x";
      shown += DIGITS[byte >> 4];
      shown += DIGITS[byte & 0xf];
  }
}

}  // namespace

std::string shown_text(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  while (!text.empty()) {
    std::size_t length = printable_sequence(text);
    if (length == 0) {
      append_escaped(shown, static_cast<unsigned char>(text[0]));
      length = 1;
    } else {
      shown.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return shown;
}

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
