#include "encrypt.h"

#include <crypt.h>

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

char des_result[128];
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

const char *check_crypt_result(const char *result, const char *salt) {
  if (failed(result, salt)) {
    return nullptr;
  }
  std::size_t length = std::strlen(result);
  if (salt[0] == '$') {
    if (length > DES_HASH_LENGTH) {
      return result;
    }
    std::fprintf(stderr, _("crypt method not supported by libcrypt? (%s)\n"),
                 method_name(salt[1]));
    std::exit(STATUS_FAILURE);
  }
  if (length != DES_HASH_LENGTH) {
    return result;
  }
  std::memcpy(des_result, result, DES_HASH_LENGTH + 1);
  return des_result;
}

const char *encrypt_password(const char *clear, const char *salt) {
  return check_crypt_result(crypt(clear, salt), salt);
}
