#include "salt.h"

#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "getlong.h"
#include "logindefs.h"
#include "testing.h"

namespace {

constexpr int MIN_SALT_SIZE = 8;
constexpr int MAX_SALT_SIZE = 16;
// MD5 and DES settings always carry this many salt characters.
constexpr int FIXED_SALT_SIZE = 8;
constexpr long MIN_ROUNDS = 1000;
constexpr long MAX_ROUNDS = 999999999;

// Longest setting: "$6$", "rounds=999999999$" and 16 salt characters.
char result[40];
// Up to 15 characters before the last draw plus its six.
char salt_chars[32];
char rounds_text[sizeof "rounds=999999999$"];
bool seeded = false;

// Rounds from the login definitions; -1 marks an unset item.
long configured_rounds(std::int32_t min_rounds, std::int32_t max_rounds) {
  if (max_rounds == -1) {
    return min_rounds;
  }
  if (min_rounds == -1) {
    return max_rounds;
  }
  if (min_rounds > max_rounds) {
    return min_rounds;
  }
  return random_in_range(min_rounds, max_rounds);
}

// Starts a SHA setting; the salt size is drawn after the rounds so that the
// draws of one call keep their order.
int begin_sha_setting(const char *prefix, const std::int32_t *rounds) {
  std::strcpy(result, prefix);
  std::strcat(result, rounds_prefix(rounds));
  return random_in_range(MIN_SALT_SIZE, MAX_SALT_SIZE);
}

bool is_sha_method(const char *method) {
  return std::strcmp(method, "SHA256") == 0 ||
         std::strcmp(method, "SHA512") == 0;
}

bool is_known_method(const char *method) {
  return is_sha_method(method) || std::strcmp(method, "MD5") == 0 ||
         std::strcmp(method, "DES") == 0;
}

// Whether rounds_prefix reads the item without reporting it.
bool rounds_item_parses(const char *name) {
  const char *value = logindefs_get_str(name);
  std::int32_t ignored = 0;
  return value == nullptr || getlong(value, &ignored) != 0;
}

// Writes the method prefix (and rounds part) into the result and gives the
// number of salt characters the method takes.
int begin_setting(const char *method, const std::int32_t *rounds) {
  if (std::strcmp(method, "MD5") == 0) {
    std::strcpy(result, "$1$");
    return FIXED_SALT_SIZE;
  }
  if (std::strcmp(method, "SHA256") == 0) {
    return begin_sha_setting("$5$", rounds);
  }
  if (std::strcmp(method, "SHA512") == 0) {
    return begin_sha_setting("$6$", rounds);
  }
  if (!is_known_method(method)) {
    std::fprintf(stderr,
                 _("Invalid ENCRYPT_METHOD value: '%s'.\n"
                   "Defaulting to DES.\n"),
                 method);
  }
  return FIXED_SALT_SIZE;
}

}  // namespace

const char *crypt_salt_method(const char *method) {
  if (method == nullptr) {
    method = logindefs_get_str("ENCRYPT_METHOD");
  }
  if (method == nullptr) {
    method = logindefs_get_bool("MD5_CRYPT_ENAB") ? "MD5" : "DES";
  }
  return method;
}

bool crypt_make_salt_is_silent(const char *method, const std::int32_t *rounds) {
  method = crypt_salt_method(method);
  if (!is_sha_method(method)) {
    return is_known_method(method);
  }
  return rounds != nullptr || (rounds_item_parses("SHA_CRYPT_MIN_ROUNDS") &&
                               rounds_item_parses("SHA_CRYPT_MAX_ROUNDS"));
}

const char *crypt_make_salt(const char *method, const std::int32_t *rounds) {
  result[0] = '\0';
  int salt_len = begin_setting(crypt_salt_method(method), rounds);
  // The assertion text is the expression as written.
  // clang-format off
  MODULE_ASSERT("salt", sizeof (result) > strlen (result) + salt_len);
  // clang-format on
  gensalt(salt_len);
  std::strncat(result, salt_chars, sizeof result - 1 - std::strlen(result));
  return result;
}

const char *rounds_prefix(const std::int32_t *rounds) {
  long value = 0;
  if (rounds != nullptr) {
    if (*rounds == 0) {
      return "";  // the hashing function applies its own default
    }
    value = *rounds;
  } else {
    std::int32_t min_rounds = logindefs_get_long("SHA_CRYPT_MIN_ROUNDS", -1);
    std::int32_t max_rounds = logindefs_get_long("SHA_CRYPT_MAX_ROUNDS", -1);
    if (min_rounds == -1 && max_rounds == -1) {
      return "";
    }
    value = configured_rounds(min_rounds, max_rounds);
  }
  if (value > MAX_ROUNDS) {
    value = MAX_ROUNDS;
  }
  if (value < MIN_ROUNDS) {
    value = MIN_ROUNDS;
  }
  std::snprintf(rounds_text, sizeof rounds_text, "rounds=%ld$", value);
  return rounds_text;
}

std::int32_t random_in_range(std::int32_t min, std::int32_t max) {
  seed_random();
  double r = static_cast<double>(random());
  double v = (static_cast<double>(max) + 1.0) -
             (static_cast<double>(max) - static_cast<double>(min) + 1.0) * r /
                 2147483647.0;
  // Compared before the conversion: max + 1 may lie outside 32 bits.
  double k = std::trunc(v);
  if (k < min || k > max) {
    return max;
  }
  return static_cast<std::int32_t>(k);
}

void seed_random() {
  if (seeded) {
    return;
  }
  timeval now{};
  gettimeofday(&now, nullptr);
  srandom(static_cast<unsigned>(now.tv_sec ^ now.tv_usec ^ getpid()));
  seeded = true;
}

void seed_random_with(unsigned seed) {
  srandom(seed);
  seeded = true;
}

void gensalt(int salt_size) {
  MODULE_ASSERT("salt",
                salt_size >= MIN_SALT_SIZE && salt_size <= MAX_SALT_SIZE);
  seed_random();
  salt_chars[0] = '\0';
  std::strcat(salt_chars, l64a(random()));
  // At least two draws, so that no salt rests on a single draw.
  do {
    std::strcat(salt_chars, l64a(random()));
  } while (std::strlen(salt_chars) < static_cast<std::size_t>(salt_size));
  salt_chars[salt_size] = '\0';
}
