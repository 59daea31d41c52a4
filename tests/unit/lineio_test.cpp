// The account files' line reader (backslash continuations, pieces cut at the
// buffer's end) and text writer.
#include "lineio.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "scoped.h"

namespace {

owned_stream stream_holding(const std::string &contents) {
  owned_stream file(std::tmpfile());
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
    owned_stream file(std::tmpfile());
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

// Every stop and colon placed in a whole word and in the tail of the line,
// each beside the split a byte at a time would make.
TEST(FourColonFields, AgreesWithAByteAtATimeSplit) {
  auto reference = [](const std::string &line) {
    std::vector<std::string> fields(1);
    for (char c : line) {
      if (c == '\0' || c == '\n') {
        return std::vector<std::string>{};
      }
      if (c == ':') {
        fields.emplace_back();
      } else {
        fields.back() += c;
      }
    }
    return fields.size() == 4 ? fields : std::vector<std::string>{};
  };
  const std::string base = "name-of-group:password:12345:ann,bob,carl";
  for (std::size_t at = 0; at < base.size(); at++) {
    for (char c : {'\0', '\n', ':'}) {
      for (bool replace : {false, true}) {
        std::string line = base;
        if (replace) {
          line[at] = c;
        } else {
          line.insert(at, 1, c);
        }
        std::string_view fields[4];
        bool split = four_colon_fields(line.data(), line.size(), fields);
        std::vector<std::string> expected = reference(line);
        ASSERT_EQ(split, !expected.empty()) << testing::PrintToString(line);
        for (std::size_t i = 0; split && i < 4; i++) {
          EXPECT_EQ(fields[i], expected[i]) << testing::PrintToString(line);
        }
      }
    }
  }
}

}  // namespace
