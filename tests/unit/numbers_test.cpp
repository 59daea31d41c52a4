// The strict number parsers: whole text only, 32-bit ranges, and the
// out-argument left alone on failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "getlong.h"
#include "numparse.h"

namespace {

// A row either yields the value or fails; on failure the sentinel stored
// before the call must survive.
template <typename T>
struct NumberCase {
  const char *text;
  bool ok;
  // Compared only when ok is true; in failing rows it has no meaning.
  T value;
};

template <typename T>
void PrintTo(const NumberCase<T> &c, std::ostream *os) {
  *os << '"' << c.text << '"';
}

// Checks the return value and the out-argument together. T is deduced from the row and from the
// sentinel, so both must have the same type; a plain 77 would not compile for the unsigned rows.
// The sentinel must differ from the values in the tables, or a parser that reports success without
// writing would pass; 77 is in none of them.
template <typename T, typename Parser>
void expect_parses(const NumberCase<T> &c, Parser parse, T sentinel) {
  T value = sentinel;
  EXPECT_EQ(parse(c.text, &value), c.ok ? 1 : 0);
  EXPECT_EQ(value, c.ok ? c.value : sentinel);
}

using SignedCase = NumberCase<std::int32_t>;
using UnsignedCase = NumberCase<std::uint32_t>;

class GetLong : public ::testing::TestWithParam<SignedCase> {};

TEST_P(GetLong, ParsesWholeText) {
  expect_parses(GetParam(), getlong, std::int32_t{77});
}

// The base follows the prefix: 010 is 8, 0x1F is 31, 08 fails because 8 is no octal digit, and 0x
// fails because no digit follows. A leading blank is accepted, a trailing one is not. The limits
// are tested on both sides: 2147483647 passes, 2147483648 fails.
INSTANTIATE_TEST_SUITE_P(
    Numbers, GetLong,
    ::testing::Values(SignedCase{"", false, 0}, SignedCase{"12abc", false, 0},
                      SignedCase{"12 ", false, 0}, SignedCase{" 12", true, 12},
                      SignedCase{"+12", true, 12}, SignedCase{"-5", true, -5},
                      SignedCase{"010", true, 8}, SignedCase{"0x1F", true, 31},
                      SignedCase{"0X1f", true, 31}, SignedCase{"08", false, 0},
                      SignedCase{"0x", false, 0}, SignedCase{" ", false, 0},
                      SignedCase{"-2147483648", true, INT32_MIN},
                      SignedCase{"2147483647", true, INT32_MAX},
                      SignedCase{"2147483648", false, 0},
                      SignedCase{"-2147483649", false, 0},
                      SignedCase{"99999999999999999999", false, 0}));

// The magnitude has to fit 32 bits before the sign counts: -4294967295 becomes 4294967296 -
// 4294967295 = 1, while -4294967296 fails. -18446744073709551615 would wrap to 1 in 64-bit
// arithmetic, so its row shows that such a result is not taken over.
class GetULong : public ::testing::TestWithParam<UnsignedCase> {};

TEST_P(GetULong, ParsesWholeText) {
  expect_parses(GetParam(), getulong, std::uint32_t{77});
}

// A minus sign negates in 32-bit arithmetic, as the unsigned conversion of
// a 32-bit library would.
INSTANTIATE_TEST_SUITE_P(
    Numbers, GetULong,
    ::testing::Values(UnsignedCase{"", false, 0},
                      UnsignedCase{"4294967295", true, UINT32_MAX},
                      UnsignedCase{"0xffffffff", true, UINT32_MAX},
                      UnsignedCase{"4294967296", false, 0},
                      UnsignedCase{"-1", true, UINT32_MAX},
                      UnsignedCase{" -4294967295", true, 1},
                      UnsignedCase{"-4294967296", false, 0},
                      UnsignedCase{"-18446744073709551615", false, 0},
                      UnsignedCase{"18446744073709551615", false, 0},
                      UnsignedCase{"017", true, 15},
                      UnsignedCase{"7 ", false, 0}));

class ParseGid : public ::testing::TestWithParam<UnsignedCase> {};

// A whole text, and the same text as a field ended by a separator.
TEST_P(ParseGid, ParsesDecimalGroupIds) {
  const UnsignedCase &c = GetParam();
  gid_t gid = 77;
  EXPECT_EQ(parse_gid_text(c.text, &gid), c.ok ? 1 : 0);
  EXPECT_EQ(gid, c.ok ? c.value : 77U);
  std::string field = std::string(c.text) + ":1";
  gid_t from_field = 77;
  // The end pointer is the separator: for 5 the field is 5:1, size 3, and 3 - 2 = 1 is the offset
  // of the colon. An empty text gives an empty range, which must fail too.
  EXPECT_EQ(parse_gid_field(field.data(), field.data() + field.size() - 2,
                            &from_field),
            c.ok ? 1 : 0);
  EXPECT_EQ(from_field, c.ok ? c.value : 77U);
}

// Decimal whatever the prefix, so 010 is 10 and 0x10 fails at the x. -0 gives 0 though -1 fails.
// Length alone does not matter, as twenty digits with leading zeros give 1, but 42949672950, the
// maximum with one more digit, overflows.
INSTANTIATE_TEST_SUITE_P(
    Numbers, ParseGid,
    ::testing::Values(
        UnsignedCase{"0", true, 0},
        UnsignedCase{"4294967295", true, UINT32_MAX},
        UnsignedCase{"4294967296", false, 0}, UnsignedCase{"-1", false, 0},
        UnsignedCase{"010", true, 10}, UnsignedCase{"+5", true, 5},
        UnsignedCase{" 5", true, 5}, UnsignedCase{"5x", false, 0},
        UnsignedCase{"0x10", false, 0}, UnsignedCase{"", false, 0},
        UnsignedCase{"99999999999999999999", false, 0},
        UnsignedCase{"00000000000000000001", true, 1},
        UnsignedCase{"42949672950", false, 0}, UnsignedCase{"-0", true, 0},
        UnsignedCase{"  ", false, 0}));

class ParsePid : public ::testing::TestWithParam<SignedCase> {};

TEST_P(ParsePid, ParsesDecimalProcessIds) {
  const SignedCase &c = GetParam();
  pid_t pid = 77;
  EXPECT_EQ(parse_pid_text(c.text, &pid), c.ok ? 1 : 0);
  EXPECT_EQ(pid, c.ok ? c.value : 77);
}

// Decimal like the group ids, but negative numbers down to INT32_MIN are values here. A trailing
// newline makes the text invalid.
INSTANTIATE_TEST_SUITE_P(
    Numbers, ParsePid,
    ::testing::Values(SignedCase{"-5", true, -5}, SignedCase{"0", true, 0},
                      SignedCase{"1234", true, 1234},
                      SignedCase{"2147483647", true, INT32_MAX},
                      SignedCase{"2147483648", false, 0},
                      SignedCase{"-2147483648", true, INT32_MIN},
                      SignedCase{"-2147483649", false, 0},
                      SignedCase{"010", true, 10}, SignedCase{"12\n", false, 0},
                      SignedCase{"", false, 0}));

}  // namespace
