// The table rows for whether a binding's line takes a password as it
// stands (its name_length pass and password_writable), and the check that
// this agrees with parsing, checking and formatting the record with the new
// password.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include "lineio.h"
#include "memory_stream.h"

struct TakesPasswordCase {
  std::string line;
  const char *password;
  bool takes;
};

inline void PrintTo(const TakesPasswordCase &c, std::ostream *out) {
  *out << testing::PrintToString(c.line) << " with "
       << testing::PrintToString(std::string(c.password));
}

// What the engine asks before it stores a password into a line as loaded:
// the line is whole (a load gives name_length no NUL byte or newline), the
// name_length pass says it takes a password, the password may go in, and
// its field is where password_field says.
inline bool stored_in_place(const TakesPasswordCase &c,
                            long (*name_length)(const char *, std::size_t,
                                                bool *),
                            std::size_t *start, std::size_t *length) {
  bool takes = false;
  if (c.line.find_first_of(std::string_view("\0\n", 2)) != std::string::npos) {
    return false;
  }
  long name = name_length(c.line.data(), c.line.size(), &takes);
  return name >= 0 && takes && password_field_writable(c.password) &&
         second_colon_field_after(c.line.data(), c.line.size(),
                                  static_cast<std::size_t>(name), start,
                                  length);
}

// A password stored without the record gives the line the record would
// have been written as: the binding says so exactly where the record with
// the password passes the check and is formatted as the line with the
// password in its second field.
template <typename Record>
void expect_takes_password_agrees(
    const TakesPasswordCase &c,
    long (*name_length)(const char *, std::size_t, bool *),
    Record *(*parse)(const char *), int (*check)(const Record *),
    std::size_t (*format)(const Record *, char *, std::size_t),
    char *Record::*password) {
  std::size_t field_start = 0;
  std::size_t field_length = 0;
  EXPECT_EQ(stored_in_place(c, name_length, &field_start, &field_length),
            c.takes);
  Record *parsed = parse(c.line.c_str());
  ASSERT_NE(parsed, nullptr);
  Record changed = *parsed;
  changed.*password = const_cast<char *>(c.password);
  std::size_t start;
  std::size_t length;
  ASSERT_TRUE(
      second_colon_field(c.line.data(), c.line.size(), &start, &length));
  if (c.takes) {
    EXPECT_EQ(field_start, start);
    EXPECT_EQ(field_length, length);
  }
  std::string spliced = c.line.substr(0, start) + c.password +
                        c.line.substr(start + length) + "\n";
  EXPECT_EQ(check(&changed) == 0 && formatted(format, &changed) == spliced,
            c.takes);
}
