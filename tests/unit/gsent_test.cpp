/*
 * Checks how group-shadow records are parsed, written and read, from single lines up to the
 * readers of /etc/gshadow. Tables give the line parser, the writer and the /etc/gshadow readers
 * their inputs and expected results, and a few records make the round trip from text to record and
 * back. Stream readers are judged by transcripts: describe turns a returned record into text, or
 * "null", and the whole run is compared as one string. The line buffer, the parsed record and the
 * open stream outlive a single call, so the tests of buffer growth and of the /etc/gshadow readers
 * run in child processes, the latter in a private root.
 */
#include "gsent.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "gsdbio.h"
#include "memory_stream.h"
#include "test_support.h"
#include "testing.h"

namespace {

using Names = std::vector<std::string>;

// The list must not be null, as it is walked up to its null pointer. The names are copied, so the
// result stays good after the parser is called again.
Names names_of(char **list) {
  Names names;
  for (std::size_t i = 0; list[i] != nullptr; i++) {
    names.push_back(list[i]);
  }
  return names;
}

// An empty list and a list holding one empty name both give "", so a transcript cannot tell them
// apart; names_of can.
std::string joined(char **list) {
  std::string text;
  for (std::size_t i = 0; list[i] != nullptr; i++) {
    text += (i > 0 ? "," : "") + std::string(list[i]);
  }
  return text;
}

// What a reader call returned: the line it parsed back into text, or "null".
std::string describe(const struct sgrp *sg) {
  if (sg == nullptr) {
    return "null";
  }
  // Name, password and both lists must be non-null here; only the record itself may be missing.
  return std::string(sg->sg_name) + ":" + sg->sg_passwd + ":" +
         joined(sg->sg_adm) + ":" + joined(sg->sg_mem);
}

// When parses is false, name and passwd are null and the test returns before it looks at them or
// at the lists.
struct ParseCase {
  const char *line;
  bool parses;
  const char *name;
  const char *passwd;
  Names admins;
  Names members;
};

// A line needs exactly three colons; two or four refuse it. An empty name counts at the front or
// in the middle of a list, but one empty piece at its end is dropped: ",a" gives "" and "a", "a,"
// gives only "a", and "," gives a single empty name.
const ParseCase parse_cases[] = {
    {"g:!::", true, "g", "!", {}, {}},
    {"g::a,b:c\n", true, "g", "", {"a", "b"}, {"c"}},
    {":::", true, "", "", {}, {}},
    {"g:!:,a:", true, "g", "!", {"", "a"}, {}},
    {"g:!:a,,b:", true, "g", "!", {"a", "", "b"}, {}},
    {"g:!:a,:", true, "g", "!", {"a"}, {}},
    {"g:!::,", true, "g", "!", {}, {""}},
    {"g:!:a", false, nullptr, nullptr, {}, {}},
    {"g:!:a:b:c", false, nullptr, nullptr, {}, {}},
    {"g:!:a:b:", false, nullptr, nullptr, {}, {}},
    {"", false, nullptr, nullptr, {}, {}},
    {"g", false, nullptr, nullptr, {}, {}},
    // Colons in the second and third eight bytes, and in the eight bytes
    // that end the line, overlapping the ones before.
    {"abcdefg:!:a:b", true, "abcdefg", "!", {"a"}, {"b"}},
    {"longname:!:a:b", true, "longname", "!", {"a"}, {"b"}},
    {"abcdefghijk:!:a:b:c", false, nullptr, nullptr, {}, {}},
};

// The string is printed quoted and escaped, so a newline in the line shows in the test's output.
void PrintTo(const ParseCase &c, std::ostream *out) {
  *out << testing::PrintToString(std::string(c.line));
}

class SgetsgentTest : public testing::TestWithParam<ParseCase> {};

TEST_P(SgetsgentTest, SplitsTheFourFields) {
  const ParseCase &c = GetParam();
  struct sgrp *sg = sgetsgent(c.line);
  // The load's name scan agrees, on the line before its newline.
  std::string_view text = c.line;
  // Without a newline rfind gives npos, and substr then keeps the whole text. With "g::a,b:c\n"
  // the newline is at 8, so the scan is given 8 bytes.
  long name_length =
      sgent_name_length(c.line, text.substr(0, text.rfind('\n')).size());
  if (!c.parses) {
    EXPECT_EQ(sg, nullptr);
    EXPECT_EQ(name_length, -1);
    return;
  }
  ASSERT_NE(sg, nullptr);
  // A length of 0 is a valid answer, as for ":::", which is why a refused line has to give -1.
  EXPECT_EQ(name_length, static_cast<long>(std::strlen(c.name)));
  EXPECT_STREQ(sg->sg_name, c.name);
  EXPECT_STREQ(sg->sg_passwd, c.passwd);
  EXPECT_EQ(names_of(sg->sg_adm), c.admins);
  EXPECT_EQ(names_of(sg->sg_mem), c.members);
}

INSTANTIATE_TEST_SUITE_P(Lines, SgetsgentTest, testing::ValuesIn(parse_cases));

// The lists shrink and grow between calls: two administrators, none, then two again, and three
// members, one, then none. A name or terminator left over from an earlier line would show up in
// one of these comparisons.
TEST(SgetsgentSequence, LaterCallsReplaceEveryListOfTheEarlierOne) {
  ASSERT_NE(sgetsgent("g:!:a,b:c,d,e"), nullptr);
  struct sgrp *sg = sgetsgent("h:x::f");
  ASSERT_NE(sg, nullptr);
  EXPECT_EQ(names_of(sg->sg_adm), Names{});
  EXPECT_EQ(names_of(sg->sg_mem), Names{"f"});
  sg = sgetsgent("i:x:j,k:");
  ASSERT_NE(sg, nullptr);
  EXPECT_EQ(names_of(sg->sg_adm), (Names{"j", "k"}));
  EXPECT_EQ(names_of(sg->sg_mem), Names{});
  EXPECT_STREQ(sg->sg_name, "i");
}

TEST(Putsgent, ComposesOneLine) {
  char name[] = "g", bang[] = "!", a[] = "a", b[] = "b";
  char *none[] = {nullptr};
  char *members[] = {a, b, nullptr};
  struct sgrp record = {name, bang, none, members};
  EXPECT_EQ(write_to_memory(putsgent, &record).text, "g:!::a,b\n");
  EXPECT_EQ(write_to_memory(putsgent, &record).result, 0);

  // A null list pointer must be written like an array holding only the terminator, as an empty
  // field.
  record.sg_adm = nullptr;
  record.sg_mem = nullptr;
  EXPECT_EQ(write_to_memory(putsgent, &record).text, "g:!::\n");

  record.sg_adm = members;
  record.sg_mem = none;
  EXPECT_EQ(write_to_memory(putsgent, &record).text, "g:!:a,b:\n");
}

TEST(Putsgent, RefusesMissingArgumentsAndReportsWriteFailures) {
  char name[] = "g", bang[] = "!";
  char *none[] = {nullptr};
  struct sgrp record = {name, bang, none, none};
  // Cleared first, so that the EINVAL seen below can only come from the call.
  errno = 0;
  EXPECT_EQ(putsgent(&record, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  Written refused = write_to_memory(putsgent, nullptr);
  EXPECT_EQ(refused.result, -1);
  EXPECT_EQ(refused.error, EINVAL);
  EXPECT_EQ(refused.text, "");

  // Writes to this device fail for lack of space, which gives a write error without filling a
  // disk.
  FILE *full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // Without buffering the failure appears while putsgent writes. A short line could otherwise wait
  // in the buffer and fail only in fclose, after the result was checked. The call has to come
  // before any output on the stream.
  std::setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_EQ(putsgent(&record, full), -1);
  std::fclose(full);
}

// A record whose fields are texts, or null where nullopt.
struct PutCase {
  const char *what;
  std::optional<std::string> name;
  std::optional<std::string> passwd;
  // Here nullopt makes the record's list pointer null, while an empty Names makes an array with
  // only the terminator.
  std::optional<Names> admins;
  std::optional<Names> members;
  int result;
  // The errno expected after the call, 0 when the record is written.
  int error;
  std::string written;
};

void PrintTo(const PutCase &c, std::ostream *out) {
  *out << c.what << " " << testing::PrintToString(c.name) << " "
       << testing::PrintToString(c.passwd) << " "
       << testing::PrintToString(c.admins) << " "
       << testing::PrintToString(c.members);
}

// As the C library's writer: a null name and any separator that would make
// the line read back otherwise are refused with EINVAL before anything is
// written; a null password is an empty field.
std::vector<PutCase> put_cases() {
  const Names none;
  std::vector<PutCase> cases = {
      {"null name", std::nullopt, "pw", none, none, -1, EINVAL, ""},
      {"null password", "root", std::nullopt, std::nullopt, std::nullopt, 0, 0,
       "root:::\n"},
      {"every field", "root", "pw", Names{"a1", "a2"}, Names{"m1", "m2"}, 0, 0,
       "root:pw:a1,a2:m1,m2\n"},
      {"commas outside the lists", "b,ad", "p,w", none, none, 0, 0,
       "b,ad:p,w::\n"},
  };
  // Each separator is tried alone, first, in the middle and last, so a check that looks only at
  // one end of the text fails. The comma is absent because names and passwords may hold it.
  for (std::string bad : {":", "\n", ":bad", "\nbad", "b:ad", "b\nad",
                          "bad:", "bad\n", "b:a\nd"}) {
    cases.push_back({"name", bad, "pw", none, none, -1, EINVAL, ""});
    cases.push_back({"password", "root", bad, none, none, -1, EINVAL, ""});
  }
  // In a list the comma separates names, so it is refused as well. The bad text stands last among
  // the administrators and first among the members, which makes the check cover both ends of a
  // list.
  for (std::string bad : {":", "\n", ",", ":bad", "b\nad", "bad\n", "\n,", ":,",
                          ",bad", "b,ad", "bad,"}) {
    cases.push_back({"administrator", "root", "pw", Names{"ok", bad}, none, -1,
                     EINVAL, ""});
    cases.push_back(
        {"member", "root", "pw", none, Names{bad, "ok"}, -1, EINVAL, ""});
  }
  // A backslash ending the line would join the next line to it.
  cases.push_back({"member ending in a backslash", "root", "pw", none,
                   Names{"ok", "al\\"}, -1, EINVAL, ""});
  // An administrator may end in a backslash because a colon always follows the list, so the
  // backslash never stands right before the newline.
  cases.push_back({"administrator ending in a backslash", "root", "pw",
                   Names{"al\\"}, none, 0, 0, "root:pw:al\\:\n"});
  return cases;
}

// Pointers into the names, ended by a null pointer.
std::vector<char *> list_of(Names &names) {
  // The pointers lead into the strings themselves, so names must outlive the list and must not be
  // changed or moved while it is in use.
  std::vector<char *> list;
  for (std::string &name : names) {
    list.push_back(name.data());
  }
  list.push_back(nullptr);
  return list;
}

class PutsgentTable : public testing::TestWithParam<PutCase> {};

TEST_P(PutsgentTable, WritesOnlyWhatReadsBack) {
  // A copy, because the record's fields are pointers to non-const char and the parameter itself is
  // const.
  PutCase c = GetParam();
  // Both arrays are declared outside the blocks that fill them, since the record still points into
  // them when putsgent runs.
  std::vector<char *> admins;
  std::vector<char *> members;
  // Zeroed, so that a list the case leaves out stays a null pointer.
  struct sgrp record = {};
  record.sg_name = c.name ? c.name->data() : nullptr;
  record.sg_passwd = c.passwd ? c.passwd->data() : nullptr;
  if (c.admins) {
    admins = list_of(*c.admins);
    record.sg_adm = admins.data();
  }
  if (c.members) {
    members = list_of(*c.members);
    record.sg_mem = members.data();
  }
  Written written = write_to_memory(putsgent, &record);
  EXPECT_EQ(written.result, c.result);
  EXPECT_EQ(written.error, c.error);
  EXPECT_EQ(written.text, c.written);
}

INSTANTIATE_TEST_SUITE_P(Records, PutsgentTable,
                         testing::ValuesIn(put_cases()));

TEST(Putsgent, WritesBackWhatSgetsgentRead) {
  // No list here ends in an empty name: the parser drops that one, so "g:!:a,:" would come back as
  // "g:!:a:".
  for (const char *line : {"g:!::\n", "staff:!:ann:ann,bob\n",
                           "g:$6$s$h:,a,,b:,x\n", "g:\tpass::x\n"}) {
    struct sgrp *sg = sgetsgent(line);
    ASSERT_NE(sg, nullptr) << line;
    EXPECT_EQ(write_to_memory(putsgent, sg).text, line);
  }
}

// fgetsgent over a temporary file, transcribing every call until the end.
std::string read_all(const std::string &contents,
                     std::vector<std::size_t> *sizes) {
  TempDir dir;
  write_file(dir / "gshadow", contents);
  FILE *stream = std::fopen((dir / "gshadow").c_str(), "r");
  std::string transcript;
  // The limit stops the test if a reader never reports the end. It also caps what a caller can
  // see, so contents needing more than ten calls would be cut short.
  for (int i = 0; i < 10; i++) {
    struct sgrp *sg = fgetsgent(stream);
    if (sizes != nullptr) {
      sizes->push_back(fgetsgent_buffer_size());
    }
    transcript += describe(sg) + "\n";
    // Null alone may mean a refused line, after which reading goes on; only together with
    // end-of-file does it end the transcript. A last line without a newline can set end-of-file
    // while still giving a record, and then one more call follows.
    if (sg == nullptr && std::feof(stream)) {
      break;
    }
  }
  std::fclose(stream);
  return transcript;
}

TEST(Fgetsgent, ReadsRecordsInOrderAndSkipsRefusedLines) {
  EXPECT_EQ(read_all("a:!::\nbad:line\nb:x:y:z\nlast:*::m", nullptr),
            "a:!::\nnull\nb:x:y:z\nlast:*::m\nnull\n");
}

TEST(Fgetsgent, JoinsBackslashContinuedLines) {
  // In the second record a space stands between the backslash and the newline, so nothing is
  // joined and both characters stay in the member.
  EXPECT_EQ(read_all("g:!:a,\\\nb:c\nh:x::\\ \n", nullptr),
            "g:!:a,b:c\nh:x::\\ \nnull\n");
}

TEST(Fgetsgent, NullStreamGivesNull) { EXPECT_EQ(fgetsgent(nullptr), nullptr); }

TEST(Fgetsgent, BufferStartsAt8192AndDoublesForLongLines) {
  RunResult child = run_in_child([] {
    // With "g:!::" before it and the newline after it, the line is 20000 bytes long. Doubling 8192
    // gives 16384, still too small, then 32768.
    std::string members(20000 - 6, 'm');
    std::vector<std::size_t> sizes;
    std::string transcript =
        read_all("a:!::\ng:!::" + members + "\nb:!::\n", &sizes);
    std::string expected = "a:!::\ng:!::" + members + "\nb:!::\nnull\n";
    // Only a short message is printed, as the transcript itself holds some twenty thousand
    // characters.
    if (transcript != expected) {
      std::printf("transcript differs\n");
      return 1;
    }
    for (std::size_t size : sizes) {
      std::printf("%zu ", size);
    }
    return 0;
  });
  EXPECT_EQ(child.status, 0) << child.out;
  // One size per call: the short line, the long one, the short one after it and the end. The
  // buffer does not shrink again, and the child keeps its growth away from the other tests.
  EXPECT_EQ(child.out, "8192 32768 32768 32768 ");
}

TEST(Fgetsgent, SeesAContinuationWhereverTheBufferCutsTheLine) {
  // The first read of 8191 bytes ends on the backslash.
  RunResult child = run_in_child([] {
    // Five bytes of fields and 8185 of member make 8190, so the backslash added below is byte
    // 8191. Before a newline it joins the next line; before "x" it has to stay as text.
    std::string start = "g:!::" + std::string(8185, 'm');
    std::string transcript =
        read_all(start + "\\\nn\n" + start + "\\x\n", nullptr);
    std::printf("%s", transcript == start + "n\n" + start + "\\x\nnull\n"
                          ? "joined"
                          : transcript.c_str());
    return 0;
  });
  EXPECT_EQ(child.out, "joined");
}

// The readers of /etc/gshadow, run in a private root, each call transcribed.
std::string transcribe(const std::vector<std::string> &calls) {
  // The calls are "set", "end", "get" and "nam " followed by a name, which starts at index 4. Only
  // the last two return something, so only they add a line. The stream is not reset here, and a
  // second transcript in the same process continues where the first stopped.
  std::string transcript;
  for (const std::string &call : calls) {
    if (call == "set") {
      setsgent();
      continue;
    }
    if (call == "end") {
      endsgent();
      continue;
    }
    struct sgrp *sg =
        call == "get" ? getsgent() : getsgnam(call.substr(4).c_str());
    transcript += call + " -> " + describe(sg) + "\n";
  }
  return transcript;
}

struct ReaderCase {
  const char *title;
  const char *file;  // null: no /etc/gshadow
  std::vector<std::string> calls;
  const char *transcript;
};

const char *const three_groups = "a:!::\nb:x:p:q\nc:*::\n";

// getsgnam searches from the start of the file and leaves the stream just after the line it
// stopped at, so a following get returns the next record. A refused line ends the search as well:
// "nam c" gives null at "b:!:", and the next get returns c. After endsgent a get starts again at
// the first record, with no setsgent needed.
const ReaderCase reader_cases[] = {
    {"InOrderThenNull",
     three_groups,
     {"get", "get", "get", "get", "get"},
     "get -> a:!::\nget -> b:x:p:q\nget -> c:*::\nget -> null\n"
     "get -> null\n"},
    {"SetRewinds",
     three_groups,
     {"get", "get", "set", "get", "get", "get", "get", "set", "get"},
     "get -> a:!::\nget -> b:x:p:q\nget -> a:!::\nget -> b:x:p:q\n"
     "get -> c:*::\nget -> null\nget -> a:!::\n"},
    {"EndReopens",
     three_groups,
     {"set", "get", "get", "end", "get", "end", "end", "get"},
     "get -> a:!::\nget -> b:x:p:q\nget -> a:!::\nget -> a:!::\n"},
    {"NamContinuesWithGet",
     three_groups,
     {"get", "get", "nam b", "get", "nam a", "get", "nam a"},
     "get -> a:!::\nget -> b:x:p:q\nnam b -> b:x:p:q\nget -> c:*::\n"
     "nam a -> a:!::\nget -> b:x:p:q\nnam a -> a:!::\n"},
    {"AbsentNameLeavesStreamAtEnd",
     three_groups,
     {"nam zz", "get", "set", "get"},
     "nam zz -> null\nget -> null\nget -> a:!::\n"},
    {"NamExactMatchOnly",
     "ab:!::\nAB:!::\na:x::\n",
     {"nam a", "nam A"},
     "nam a -> a:x::\nnam A -> null\n"},
    {"NamStopsAtRefusedLine",
     "a:!::\nb:!:\nc:!::\n",
     {"nam c", "get", "get", "set", "get", "get", "get"},
     "nam c -> null\nget -> c:!::\nget -> null\nget -> a:!::\nget -> null\n"
     "get -> c:!::\n"},
    {"MissingFile",
     nullptr,
     {"set", "get", "nam a", "end", "get"},
     "get -> null\nnam a -> null\nget -> null\n"},
};

void PrintTo(const ReaderCase &c, std::ostream *out) { *out << c.title; }

class ReaderTest : public testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderTest, FollowsTheSharedStream) {
  const ReaderCase &c = GetParam();
  TestRoot root;
  if (c.file != nullptr) {
    root.write("etc/gshadow", c.file, 0400);
  }
  // The readers use a fixed path, hence the private root. The child also gives each case a stream
  // that no other case has moved.
  RunResult child = run_in_chroot(root.path(), [&] {
    std::printf("%s", transcribe(c.calls).c_str());
    return 0;
  });
  EXPECT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.out, c.transcript);
}

INSTANTIATE_TEST_SUITE_P(Calls, ReaderTest, testing::ValuesIn(reader_cases),
                         [](const auto &info) { return info.param.title; });

TEST(Readers, PickUpAFileThatAppearsLater) {
  TestRoot root;
  // The file is created between two transcripts in the same child, so a reader that remembered its
  // first failure to open it would still give null.
  RunResult child = run_in_chroot(root.path(), [] {
    std::string transcript = transcribe({"get"});
    write_file("/etc/gshadow", "a:!::\n");
    transcript += transcribe({"get", "nam a"});
    std::printf("%s", transcript.c_str());
    return 0;
  });
  EXPECT_EQ(child.out, "get -> null\nget -> a:!::\nnam a -> a:!::\n");
}

}  // namespace
