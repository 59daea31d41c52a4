// Writing a changed database back through a backup and a temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "commonio.h"
#include "pair_db.h"
#include "scoped.h"
#include "test_support.h"

namespace {

using names = std::vector<std::string>;

// Checks how a changed text database is written back: the old file becomes the backup "db-", the
// new one replaces "db", and a commit that fails leaves the file as it was. Most tests follow one
// path through the fixture: make_file, load, update, text_db_close, then a look at the files left
// in a temporary directory. The flag cache_reload_pending outlives a test, so the fixture resets
// it. Files are given to other owners, which needs root. Status is read with lstat, so a symbolic
// link is reported as itself and not as its target. The last tests cover lrename without a
// database.
struct stat status_of(const std::string &path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

// The members depend on their order: path is built from dir, and db from path. The helpers use
// ASSERT, which on failure returns from the helper alone, so the test goes on with the failure
// recorded.
class CommitTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir / "db";
  text_db db = make_pair_db(path);

  void SetUp() override { cache_reload_pending = false; }

  void TearDown() override {
    if (db.is_open) {
      // A test that stopped early may leave the database open with changes; marked read-only, it
      // is closed without writing them.
      db.read_only = true;
      text_db_close(&db);
    }
    cache_reload_pending = false;
  }

  // A database file with the given owner, mode and times.
  void make_file(const std::string &contents, mode_t mode = 0644, uid_t uid = 0,
                 gid_t gid = 0) {
    write_file(path, contents);
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    // The mode comes after the owner because chown clears set-user-ID and set-group-ID bits on an
    // executable file, which the 07777 case needs at the start.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    struct utimbuf times {};
    // Fixed times in the distant past make a later write visible: a file still at 2000000 has not
    // been rewritten. They are set last, since writing the contents moves the modification time.
    times.actime = 1000000;
    times.modtime = 2000000;
    ASSERT_EQ(utime(path.c_str(), &times), 0);
  }

  void load(int mode = O_RDWR | O_CREAT) {
    // The flag is set by hand, so no lock is taken and no lock file turns up in the directory
    // listings.
    db.locked = true;
    ASSERT_EQ(text_db_open(&db, mode), 1) << std::strerror(errno);
  }

  void update(const char *name, const char *value) {
    pair_record record = pair(name, value);
    ASSERT_EQ(text_db_update(&db, &record), 1);
  }
};

TEST_F(CommitTest, CloseWithoutChangesWritesNothing) {
  make_file("a:1\n");
  load(O_RDONLY);
  EXPECT_EQ(text_db_close(&db), 1);
  load(O_RDWR);
  EXPECT_EQ(text_db_close(&db), 1);
  // Unlock closes this way, discarding the change.
  load(O_RDWR);
  update("a", "2");
  // The change is already in memory here; the flag alone makes the close drop it and still report
  // success.
  db.read_only = true;
  EXPECT_EQ(text_db_close(&db), 1);

  EXPECT_EQ(list_dir(dir.path()), names{"db"});
  EXPECT_EQ(read_file(path), "a:1\n");
  EXPECT_EQ(status_of(path).st_mtime, 2000000);
  EXPECT_FALSE(cache_reload_pending);
  EXPECT_FALSE(db.is_open);
  EXPECT_EQ(db.stream, nullptr);
}

// The written mode is the old one masked with 0664. So 0755 becomes 0644, 0400 stays as it is, and
// 07777 loses its set-ID, sticky and execute bits and ends as 0664.
struct ModeCase {
  mode_t mode;
  mode_t written;
};

void PrintTo(const ModeCase &c, std::ostream *os) {
  *os << std::oct << c.mode << " -> " << c.written;
}

class CommitModeTest : public CommitTest,
                       public ::testing::WithParamInterface<ModeCase> {};

TEST_P(CommitModeTest, BacksUpAndReplacesTheFileKeepingOwnerAndMaskedMode) {
  const ModeCase &c = GetParam();
  // Mixes ordinary entries with lines that are not name:value pairs, and ends without a newline,
  // so that both order and raw lines can be checked after the rewrite.
  const std::string before = "a:1\n+\nno colon\n\nb:2\n-x:raw";
  make_file(before, c.mode, 1234, 5678);
  load();
  update("b", "new");
  update("n", "new");
  // Loading may have moved the access time already.
  time_t accessed = status_of(path).st_atime;
  ASSERT_EQ(text_db_close(&db), 1) << std::strerror(errno);
  EXPECT_TRUE(cache_reload_pending);
  EXPECT_FALSE(db.is_open);
  EXPECT_EQ(db.head, nullptr);
  EXPECT_EQ(db.stream, nullptr);

  EXPECT_EQ(list_dir(dir.path()), (names{"db", "db-"}));
  // Reading the backup may move its access time, so its status comes first.
  struct stat backup = status_of(path + "-");
  struct stat written = status_of(path);
  // The backup has the exact old bytes, including the missing last newline.
  EXPECT_EQ(read_file(path + "-"), before);
  // The updated "b" keeps its place, the new "n" goes in before the "+" line and not at the end,
  // and the last line gains its newline.
  EXPECT_EQ(read_file(path), "a:1\nn:new\n+\nno colon\n\nb:new\n-x:raw\n");
  // The mask applies to the backup too: a 0755 file leaves a 0644 backup, not a copy of the old
  // mode.
  for (const struct stat &status : {backup, written}) {
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, c.written);
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 5678u);
  }
  EXPECT_EQ(backup.st_atime, accessed);
  EXPECT_EQ(backup.st_mtime, 2000000);
}

