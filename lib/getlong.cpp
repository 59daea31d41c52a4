#include "getlong.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace {

bool starts_negative(const char *text) {
  while (std::isspace(static_cast<unsigned char>(*text))) {
    text++;
  }
  return *text == '-';
}

}  // namespace

int getlong(const char *text, std::int32_t *value) {
  errno = 0;
  char *end = nullptr;
  long long converted = std::strtoll(text, &end, 0);
  if (*text == '\0' || *end != '\0' || errno == ERANGE ||
      converted < INT32_MIN || converted > INT32_MAX) {
    return 0;
  }
  *value = static_cast<std::int32_t>(converted);
  return 1;
}

int getulong(const char *text, std::uint32_t *value) {
  errno = 0;
  char *end = nullptr;
  unsigned long long converted = std::strtoull(text, &end, 0);
  if (*text == '\0' || *end != '\0' || errno == ERANGE) {
    return 0;
  }
  // strtoull negates a leading minus in its own width; the magnitude must
  // fit 32 bits before the negation is redone in 32-bit arithmetic.
  bool negative = starts_negative(text);
  unsigned long long magnitude = negative ? 0ULL - converted : converted;
  if (magnitude > UINT32_MAX) {
    return 0;
  }
  std::uint32_t result = static_cast<std::uint32_t>(magnitude);
  *value = negative ? 0U - result : result;
  return 1;
}
