#include "gsdbio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "groupio.h"
#include "logindefs.h"
#include "memory_stream.h"
#include "password_site_case.h"
#include "test_support.h"

namespace {

// Texts of a name list; {nullptr} stands for no list at all.
using List = std::vector<const char *>;

struct WriteCase {
  const char *title;
  const char *name;
  const char *passwd;
  List admins;
  List members;
  const char *written;  // null: refused
};

void PrintTo(const WriteCase &c, std::ostream *out) { *out << c.title; }

const WriteCase write_cases[] = {
    {"Lists", "staff", "!", {"ann"}, {"ann", "bob"}, "staff:!:ann:ann,bob\n"},
    {"EmptyLists", "g", "", {}, {}, "g:::\n"},
    {"NoLists", "g", "x", {nullptr}, {nullptr}, "g:x::\n"},
    {"TabInPassword", "g", "\tp", {}, {}, "g:\tp::\n"},
    {"TabInMember", "g", "x", {}, {"a\tb"}, "g:x::a\tb\n"},
    {"EmptyNames", "g", "p", {""}, {"", "a", ""}, "g:p::,a,\n"},
    {"NoName", nullptr, "x", {}, {}, nullptr},
    {"ColonInName", "a:b", "x", {}, {}, nullptr},
    {"NewlineInName", "a\n", "x", {}, {}, nullptr},
    {"NoPassword", "g", nullptr, {}, {}, nullptr},
    {"ColonInPassword", "g", "a:b", {}, {}, nullptr},
    {"NewlineInPassword", "g", "a\n", {}, {}, nullptr},
    {"CommaInAdmin", "g", "x", {"a", "b,c"}, {}, nullptr},
    {"ColonInAdmin", "g", "x", {"a:b"}, {}, nullptr},
    {"NewlineInAdmin", "g", "x", {"a\n"}, {}, nullptr},
    {"CommaInMember", "g", "x", {}, {"a,b"}, nullptr},
    {"ColonInMember", "g", "x", {}, {"a", "b:c"}, nullptr},
    {"NewlineInMember", "g", "x", {}, {"\n"}, nullptr},
    {"BackslashEndsMember", "g", "x", {}, {"al\\", "b"}, nullptr},
    {"BackslashEndsAdmin", "g", "x", {"al\\"}, {}, "g:x:al\\:\n"},
};

// A list the record can point to: null-terminated, or null for {nullptr}.
struct ListStorage {
  explicit ListStorage(List list) : names(std::move(list)) {
    if (names.empty() || names[0] != nullptr) {
      names.push_back(nullptr);
    } else {
      names.clear();
    }
  }
  char **get() {
    return names.empty() ? nullptr : const_cast<char **>(names.data());
  }
  List names;
};

class SgentWriteTest : public testing::TestWithParam<WriteCase> {};

// The engine's formatter writes what the writer writes, for every record
// the checks accept.
TEST_P(SgentWriteTest, WritesValidRecordsOnly) {
  const WriteCase &c = GetParam();
  ListStorage admins(c.admins), members(c.members);
  struct sgrp sg = {const_cast<char *>(c.name), const_cast<char *>(c.passwd),
                    admins.get(), members.get()};
  Written written = write_to_memory(sgent_write, &sg);
  EXPECT_EQ(written.result, c.written != nullptr ? 0 : -1);
  EXPECT_EQ(written.text, c.written != nullptr ? c.written : "");
  EXPECT_EQ(sgent_check(&sg), c.written != nullptr ? 0 : -1);
  if (c.written != nullptr) {
    EXPECT_EQ(formatted(sgent_format, &sg), c.written);
  }
}

INSTANTIATE_TEST_SUITE_P(Records, SgentWriteTest,
                         testing::ValuesIn(write_cases),
                         [](const auto &info) { return info.param.title; });

const TakesPasswordCase takes_password_cases[] = {
    {"g:!:ann:ann,bob", "$6$s$h", true},
    {"g:!::", "", true},
    {":::,a", "p", true},
    {"g:!:a,,b:", "p", true},
    {"g:!:a,:", "p", false},
    {"g:!::m,", "p", false},
    {"g:!::al\\", "p", false},
    {"g:!:al\\:", "p", true},
    {"g:!::al\\,b", "p", false},
    {"g:!:a:b", "a:b", false},
    {"g:!:a:b", "a\nb", false},
    {std::string("g:!:a:b\0c", 9), "p", false},
};

class SgentTakesPasswordTest
    : public testing::TestWithParam<TakesPasswordCase> {};

TEST_P(SgentTakesPasswordTest, AgreesWithTheRecordWritten) {
  expect_takes_password_agrees(GetParam(), sgent_name_length, sgetsgent,
                               sgent_check, sgent_format, &sgrp::sg_passwd);
}

INSTANTIATE_TEST_SUITE_P(Lines, SgentTakesPasswordTest,
                         testing::ValuesIn(takes_password_cases));

TEST(SgentWrite, RefusesNullRecord) {
  EXPECT_EQ(write_to_memory(sgent_write, nullptr).result, -1);
}

TEST(SgentCopy, IsDeepAndWritesBackTheParsedLine) {
  for (const char *line :
       {"g:!::\n", "staff:$6$s$h:ann,,x:ann,bob\n", ":::,a\n"}) {
    struct sgrp *copy = sgent_copy(sgetsgent(line));
    ASSERT_NE(copy, nullptr) << line;
    ASSERT_NE(sgetsgent("other:y:p,q,r:s,t,u,v"), nullptr);
    EXPECT_EQ(write_to_memory(sgent_write, copy).text, line);
    EXPECT_STREQ(sgent_key(copy), copy->sg_name);
    sgent_release(copy);
  }
}

TEST(SgentCopy, EmptyListsStayArraysHoldingOnlyTheTerminator) {
  struct sgrp *copy = sgent_copy(sgetsgent("g:!::"));
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy->sg_adm, nullptr);
  ASSERT_NE(copy->sg_mem, nullptr);
  EXPECT_EQ(copy->sg_adm[0], nullptr);
  EXPECT_EQ(copy->sg_mem[0], nullptr);
  EXPECT_NE(copy->sg_adm, copy->sg_mem);
  sgent_release(copy);
}

