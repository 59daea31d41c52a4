#include "numparse.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "scoped.h"

namespace {

// Whole-text decimal conversion to 64 bits, then a range check.
bool parse_decimal(const char *text, long long min, long long max,
                   long long *value) {
  errno = 0;
  char *end = nullptr;
  long long converted = std::strtoll(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno == ERANGE || converted < min ||
      converted > max) {
    return false;
  }
  *value = converted;
  return true;
}

}  // namespace

int parse_gid_text(const char *text, gid_t *gid) {
  long long value;
  if (!parse_decimal(text, 0, UINT32_MAX, &value)) {
    return 0;
  }
  *gid = static_cast<gid_t>(value);
  return 1;
}

// The conversion stops before the byte that ends the field (a separator,
// which is no digit), unless the field is only spaces: then it may skip on,
// and ends past the field, which fails as trailing text does.
int parse_gid_field(const char *begin, const char *end, gid_t *gid) {
  // Digits alone, the field of nearly every line, need no conversion call.
  std::uint64_t digits_value = 0;
  const char *at = begin;
  for (; at != end && *at >= '0' && *at <= '9' && digits_value <= UINT32_MAX;
       at++) {
    digits_value = digits_value * 10 + static_cast<std::uint64_t>(*at - '0');
  }
  if (at == end && begin != end) {
    if (digits_value > UINT32_MAX) {
      return 0;
    }
    *gid = static_cast<gid_t>(digits_value);
    return 1;
  }
  errno_guard keep;
  errno = 0;
  char *stop = nullptr;
  long long converted = std::strtoll(begin, &stop, 10);
  bool valid = begin != end && stop == end && errno != ERANGE &&
               converted >= 0 && converted <= UINT32_MAX;
  if (!valid) {
    return 0;
  }
  *gid = static_cast<gid_t>(converted);
  return 1;
}

int parse_pid_text(const char *text, pid_t *pid) {
  long long value;
  if (!parse_decimal(text, INT32_MIN, INT32_MAX, &value)) {
    return 0;
  }
  *pid = static_cast<pid_t>(value);
  return 1;
}