INSTANTIATE_TEST_SUITE_P(Modes, CommitModeTest,
                         ::testing::Values(ModeCase{0644, 0644},
                                           ModeCase{0755, 0644},
                                           ModeCase{0666, 0664},
                                           ModeCase{0400, 0400},
                                           ModeCase{07777, 0664}));

TEST_F(CommitTest, UnchangedEntriesAreWrittenWithTheBytesTheyWereReadWith) {
  using namespace std::string_literals;
  // Continuations, bytes after a NUL, a backslash before a blank, an empty
  // line, and a last line without newline, which gains one.
  const std::string kept_before = "a:1\\\n2\\\n\n+c:\\\nd\n"s;
  // The s suffix makes this a std::string with its full length; as a plain C string it would end
  // at the NUL.
  const std::string kept_after = "x:1\0 after \\\nNUL\nq:\\ \n\nz:\\\n9"s;
  db = make_pair_db(path, &continued_pair_ops);
  make_file(kept_before + "b:old\n" + kept_after);
  load();
  // "a:1\", "2\" and an empty line join into the single entry "a:12". In the "x" line the text
  // stops at the NUL, so the backslash behind it continues nothing and "NUL" is an entry of its
  // own.
  ASSERT_EQ(entry_texts(db),
            (names{"a:12", "+c:d", "b:old", "x:1", "NUL", "q:\\ ", "", "z:9"}));
  update("b", "new");
  ASSERT_EQ(text_db_close(&db), 1) << std::strerror(errno);
  // Entries that were joined or cut in memory come back with their original bytes; only "b" is
  // written from its record.
  EXPECT_EQ(read_file(path), kept_before + "b:new\n" + kept_after + "\n");
}

