// Password hashing through the system's crypt, with the check that the
// library supports the requested method.
#pragma once

// The encrypted text in static storage, or null with errno set when crypt
// fails; ends the process (status 1) when the method is unsupported.
const char *encrypt_password(const char *clear, const char *salt);