struct InUseCase {
  const char *title;
  const char *login_defs;  // null: no login definitions file
  // What stands at the file's name: nothing, a file, or a symbolic link
  // leading nowhere (which still takes the name).
  enum { none, file, dangling_link } at_name;
  bool in_use;
};

void PrintTo(const InUseCase &c, std::ostream *out) { *out << c.title; }

const InUseCase in_use_cases[] = {
    {"ForcedWithoutFile", "FORCE_SHADOW YES\n", InUseCase::none, true},
    {"ForcedLowerCase", "FORCE_SHADOW yes\n", InUseCase::none, true},
    {"NotForcedWithoutFile", "FORCE_SHADOW no\n", InUseCase::none, false},
    {"ItemAbsentWithoutFile", "OTHER_ITEM yes\n", InUseCase::none, false},
    {"NoDefinitionsWithoutFile", nullptr, InUseCase::none, false},
    {"FilePresentNotForced", "FORCE_SHADOW no\n", InUseCase::file, true},
    {"FilePresentNoDefinitions", nullptr, InUseCase::file, true},
    {"DanglingLinkNotForced", "FORCE_SHADOW no\n", InUseCase::dangling_link,
     true},
};

class GshadowInUseTest : public testing::TestWithParam<InUseCase> {};

// The definitions load once per process, hence a child per case; the file
// tested is the one the database was pointed at.
TEST_P(GshadowInUseTest, ForcedOrFilePresent) {
  const InUseCase &c = GetParam();
  TempDir dir;
  std::string defs = dir / "login.defs";
  if (c.login_defs != nullptr) {
    write_file(defs, c.login_defs);
  }
  if (c.at_name == InUseCase::file) {
    write_file(dir / "gshadow", "", 0400);
  } else if (c.at_name == InUseCase::dangling_link) {
    ASSERT_EQ(symlink("nowhere", (dir / "gshadow").c_str()), 0);
  }
  RunResult child = run_in_child([&] {
    logindefs_set_path(defs.c_str());
    gshadow_db_set_name((dir / "gshadow").c_str());
    return gshadow_in_use() ? 1 : 0;
  });
  EXPECT_EQ(child.status, c.in_use ? 1 : 0) << child.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, GshadowInUseTest,
                         testing::ValuesIn(in_use_cases),
                         [](const auto &info) { return info.param.title; });

