// Password hashing through the system's crypt, with the check that the
// library supports the requested method.
#pragma once

#include <crypt.h>

#include "scoped.h"

enum class hash_status { hashed, failed, method_unsupported };

// What hashing one password came to, before anything is reported.
struct password_hash {
  hash_status status = hash_status::failed;
  const char *text = nullptr;  // hashed: the hash, in the work area
  first_error error;           // failed: errno as the library left it
};

// Hashes in the caller's work area, touching no other storage and printing
// nothing, so that threads can hash side by side. A null result, or the
// library's failure text for a DES setting or for a password it refused as
// too long, has failed; any other "$" setting with a result of 13 characters
// or fewer names a method the library lacks.
password_hash hash_password(const char *clear, const char *salt,
                            crypt_data *area);

// The hash's text, or null with errno set when hashing failed. For a method
// the library lacks it reports that and ends the process (status 1), so it is
// called where that exit may happen: in input order, on the thread that
// applies the result.
const char *accept_password_hash(const password_hash &hash, const char *salt);
