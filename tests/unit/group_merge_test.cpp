// Groups spread over several lines of the group file under
// MAX_MEMBERS_PER_GROUP: merged into one record on load, split again on commit
// when changed.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "groupio.h"
#include "logindefs.h"
#include "test_support.h"

namespace {

// The null fields choose the path through run_case: a new_passwd updates g, otherwise an add_line
// stores a further group, and with neither the file is merely marked as changed. The transcript
// therefore has an "update=" part in the first two cases and "close=" alone in the third.
struct MergeCase {
  const char *title;
  const char *login_defs;  // null: no login definitions file
  const char *group_file;
  const char *members;     // members of g as loaded, comma-joined
  const char *new_passwd;  // null: g is not updated, the file is rewritten
  const char *add_line;    // null: no further group is added
  const char *transcript;  // results of the update and the close
  const char *written;     // /etc/group afterwards
};

// Found by GoogleTest through the argument's type; without it a failing case would be shown as raw
// bytes.
void PrintTo(const MergeCase &c, std::ostream *out) { *out << c.title; }

const char *const cap_2 = "MAX_MEMBERS_PER_GROUP 2\n";
const char *const cap_3 = "MAX_MEMBERS_PER_GROUP 3\n";
const char *const cap_5 = "MAX_MEMBERS_PER_GROUP 5\n";

// Lines of g unite when name, password and gid agree and the cap is above zero. In
// ThirdLineMergesTooAndRepeatsGoOnce, "a", "b,b,a" and "c,b,," load as a, b, c and one empty name,
// hence "a,b,c,". The cap limits changed records: under a cap of 2 the untouched "g:x:10:a,b,c"
// stays whole, while the added h with p,q,r is written as "p,q" and "r".
const MergeCase merge_cases[] = {
    {"NoCapKeepsLinesApart", nullptr, "g:x:10:a\ng:x:10:b\n", "a", "y", nullptr,
     "update=0 close=1", "g:x:10:a\ng:x:10:b\n"},
    {"ZeroCapKeepsLinesApart", "MAX_MEMBERS_PER_GROUP 0\n",
     "g:x:10:a\ng:x:10:b\n", "a", "y", nullptr, "update=0 close=1",
     "g:x:10:a\ng:x:10:b\n"},
    {"UnionOfMembers", cap_5, "g:x:10:a,b\ng:x:10:b,c\n", "a,b,c", nullptr,
     nullptr, "close=1", "g:x:10:a,b\ng:x:10:b,c\n"},
    {"RepeatsOfTheFirstLineStay", cap_5, "g:x:10:a,a\ng:x:10:a\n", "a,a",
     nullptr, nullptr, "close=1", "g:x:10:a,a\ng:x:10:a\n"},
    {"ThirdLineMergesTooAndRepeatsGoOnce", cap_5,
     "g:x:10:a\ng:x:10:b,b,a\ng:x:10:c,b,,\n", "a,b,c,", "y", nullptr,
     "update=1 close=1", "g:y:10:a,b,c,\n"},
    {"LinesApartComeTogether", cap_5, "g:x:10:a\nh:x:11:\n+\nbad\ng:x:10:b\n",
     "a,b", nullptr, nullptr, "close=1",
     "g:x:10:a\ng:x:10:b\nh:x:11:\n+\nbad\n"},
    {"DifferentPasswordsStayApart", cap_5, "g:x:10:a\ng:y:10:b\n", "a", "z",
     nullptr, "update=0 close=1", "g:x:10:a\ng:y:10:b\n"},
    {"DifferentGidsStayApart", cap_5, "g:x:10:a\ng:x:11:b\n", "a", "z", nullptr,
     "update=0 close=1", "g:x:10:a\ng:x:11:b\n"},
    {"MergedLastLineKeepsTheTail", cap_5, "g:x:10:a\ng:x:10:b\n", "a,b",
     nullptr, "n:x:20:m", "update=1 close=1", "g:x:10:a\ng:x:10:b\nn:x:20:m\n"},
    {"ChangedGroupIsSplitAtTheCap", cap_2, "g:x:10:a,b,c,d,e\n", "a,b,c,d,e",
     "x", nullptr, "update=1 close=1", "g:x:10:a,b\ng:x:10:c,d\ng:x:10:e\n"},
    {"ExactlyTheCapIsOneLine", cap_3, "g:x:10:a,b,c\n", "a,b,c", "y", nullptr,
     "update=1 close=1", "g:y:10:a,b,c\n"},
    {"OneOverTheCapIsTwoLines", cap_3, "h:x:9:\ng:x:10:a,b,c,d\nz:x:99:\n",
     "a,b,c,d", "y", nullptr, "update=1 close=1",
     "h:x:9:\ng:y:10:a,b,c\ng:y:10:d\nz:x:99:\n"},
    {"MergedThenChangedIsSplitInUnitedOrder", cap_2,
     "g:x:10:a,b\ng:x:10:c,d\ng:x:10:e\n", "a,b,c,d,e", "y", nullptr,
     "update=1 close=1", "g:y:10:a,b\ng:y:10:c,d\ng:y:10:e\n"},
    {"MergedContinuedLinesAreWrittenAsRead", cap_5,
     "g:x:10:a,\\\nb\nh:x:11:\ng:x:10:\\\nc\n", "a,b,c", nullptr, nullptr,
     "close=1", "g:x:10:a,\\\nb\ng:x:10:\\\nc\nh:x:11:\n"},
    {"MergedContinuedLinesChangedAreWrittenFromTheRecord", cap_5,
     "g:x:10:a,\\\nb\ng:x:10:\\\nc\n", "a,b,c", "y", nullptr,
     "update=1 close=1", "g:y:10:a,b,c\n"},
    {"UnchangedLongLineIsWrittenAsRead", cap_2, "g:x:10:a,b,c\nh:x:11:\n",
     "a,b,c", nullptr, "h:y:11:p,q,r", "update=1 close=1",
     "g:x:10:a,b,c\nh:y:11:p,q\nh:y:11:r\n"},
};

// Walks to the null pointer that ends the list, so the list itself must not be null. Empty names
// count: "a" followed by "" gives "a,".
std::string joined(char *const *list) {
  std::string text;
  for (std::size_t i = 0; list[i] != nullptr; i++) {
    text += (i > 0 ? "," : "") + std::string(list[i]);
  }
  return text;
}

// Loads the group file, reports g's members if they differ from the
// expected ones, updates or adds as the case says, and commits. The child
// closes without unlocking, so no cache tool runs, and fails on leaks.
int run_case(const MergeCase &c) {
  // The open is tried after the lock succeeds. Exit values 1, 2 and 3 keep a failed start, a leak
  // and a missing g apart in the parent's status check.
  if (group_db_lock() == 0 || group_db_open(O_RDWR | O_CREAT) == 0) {
    return 1;
  }
  const struct group *g = group_db_locate("g");
  if (g == nullptr) {
    std::printf("g not found");
    return 3;
  }
  // Printed on a mismatch alone: no expected transcript contains "members=", so the comparison of
  // the output fails and shows the list that was really loaded.
  if (joined(g->gr_mem) != c.members) {
    std::printf("members=%s ", joined(g->gr_mem).c_str());
  }
  if (c.new_passwd != nullptr) {
    // A shallow copy: name, gid and member list still point into the loaded record, and the
    // password pointer alone is replaced.
    struct group changed = *g;
    changed.gr_passwd = const_cast<char *>(c.new_passwd);
    std::printf("update=%d ", group_db_update(&changed));
  } else if (c.add_line != nullptr) {
    std::printf("update=%d ", group_db_update(grent_from_line(c.add_line)));
  } else {
    // No record was touched, so the mark is what makes the close write the file. That is how
    // LinesApartComeTogether can show the second g line moved up next to the first.
    group_db_set_changed();
  }
  // Closing comes before the leak check, so that memory the open database still holds is not
  // counted as leaked.
  std::printf("close=%d", group_db_close());
  return leaks_found() ? 2 : 0;
}

class GroupMergeTest : public testing::TestWithParam<MergeCase> {};

// Each case gets its own child because the login definitions load once per process; a second cap
// in the same process would not take effect.
TEST_P(GroupMergeTest, LoadsAndCommits) {
  const MergeCase &c = GetParam();
  TempDir dir;
  std::string defs = dir / "login.defs";
  std::string group = dir / "group";
  // With no definitions the path still points into the empty temporary directory, so the system's
  // own file cannot supply a cap.
  if (c.login_defs != nullptr) {
    write_file(defs, c.login_defs);
  }
  write_file(group, c.group_file);
  RunResult child = run_in_child([&] {
    logindefs_set_path(defs.c_str());
    group_db_set_name(group.c_str());
    return run_case(c);
  });
  EXPECT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.out, c.transcript);
  EXPECT_EQ(read_file(group), c.written);
  // A refused update must also say why on stderr. This applies to the cases where two lines of g
  // were left apart, by a missing or zero cap or by a differing password or gid.
  if (std::string(c.transcript).find("update=0") != std::string::npos) {
    EXPECT_NE(child.err.find("Multiple entries named 'g' in " + group),
              std::string::npos)
        << child.err;
  }
}

// Titles become test names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, GroupMergeTest, testing::ValuesIn(merge_cases),
                         [](const auto &info) { return info.param.title; });

}  // namespace
