#include "common.h"

#include <syslog.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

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

void log_untranslated(int priority, const char *format, ...) {
  int saved_errno = errno;
  const char *current = setlocale(LC_ALL, nullptr);
  std::unique_ptr<char, decltype(&std::free)> saved(
      current != nullptr ? strdup(current) : nullptr, &std::free);
  if (saved != nullptr) {
    setlocale(LC_ALL, "C");
  }
  va_list args;
  va_start(args, format);
  errno = saved_errno;
  vsyslog(priority, format, args);
  va_end(args);
  if (saved != nullptr) {
    setlocale(LC_ALL, saved.get());
  }
  errno = saved_errno;
}

void assertion_failed(const char *module, const char *function,
                      const char *expression) {
  std::fprintf(stderr, "%s: %s: %s: assertion '%s' failed\n", prog_name, module,
               function, expression);
  std::abort();
}
