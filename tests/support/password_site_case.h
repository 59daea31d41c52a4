// The table rows for a binding's takes_password slot, and the check that
// the slot agrees with parsing, checking and formatting the record with the
// new password.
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

// A password stored without the record gives the line the record would
// have been written as: the slot says so exactly where the record with the
// password passes the check and is formatted as the line with the
// password in its second field.
template <typename Record>
void expect_takes_password_agrees(
    const TakesPasswordCase &c,
    bool (*takes_password)(const char *, std::size_t, std::string_view,
                           std::size_t *, std::size_t *),
    Record *(*parse)(const char *), int (*check)(const Record *),
    std::size_t (*format)(const Record *, char *, std::size_t),
    char *Record::*password) {
  std::size_t field_start = 0;
  std::size_t field_length = 0;
  EXPECT_EQ(takes_password(c.line.data(), c.line.size(), c.password,
                           &field_start, &field_length),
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
