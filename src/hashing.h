// Hashing the passwords of the input: each line gets its salt as it is read,
// in input order; it is hashed, on worker threads when that pays; and it is
// applied, in input order, on the calling thread. So every random draw,
// message and exit comes as in a run that takes one line at a time.
#pragma once

#include <crypt.h>

#include <cstddef>
#include <string>

#include "encrypt.h"

enum class line_shape { too_long, no_password, name_and_password };

// One input line from reading to applying.
struct input_line {
  std::string text;  // as read, then cut at its newline and its first colon
  line_shape shape = line_shape::too_long;
  std::size_t password_at = 0;  // where the password starts in text
  std::string salt;             // empty: the password is stored as given
  password_hash hash;           // once hashed; its text points into hashed
  // The hash copied out of the work area, which the next line reuses; held
  // here so that the hashing threads allocate nothing.
  char hashed[CRYPT_OUTPUT_SIZE] = "";

  const char *name() const { return text.c_str(); }
  const char *password() const { return text.c_str() + password_at; }
};

// Sets text, shape and password_at from the next line of the input; false
// at its end.
using line_reader = bool (*)(input_line &line);
// Applies one line, salted and hashed.
using line_applier = void (*)(const input_line &line);

// Reads, hashes and applies every line of the input; throws std::bad_alloc
// when memory runs out.
void hash_and_apply_input(line_reader read, line_applier apply);

// The text to store for the line's password: as given, or its hash; null
// with errno set when hashing failed. Ends the process when the library
// lacks the method.
const char *password_to_store(const input_line &line);