TEST(GshadowDb, DefaultsToTheSystemFile) {
  EXPECT_STREQ(gshadow_db_name(), "/etc/gshadow");
}

// Locks and loads the group-shadow file of dir (and its group file when
// asked), runs the body and commits, all in a child that ends without
// unlocking (so no cache tool runs) and fails on leaks.
RunResult with_databases(const TempDir &dir, bool with_group,
                         const std::function<void()> &body) {
  return run_in_child([&] {
    gshadow_db_set_name((dir / "gshadow").c_str());
    group_db_set_name((dir / "group").c_str());
    if (gshadow_db_lock() == 0 || gshadow_db_open(O_RDWR | O_CREAT) == 0) {
      return 1;
    }
    if (with_group && group_db_open(O_RDONLY) == 0) {
      return 1;
    }
    body();
    std::printf("close=%d", gshadow_db_close());
    if (with_group) {
      group_db_close();
    }
    return leaks_found() ? 2 : 0;
  });
}

TEST(GshadowDb, EditsAndWritesBackThroughTheRecordOperations) {
  TempDir dir;
  write_file(dir / "gshadow", "a:!::\nbroken:line\n+\nb:x:p:q,r\nc:*::\n",
             0400);
  RunResult child = with_databases(dir, false, [] {
    struct sgrp b = *gshadow_db_locate("b");
    char passwd[] = "$6$salt$hash";
    b.sg_passwd = passwd;
    std::printf("%d ", gshadow_db_update(&b));
    std::printf("%d ", gshadow_db_remove("c"));
    std::printf("%d ", gshadow_db_update(sgetsgent("new:!:x:y")));
  });
  EXPECT_EQ(child.out, "1 1 1 close=1") << child.err;
  EXPECT_EQ(read_file(dir / "gshadow"),
            "a:!::\nbroken:line\nnew:!:x:y\n+\nb:$6$salt$hash:p:q,r\n");
}

// A record the writer would refuse is refused when it is stored, with
// EINVAL; the entry keeps the record it had.
TEST(GshadowDb, RecordTheWriterRefusesIsRefusedByUpdate) {
  TempDir dir;
  write_file(dir / "gshadow", "a:!::\n", 0400);
  RunResult child = with_databases(dir, false, [] {
    std::printf("%d ", gshadow_db_update(sgetsgent("b:!:x,y:")));
    struct sgrp bad = *gshadow_db_locate("b");
    char *admins[] = {const_cast<char *>("x:y"), nullptr};
    bad.sg_adm = admins;
    errno = 0;
    int updated = gshadow_db_update(&bad);
    std::printf("%d %d ", updated, errno == EINVAL);
  });
  EXPECT_EQ(child.out, "1 0 1 close=1") << child.err;
  EXPECT_EQ(read_file(dir / "gshadow"), "a:!::\nb:!:x,y:\n");
}

