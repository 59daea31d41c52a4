#include "groupio.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "memory_stream.h"
#include "password_site_case.h"
#include "test_support.h"
#include "testing.h"

namespace {

using Names = std::vector<std::string>;

// Copies the names into strings, so the result outlives the record they came from. The list must
// end in a null pointer; a list with nothing before it gives an empty vector.
Names names_of(char *const *list) {
  Names names;
  for (std::size_t i = 0; list[i] != nullptr; i++) {
    names.push_back(list[i]);
  }
  return names;
}

// When parses is false the fields after it are placeholders, as the test returns before reading
// them.
struct ParseCase {
  const char *line;
  bool parses;
  const char *name;
  const char *passwd;
  gid_t gid;
  Names members;
};

// Printing through std::string quotes and escapes the line, which makes an empty line or a
// trailing newline visible in a failure.
void PrintTo(const ParseCase &c, std::ostream *out) {
  *out << testing::PrintToString(std::string(c.line));
}

// The member field may be missing altogether, but a fourth colon refuses the line. The gid is read
// as decimal, so "010" is 10, and it may reach 4294967295 but not one more. One trailing comma
// adds no name: "a," gives a alone, "," gives one empty name, and ",a" gives an empty name and a.
const ParseCase parse_cases[] = {
    {"root:x:0:", true, "root", "x", 0, {}},
    {"root:x:0", true, "root", "x", 0, {}},
    {"root:x:0:\n", true, "root", "x", 0, {}},
    {"staff:x:50:ann,bob\n", true, "staff", "x", 50, {"ann", "bob"}},
    {"::7:", true, "", "", 7, {}},
    {"g:x:010:", true, "g", "x", 10, {}},
    {"g:x:4294967295:", true, "g", "x", 4294967295u, {}},
    {"g:x:1:a,,b", true, "g", "x", 1, {"a", "", "b"}},
    {"g:x:1:a,", true, "g", "x", 1, {"a"}},
    {"g:x:1:,", true, "g", "x", 1, {""}},
    {"g:x:1:,a", true, "g", "x", 1, {"", "a"}},
    {"adm:x:4:a,b,c,d:", false, nullptr, nullptr, 0, {}},
    {"adm:x", false, nullptr, nullptr, 0, {}},
    {"adm", false, nullptr, nullptr, 0, {}},
    {"", false, nullptr, nullptr, 0, {}},
    {"adm:x::a", false, nullptr, nullptr, 0, {}},
    {"adm:x:12a:", false, nullptr, nullptr, 0, {}},
    {"adm:x:-1:", false, nullptr, nullptr, 0, {}},
    {"adm:x:4294967296:", false, nullptr, nullptr, 0, {}},
    // Colons in the second and third eight bytes, and in the eight bytes
    // that end the line, overlapping the ones before.
    {"abcdefg:x:12:m", true, "abcdefg", "x", 12, {"m"}},
    {"longname:x:12345678:a,b,c",
     true,
     "longname",
     "x",
     12345678,
     {"a", "b", "c"}},
    {"abcdefg:x:1:a:b", false, nullptr, nullptr, 0, {}},
    {"abcdefghijk:x:1:m,n,o,p:q", false, nullptr, nullptr, 0, {}},
};

class GrentFromLineTest : public testing::TestWithParam<ParseCase> {};

TEST_P(GrentFromLineTest, ReadsTheFields) {
  const ParseCase &c = GetParam();
  struct group *gr = grent_from_line(c.line);
  // The load's name scan agrees, on the line before its newline.
  std::string_view text = c.line;
  // Without a newline rfind returns npos and substr keeps the whole text. "staff:x:50:ann,bob\n"
  // is passed with length 18, and the result is 5.
  long name_length =
      grent_name_length(c.line, text.substr(0, text.rfind('\n')).size());
  // Both readers must refuse the same lines, the parser with null and the name scan with -1. Zero
  // is a valid length, as the empty name of "::7:" shows.
  if (!c.parses) {
    EXPECT_EQ(gr, nullptr);
    EXPECT_EQ(name_length, -1);
    return;
  }
  ASSERT_NE(gr, nullptr);
  EXPECT_EQ(name_length, static_cast<long>(std::strlen(c.name)));
  EXPECT_STREQ(gr->gr_name, c.name);
  EXPECT_STREQ(gr->gr_passwd, c.passwd);
  EXPECT_EQ(gr->gr_gid, c.gid);
  // Even a group without members has a list, and names_of below would read through a null one.
  ASSERT_NE(gr->gr_mem, nullptr);
  EXPECT_EQ(names_of(gr->gr_mem), c.members);
}

INSTANTIATE_TEST_SUITE_P(Lines, GrentFromLineTest,
                         testing::ValuesIn(parse_cases));

// Pads a single member with m until the line has exactly the given length. The length must be at
// least 6, the size of the prefix, or the unsigned subtraction wraps round.
std::string group_line(std::size_t length) {
  std::string line = "g:x:1:";
  return line + std::string(length - line.size(), 'm');
}

// A count of 3 gives "g:x:1:0,1,2".
std::string group_with_members(int count) {
  std::string line = "g:x:1:";
  for (int i = 0; i < count; i++) {
    line += (i > 0 ? "," : "") + std::to_string(i);
  }
  return line;
}

// Runs in a child so that the parser starts with no buffers, whatever lines earlier tests have
// parsed; the first capacities printed depend on that.
TEST(GrentFromLine, GrowsItsBufferAndMemberArrayOnlyWhenNeeded) {
  RunResult child = run_in_child([] {
    // The line buffer must hold the text and its terminator, and grows to the length plus 1000:
    // 2999 characters fit in 3000 bytes, while 3000 characters need 3001 and bring it to 4000.
    // Member slots grow by hundreds and include the ending null: 99 names fit in 100 slots, 100
    // names need 200, and 250 need 300. Shorter lines later on shrink neither.
    for (const std::string &line :
         {group_line(10), group_line(2000), group_line(20), group_line(2999),
          group_line(3000), group_with_members(99), group_with_members(100),
          group_with_members(250), group_with_members(3)}) {
      if (grent_from_line(line.c_str()) == nullptr) {
        return 1;
      }
      grent_parser_capacities state = grent_parser_state();
      std::printf("%zu/%td ", state.line_bytes, state.member_slots);
    }
    return 0;
  });
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.out,
            "1010/100 3000/100 3000/100 3000/100 4000/100 4000/100 4000/200 "
            "4000/300 4000/300 ");
}

