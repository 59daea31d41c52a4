// Lock files, the system-wide account-file lock, and the cache flush when
// the last lock goes after a commit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "commonio.h"
#include "pair_db.h"
#include "test_support.h"

namespace {

using names = std::vector<std::string>;

// What a lock file holds: the process id in decimal and a NUL.
std::string lock_text(pid_t pid) {
  // The NUL is added as a string of one character, because appending the literal "\0" would add
  // nothing. Process 42 gives three bytes.
  return std::to_string(pid) + std::string(1, '\0');
}

std::string replace_all(std::string text, const std::string &from,
                        const std::string &to) {
  // The search goes on behind the inserted text, so a replacement that contains the pattern is not
  // replaced again. The pattern must not be empty, as it would then be found at every position.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class LockTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir / "db";
  std::string lock = path + ".lock";
  text_db db = make_pair_db(path);

  // Goes through text_db_set_name(), which also sets alt_name, so the tests of this fixture work
  // on a renamed database.
  void SetUp() override { text_db_set_name(&db, path.c_str()); }
};

TEST_F(LockTest, LockFileHoldsThePidAndANul) {
  ASSERT_EQ(text_db_lock_nowait(&db, true), 1);
  EXPECT_TRUE(db.locked);
  EXPECT_EQ(held_lock_count, 1);
  EXPECT_EQ(read_file(lock), lock_text(getpid()));
  // Only the lock file is left: the per-process name used on the way is gone, and locking has not
  // created the database.
  EXPECT_EQ(list_dir(dir.path()), names{"db.lock"});

  struct stat before {};
  ASSERT_EQ(stat(lock.c_str(), &before), 0);
  // The holder may lock again by either call. Neither raises the count nor makes a new file, as
  // the unchanged inode number shows, so the one unlock below releases everything.
  EXPECT_EQ(text_db_lock_nowait(&db, true), 1);
  EXPECT_EQ(text_db_lock(&db), 1);
  EXPECT_EQ(held_lock_count, 1);
  struct stat after {};
  ASSERT_EQ(stat(lock.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  EXPECT_EQ(text_db_unlock(&db), 1);
  EXPECT_FALSE(db.locked);
  EXPECT_EQ(held_lock_count, 0);
  EXPECT_EQ(list_dir(dir.path()), names{});
  // Nothing is held any more, and a further unlock reports that with 0.
  EXPECT_EQ(text_db_unlock(&db), 0);
}

struct RefusalCase {
  const char *label;
  const char *contents;  // "{pid}": this (running) process
  const char *message;   // "{lock}", "{pid}" filled in
  int error;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.label; }

class RefusedLockTest : public LockTest,
                        public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedLockTest, LeavesTheLockFileAlone) {
  const RefusalCase &c = GetParam();
  const std::string pid = std::to_string(getpid());
  // The NUL is filled in here because the table holds C strings, which would end at a real one.
  const std::string contents = replace_all(
      replace_all(c.contents, "{pid}", pid), "{nul}", std::string(1, '\0'));
  write_file(lock, contents);
  // show_errors decides only about the message. The result, errno and the files must be the same
  // in both rounds.
  for (bool show_errors : {true, false}) {
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(take_lock_file(&db, show_errors), 0);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              show_errors ? replace_all(replace_all(c.message, "{lock}", lock),
                                        "{pid}", pid)
                          : "");
    EXPECT_FALSE(db.locked);
    EXPECT_EQ(held_lock_count, 0);
    EXPECT_EQ(read_file(lock), contents);
    // The refused attempt has also removed its per-process file.
    EXPECT_EQ(list_dir(dir.path()), names{"db.lock"});
  }
}

// Only a running holder gives EEXIST. Contents that are no process id give EINVAL and are not
// treated as a stale lock. DigitsAndNewline names a running process, but a newline stands where
// the NUL belongs, so the id does not count.
INSTANTIATE_TEST_SUITE_P(
    LockFiles, RefusedLockTest,
    ::testing::Values(
        RefusalCase{"RunningHolder", "{pid}{nul}",
                    "murrel: lock {lock} already used by PID {pid}\n", EEXIST},
        RefusalCase{"Empty", "",
                    "murrel: existing lock file {lock} without a PID\n",
                    EINVAL},
        RefusalCase{"Letters", "abc",
                    "murrel: existing lock file {lock} with an invalid PID "
                    "'abc'\n",
                    EINVAL},
        RefusalCase{"DigitsAndNewline", "{pid}\n",
                    "murrel: existing lock file {lock} with an invalid PID "
                    "'{pid}\n'\n",
                    EINVAL}),
    [](const auto &info) { return std::string(info.param.label); });

// A lock file that is no regular file is never read: a FIFO would keep
// the attempt waiting.
TEST_F(LockTest, LockFileThatIsNoRegularFileIsRefusedUnread) {
  struct Case {
    const char *label;
    std::function<int()> make;
    std::string message;
  };
  // Both kinds expect the message of an empty lock file, since nothing is read from them.
  const Case cases[] = {
      {"fifo", [&] { return mkfifo(lock.c_str(), 0600); },
       "murrel: existing lock file " + lock + " without a PID\n"},
      {"directory", [&] { return mkdir(lock.c_str(), 0700); },
       "murrel: existing lock file " + lock + " without a PID\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(c.make(), 0) << std::strerror(errno);
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(take_lock_file(&db, true), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_FALSE(db.locked);
    EXPECT_EQ(list_dir(dir.path()), names{"db.lock"});
    // Frees the name for the next case. This call removes a FIFO and an empty directory alike.
    std::filesystem::remove(lock);
  }
}

// Links planted at the per-process name, a hard link standing as a stale
// lock file, or a symbolic link at the lock name, are replaced; the files
// they lead to keep their bytes. A symbolic link is never a lock file, so
// what it names is not read: here it names a running process.
TEST_F(LockTest, LinksAtTheLockNamesAreReplacedNotFollowed) {
  pid_t gone = fork();
  if (gone == 0) {
    _exit(0);
  }
  // Until it is waited for, an ended child still exists as a zombie and its id still answers
  // signals. After this the id names no process.
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  // A second directory, so that the listing of the first shows only what locking leaves there.
  TempDir outside;
  const std::string target = outside / "target";
  const std::string own = path + "." + std::to_string(getpid());
  struct Case {
    const char *label;
    std::function<int()> plant;
    // With a running process in the last case, an attempt that followed the symbolic link would be
    // refused with EEXIST instead of taking the lock.
    pid_t named;  // the process the target names
  };
  const Case cases[] = {
      {"symbolic link at the per-process name",
       [&] { return symlink(target.c_str(), own.c_str()); }, gone},
      {"hard link at the per-process name",
       [&] { return link(target.c_str(), own.c_str()); }, gone},
      {"hard link as a stale lock file",
       [&] { return link(target.c_str(), lock.c_str()); }, gone},
      {"symbolic link at the lock name",
       [&] { return symlink(target.c_str(), lock.c_str()); }, getpid()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Written anew in each round, since the last case names another process than the others.
    write_file(target, lock_text(c.named), 0640);
    ASSERT_EQ(c.plant(), 0) << std::strerror(errno);
    testing::internal::CaptureStderr();
    ASSERT_EQ(take_lock_file(&db, true), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    struct stat at_lock {};
    // lstat() does not follow links, so a symbolic link left at the lock name would show here.
    ASSERT_EQ(lstat(lock.c_str(), &at_lock), 0);
    EXPECT_TRUE(S_ISREG(at_lock.st_mode));
    EXPECT_EQ(read_file(lock), lock_text(getpid()));
    EXPECT_EQ(list_dir(dir.path()), names{"db.lock"});
    EXPECT_EQ(read_file(target), lock_text(c.named));
    struct stat status {};
    ASSERT_EQ(stat(target.c_str(), &status), 0);
    // The hard link was removed from the directory, not written through. The mode below shows that
    // nothing changed the target's permissions by way of a link either.
    EXPECT_EQ(status.st_nlink, 1u);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    // Leaves the directory empty for the next case to plant its link.
    EXPECT_EQ(text_db_unlock(&db), 1);
  }
}

TEST_F(LockTest, StaleLockIsReplaced) {
  pid_t gone = fork();
  if (gone == 0) {
    _exit(0);
  }
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  // Well formed, with an id that no longer runs: what makes it stale is the missing process, not
  // the contents.
  write_file(lock, lock_text(gone));
  ASSERT_EQ(take_lock_file(&db, true), 1);
  EXPECT_EQ(read_file(lock), lock_text(getpid()));
  EXPECT_EQ(list_dir(dir.path()), names{"db.lock"});
  EXPECT_EQ(text_db_unlock(&db), 1);
}

TEST_F(LockTest, HolderOfAnotherUserIsNotStale) {
  const pid_t holder = getpid();
  // Anyone may create files in the directory and read the lock file, so only the living holder can
  // be the reason for a refusal.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  write_file(lock, lock_text(holder), 0666);
  RunResult result = run_in_child([&] {
    // The group has to go first: once the user id is dropped, the process may no longer change its
    // group.
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      return 90;
    }
    // Confirms the situation under test: EPERM means that the process exists but may not be
    // signalled. Taking any failed kill() for a missing process would make this lock look stale.
    if (kill(holder, 0) == 0 || errno != EPERM) {
      return 91;
    }
    // An unprivileged user gives up after its first attempt.
    if (text_db_lock(&db) != 0) {
      return 92;
    }
    errno = 0;
    if (take_lock_file(&db, true) != 0 || errno != EEXIST) {
      return 93;
    }
    // Neither refused call may leave the flag or the count behind.
    return db.locked || held_lock_count != 0 ? 94 : 0;
  });
  EXPECT_EQ(result.status, 0);
  // The first line comes from text_db_lock(), the second from take_lock_file(), in the order of
  // the calls.
  EXPECT_EQ(result.err, "murrel: Permission denied.\nmurrel: lock " + lock +
                            " already used by PID " + std::to_string(holder) +
                            "\n");
  EXPECT_EQ(read_file(lock), lock_text(holder));
  EXPECT_EQ(list_dir(dir.path()), names{"db.lock"});
}

TEST_F(LockTest, RenamedDatabaseRetriesFifteenTimesAsRoot) {
  // Names the test process itself, which outlives the child, so each of the child's attempts meets
  // a running holder.
  write_file(lock, lock_text(getpid()));
  auto start = std::chrono::steady_clock::now();
  RunResult result = run_in_child([&] { return text_db_lock(&db); });
  auto waited = std::chrono::steady_clock::now() - start;
  // The status is what text_db_lock() returned, so 0 means that the lock was not obtained.
  EXPECT_EQ(result.status, 0);
  // Fourteen pauses of a second between the attempts; only the last one
  // reports.
  EXPECT_GE(waited, std::chrono::seconds(14));
  EXPECT_EQ(result.err, "murrel: lock " + lock + " already used by PID " +
                            std::to_string(getpid()) + "\n");
  EXPECT_EQ(read_file(lock), lock_text(getpid()));
  EXPECT_EQ(list_dir(dir.path()), names{"db.lock"});
}

TEST_F(LockTest, UnlockDiscardsChangesOfALoadedDatabase) {
  write_file(path, "a:1\n");
  ASSERT_EQ(text_db_lock(&db), 1);
  ASSERT_EQ(text_db_open(&db, O_RDWR), 1);
  pair_record record = pair("a", "2");
  ASSERT_EQ(text_db_update(&db, &record), 1);
  // Called without a close. The file keeps "a:1", no backup file appears in the listing, and no
  // cache flush is pending because nothing was committed.
  EXPECT_EQ(text_db_unlock(&db), 1);
  EXPECT_FALSE(db.is_open);
  EXPECT_FALSE(db.locked);
  EXPECT_FALSE(cache_reload_pending);
  EXPECT_EQ(read_file(path), "a:1\n");
  EXPECT_EQ(list_dir(dir.path()), names{"db"});

  // Loaded but not locked: closed, and nothing to release.
  ASSERT_EQ(text_db_open(&db, O_RDONLY), 1);
  // 0 speaks of the lock alone; the database is closed all the same.
  EXPECT_EQ(text_db_unlock(&db), 0);
  EXPECT_FALSE(db.is_open);
  EXPECT_EQ(held_lock_count, 0);
}

// Inside a chrooted child: notes go into the cache tools' log, so that the
// log tells the whole story in order.
void note(const std::string &text) {
  // Opened for appending and closed again within the statement, so the line is in the file before
  // a cache tool adds its own.
  std::ofstream("/usr/sbin/cache-tools.log", std::ios::app) << text << "\n";
}

// Whether another process sees the system-wide account-file lock taken.
bool system_lock_taken() {
  // F_GETLK does not report locks of the asking process, so the question needs another one. A
  // child does not inherit these locks, and closing the file there does not release the parent's.
  pid_t probe = fork();
  if (probe == 0) {
    int fd = open("/etc/.pwd.lock", O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_GETLK sets the type to F_UNLCK if nothing stands in the way of the lock. A lock file that
    // cannot be opened counts as free.
    _exit(fd >= 0 && fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK
              ? 1
              : 0);
  }
  int status = 0;
  waitpid(probe, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// One lock, load, change, commit, unlock cycle over the databases.
bool commit_cycle(std::vector<text_db *> dbs, bool change) {
  for (text_db *db : dbs) {
    // The lock comes first, because a load for writing without it is refused.
    if (text_db_lock(db) != 1 || text_db_open(db, O_RDWR | O_CREAT) != 1) {
      return false;
    }
    pair_record record = pair("a", "new");
    if (change && text_db_update(db, &record) != 1) {
      return false;
    }
  }
  note(system_lock_taken() ? "system lock taken" : "system lock free");
  // All databases are closed before the first is unlocked, so with two of them both commits are
  // done while both locks are still held.
  for (text_db *db : dbs) {
    if (text_db_close(db) != 1) {
      return false;
    }
  }
  for (text_db *db : dbs) {
    // Noted before the call, so that a flush started by this unlock stands below its line in the
    // log.
    note("unlock " + std::string(db->file_name));
    if (text_db_unlock(db) != 1) {
      return false;
    }
  }
  // Follows the last unlock, so the expected log has any flush above this line.
  note(system_lock_taken() ? "system lock taken" : "system lock free");
  return true;
}

TEST(LastUnlockTest, FlushesTheCachesOnceAfterACommit) {
  TestRoot root;
  root.install_cache_tools();
  root.write("etc/one", "a:1\n");
  root.write("etc/two", "a:1\n");
  RunResult result = run_in_chroot(root.path(), [] {
    text_db one = make_pair_db("/etc/one");
    text_db two = make_pair_db("/etc/two");
    note("-- commit");
    bool ok = commit_cycle({&one}, true);
    note("-- commit again");
    // The value is already "new", but the update still counts as a change, and the expected log
    // shows a second flush.
    ok = ok && commit_cycle({&one}, true);
    note("-- no change");
    ok = ok && commit_cycle({&one}, false);
    note("-- two databases");
    // The count of held locks goes from 2 to 1 to 0, and only the step to 0 flushes: one flush
    // after the second unlock for two commits.
    ok = ok && commit_cycle({&one, &two}, true);
    return ok && held_lock_count == 0 ? 0 : 1;
  });
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::string flush =
      "nscd -i passwd env=0\nnscd -i group env=0\nsss_cache -UG env=0\n";
  EXPECT_EQ(root.cache_log(),
            "-- commit\nsystem lock taken\nunlock /etc/one\n" + flush +
                "system lock free\n"
                "-- commit again\nsystem lock taken\nunlock /etc/one\n" +
                flush +
                "system lock free\n"
                "-- no change\nsystem lock taken\nunlock /etc/one\n"
                "system lock free\n"
                "-- two databases\nsystem lock taken\nunlock /etc/one\n"
                "unlock /etc/two\n" +
                flush + "system lock free\n");
  EXPECT_EQ(root.read("etc/one"), "a:new\n");
  EXPECT_EQ(root.read("etc/two"), "a:new\n");
}

TEST(LongNameTest, CompanionFilesKeepTheFullName) {
  // A file name of 1023 characters, the most the descriptor holds: every
  // companion name is longer than that.
  std::string directory;
  // Four components of 251 characters with their slash make 1004; the last slash and the 18
  // characters of the name bring that to 1023. No component exceeds the usual limit of 255.
  for (int i = 0; i < 4; i++) {
    directory += "/" + std::string(250, static_cast<char>('p' + i));
  }
  const std::string name = "database-file-name";
  const std::string file = directory + "/" + name;
  ASSERT_EQ(file.size(), 1023u);
  TestRoot root;
  root.install_cache_tools();
  std::filesystem::create_directories(root.path() + directory);
  // The name is given without its leading slash, as the root's files are written by relative
  // names.
  root.write(file.substr(1), "a:1\n");
  // Inside the chroot the absolute name has exactly 1023 characters, however long the path of the
  // root is.
  RunResult result = run_in_chroot(root.path(), [&] {
    text_db db = make_pair_db("");
    text_db_set_name(&db, file.c_str());
    // A longer name would have been cut without an error, so the stored one is compared before it
    // is used.
    if (std::string(db.file_name) != file || text_db_lock(&db) != 1) {
      return 1;
    }
    // Listed while the lock is held, to catch the lock file under its full name; the parent checks
    // the printed lines.
    for (const auto &entry : list_dir(directory)) {
      std::printf("%s\n", entry.c_str());
    }
    pair_record record = pair("a", "new");
    if (text_db_open(&db, O_RDWR) != 1 || text_db_update(&db, &record) != 1 ||
        text_db_close(&db) != 1 || text_db_unlock(&db) != 1) {
      return 2;
    }
    return 0;
  });
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, name + "\n" + name + ".lock\n");
  // After the unlock the lock file is gone and the backup has joined the database: the old line is
  // under the name with the dash, the new one under the name itself.
  EXPECT_EQ(list_dir(root.path() + directory), (names{name, name + "-"}));
  EXPECT_EQ(read_file(root.path() + file), "a:new\n");
  EXPECT_EQ(read_file(root.path() + file + "-"), "a:1\n");
}

}  // namespace