TEST(GshadowDb, NewFileIsCreatedReadableByRootOnly) {
  TempDir dir;
  RunResult child = with_databases(dir, false, [] {
    std::printf("%d ", gshadow_db_update(sgetsgent("g:!::")));
  });
  EXPECT_EQ(child.out, "1 close=1") << child.err;
  struct stat status;
  ASSERT_EQ(stat((dir / "gshadow").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0400u);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(status.st_gid, 0u);
  EXPECT_EQ(read_file(dir / "gshadow"), "g:!::\n");
}

TEST(GshadowDb, SortByGroupFollowsTheGroupFile) {
  TempDir dir;
  write_file(dir / "group", "b:x:2:\nbad\na:x:1:\nc:x:3:\n");
  write_file(dir / "gshadow", "a:!::\nz:!::\nc:!::\nb:!::\n", 0400);
  RunResult child = with_databases(
      dir, true, [] { std::printf("sort=%d ", gshadow_db_sort_by_group()); });
  EXPECT_EQ(child.out, "sort=0 close=1") << child.err;
  EXPECT_EQ(read_file(dir / "gshadow"), "b:!::\na:!::\nc:!::\nz:!::\n");
}

// Updates that change only a password keep the line and the new text, one
// text for both files when they follow one another; what is written, and
// what a later lookup reads, is the same as from whole records, though the
// group-shadow file, closed first as the command closes them, goes with
// the text the group file still needs; whether or not the memory is left
// to the exit.
class PasswordOnlyUpdateTest : public testing::TestWithParam<bool> {};

TEST_P(PasswordOnlyUpdateTest, BothFilesKeepTheirNewPasswords) {
  TempDir dir;
  write_file(dir / "group", "g:x:10:m\nh:!:011:\n");
  write_file(dir / "gshadow", "g:!:a:m\nh:!::\n", 0400);
  bool leave_memory = GetParam();
  RunResult child = run_in_child([&] {
    if (leave_memory) {
      text_db_leave_memory_to_exit();
    }
    gshadow_db_set_name((dir / "gshadow").c_str());
    group_db_set_name((dir / "group").c_str());
    if (gshadow_db_lock() == 0 || gshadow_db_open(O_RDWR) == 0 ||
        group_db_lock() == 0 || group_db_open(O_RDWR) == 0) {
      return 1;
    }
    char first[] = "$6$one$first";
    char second[] = "$6$two$second";
    struct sgrp sg = *gshadow_db_locate("g");
    sg.sg_passwd = first;
    struct group gr = *group_db_locate("g");
    gr.gr_passwd = first;
    std::printf("%d ", gshadow_db_update(&sg));
    std::printf("%d ", group_db_update(&gr));
    std::printf("spliced=%d ", gshadow_db_first_entry()->is_spliced() &&
                                   group_db_first_entry()->is_spliced());
    // Read back through the splice, then spliced again.
    std::printf("%s ", gshadow_db_locate("g")->sg_passwd);
    sg = *gshadow_db_locate("g");
    sg.sg_passwd = second;
    std::printf("%d ", gshadow_db_update(&sg));
    std::printf("%s ", gshadow_db_locate("g")->sg_passwd);
    // A gid the writer spells otherwise: the whole record is kept.
    gr = *group_db_locate("h");
    gr.gr_passwd = second;
    std::printf("%d ", group_db_update(&gr));
    std::printf("spliced=%d ", group_db_first_entry()->next->is_spliced());
    std::printf("%d ", gshadow_db_close());
    std::printf("%d", group_db_close());
    return leaks_found() ? 2 : 0;
  });
  EXPECT_EQ(child.out,
            "1 1 spliced=1 $6$one$first 1 $6$two$second 1 spliced=0 1 1")
      << child.err;
  EXPECT_EQ(read_file(dir / "gshadow"), "g:$6$two$second:a:m\nh:!::\n");
  EXPECT_EQ(read_file(dir / "group"),
            "g:$6$one$first:10:m\nh:$6$two$second:11:\n");
}

INSTANTIATE_TEST_SUITE_P(MemoryLeftToExit, PasswordOnlyUpdateTest,
                         testing::Bool());

}  // namespace