// A record built from plain values for the writer.
struct Record {
  const char *name;
  const char *passwd;
  gid_t gid;
  std::vector<const char *> members;  // {nullptr}: no member list at all
};

struct WriteCase {
  const char *title;
  Record record;
  const char *written;  // null: refused
};

void PrintTo(const WriteCase &c, std::ostream *out) { *out << c.title; }

const WriteCase write_cases[] = {
    {"Members", {"staff", "x", 50, {"ann", "bob"}}, "staff:x:50:ann,bob\n"},
    {"NoMembers", {"g", "x", 5, {}}, "g:x:5:\n"},
    {"NoMemberList", {"g", "x", 5, {nullptr}}, "g:x:5:\n"},
    {"TabInPassword", {"g", "\tp", 5, {}}, "g:\tp:5:\n"},
    {"TabInMember", {"g", "x", 5, {"a\tb"}}, "g:x:5:a\tb\n"},
    {"HighestGid", {"g", "x", 4294967294u, {}}, "g:x:4294967294:\n"},
    {"EmptyMembers", {"g", "", 0, {"", "a", ""}}, "g::0:,a,\n"},
    {"PlusName", {"+nis", "x", 5, {"a"}}, "+nis:x::a\n"},
    {"MinusName", {"-old", "", 7, {}}, "-old:::\n"},
    {"NoName", {nullptr, "x", 5, {}}, nullptr},
    {"ColonInName", {"a:b", "x", 5, {}}, nullptr},
    {"NewlineInName", {"a\n", "x", 5, {}}, nullptr},
    {"ColonInPassword", {"g", "a:b", 5, {}}, nullptr},
    {"NewlineInPassword", {"g", "a\nb", 5, {}}, nullptr},
    {"InvalidGid", {"g", "x", 4294967295u, {}}, nullptr},
    {"CommaInMember", {"g", "x", 5, {"a", "b,c"}}, nullptr},
    {"ColonInMember", {"g", "x", 5, {"a:b"}}, nullptr},
    {"NewlineInMember", {"g", "x", 5, {"a", "b\n"}}, nullptr},
    // A line ending in a backslash would take the next as its continuation;
    // a split of a long group can end a line at any member.
    {"BackslashEndsLastMember", {"g", "x", 5, {"a", "al\\"}}, nullptr},
    {"BackslashEndsInnerMember", {"g", "x", 5, {"al\\", "b"}}, nullptr},
    {"BackslashInsideMember", {"g", "x", 5, {"a\\l"}}, "g:x:5:a\\l\n"},
    {"BackslashEndsPassword", {"g", "p\\", 5, {}}, "g:p\\:5:\n"},
};

