#include "encrypt.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.h"

namespace {

// A traditional DES hash is exactly this long; a hash for a "$" setting
// that is not longer means the library lacks the method.
constexpr std::size_t DES_HASH_LENGTH = 13;

// libxcrypt reports most failures with a short text beginning with "*",
// which no hash begins with, rather than with null. Taken as a hash it would
// lock the group out while the run reported success.
bool is_failure_text(const char *result) { return result[0] == '*'; }

// A failure text for a "$" setting is left to the unsupported-method check,
// unless the library said the password itself was out of range.
bool failed(const char *result, const char *salt) {
  return result == nullptr ||
         (is_failure_text(result) && (salt[0] != '$' || errno == ERANGE));
}

bool method_unsupported(const char *result, const char *salt) {
  return salt[0] == '$' && std::strlen(result) <= DES_HASH_LENGTH;
}

char unknown_method[] = "$x$";

const char *method_name(char letter) {
  switch (letter) {
    case '1':
      return "MD5";
    case '2':
      return "BCRYPT";
    case '5':
      return "SHA256";
    case '6':
      return "SHA512";
    default:
      unknown_method[1] = letter;
      return unknown_method;
  }
}

}  // namespace

password_hash hash_password(const char *clear, const char *salt,
                            crypt_data *area) {
  // crypt_r, not crypt_rn: it fails the way crypt does, with a failure text
  // or null as the library is built.
  errno = 0;
  const char *result = crypt_r(clear, salt, area);
  password_hash hash;
  if (failed(result, salt)) {
    hash.error.note();
  } else if (method_unsupported(result, salt)) {
    hash.status = hash_status::method_unsupported;
  } else {
    hash.status = hash_status::hashed;
    hash.text = result;
  }
  return hash;
}

const char *accept_password_hash(const password_hash &hash, const char *salt) {
  switch (hash.status) {
    case hash_status::hashed:
      return hash.text;
    case hash_status::failed:
      hash.error.restore();
      return nullptr;
    case hash_status::method_unsupported:
      break;
  }
  std::fprintf(stderr, _("crypt method not supported by libcrypt? (%s)\n"),
               method_name(salt[1]));
  std::exit(STATUS_FAILURE);
}