// A last line that ends in a backslash reads back as it was read only while
// nothing follows it: it keeps its bytes, newline or none, new names go
// before it, and an entry appended after it fails the commit.
TEST_F(CommitTest, LastLineEndingInABackslashStaysLast) {
  for (const std::string end : {"", "\n"}) {
    SCOPED_TRACE(end.empty() ? "without newline" : "with newline");
    const std::string before = "a:1\nz:9\\" + end;
    db = make_pair_db(path, &continued_pair_ops);
    make_file(before);
    load();
    update("b", "2");
    ASSERT_EQ(text_db_close(&db), 1) << std::strerror(errno);
    EXPECT_EQ(read_file(path), "a:1\nb:2\nz:9\\" + end);

    make_file(before);
    load();
    pair_record record = pair("c", "3");
    // Append puts the entry after "z:9\", whose backslash would swallow it: the two lines would
    // read back as the one entry "z:9c:3". The append itself succeeds, and the commit is what
    // refuses.
    ASSERT_EQ(text_db_append(&db, &record), 1);
    EXPECT_EQ(text_db_close(&db), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(read_file(path), before);
    EXPECT_FALSE(file_exists(path + "+"));
  }
}

TEST_F(CommitTest, MissingFileIsCreatedWithTheCreationOwnerAndMode) {
  // The creation mode goes through the same mask as an existing file's mode, so 0777 gives 0664.
  db.create_mode = 0777;
  db.create_uid = 4321;
  db.create_gid = 8765;
  load();
  // With O_CREAT a missing file loads as an empty database without a stream, and the file appears
  // only at the commit. There is nothing to back up, so no "db-" follows.
  ASSERT_EQ(db.stream, nullptr);
  update("a", "1");
  ASSERT_EQ(text_db_close(&db), 1) << std::strerror(errno);
  EXPECT_EQ(list_dir(dir.path()), names{"db"});
  EXPECT_EQ(read_file(path), "a:1\n");
  struct stat status = status_of(path);
  EXPECT_EQ(status.st_mode & 07777, 0664u);
  EXPECT_EQ(status.st_uid, 4321u);
  EXPECT_EQ(status.st_gid, 8765u);

  // The next load sees what was written.
  load();
  EXPECT_EQ(entry_texts(db), names{"a:1"});
}

// An ordinary user's run (an image build in a tree of their own) cannot
// give a file to anyone else: the file is theirs.
TEST_F(CommitTest, MissingFileIsCreatedAsTheOrdinaryUserWhoRunsIt) {
  constexpr uid_t NOBODY = 65534;
  db.create_uid = 4321;
  db.create_gid = 8765;
  // The user needs write access to the directory to create the temporary file and rename it.
  ASSERT_EQ(chown(dir.path().c_str(), NOBODY, NOBODY), 0);
  // The statement runs in a child process, so giving up root there leaves this process and its
  // unopened db as they were. The group goes first, because after the user change the process may
  // no longer set it.
  EXPECT_EXIT(
      {
        if (setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
            setresuid(NOBODY, NOBODY, NOBODY) != 0) {
          // Status 2 tells a failed change of user from status 1, a failed commit.
          std::_Exit(2);
        }
        load();
        update("a", "1");
        std::_Exit(text_db_close(&db) == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(path), "a:1\n");
  struct stat status = status_of(path);
  EXPECT_EQ(status.st_uid, NOBODY);
  EXPECT_EQ(status.st_gid, NOBODY);
}

TEST_F(CommitTest, RefusedRecordLeavesTheFileUntouched) {
  make_file("a:1\nb:2\n");
  load();
  // The update accepts this value, as its own assertion shows; the refusal comes when the database
  // is closed, and the new contents are dropped.
  update("b", "bad!");
  EXPECT_EQ(text_db_close(&db), 0);
  EXPECT_FALSE(cache_reload_pending);
  EXPECT_FALSE(db.is_open);
  EXPECT_EQ(db.head, nullptr);
  EXPECT_EQ(db.stream, nullptr);
  EXPECT_EQ(read_file(path), "a:1\nb:2\n");
  EXPECT_EQ(status_of(path).st_mtime, 2000000);
  EXPECT_FALSE(file_exists(path + "+"));
}

int failing_close_hook() {
  errno = ENOSPC;
  return 0;
}

TEST_F(CommitTest, FailingCloseHookWritesNothing) {
  // The database keeps a pointer to the operations, and TearDown may still close it after this
  // body has returned, so they must outlive the function.
  static text_db_ops ops = pair_ops;
  ops.close_hook = failing_close_hook;
  db = make_pair_db(path, &ops);
  make_file("a:1\n");
  load();
  update("a", "2");
  errno = 0;
  EXPECT_EQ(text_db_close(&db), 0);
  // The hook's errno must survive the cleanup that follows, since the caller has no other way to
  // learn the reason.
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(list_dir(dir.path()), names{"db"});
  EXPECT_EQ(read_file(path), "a:1\n");
  EXPECT_EQ(db.head, nullptr);
}

// Stands in for a binding whose close hook splits a record into several
// entries of the same name, linked in after it.
text_db *splitting_db = nullptr;

int split_first_entry() {
  pair_record second = pair("a", "second");
  text_db_entry *extra =
      text_db_new_entry(nullptr, splitting_db->ops->copy(&second), true);
  text_db_link_after(splitting_db, extra, splitting_db->head);
  return 1;
}

TEST_F(CommitTest, EntriesAddedByTheCloseHookAreWritten) {
  static text_db_ops ops = pair_ops;
  ops.close_hook = split_first_entry;
  db = make_pair_db(path, &ops);
  // The hook takes no arguments, so it finds the database through this pointer, which must be set
  // before the close.
  splitting_db = &db;
  make_file("a:1\nb:2\n");
  load();
  ASSERT_NE(text_db_locate(&db, "a"), nullptr);
  update("a", "first");
  ASSERT_EQ(text_db_close(&db), 1);
  // "a" becomes "first" by the update, the hook links "second" in behind it, and "b" follows
  // unchanged.
  EXPECT_EQ(read_file(path), "a:first\na:second\nb:2\n");
}

TEST_F(CommitTest, CloseOfAnUnloadedDatabaseFails) {
  errno = 0;
  EXPECT_EQ(text_db_close(&db), 0);
  EXPECT_EQ(errno, EINVAL);
}

// The copy of the old backup that a reader holds open stays the old backup:
// the new one replaces it whole.
TEST_F(CommitTest, OldBackupIsReplacedWholeNotRewritten) {
  make_file("a:1\n");
  write_file(path + "-", "a:0\n", 0600);
  // An open descriptor stays with the old file even after its name goes to another one. Had the
  // backup been rewritten in place, the read below would give "a:1".
  owned_fd reader(open((path + "-").c_str(), O_RDONLY));
  ASSERT_TRUE(reader);
  load();
  update("a", "2");
  ASSERT_EQ(text_db_close(&db), 1) << std::strerror(errno);
  EXPECT_EQ(read_file(path + "-"), "a:1\n");
  char text[16] = {};
  EXPECT_EQ(pread(reader.get(), text, sizeof text - 1, 0), 4);
  EXPECT_STREQ(text, "a:0\n");
  EXPECT_EQ(list_dir(dir.path()), (names{"db", "db-"}));
}

struct PlantedLinkCase {
  const char *suffix;
  bool symbolic;
};

void PrintTo(const PlantedLinkCase &c, std::ostream *os) {
  *os << (c.symbolic ? "symbolic link at db" : "hard link at db") << c.suffix;
}

class PlantedLinkTest : public CommitTest,
                        public ::testing::WithParamInterface<PlantedLinkCase> {
};

// A link planted at a companion name is replaced: whatever it leads to
// keeps its bytes, owner and mode.
TEST_P(PlantedLinkTest, LinkIsReplacedAndItsTargetUntouched) {
  const PlantedLinkCase &c = GetParam();
  // Both directories lie below the same scratch directory, as a hard link cannot cross file
  // systems.
  TempDir outside;
  std::string target = outside / "target";
  write_file(target, "precious\n", 0600);
  ASSERT_EQ(chown(target.c_str(), 4321, 4321), 0);
  std::string planted = path + c.suffix;
  ASSERT_EQ(c.symbolic ? symlink(target.c_str(), planted.c_str())
                       : link(target.c_str(), planted.c_str()),
            0)
      << std::strerror(errno);
  // Owner and mode differ from the target's, so a chown or chmod that went through the link would
  // show on the target.
  make_file("a:1\n", 0640, 1234, 5678);
  load();
  update("a", "2");
  ASSERT_EQ(text_db_close(&db), 1) << std::strerror(errno);
  EXPECT_EQ(read_file(path), "a:2\n");
  EXPECT_EQ(read_file(path + "-"), "a:1\n");
  EXPECT_EQ(list_dir(dir.path()), (names{"db", "db-"}));
  EXPECT_TRUE(S_ISREG(status_of(path + "-").st_mode));
  struct stat kept = status_of(target);
  EXPECT_EQ(read_file(target), "precious\n");
  EXPECT_EQ(kept.st_mode & 07777, 0600u);
  EXPECT_EQ(kept.st_uid, 4321u);
  // The hard link raised the count to 2; back at 1, the planted name has been replaced and no
  // longer leads to this file.
  EXPECT_EQ(kept.st_nlink, 1u);
}

// "+" is the new database's temporary name, "-" the backup, and "-+" the backup's own temporary
// name.
INSTANTIATE_TEST_SUITE_P(CompanionNames, PlantedLinkTest,
                         ::testing::Values(PlantedLinkCase{"+", true},
                                           PlantedLinkCase{"+", false},
                                           PlantedLinkCase{"-", true},
                                           PlantedLinkCase{"-", false},
                                           PlantedLinkCase{"-+", true},
                                           PlantedLinkCase{"-+", false}));

void setfacl(const std::vector<std::string> &args) {
  std::vector<std::string> argv{"setfacl"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult result = run_program_capture(setfacl_path(), argv, "");
  ASSERT_EQ(result.status, 0) << result.err;
}

// The attribute under which Linux shows a file's access ACL. Comparing its raw value compares the
// whole ACL, and its absence means the file has nothing beyond its mode bits.
const char *const ACCESS_ACL = "system.posix_acl_access";

TEST_F(CommitTest, ExtendedAttributesAreCarriedToTheBackupAndTheNewFile) {
  SKIP_IF_MISSING(acl_missing);
  SKIP_IF_MISSING(user_attributes_missing);
  make_file("a:1\n", 0640, 0, 42);
  // The extra entry grants no more than the group's read right, so the mask stays r and the mode
  // still reads 0640 below.
  setfacl({"-m", "u:2:r", path});
  ASSERT_EQ(setxattr(path.c_str(), "user.note", "kept", 4, 0), 0)
      << std::strerror(errno);
  // A label can be set as root without SELinux on most file systems.
  bool labelled = setxattr(path.c_str(), "security.selinux",
                           "system_u:object_r:shadow_t:s0", 29, 0) == 0;
  std::optional<std::string> acl = attribute_of(path, ACCESS_ACL);
  ASSERT_TRUE(acl.has_value());
  load();
  update("a", "2");
  ASSERT_EQ(text_db_close(&db), 1) << std::strerror(errno);
  for (const std::string &file : {path, path + "-"}) {
    EXPECT_EQ(attribute_of(file, ACCESS_ACL), acl) << file;
    EXPECT_EQ(attribute_of(file, "user.note"), "kept") << file;
    if (labelled) {
      EXPECT_EQ(attribute_of(file, "security.selinux"),
                "system_u:object_r:shadow_t:s0")
          << file;
    }
    struct stat status = status_of(file);
    EXPECT_EQ(status.st_mode & 07777, 0640u) << file;
    EXPECT_EQ(status.st_gid, 42u) << file;
  }
  // Skipping comes last, so the ACL, user attribute, mode and group have been checked by now even
  // where no label can be set.
  if (!labelled) {
    GTEST_SKIP() << "security.selinux cannot be set here: the label was not "
                    "checked";
  }
}

// Files made in a directory with a default ACL get no ACL from it: the
// replaced file keeps the ACL it had (none here), a new one gets none.
TEST_F(CommitTest, DefaultAclOfTheDirectoryIsNotInherited) {
  SKIP_IF_MISSING(acl_missing);
  setfacl({"-d", "-m", "u:nobody:r", dir.path()});
  for (bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "replaced file" : "created file");
    // Both names are removed so that the second pass really starts without a file or a backup from
    // the first.
    std::remove(path.c_str());
    std::remove((path + "-").c_str());
    if (existing) {
      make_file("a:1\n", 0640);
      // The file was itself created in this directory and may have taken an ACL from it; that one
      // is dropped so there is none to carry over.
      ASSERT_EQ(removexattr(path.c_str(), ACCESS_ACL), 0);
    } else {
      db.create_mode = 0640;
    }
    load();
    update("a", "2");
    ASSERT_EQ(text_db_close(&db), 1) << std::strerror(errno);
    EXPECT_EQ(attribute_of(path, ACCESS_ACL), std::nullopt);
    EXPECT_EQ(status_of(path).st_mode & 07777, 0640u);
    if (existing) {
      EXPECT_EQ(attribute_of(path + "-", ACCESS_ACL), std::nullopt);
    }
  }
}

struct OtherWriterCase {
  const char *label;
  // False loads the database while no file exists, so a file that appears later is the change to
  // detect.
  bool file_at_load;
  std::function<void(const std::string &)> change;
  std::string left;  // what the other program left at the name; "": none
  int error;
};

void PrintTo(const OtherWriterCase &c, std::ostream *os) { *os << c.label; }

class OtherWriterTest : public CommitTest,
                        public ::testing::WithParamInterface<OtherWriterCase> {
};

// A file changed at its name since it was loaded is left as the other
// program left it, and the commit fails.
TEST_P(OtherWriterTest, ChangedFileIsNotReplaced) {
  const OtherWriterCase &c = GetParam();
  if (c.file_at_load) {
    make_file("a:1\n");
  }
  load();
  update("a", "2");
  // The change falls between loading and committing, when the database in memory no longer matches
  // the file.
  c.change(path);
  errno = 0;
  EXPECT_EQ(text_db_close(&db), 0);
  EXPECT_EQ(errno, c.error);
  EXPECT_FALSE(cache_reload_pending);
  if (c.left.empty()) {
    EXPECT_FALSE(file_exists(path));
  } else {
    EXPECT_EQ(read_file(path), c.left);
  }
  // The failed commit must also clear away its temporary files, both the new database and the new
  // backup.
  EXPECT_FALSE(file_exists(path + "+"));
  EXPECT_FALSE(file_exists(path + "-+"));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, OtherWriterTest,
    ::testing::Values(
        OtherWriterCase{"Appended", true,
                        [](const std::string &p) {
                          std::ofstream(p, std::ios::app) << "b:9\n";
                        },
                        "a:1\nb:9\n", EBUSY},
        // Same size, other bytes: only the time tells.
        OtherWriterCase{"RewrittenInPlace", true,
                        [](const std::string &p) {
                          // Opened for reading and writing, the file is not truncated, so it stays
                          // the same file with the same four bytes of length.
                          std::ofstream(p, std::ios::in | std::ios::out)
                              << "a:7\n";
                        },
                        "a:7\n", EBUSY},
        OtherWriterCase{"ReplacedByRename", true,
                        [](const std::string &p) {
                          // The bytes equal those that were loaded, so a comparison of contents
                          // would miss the replacement; it is another file at the same name.
                          write_file(p + ".new", "a:1\n");
                          std::rename((p + ".new").c_str(), p.c_str());
                        },
                        "a:1\n", EBUSY},
        OtherWriterCase{"Removed", true,
                        [](const std::string &p) { std::remove(p.c_str()); },
                        "", ENOENT},
        OtherWriterCase{"CreatedWhileMissing", false,
                        [](const std::string &p) { write_file(p, "b:9\n"); },
                        "b:9\n", EBUSY}),
    [](const auto &info) { return std::string(info.param.label); });

// Undoing a commit puts a copy of the backup back, with the previous
// file's owner, mode, attributes and times, and keeps the backup: the two
// are files of their own, so emptying the backup leaves the file. A file
// the commit created goes again.
TEST_F(CommitTest, RestoreBackupUndoesTheLastCommit) {
  SKIP_IF_MISSING(user_attributes_missing);
  for (bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "replaced file" : "created file");
    std::remove((path + "-").c_str());
    if (existing) {
      make_file("a:1\n", 0640, 7, 8);
      ASSERT_EQ(setxattr(path.c_str(), "user.note", "kept", 4, 0), 0)
          << std::strerror(errno);
    } else {
      std::remove(path.c_str());
    }
    load();
    errno = 0;
    // While the database is open there is no finished commit to undo, so the call is refused. The
    // loaded entries stay usable, as the update and close below show.
    EXPECT_EQ(text_db_restore_backup(&db), 0);
    EXPECT_EQ(errno, EINVAL);
    update("a", "2");
    ASSERT_EQ(text_db_close(&db), 1) << std::strerror(errno);
    ASSERT_TRUE(cache_reload_pending);
    ASSERT_EQ(text_db_restore_backup(&db), 1) << std::strerror(errno);
    // With the old contents back, the reload that the commit asked for is no longer due.
    EXPECT_FALSE(cache_reload_pending);
    if (existing) {
      EXPECT_EQ(read_file(path), "a:1\n");
      EXPECT_EQ(read_file(path + "-"), "a:1\n");
      struct stat restored = status_of(path);
      EXPECT_EQ(restored.st_mode & 07777, 0640u);
      EXPECT_EQ(restored.st_uid, 7u);
      EXPECT_EQ(restored.st_gid, 8u);
      EXPECT_EQ(restored.st_mtime, 2000000);
      EXPECT_EQ(restored.st_nlink, 1u);
      EXPECT_NE(restored.st_ino, status_of(path + "-").st_ino);
      EXPECT_EQ(attribute_of(path, "user.note"), "kept");
      EXPECT_EQ(list_dir(dir.path()), (names{"db", "db-"}));
      ASSERT_EQ(truncate((path + "-").c_str(), 0), 0);
      EXPECT_EQ(read_file(path), "a:1\n");
    } else {
      EXPECT_EQ(list_dir(dir.path()), names{});
    }
    // Done once: a second call, or one after a close that wrote nothing,
    // has nothing to undo.
    EXPECT_EQ(text_db_restore_backup(&db), 1);
    // Calling it again succeeds without touching anything: two files remain after a replacement,
    // none after a creation.
    EXPECT_EQ(list_dir(dir.path()).size(), existing ? 2u : 0u);
  }
  make_file("a:1\n");
  load();
  ASSERT_EQ(text_db_close(&db), 1);
  // This backup does not come from a commit of this load. The unchanged close made none, so
  // restoring must leave "a:1" and not bring in "a:0".
  write_file(path + "-", "a:0\n");
  EXPECT_EQ(text_db_restore_backup(&db), 1);
  EXPECT_EQ(read_file(path), "a:1\n");
}

struct RenameCase {
  const char *label;
  const char *link_to;  // null: no link at the destination
  // Consulted only when link_to is null; the rows with a link get their destination from the link.
  bool destination_exists;
  const char *message;
  bool link_kept;
};

void PrintTo(const RenameCase &c, std::ostream *os) { *os << c.label; }

class LrenameTest : public ::testing::TestWithParam<RenameCase> {};

TEST_P(LrenameTest, RenamesOntoTheLinkTarget) {
  const RenameCase &c = GetParam();
  TempDir dir;
  write_file(dir / "new", "new\n");
  write_file(dir / "target", "old\n");
  std::string to = dir / "to";
  if (c.link_to != nullptr) {
    // The link text is relative and so resolves from the link's own directory: "target" leads to
    // the file written above, "nowhere/file" to nothing.
    ASSERT_EQ(symlink(c.link_to, to.c_str()), 0);
  } else if (c.destination_exists) {
    write_file(to, "old\n");
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(lrename((dir / "new").c_str(), to.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  EXPECT_FALSE(file_exists(dir / "new"));
  EXPECT_EQ(S_ISLNK(status_of(to).st_mode), c.link_kept);
  EXPECT_EQ(read_file(to), "new\n");
  // A link that resolves stays, and the file behind it is replaced. For a dangling link the name
  // itself is replaced after a message, and the call still returns 0.
  EXPECT_EQ(read_file(dir / "target"), c.link_kept ? "new\n" : "old\n");
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, LrenameTest,
    ::testing::Values(
        RenameCase{"Link", "target", true, "", true},
        RenameCase{"DanglingLink", "nowhere/file", true,
                   "realpath in lrename(): No such file or directory\n", false},
        RenameCase{"RegularFile", nullptr, true, "", false},
        RenameCase{"MissingName", nullptr, false, "", false}),
    [](const auto &info) { return std::string(info.param.label); });

}  // namespace
