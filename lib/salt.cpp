#include "salt.h"

#include <crypt.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common.h"
#include "getlong.h"
#include "logindefs.h"

namespace {

constexpr int MIN_SALT_SIZE = 8;
constexpr int MAX_SALT_SIZE = 16;
// MD5 and DES settings always carry this many salt characters.
constexpr int FIXED_SALT_SIZE = 8;
constexpr long MIN_ROUNDS = 1000;
constexpr long MAX_ROUNDS = 999999999;

// The methods whose settings libxcrypt makes (crypt_gensalt_rn). The cost
// is -s, else the login-definition items by the rules of the SHA rounds
// items (a one-item method has no maximum), clamped to the method's range;
// -s 0 leaves it to the library.
struct library_method {
  const char *name;
  const char *prefix;
  const char *min_item;
  const char *max_item;  // null: the cost is one item
  long lowest_cost;
  long highest_cost;
  unsigned long unset_cost;  // neither -s nor an item
  unsigned long library_default_cost;
  // One hash takes 2 to the power of (cost + this) bytes; 0: a small fixed
  // amount.
  unsigned memory_shift;
};

// Asks crypt_gensalt_rn for its own default cost.
constexpr unsigned long LIBRARY_DEFAULT_COST = 0;

// libxcrypt's default bcrypt cost (5) is too cheap for a password. Its
// yescrypt works on 128 * r * N bytes, which its cost c sets to 2^(c + 19).
constexpr library_method LIBRARY_METHODS[] = {
    {"BCRYPT", "$2b$", "BCRYPT_MIN_ROUNDS", "BCRYPT_MAX_ROUNDS", 4, 31, 12, 5,
     0},
    {"YESCRYPT", "$y$", "YESCRYPT_COST_FACTOR", nullptr, 1, 11,
     LIBRARY_DEFAULT_COST, 5, 19},
};

// A full-strength salt for both: bcrypt takes 128 bits, and libxcrypt draws
// as many for yescrypt when it fetches them itself.
constexpr std::size_t LIBRARY_SALT_BYTES = 16;

// Longest setting: "$6$", "rounds=999999999$" and 16 salt characters; the
// library's are shorter ("$y$jFT$" or "$2b$31$" and 22 characters), but it
// asks for room for any setting it might make.
char result[CRYPT_GENSALT_OUTPUT_SIZE];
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

// -s 0: no rounds part or cost, so the hashing function applies its own.
bool leaves_cost_to_library(const std::int32_t *rounds) {
  return rounds != nullptr && *rounds == 0;
}

// The preferred count, else the count the login definitions give, read
// minimum first; none when neither sets one.
std::optional<long> requested_count(const std::int32_t *rounds,
                                    const char *min_item,
                                    const char *max_item) {
  if (rounds != nullptr) {
    return *rounds;
  }
  std::int32_t min_rounds = logindefs_get_long(min_item, -1);
  std::int32_t max_rounds =
      max_item != nullptr ? logindefs_get_long(max_item, -1) : -1;
  if (min_rounds == -1 && max_rounds == -1) {
    return std::nullopt;
  }
  return configured_rounds(min_rounds, max_rounds);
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

const library_method *find_library_method(const char *method) {
  for (const library_method &known : LIBRARY_METHODS) {
    if (std::strcmp(method, known.name) == 0) {
      return &known;
    }
  }
  return nullptr;
}

// libxcrypt's preferred method, for a run whose configuration chooses none
// (or one this program does not know): the strongest the library offers,
// at its default cost, never the 8-character DES.
const char *preferred_prefix() {
  const char *prefix = crypt_preferred_method();
  return prefix != nullptr ? prefix : "$y$";
}

// The preferred method by the name -c gives it, where it has one.
const char *preferred_method_name() {
  const char *prefix = preferred_prefix();
  for (const library_method &known : LIBRARY_METHODS) {
    if (std::strcmp(prefix, known.prefix) == 0) {
      return known.name;
    }
  }
  if (std::strcmp(prefix, "$6$") == 0) {
    return "SHA512";
  }
  return prefix;
}

bool is_known_method(const char *method) {
  return is_sha_method(method) || find_library_method(method) != nullptr ||
         std::strcmp(method, "MD5") == 0 || std::strcmp(method, "DES") == 0;
}

// Whether the count is read without reporting an item: every item that
// requested_count reads parses (a null name is no item).
bool count_items_parse(const char *min_item, const char *max_item) {
  for (const char *name : {min_item, max_item}) {
    const char *value = name != nullptr ? logindefs_get_str(name) : nullptr;
    std::int32_t ignored = 0;
    if (value != nullptr && getlong(value, &ignored) == 0) {
      return false;
    }
  }
  return true;
}

unsigned long library_cost(const library_method &method,
                           const std::int32_t *rounds) {
  if (leaves_cost_to_library(rounds)) {
    return LIBRARY_DEFAULT_COST;
  }
  std::optional<long> count =
      requested_count(rounds, method.min_item, method.max_item);
  if (!count.has_value()) {
    return method.unset_cost;
  }
  return static_cast<unsigned long>(
      std::clamp(*count, method.lowest_cost, method.highest_cost));
}

// When the library cannot make the setting, the bare prefix stands in:
// hashing with it fails, and the line reports the method unsupported where
// it is applied, in input order.
void make_setting_with_cost(const char *prefix, unsigned long cost) {
  unsigned char bytes[LIBRARY_SALT_BYTES];
  // Without bytes of ours the library fetches its own from the system.
  bool have_bytes = fill_salt_bytes(bytes, sizeof bytes);
  if (crypt_gensalt_rn(prefix, cost,
                       have_bytes ? reinterpret_cast<char *>(bytes) : nullptr,
                       sizeof bytes, result, sizeof result) == nullptr) {
    std::strcpy(result, prefix);
  }
}

// The cost is chosen first, so a draw for it precedes the salt bytes.
void make_library_setting(const library_method &method,
                          const std::int32_t *rounds) {
  make_setting_with_cost(method.prefix, library_cost(method, rounds));
}

// What a method name no setting is known for gets: it is reported, and
// the preferred method used.
void make_preferred_setting(const char *unknown_method) {
  if (unknown_method != nullptr) {
    std::fprintf(stderr,
                 _("Invalid ENCRYPT_METHOD value: '%s'.\n"
                   "Defaulting to %s.\n"),
                 shown_text(unknown_method).c_str(), preferred_method_name());
  }
  make_setting_with_cost(preferred_prefix(), LIBRARY_DEFAULT_COST);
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
  return FIXED_SALT_SIZE;
}

// The method the argument or the login definitions name, null where none
// does: the argument, else ENCRYPT_METHOD, else, where MD5_CRYPT_ENAB is
// set, "MD5" or "DES" by its value.
const char *chosen_method(const char *method) {
  if (method == nullptr) {
    method = logindefs_get_str("ENCRYPT_METHOD");
  }
  if (method == nullptr && logindefs_get_str("MD5_CRYPT_ENAB") != nullptr) {
    method = logindefs_get_bool("MD5_CRYPT_ENAB") ? "MD5" : "DES";
  }
  return method;
}

}  // namespace

const char *crypt_salt_method(const char *method) {
  method = chosen_method(method);
  return method != nullptr && is_known_method(method) ? method
                                                      : preferred_method_name();
}

bool crypt_make_salt_is_silent(const char *method, const std::int32_t *rounds) {
  method = chosen_method(method);
  if (method == nullptr) {
    return true;
  }
  if (const library_method *library = find_library_method(method)) {
    return rounds != nullptr ||
           count_items_parse(library->min_item, library->max_item);
  }
  if (!is_sha_method(method)) {
    return is_known_method(method);
  }
  return rounds != nullptr ||
         count_items_parse("SHA_CRYPT_MIN_ROUNDS", "SHA_CRYPT_MAX_ROUNDS");
}

std::size_t crypt_hash_memory(const char *method, const std::int32_t *rounds) {
  method = chosen_method(method);
  bool preferred = method == nullptr || !is_known_method(method);
  const library_method *library =
      find_library_method(crypt_salt_method(method));
  if (library == nullptr || library->memory_shift == 0) {
    return 0;
  }
  unsigned long cost =
      preferred ? LIBRARY_DEFAULT_COST : library_cost(*library, rounds);
  if (cost == LIBRARY_DEFAULT_COST) {
    cost = library->library_default_cost;
  }
  return std::size_t{1} << (cost + library->memory_shift);
}

const char *crypt_make_salt(const char *method, const std::int32_t *rounds) {
  result[0] = '\0';
  method = chosen_method(method);
  if (method == nullptr || !is_known_method(method)) {
    make_preferred_setting(method);
    return result;
  }
  if (const library_method *library = find_library_method(method)) {
    make_library_setting(*library, rounds);
    return result;
  }
  int salt_len = begin_setting(method, rounds);
  // The assertion text is the expression as written.
  // clang-format off
  MODULE_ASSERT("salt", sizeof (result) > strlen (result) + salt_len);
  // clang-format on
  gensalt(salt_len);
  std::strncat(result, salt_chars, sizeof result - 1 - std::strlen(result));
  return result;
}

const char *rounds_prefix(const std::int32_t *rounds) {
  if (leaves_cost_to_library(rounds)) {
    return "";
  }
  std::optional<long> count =
      requested_count(rounds, "SHA_CRYPT_MIN_ROUNDS", "SHA_CRYPT_MAX_ROUNDS");
  if (!count.has_value()) {
    return "";
  }
  std::snprintf(rounds_text, sizeof rounds_text, "rounds=%ld$",
                std::clamp(*count, MIN_ROUNDS, MAX_ROUNDS));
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