class GrentWriteTest : public testing::TestWithParam<WriteCase> {};

// The engine's formatter writes what the writer writes, for every record
// the checks accept.
TEST_P(GrentWriteTest, WritesValidRecordsOnly) {
  const WriteCase &c = GetParam();
  // The table is constant, so the terminator goes onto a copy. It is added before data() is taken,
  // because push_back may move the array.
  std::vector<const char *> members = c.record.members;
  // Tests for empty first, as there is no members[0] to read then. An empty vector becomes a list
  // holding just the terminator, while {nullptr} becomes a null gr_mem.
  bool has_list = members.empty() || members[0] != nullptr;
  members.push_back(nullptr);
  struct group gr = {const_cast<char *>(c.record.name),
                     const_cast<char *>(c.record.passwd), c.record.gid,
                     has_list ? const_cast<char **>(members.data()) : nullptr};
  Written written = write_to_memory(grent_write, &gr);
  EXPECT_EQ(written.result, c.written != nullptr ? 0 : -1);
  // A refused record must leave no partial line: for the members "a" and "b\n", not even "g:x:5:a"
  // may have reached the stream.
  EXPECT_EQ(written.text, c.written != nullptr ? c.written : "");
  EXPECT_EQ(grent_check(&gr), c.written != nullptr ? 0 : -1);
  if (c.written != nullptr) {
    EXPECT_EQ(formatted(grent_format, &gr), c.written);
  }
}

INSTANTIATE_TEST_SUITE_P(Records, GrentWriteTest,
                         testing::ValuesIn(write_cases),
                         [](const auto &info) { return info.param.title; });

const TakesPasswordCase takes_password_cases[] = {
    {"g:x:10:a,b", "$6$s$h", true},
    {"g::0:", "", true},
    {"g:x:4294967294:a,,b", "p", true},
    {"g:x:1:,a", "p", true},
    {"g:x:10", "p", false},
    {"g:x:010:", "p", false},
    {"g:x:+10:", "p", false},
    {"g:x:4294967295:", "p", false},
    {"g:x:10:a,", "p", false},
    {"g:x:10:,", "p", false},
    {"g:x:10:al\\", "p", false},
    {"g:x:10:a\\l", "p", true},
    {"g:x:10:al\\,b", "p", false},
    {"g:x:10:a", "a:b", false},
    {"g:x:10:a", "a\nb", false},
    {std::string("g:x:10:a\0b", 10), "p", false},
};

class GrentTakesPasswordTest
    : public testing::TestWithParam<TakesPasswordCase> {};

