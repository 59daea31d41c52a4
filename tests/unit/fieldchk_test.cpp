// Field checks before a record is written, and the interactive field prompt.
#include "fieldchk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "test_support.h"

namespace {

struct FieldCase {
  const char *field;
  const char *forbidden;
  int expected;
};

void PrintTo(const FieldCase &c, std::ostream *os) {
  *os << (c.field != nullptr ? ::testing::PrintToString(std::string(c.field))
                             : "null");
}

class CheckFieldChars : public ::testing::TestWithParam<FieldCase> {};

// The tests run in the C locale, where bytes above 0x7f are not printable.
TEST_P(CheckFieldChars, ClassifiesField) {
  const FieldCase &c = GetParam();
  EXPECT_EQ(check_field_chars(c.field, c.forbidden), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, CheckFieldChars,
    ::testing::Values(
        FieldCase{nullptr, ":\n", -1}, FieldCase{"", ":\n", 0},
        FieldCase{"staff", ":\n", 0}, FieldCase{"a:b", ":\n", -1},
        FieldCase{"ab\n", ":\n", -1}, FieldCase{"a\tb", ":\n", 1},
        FieldCase{"a\x7f", ":\n", 1}, FieldCase{"caf\xc3\xa9", ":\n", 1},
        // The forbidden pass covers the whole field first.
        FieldCase{"a\tb:c", ":\n", -1}, FieldCase{"ann,bob", ",:\n", -1},
        FieldCase{"ann,bob", ":\n", 0}, FieldCase{"a b", ":\n", 0}));

struct PromptCase {
  const char *name;
  int size;
  std::string answer;  // what standard input holds
  std::string stored;  // the buffer afterwards
};

void PrintTo(const PromptCase &c, std::ostream *os) { *os << c.name; }

class PromptField : public ::testing::TestWithParam<PromptCase> {};

// The prompt reads standard input, so it runs in a child whose standard
// input is a file holding the answer; the child prints the buffer after the
// prompt.
TEST_P(PromptField, StoresTrimmedAnswer) {
  const PromptCase &c = GetParam();
  TempDir dir;
  write_file(dir / "answer", c.answer);
  RunResult result = run_in_child([&] {
    std::FILE *answer = std::fopen((dir / "answer").c_str(), "r");
    if (answer == nullptr || dup2(fileno(answer), 0) < 0) {
      return 125;
    }
    char buffer[500] = "old";
    prompt_field(buffer, c.size, "Name");
    std::printf("<%s>", buffer);
    return 0;
  });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "\tName [old]: <" + c.stored + ">");
}

INSTANTIATE_TEST_SUITE_P(
    Fields, PromptField,
    ::testing::Values(
        PromptCase{"NewValue", 500, "new\n", "new"},
        PromptCase{"EmptyAnswerKeeps", 500, "\n", "old"},
        PromptCase{"EndOfInputKeeps", 500, "", "old"},
        PromptCase{"NoNewlineKeeps", 500, "new", "old"},
        PromptCase{"Trimmed", 500, "  x  \n", "x"},
        PromptCase{"TabsTrimmed", 500, "\tx y\t\n", "x y"},
        PromptCase{"BlanksEmptyTheField", 500, "   \n", ""},
        // The work size is at most 200: 198 characters and the newline fit.
        PromptCase{"LongestAnswer", 500, std::string(198, 'a') + "\n",
                   std::string(198, 'a')},
        PromptCase{"TooLongKeeps", 500, std::string(199, 'a') + "\n", "old"},
        PromptCase{"SmallBuffer", 4, "ab\n", "ab"},
        PromptCase{"TooLongForSmallBufferKeeps", 4, "abc\n", "old"}));

}  // namespace
