// Setting strings for crypt: method prefix, rounds part or cost, and random
// salt, and the process's random seeding.
#pragma once

#include <cstddef>
#include <cstdint>

// method null: from the login definitions. rounds null: no preferred count.
// The result lives in a static buffer that the next call overwrites.
// "BCRYPT" and "YESCRYPT" settings come from libxcrypt with salt bytes from
// the kernel; when the library cannot make one, the result is the method's
// bare prefix ("$2b$", "$y$"), which no crypt accepts.
const char *crypt_make_salt(const char *method, const std::int32_t *rounds);

// The method name crypt_make_salt works with for this method argument: the
// argument, else ENCRYPT_METHOD, else "MD5" or "DES" by MD5_CRYPT_ENAB where
// that is set. Where none of them names a method, or one it does not know
// (which it reports), it uses libxcrypt's preferred method at its default
// cost, and gives that method's name ("YESCRYPT" on current systems).
const char *crypt_salt_method(const char *method);

// Whether crypt_make_salt(method, rounds) prints nothing, at this and every
// later call: false when it would report the method name or a rounds item it
// reads. Salts made ahead of their lines need this, as each call would
// repeat the message.
bool crypt_make_salt_is_silent(const char *method, const std::int32_t *rounds);

// Bytes one hash of that method takes while it runs, where that grows with
// the cost (yescrypt); 0 where it is small and fixed. It reads the cost as
// crypt_make_salt does, so ask it only where that call is silent.
std::size_t crypt_hash_memory(const char *method, const std::int32_t *rounds);

const char *rounds_prefix(const std::int32_t *rounds);
std::int32_t random_in_range(std::int32_t min, std::int32_t max);
// Seeds random() from the time and the process id, once per process.
void seed_random();
// Salt bytes from the kernel, waiting for its generator at early boot;
// false when it gives none (salt_bytes.cpp; a test links a seeded stand-in
// in its place, so that its runs repeat).
bool fill_salt_bytes(unsigned char *bytes, std::size_t size);
void gensalt(int salt_size);