// The pointer to the password member lets one helper serve both this record type and the
// group-shadow one.
TEST_P(GrentTakesPasswordTest, AgreesWithTheRecordWritten) {
  expect_takes_password_agrees(GetParam(), grent_name_length, grent_from_line,
                               grent_check, grent_format, &group::gr_passwd);
}

INSTANTIATE_TEST_SUITE_P(Lines, GrentTakesPasswordTest,
                         testing::ValuesIn(takes_password_cases));

TEST(GrentWrite, RefusesNullRecordAndReportsWriteFailure) {
  EXPECT_EQ(write_to_memory(grent_write, nullptr).result, -1);
  FILE *full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // Writes to /dev/full fail for lack of space. Without buffering the failure happens inside
  // grent_write; with a buffer it could stay hidden until fclose.
  std::setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_EQ(grent_write(grent_from_line("g:x:1:a"), full), -1);
  std::fclose(full);
}

TEST(GrentCopy, IsDeepAndWritesBackTheParsedLine) {
  // Each line is already in the writer's own spelling, newline included, so the text written back
  // can be compared with it directly.
  for (const char *line : {"root:x:0:\n", "staff:$6$salt$hash:50:ann,bob\n",
                           "g::4294967294:,a,,b\n", "g:\tp:1:x\n"}) {
    struct group *copy = grent_copy(grent_from_line(line));
    ASSERT_NE(copy, nullptr) << line;
    // Parsing another line overwrites the parser's storage. A copy that still pointed into it
    // would now show parts of this second group.
    ASSERT_NE(grent_from_line("other:y:9:p,q,r,s"), nullptr);
    EXPECT_EQ(write_to_memory(grent_write, copy).text, line);
    EXPECT_STREQ(grent_key(copy), copy->gr_name);
    grent_release(copy);
  }
}

// Code that walks gr_mem up to its null pointer, as names_of does, needs the copy to have a list
// even when it is empty.
TEST(GrentCopy, GroupWithoutMembersGetsAnEmptyList) {
  struct group *copy = grent_copy(grent_from_line("g:x:1:"));
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy->gr_mem, nullptr);
  EXPECT_EQ(copy->gr_mem[0], nullptr);
  grent_release(copy);
}

// Entries as the engine's sort hands them over: addresses of array slots.
int compare_entries(text_db_entry *a, text_db_entry *b) {
  return grent_cmp_gid(&a, &b);
}

// An entry made in memory with a record of the gid, or without a record.
text_db_entry *entry_with_gid(std::optional<gid_t> gid) {
  // Without a gid the entry gets neither a line nor a record, which is how the comparison meets an
  // entry that did not parse.
  if (!gid) {
    return text_db_new_entry(nullptr, nullptr, false);
  }
  char *no_members[] = {nullptr};
  struct group gr = {};
  gr.gr_name = const_cast<char *>("g");
  gr.gr_passwd = const_cast<char *>("");
  gr.gr_gid = *gid;
  gr.gr_mem = no_members;
  // The record and its member array are locals, so the entry is given a deep copy that outlives
  // this function.
  return text_db_new_entry(nullptr, grent_copy(&gr), false);
}

TEST(GrentCmpGid, OrdersByUnsignedGidWithUnparsedEntriesLast) {
  text_db_entry *raw1 = entry_with_gid(std::nullopt);
  text_db_entry *raw2 = entry_with_gid(std::nullopt);
  text_db_entry *e_low = entry_with_gid(3);
  text_db_entry *e_mid = entry_with_gid(5);
  text_db_entry *e_high = entry_with_gid(0x80000000u);
  text_db_entry *e_same = entry_with_gid(5);

  EXPECT_EQ(compare_entries(e_mid, e_high), -1);
  EXPECT_EQ(compare_entries(e_high, e_mid), 1);
  EXPECT_EQ(compare_entries(e_mid, e_same), 0);
  EXPECT_EQ(compare_entries(raw1, e_high), 1);
  EXPECT_EQ(compare_entries(e_high, raw1), -1);
  EXPECT_EQ(compare_entries(raw1, raw2), 0);

  text_db_entry *entries[] = {raw1, e_high, e_mid, raw2, e_low};
  std::qsort(entries, 5, sizeof entries[0], grent_cmp_gid);
  EXPECT_EQ(entries[0], e_low);
  EXPECT_EQ(entries[1], e_mid);
  EXPECT_EQ(entries[2], e_high);
  EXPECT_FALSE(text_db_entry_has_record(entries[3]));
  EXPECT_FALSE(text_db_entry_has_record(entries[4]));
  for (text_db_entry *entry : {raw1, raw2, e_low, e_mid, e_high, e_same}) {
    text_db_free_entry(group_text_db(), entry);
  }
}

