// The account files' line reader (backslash continuations, pieces cut at the
// buffer's end) and text writer.
#include "lineio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "scoped.h"
#include "test_support.h"

namespace {

owned_stream stream_holding(const std::string &contents) {
  owned_stream file(scratch_file());
  std::fwrite(contents.data(), 1, contents.size(), file.get());
  std::rewind(file.get());
  return file;
}

struct ReadCase {
  const char *name;
  std::string input;
  int size;
  // Result of each call in turn; nullopt for a null result.
  std::vector<std::optional<std::string>> reads;
};

void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class ReadContinuedLine : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadContinuedLine, ReadsLogicalLines) {
  const ReadCase &c = GetParam();
  owned_stream file = stream_holding(c.input);
  for (const std::optional<std::string> &expected : c.reads) {
    std::vector<char> buffer(64, '#');
    char *result = read_continued_line(buffer.data(), c.size, file.get());
    if (expected.has_value()) {
      ASSERT_EQ(result, buffer.data());
      EXPECT_EQ(std::string(result), *expected);
    } else {
      EXPECT_EQ(result, nullptr);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReadContinuedLine,
    ::testing::Values(
        ReadCase{"Plain",
                 "root:x:0:\nstaff:x:50:\n",
                 64,
                 {"root:x:0:\n", "staff:x:50:\n", std::nullopt}},
        ReadCase{"Continued", "abc\\\ndef\n", 64, {"abcdef\n", std::nullopt}},
        ReadCase{"ContinuedTwice",
                 "a\\\nb\\\nc\nd\n",
                 64,
                 {"abc\n", "d\n", std::nullopt}},
        ReadCase{"BackslashNotBeforeNewline", "a\\b\n", 64, {"a\\b\n"}},
        ReadCase{"BackslashBlankNewline", "a\\ \nb\n", 64, {"a\\ \n", "b\n"}},
        ReadCase{
            "ContinuedThenEndOfInput", "abc\\\n", 64, {"abc", std::nullopt}},
        ReadCase{"LastLineWithoutNewline", "abc", 64, {"abc", std::nullopt}},
        ReadCase{"EndOfInputAtFirstRead", "", 64, {std::nullopt}},
        // A line longer than the buffer comes in pieces of size - 1.
        ReadCase{"CutAtBufferEnd", "abcdef\n", 4, {"abc", "def", "\n"}},
        // After a continuation the rest of the buffer is used, no more.
        ReadCase{"ContinuationFillsBuffer",
                 "abc\\\ndefghij\n",
                 8,
                 {"abcdefg", "hij\n"}},
        // A backslash that ends a cut piece is no continuation mark.
        ReadCase{
            "BackslashAtBufferEnd", "ab\\\ncd\n", 4, {"ab\\", "\n", "cd\n"}}));

TEST(ReadContinuedLine, NoRoomReadsNothing) {
  owned_stream file = stream_holding("abc\n");
  char buffer[] = "untouched";
  for (int size : {0, -1}) {
    EXPECT_EQ(read_continued_line(buffer, size, file.get()), buffer);
  }
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_EQ(std::ftell(file.get()), 0);
}

TEST(WriteLineText, WritesTextWithoutNewline) {
  for (const std::string text : {"", "root:x:0:", "a\nb\n"}) {
    owned_stream file(scratch_file());
    EXPECT_EQ(write_line_text(text.c_str(), file.get()), 0);
    std::rewind(file.get());
    std::string written;
    for (int ch; (ch = std::getc(file.get())) != EOF;) {
      written += static_cast<char>(ch);
    }
    EXPECT_EQ(written, text);
  }
}

TEST(WriteLineText, ReportsWriteFailure) {
  owned_stream full(std::fopen("/dev/full", "w"));
  ASSERT_NE(full, nullptr);
  std::setvbuf(full.get(), nullptr, _IONBF, 0);
  EXPECT_EQ(write_line_text("abc", full.get()), -1);
}

// A colon placed, or put in place of a byte, at every place in a whole word
// and in the tail of the line, each beside the colons a byte at a time
// would find.
TEST(FindFirstColons, AgreesWithAByteAtATimeScan) {
  const std::string base = "name-of-group:password:12345:ann,bob,carl";
  for (std::size_t at = 0; at < base.size(); at++) {
    for (bool replace : {false, true}) {
      std::string line = base;
      if (replace) {
        line[at] = ':';
      } else {
        line.insert(at, 1, ':');
      }
      std::vector<std::size_t> expected;
      for (std::size_t i = 0; i < line.size() && expected.size() < 4; i++) {
        if (line[i] == ':') {
          expected.push_back(i);
        }
      }
      first_colons colons = find_first_colons(line.data(), line.size());
      ASSERT_EQ(colons.count, expected.size()) << line;
      for (std::size_t i = 0; i < std::min<std::size_t>(colons.count, 3); i++) {
        EXPECT_EQ(colons.at[i], expected[i]) << line;
      }
    }
  }
}

struct FieldAfterCase {
  const char *line;
  std::size_t name_length;
};

// Where the name is known, the field is the one second_colon_field finds;
// where what is given as the name does not end at a colon, the field is
// found from the start.
TEST(SecondColonFieldAfter, AgreesWithTheScanFromTheStart) {
  const FieldAfterCase cases[] = {
      {"g:x:1:a", 1}, {"group:$6$salt$hash:10:", 5},
      {"g::1:", 1},   {"g:x", 1},
      {"g", 1},       {"g:x:1:a", 0},
      {":x:", 0},     {"ab:c:d", 9},
  };
  // Short fields are scanned a byte at a time, longer ones by memchr: every
  // length around the change, with and without a colon after the field.
  std::vector<std::string> lines;
  for (std::size_t field = 0; field <= 20; field++) {
    lines.push_back("g:" + std::string(field, 'p') + ":1:");
    lines.push_back("g:" + std::string(field, 'p'));
  }
  std::vector<FieldAfterCase> all(std::begin(cases), std::end(cases));
  for (const std::string &line : lines) {
    all.push_back({line.c_str(), 1});
  }
  for (const FieldAfterCase &c : all) {
    std::size_t length = std::strlen(c.line);
    std::size_t start = 0;
    std::size_t field = 0;
    std::size_t expected_start = 0;
    std::size_t expected_field = 0;
    bool found =
        second_colon_field(c.line, length, &expected_start, &expected_field);
    ASSERT_EQ(
        second_colon_field_after(c.line, length, c.name_length, &start, &field),
        found)
        << c.line;
    if (found) {
      EXPECT_EQ(start, expected_start) << c.line;
      EXPECT_EQ(field, expected_field) << c.line;
    }
  }
}

// A colon or a newline at every place of texts of every length the scan
// takes apart differently (bytes, words, blocks, overlapping last ones).
TEST(PasswordFieldWritable, RefusesAColonOrANewlineAnywhere) {
  for (std::size_t length = 0; length <= 40; length++) {
    std::string text(length, 'p');
    EXPECT_TRUE(password_field_writable(text)) << length;
    for (std::size_t at = 0; at < length; at++) {
      for (char c : {':', '\n'}) {
        std::string spoiled = text;
        spoiled[at] = c;
        EXPECT_FALSE(password_field_writable(spoiled))
            << testing::PrintToString(spoiled);
      }
    }
  }
}

}  // namespace
