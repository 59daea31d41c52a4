// A small "name:value" record format for exercising the database engine on
// its own, and helpers to look at a loaded list.
#pragma once

#include <string>
#include <vector>

#include "commonio.h"

struct pair_record {
  char *name;
  char *value;
};

// Parses "name:value" (a non-empty name before the first colon); put
// refuses a value that holds '!', so that a test can make a commit fail.
extern const text_db_ops pair_ops;
// The same read through the account files' line reader, which joins
// backslash-newline continuations.
extern const text_db_ops continued_pair_ops;

// A descriptor for the file at path with pair_ops; every other field zero.
text_db make_pair_db(const std::string &path,
                     const text_db_ops *ops = &pair_ops);

// A record that points at the given texts, for update and append.
pair_record pair(const char *name, const char *value);

// Each entry as "name:value" when it has a record, else its line; walked
// from head forwards or from tail backwards.
std::vector<std::string> entry_texts(const text_db &db);
std::vector<std::string> entry_texts_backwards(const text_db &db);

// The record's "name:value", or "(null)".
std::string record_text(const void *record);