// Runs in the parent process, where no test here has set a name or opened the database; the other
// database tests do that in children. Clearing errno first shows that EINVAL comes from this call.
TEST(GroupDb, LocatingByGidNeedsAnOpenDatabase) {
  EXPECT_STREQ(group_db_name(), "/etc/group");
  errno = 0;
  EXPECT_EQ(group_db_locate_gid(0), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

// Locks and loads the group file given, runs the body and commits, all in a
// child that ends without unlocking (so no cache tool runs) and fails on
// leaks. The body's transcript and the result of the close go to stdout.
RunResult with_group_db(const std::string &path,
                        const std::function<void()> &body) {
  return run_in_child([&] {
    // The name is set before locking, so that the temporary file is used and not the default
    // /etc/group.
    group_db_set_name(path.c_str());
    if (group_db_lock() == 0 || group_db_open(O_RDWR | O_CREAT) == 0) {
      return 1;
    }
    body();
    std::printf("close=%d", group_db_close());
    return leaks_found() ? 2 : 0;
  });
}

// Turns a failed lookup into the text "null", so that it shows in the transcript instead of being
// dereferenced.
std::string name_or_null(const struct group *gr) {
  return gr != nullptr ? gr->gr_name : "null";
}

TEST(GroupDb, FindsByNameAndGidAndContinuesAfterTheGidMatch) {
  TempDir dir;
  write_file(dir / "group",
             "root:x:0:\n+nis\nbad line\nstaff:x:50:ann\nwheel:x:50:\n"
             "dev:x:60:\n");
  RunResult child = with_group_db(dir / "group", [] {
    std::printf("%s ", name_or_null(group_db_locate("wheel")).c_str());
    // The file holds a "+nis" line, but a search for the bare name does not match it.
    std::printf("%s ", name_or_null(group_db_locate("nis")).c_str());
    // staff and wheel share gid 50. The search stops at staff, the first in the file, and the next
    // call moves on from there to wheel.
    std::printf("%s ", name_or_null(group_db_locate_gid(50)).c_str());
    std::printf("%s ", name_or_null(group_db_next()).c_str());
    // A failed search leaves no position behind, so the call after it starts again at the first
    // group, root.
    std::printf("%s ", name_or_null(group_db_locate_gid(999)).c_str());
    std::printf("%s ", name_or_null(group_db_next()).c_str());
  });
  EXPECT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.out, "wheel null staff wheel null root close=1");
}

// Owns its strings, since the library reader reuses its storage from call to call. The defaulted
// comparison lets whole vectors be compared.
struct GroupValues {
  std::string name;
  std::string passwd;
  gid_t gid;
  Names members;
  bool operator==(const GroupValues &) const = default;
};

void PrintTo(const GroupValues &g, std::ostream *out) {
  *out << g.name << ":" << g.passwd << ":" << g.gid << ":"
       << testing::PrintToString(g.members);
}

// The file as the C library's own reader sees it.
std::vector<GroupValues> read_with_fgetgrent(const std::string &path) {
  // A file that cannot be opened gives an empty vector, so the caller's comparison fails rather
  // than the reader crashing.
  std::vector<GroupValues> groups;
  FILE *stream = std::fopen(path.c_str(), "r");
  for (struct group *gr;
       stream != nullptr && (gr = fgetgrent(stream)) != nullptr;) {
    groups.push_back(
        {gr->gr_name, gr->gr_passwd, gr->gr_gid, names_of(gr->gr_mem)});
  }
  if (stream != nullptr) {
    std::fclose(stream);
  }
  return groups;
}

TEST(GroupDb, CommittedFileReadsBackWithTheCLibraryReader) {
  TempDir dir;
  write_file(dir / "group", "root:x:0:\nstaff:x:50:ann,bob\n");
  RunResult child = with_group_db(dir / "group", [] {
    // Copies the struct but not what it points to, so setting the password below leaves the loaded
    // record as it was until the update.
    struct group staff = *group_db_locate("staff");
    char passwd[] = "$6$salt$hash";
    staff.gr_passwd = passwd;
    std::printf("%d ", group_db_update(&staff));
    std::printf("%d ", group_db_update(grent_from_line("dev:!:1000:a,b,c")));
    std::printf("%d ", group_db_update(grent_from_line("none::4294967294:")));
  });
  EXPECT_EQ(child.out, "1 1 1 close=1") << child.err;
  // staff keeps its place with the new password, while the two new names are appended in the order
  // they were stored.
  EXPECT_EQ(read_file(dir / "group"),
            "root:x:0:\nstaff:$6$salt$hash:50:ann,bob\ndev:!:1000:a,b,c\n"
            "none::4294967294:\n");
  std::vector<GroupValues> expected = {
      {"root", "x", 0, {}},
      {"staff", "$6$salt$hash", 50, {"ann", "bob"}},
      {"dev", "!", 1000, {"a", "b", "c"}},
      {"none", "", 4294967294u, {}},
  };
  EXPECT_EQ(read_with_fgetgrent(dir / "group"), expected);
}

// A record the writer would refuse is refused when it is stored, with
// EINVAL, and nothing is left to write.
TEST(GroupDb, RecordTheWriterRefusesIsRefusedByUpdate) {
  TempDir dir;
  write_file(dir / "group", "root:x:0:\n");
  RunResult child = with_group_db(dir / "group", [] {
    struct group bad = *group_db_locate("root");
    char *members[] = {const_cast<char *>("a,b"), nullptr};
    bad.gr_mem = members;
    errno = 0;
    // Kept in a variable because the arguments of printf have no fixed order: errno might
    // otherwise be read before the update has set it.
    int updated = group_db_update(&bad);
    std::printf("%d %d ", updated, errno == EINVAL);
    struct group unwritable_gid = *group_db_locate("root");
    // Under a new name the update would add a group, so an unchanged file also shows that no entry
    // was left behind.
    unwritable_gid.gr_name = const_cast<char *>("new");
    unwritable_gid.gr_gid = 4294967295u;
    std::printf("%d ", group_db_update(&unwritable_gid));
  });
  EXPECT_EQ(child.out, "0 1 0 close=1") << child.err;
  EXPECT_EQ(read_file(dir / "group"), "root:x:0:\n");
}

// Sorting stops at the "+" line, so z stays behind it despite its gid of 0. Before it, gids 3,
// 2147483648 and 1 become 1, 3, 2147483648, and the line "bad", which has no gid, goes last.
TEST(GroupDb, SortOrdersByUnsignedGidUpToTheFirstMarkerLine) {
  TempDir dir;
  write_file(dir / "group",
             "c:x:3:\nbad\nhigh:x:2147483648:\na:x:1:\n+\nz:x:0:\n");
  RunResult child = with_group_db(
      dir / "group", [] { std::printf("sort=%d ", group_db_sort()); });
  EXPECT_EQ(child.out, "sort=0 close=1") << child.err;
  EXPECT_EQ(read_file(dir / "group"),
            "a:x:1:\nc:x:3:\nhigh:x:2147483648:\nbad\n+\nz:x:0:\n");
}

}  // namespace
