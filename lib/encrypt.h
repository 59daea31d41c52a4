// Password hashing through the system's crypt, with the check that the
// library supports the requested method.
#pragma once

// The encrypted text in static storage, or null with errno set when crypt
// fails; ends the process (status 1) when the method is unsupported.
const char *encrypt_password(const char *clear, const char *salt);

// The checks that encrypt_password applies to the result of crypt (or of
// crypt_r, for callers that hash on several threads), with errno as the
// library left it: null, and the library's failure text for a DES setting or
// for a password it refused as too long, give null; any other "$" setting
// with a result of 13 characters or fewer ends the process (status 1); a
// 13-character DES result is copied into static storage.
const char *check_crypt_result(const char *result, const char *salt);
