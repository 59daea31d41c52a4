// Faults from outside the command: every call it makes on its files,
// locks and cache tools failing in turn, a file system that runs out of
// space, and damaged account files. The account files must survive each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fault_support.h"
#include "murrel/gshadow.h"
#include "test_support.h"

namespace {

const char *const GROUP =
    "root:x:0:\n"
    "staff:x:50:ann,bob\n"
    "dev:!:60:carol\n"
    "web:x:70:dave\n";
const char *const GSHADOW =
    "root:*::\n"
    "staff:!:ann:ann,bob\n"
    "dev:!::carol\n";
// staff changes its group-shadow entry only, dev both entries, and web
// gains a group-shadow entry: both files are rewritten.
const char *const INPUT =
    "staff:$1$salt$staffhash\n"
    "dev:$1$salt$devhash\n"
    "web:$1$salt$webhash\n";
const std::vector<std::string> OPTIONS{"-e"};

struct FaultRoot : TestRoot {
  explicit FaultRoot(std::string group = GROUP) : group_text(std::move(group)) {
    install_cache_tools();
    write_account_files();
  }
  // The group-shadow file carries an extended attribute where the file
  // system keeps one, so that its copy onto the new files is among the
  // calls that fail.
  void write_account_files() const {
    write("etc/group", group_text);
    write("etc/gshadow", GSHADOW, 0400);
    if (user_attributes_missing().empty()) {
      EXPECT_EQ(setxattr((*this / "etc/gshadow").c_str(), "user.origin",
                         "fault", 5, 0),
                0)
          << std::strerror(errno);
    }
    write("etc/login.defs", "MAX_MEMBERS_PER_GROUP 0\n");
  }
  RunResult run(const ShimSettings &shim = {}) const {
    return run_command(path(), OPTIONS, INPUT, shim, proc.mounted());
  }
  std::string group_text;
  // Failed runs end with memory still in use; the leak checker must not
  // take any of that for a leak.
  ProcMount proc{path()};
};

// What a failure at some call must lead to.
enum class Outcome {
  definitions_failure,  // status 1, the reason on standard error and logged
  lock_failure,         // status 1, "cannot lock"
  open_failure,         // status 1, "cannot open"
  commit_failure,       // status 1, "failure while writing changes"
  not_durable,          // status 1, "cannot make /etc changes durable": made
  cannot_recover,       // status 1, the record of a commit cannot be read
  ignored,              // status 0: the change is made
};

struct Expectation {
  Outcome outcome;
  std::string file;      // the account file the message names
  std::string leftover;  // a companion file the failure may leave behind
};

bool ends_with(const std::string &text, const std::string &suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Failures of the account file's lock, load and commit steps, by the path
// of the call.
bool classify_file_call(const InjectionPoint &point, const std::string &file,
                        Expectation &expected) {
  const std::string &function = point.function;
  const std::string &path = point.path;
  if (path == file + ".PID" && function == "unlinkat" && point.call > 1) {
    // The lock is taken; only the per-process name stays behind. (The
    // first removal clears a leftover before the file is made.)
    expected = {Outcome::ignored, file, file + ".<pid>"};
  } else if (path == file + ".PID") {
    expected = {Outcome::lock_failure, file, ""};
  } else if (path == file + ".lock" && function == "unlinkat") {
    // Left behind by the unlock, then found stale by the next run.
    expected = {Outcome::ignored, file, file + ".lock"};
  } else if (path == file && function.rfind("open", 0) == 0) {
    expected = {Outcome::open_failure, file, ""};
  } else if (path == file || path == file + "-+" || path == file + "+") {
    expected = {Outcome::commit_failure, file, ""};
  } else {
    return false;
  }
  return true;
}

bool classify(const InjectionPoint &point, Expectation &expected) {
  if (point.path == "/etc/login.defs") {
    // A definitions file that cannot be opened ends the run; closing it
    // after reading changes nothing.
    bool opening = point.function.find("open") != std::string::npos;
    expected = {opening ? Outcome::definitions_failure : Outcome::ignored, "",
                ""};
    return true;
  }
  // The system-wide lock is taken with the group file's lock.
  if (point.path == "/etc/.pwd.lock") {
    expected = {Outcome::lock_failure, "/etc/group", ""};
    return true;
  }
  // The directory is looked up for the check whether the group-shadow file
  // is in use (which counts a file it cannot look at as there, so that run
  // goes on), then for the system-wide lock, the group file's lock and the
  // group-shadow file's.
  if (point.function == "openat2" && point.path == "/etc/") {
    expected = {point.call == 1 ? Outcome::ignored : Outcome::lock_failure,
                point.call == 4 ? "/etc/gshadow" : "/etc/group", ""};
    return true;
  }
  // The directory is synced with the record of the commit (which the
  // backups' names need before either rename), after both renames, with the
  // record still there for the next run to finish, and after the record's
  // removal: from the first rename on, the files are new but a crash could
  // still undo that.
  if (point.path == "/etc" && point.function == "fsync") {
    expected = {
        point.call == 1 ? Outcome::commit_failure : Outcome::not_durable,
        "/etc/gshadow", point.call == 2 ? "/etc/.murrel-commit" : ""};
    return true;
  }
  // The record of the commit: looked for first, then written before the
  // renames and removed after them. A record left behind is finished by
  // the next run.
  if (point.path == "/etc/.murrel-commit") {
    bool looked_for = point.function == "openat" && point.call == 1;
    bool removed = point.function == "unlinkat" && point.call == 2;
    expected = {looked_for ? Outcome::cannot_recover
                : removed  ? Outcome::not_durable
                           : Outcome::commit_failure,
                "/etc/gshadow", removed ? "/etc/.murrel-commit" : ""};
    return true;
  }
  // Closing the in-memory stream a load cuts the file's text with ends a
  // reading that is already done; nothing reads its result.
  if (point.path == "-" &&
      (point.function == "fclose" || point.function == "fflush")) {
    expected = {Outcome::ignored, "", ""};
    return true;
  }
  return classify_file_call(point, "/etc/group", expected) ||
         classify_file_call(point, "/etc/gshadow", expected);
}

// The root directory, opened before the change of root, is the traced
// run's own: no other run opens that path, and a root that cannot be opened
// is the option tests' case.
bool opens_the_root(const InjectionPoint &point) {
  return point.function.rfind("open", 0) == 0 && point.path != "-" &&
         point.path.rfind("/etc", 0) != 0;
}

// Only the account files, their backups, the definitions and the
// companion file the failure itself explains may be in etc.
void expect_no_stray_files(const TestRoot &root, const std::string &leftover,
                           const std::string &context) {
  std::regex allowed("group-?|gshadow-?|login\\.defs|\\.pwd\\.lock|\\.fill-.*");
  std::string explained = leftover;
  std::size_t pid_mark = explained.find(".<pid>");
  std::regex pid_name(pid_mark == std::string::npos
                          ? std::string("$^")
                          : explained.substr(5, pid_mark - 5) + "\\.[0-9]+");
  for (const auto &name : list_dir(root / "etc")) {
    if (std::regex_match(name, allowed) || "/etc/" + name == leftover ||
        std::regex_match(name, pid_name)) {
      continue;
    }
    ADD_FAILURE() << context << ": stray file etc/" << name;
  }
}

void expect_failure_message(const RunResult &result,
                            const Expectation &expected,
                            const std::string &context) {
  switch (expected.outcome) {
    case Outcome::definitions_failure:
      EXPECT_TRUE(result.err.starts_with(
          "login definitions /etc/login.defs cannot be opened: "))
          << context << ": " << result.err;
      break;
    case Outcome::lock_failure:
      EXPECT_TRUE(ends_with(result.err, "murrel: cannot lock " + expected.file +
                                            "; try again later.\n"))
          << context << ": " << result.err;
      break;
    case Outcome::open_failure:
      EXPECT_EQ(result.err, "murrel: cannot open " + expected.file + "\n")
          << context;
      break;
    case Outcome::commit_failure:
      EXPECT_EQ(result.err, "murrel: failure while writing changes to " +
                                expected.file + "\n")
          << context;
      break;
    case Outcome::not_durable:
      EXPECT_EQ(result.err,
                "murrel: cannot make /etc changes durable: Input/output "
                "error\n")
          << context;
      break;
    case Outcome::cannot_recover:
      EXPECT_EQ(result.err,
                "murrel: cannot finish or undo the commit an interrupted run "
                "left in /etc: Input/output error\n")
          << context;
      break;
    case Outcome::ignored:
      break;
  }
}

struct Contents {
  std::string group;
  std::string gshadow;
};

// The files after a run with the given expectation: all new when the run
// succeeded, all old otherwise (a group-shadow file already replaced when
// the group file's commit fails is put back).
Contents expected_files(const Expectation &expected, const Contents &old_files,
                        const Contents &new_files) {
  return expected.outcome == Outcome::ignored ||
                 expected.outcome == Outcome::not_durable
             ? new_files
             : old_files;
}

// After a failed run: once the group-shadow file was committed its backup
// stays.
void expect_backup_kept(const FaultRoot &root, const Expectation &expected,
                        const std::string &context) {
  if (expected.outcome == Outcome::ignored) {
    return;
  }
  if (expected.outcome == Outcome::commit_failure &&
      expected.file == "/etc/group") {
    EXPECT_EQ(root.read("etc/gshadow-"), GSHADOW) << context;
  }
}

Contents new_contents(const std::string &group = GROUP) {
  FaultRoot root(group);
  RunResult result = root.run();
  EXPECT_EQ(result.status, 0) << result.err;
  return {root.read("etc/group"), root.read("etc/gshadow")};
}

TEST(FaultInjection, EveryCallOfARunFailsSafely) {
  const Contents old_files{GROUP, GSHADOW};
  const Contents new_files = new_contents();
  ASSERT_NE(new_files.group, old_files.group);
  ASSERT_NE(new_files.gshadow, old_files.gshadow);

  std::vector<TracedCall> trace = trace_clean_run<FaultRoot>();
  ASSERT_FALSE(HasFailure());  // the traced run failed
  std::vector<InjectionPoint> points = injection_points(trace);
  ASSERT_FALSE(points.empty());

  int tried = 0;
  for (const InjectionPoint &point : points) {
    std::string context = describe(point);
    if (opens_the_root(point)) {
      continue;
    }
    Expectation expected;
    if (!classify(point, expected)) {
      ADD_FAILURE() << "no expectation for a failure at " << context;
      continue;
    }
    FaultRoot root;
    RunResult result = root.run(fail_at(point, EIO));
    tried++;
    EXPECT_EQ(result.status, expected.outcome == Outcome::ignored ? 0 : 1)
        << context << ": " << result.err;
    expect_failure_message(result, expected, context);
    Contents files = expected_files(expected, old_files, new_files);
    EXPECT_EQ(root.read("etc/group"), files.group) << context;
    EXPECT_EQ(root.read("etc/gshadow"), files.gshadow) << context;
    expect_no_stray_files(root, expected.leftover, context);
    expect_backup_kept(root, expected, context);

    RunResult again = root.run();
    EXPECT_EQ(again.status, 0) << context << " then a clean run: " << again.err;
    // A record left behind is finished, and said so.
    bool recorded = expected.leftover == "/etc/.murrel-commit";
    EXPECT_EQ(again.err, recorded ? "murrel: finished the commit an "
                                    "interrupted run left in /etc\n"
                                  : "")
        << context;
    EXPECT_EQ(root.read("etc/group"), new_files.group) << context;
    EXPECT_EQ(root.read("etc/gshadow"), new_files.gshadow) << context;
    // A per-process file whose removal failed stays; a lock file and a
    // record do not.
    bool pid_file = ends_with(expected.leftover, ".<pid>");
    expect_no_stray_files(root, pid_file ? expected.leftover : "",
                          context + " then a clean run");
  }
  RecordProperty("injection_points", tried);
  std::printf("[ figures  ] %d injection points failed in turn\n", tried);
}

// Every allocation the command makes from main on (malloc, calloc, realloc,
// mmap) failing in turn: the run either succeeds or fails with a message;
// either way the files are whole, old or new, and no lock or companion
// file stays to stop the next run. The sanitizers' allocators are not
// wrapped, so their builds skip it.
TEST(FaultInjection, EveryAllocationOfARunFailsSafely) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the shim does not wrap a sanitizer's allocator";
#endif
  const Contents old_files{GROUP, GSHADOW};
  const Contents new_files = new_contents();
  TempDir scratch;
  long allocations = 0;
  {
    FaultRoot root;
    RunResult counted = root.run({{"FAULT_ALLOC_COUNT", scratch / "count"}});
    ASSERT_EQ(counted.status, 0) << counted.err;
    allocations = std::stol(read_file(scratch / "count"));
  }
  ASSERT_GT(allocations, 0);
  for (long n = 1; n <= allocations; n++) {
    std::string context = "allocation " + std::to_string(n);
    FaultRoot root;
    RunResult result = root.run({{"FAULT_ALLOC", std::to_string(n)}});
    if (result.status == 0) {
      EXPECT_EQ(root.read("etc/group"), new_files.group) << context;
      EXPECT_EQ(root.read("etc/gshadow"), new_files.gshadow) << context;
    } else {
      // Out of memory is reported as such; a failure status alone is clear
      // too (the login definitions' failures are only logged).
      EXPECT_TRUE(
          result.status == 1 ||
          (result.status == 13 &&
           result.err.find("failed to allocate memory") != std::string::npos))
          << context << ": status " << result.status << ": " << result.err;
      EXPECT_EQ(root.read("etc/group"), old_files.group) << context;
      EXPECT_EQ(root.read("etc/gshadow"), old_files.gshadow) << context;
    }
    expect_no_stray_files(root, "", context);
    RunResult again = root.run();
    EXPECT_EQ(again.status, 0) << context << " then a clean run: " << again.err;
  }
  std::printf("[ figures  ] %ld allocations failed in turn\n", allocations);
}

// The group file's commit fails after the group-shadow file's.
struct RestoringRoot : FaultRoot {
  GroupCommitBlock block{*this};
};

const std::string FAILED_GROUP =
    "murrel: failure while writing changes to /etc/group\n";

// Every call of the restore failing in turn: the message names what to
// restore by hand, the new group-shadow file and its backup stay as they
// are, and the copy of the backup does not stay behind. Only the sync of
// the directory after the restore may fail unnoticed.
TEST(FaultInjection, EveryCallOfTheRestoreFailsSafely) {
  const Contents new_files = new_contents();
  std::vector<TracedCall> trace = trace_run<RestoringRoot>(1);
  ASSERT_FALSE(HasFailure());  // the traced run went otherwise
  auto [first, end] = restore_lines(trace);
  ASSERT_LT(first, end);
  const std::string by_hand =
      "murrel: failed to restore /etc/gshadow: Input/output error; restore "
      "it by hand from /etc/gshadow-\n";
  int tried = 0;
  for (const InjectionPoint &point : injection_points(trace)) {
    if (point.trace_line < first || point.trace_line >= end) {
      continue;
    }
    std::string context = describe(point);
    RestoringRoot root;
    RunResult result = root.run(fail_at(point, EIO));
    tried++;
    // Neither the directory's syncs, nor the removal of the record or of
    // the group file's new file, undoes the restore; a record left behind
    // (also by the sync before its removal, the run's third) is undone by
    // the next run.
    bool syncs_record = point.path == "/etc" && point.call == 3;
    bool leaves_file = point.path == "/etc/.murrel-commit" ||
                       point.path == "/etc/group+" || syncs_record;
    bool restored = point.path == "/etc" || leaves_file;
    EXPECT_EQ(result.status, 1) << context;
    EXPECT_EQ(result.err, FAILED_GROUP + (restored ? "" : by_hand)) << context;
    EXPECT_EQ(root.read("etc/group"), GROUP) << context;
    EXPECT_EQ(root.read("etc/gshadow"), restored ? GSHADOW : new_files.gshadow)
        << context;
    EXPECT_EQ(root.read("etc/gshadow-"), GSHADOW) << context;
    // A restore that failed keeps the record, for the next run to retry.
    expect_no_stray_files(root,
                          syncs_record  ? "/etc/.murrel-commit"
                          : leaves_file ? point.path
                          : restored    ? ""
                                        : "/etc/.murrel-commit",
                          context);
  }
  std::printf("[ figures  ] %d calls of the restore failed in turn\n", tried);
  EXPECT_GT(tried, 10) << "the restore's calls were not traced";
}

// When the group file's commit fails, the group-shadow file is put back,
// or removed when the run created it; a removal that fails is reported
// with the file's name.
TEST(FaultInjection, FailedGroupCommitUndoesTheGroupShadowCommit) {
  struct Case {
    const char *title;
    bool gshadow_existed;
    ShimSettings shim;  // empty: the restore succeeds
    std::string message;
    bool backup_kept = true;
  };
  const Case cases[] = {
      {"restored", true, {}, ""},
      // The first write of that name is the commit's own.
      {"no room for a copy of the backup: the backup is renamed back",
       true,
       {{"FAULT_FUNC", "fwrite"},
        {"FAULT_PATH", "/etc/gshadow+"},
        {"FAULT_CALL", "2"},
        {"FAULT_ERRNO", std::to_string(ENOSPC)}},
       "",
       false},
      {"created file removed", false, {}, ""},
      {"removal of the created file fails",
       false,
       {{"FAULT_FUNC", "unlinkat"},
        {"FAULT_PATH", "/etc/gshadow"},
        {"FAULT_CALL", "1"}},
       "murrel: failed to remove /etc/gshadow, which did not exist before "
       "this run: Input/output error\n"},
  };
  for (const Case &c : cases) {
    RestoringRoot root;
    if (!c.gshadow_existed) {
      std::remove((root / "etc/gshadow").c_str());
      root.write("etc/login.defs", "FORCE_SHADOW yes\n");
    }
    RunResult result = root.run(c.shim);
    EXPECT_EQ(result.status, 1) << c.title;
    EXPECT_EQ(result.err, FAILED_GROUP + c.message) << c.title;
    EXPECT_EQ(root.read("etc/group"), GROUP) << c.title;
    bool restored = c.message.empty();
    if (c.gshadow_existed) {
      EXPECT_EQ(root.read("etc/gshadow"), GSHADOW) << c.title;
      if (c.backup_kept) {
        EXPECT_EQ(root.read("etc/gshadow-"), GSHADOW) << c.title;
      } else {
        EXPECT_FALSE(root.exists("etc/gshadow-")) << c.title;
      }
    } else {
      EXPECT_EQ(root.exists("etc/gshadow"), !restored) << c.title;
    }
    expect_no_stray_files(root, restored ? "" : "/etc/.murrel-commit", c.title);
  }
}

// After a run the file system stopped: each file whole, old or new, and
// one replaced without the other only with a complete record beside them;
// whether there is one.
bool expect_whole_files(const FaultRoot &root, const RunResult &failed,
                        const Contents &new_files, const std::string &context) {
  std::string group = root.read("etc/group");
  std::string gshadow = root.read("etc/gshadow");
  bool group_new = group == new_files.group;
  bool gshadow_new = gshadow == new_files.gshadow;
  EXPECT_TRUE(group_new || group == GROUP) << context;
  EXPECT_TRUE(gshadow_new || gshadow == GSHADOW) << context;
  EXPECT_TRUE(failed.status == 1 || (group_new && gshadow_new))
      << context << ": " << failed.err;
  bool recorded = holds_complete_record(root);
  EXPECT_TRUE(recorded || group_new == gshadow_new)
      << context << ": one file replaced, and no record";
  return recorded;
}

// Once the file system is writable again, a run without input leaves both
// files old or both new (finishing or undoing a recorded commit, and saying
// so), with no record and no lock file left.
void expect_next_run_repairs(const FaultRoot &root, bool recorded,
                             const Contents &new_files,
                             const std::string &context) {
  RunResult next =
      run_command(root.path(), OPTIONS, "", {}, root.proc.mounted());
  EXPECT_EQ(next.status, 0) << context << ", then: " << next.err;
  expect_repair_message(next, recorded, context);
  EXPECT_EQ(root.read("etc/group") == new_files.group,
            root.read("etc/gshadow") == new_files.gshadow)
      << context << ": one file new, the other old";
  for (const char *name :
       {"etc/.murrel-commit", "etc/group.lock", "etc/gshadow.lock"}) {
    EXPECT_FALSE(root.exists(name)) << context << ": " << name;
  }
}

// The injection points from the first call of the commit to the last
// unlock of a clean run of a FaultRoot.
std::vector<InjectionPoint> commit_points() {
  std::vector<TracedCall> trace = trace_clean_run<FaultRoot>();
  auto [first, last] = commit_lines(trace);
  EXPECT_LT(first, last);
  std::vector<InjectionPoint> points;
  for (const InjectionPoint &point : injection_points(trace)) {
    if (point.trace_line >= first && point.trace_line <= last) {
      points.push_back(point);
    }
  }
  return points;
}

// Each call of the commit of a FaultRoot run in turn: a fresh root, the
// point and its description for the step.
void walk_the_commit(
    const std::function<void(FaultRoot &, const InjectionPoint &,
                             const std::string &)> &step) {
  std::vector<InjectionPoint> points = commit_points();
  ASSERT_FALSE(::testing::Test::HasFailure());  // the traced run failed
  for (const InjectionPoint &point : points) {
    FaultRoot root;
    step(root, point, describe(point));
    if (::testing::Test::IsSkipped()) {
      return;
    }
  }
  std::printf("[ figures  ] %zu calls of the commit\n", points.size());
}

// The file system turns read-only at each call of the commit, as the
// kernel turns it after an error: every call that changes a file fails
// with EROFS from then on.
TEST(FaultInjection, FileSystemTurnedReadOnlyDuringTheCommit) {
  const Contents new_files = new_contents();
  walk_the_commit([&](FaultRoot &root, const InjectionPoint &point,
                      const std::string &context) {
    RunResult failed = root.run(read_only_from(point));
    bool recorded = expect_whole_files(root, failed, new_files, context);
    expect_next_run_repairs(root, recorded, new_files, context);
  });
}

// An ext4 file system on a loop device, mounted on a root's etc in a mount
// namespace of this test's own, that the kernel turns read-only through its
// error trigger, as after a failing disk. skip_reason() says why there is
// none.
class Ext4Etc {
 public:
  explicit Ext4Etc(const TestRoot &root)
      : etc_(root / "etc"), image_(scratch_ / "etc.img") {
    skip_reason_ = make();
  }
  ~Ext4Etc() {
    if (mounted_) {
      umount2(etc_.c_str(), MNT_DETACH);
    }
  }
  Ext4Etc(const Ext4Etc &) = delete;
  Ext4Etc &operator=(const Ext4Etc &) = delete;
  const std::string &skip_reason() const { return skip_reason_; }
  const std::string &trigger() const { return trigger_; }
  // What is written so far on disk: the journal the error aborts loses the
  // rest.
  void sync() const {
    owned_fd dir(open(etc_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir && syncfs(dir.get()) == 0) << std::strerror(errno);
  }
  // Unmounted, checked and mounted again: writable, with what reached the
  // disk.
  void remount() {
    ASSERT_EQ(umount(etc_.c_str()), 0) << std::strerror(errno);
    mounted_ = false;
    RunResult checked = run_tool("/usr/sbin/e2fsck", {"-f", "-y", image_});
    ASSERT_LT(checked.status, 4) << checked.out << checked.err;
    ASSERT_EQ(mount_image(), "");
  }

 private:
  static RunResult run_tool(const std::string &path,
                            std::vector<std::string> args) {
    args.insert(args.begin(), path);
    return run_program_capture(path, args, "");
  }
  std::string mount_image() {
    RunResult mounted = run_tool(
        "/usr/bin/mount", {"-o", "loop,errors=remount-ro", image_, etc_});
    if (mounted.status != 0) {
      return "cannot mount a loop device: " + mounted.err;
    }
    mounted_ = true;
    RunResult source = run_tool("/usr/bin/findmnt", {"-no", "SOURCE", etc_});
    std::string device = source.out.substr(0, source.out.find('\n'));
    trigger_ = "/sys/fs/ext4/" + device.substr(device.rfind('/') + 1) +
               "/trigger_fs_error";
    return access(trigger_.c_str(), W_OK) == 0
               ? ""
               : "no error trigger at " + trigger_;
  }
  std::string make() {
    if (geteuid() != 0) {
      return "needs root";
    }
    if (access("/dev/loop-control", F_OK) != 0) {
      return "no loop devices";
    }
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("no private mount namespace: ") + std::strerror(errno);
    }
    if (truncate_image() != 0) {
      return std::string("cannot make an image: ") + std::strerror(errno);
    }
    RunResult made = run_tool("/usr/sbin/mkfs.ext4", {"-q", "-F", image_});
    if (made.status != 0) {
      return "cannot make an ext4 file system: " + made.err;
    }
    return mount_image();
  }
  int truncate_image() const {
    std::ofstream(image_).close();
    return truncate(image_.c_str(), 16 << 20);
  }

  TempDir scratch_;
  std::string etc_;
  std::string image_;
  std::string trigger_;
  std::string skip_reason_;
  bool mounted_ = false;
};

// The same with a real file system the kernel turns read-only just before
// each call of the commit, then checked and mounted again: only what was
// synced is left.
TEST(FaultInjection, Ext4TurnedReadOnlyDuringTheCommit) {
  const Contents new_files = new_contents();
  walk_the_commit([&](FaultRoot &root, const InjectionPoint &point,
                      const std::string &context) {
    Ext4Etc etc(root);
    if (!etc.skip_reason().empty()) {
      GTEST_SKIP() << etc.skip_reason();
    }
    root.write_account_files();
    etc.sync();
    ShimSettings shim = fail_at(point, 0);
    shim["FAULT_ACTION"] = "trigger";
    shim["FAULT_TRIGGER"] = etc.trigger();
    RunResult failed = root.run(shim);
    // What reached the disk, not what the run left in memory.
    etc.remount();
    bool recorded = expect_whole_files(root, failed, new_files, context);
    expect_next_run_repairs(root, recorded, new_files, context);
  });
}

// Where a crash would need a name on disk, a sync of the directory has put
// it there first: a backup's name before its file is replaced, the record
// before either rename, both renames before the record goes, and the
// renames and the record's removal by the end of the run. A rename or a
// removal changes a name; the next sync of the directory makes it durable.
TEST(DurableNames, AreSyncedBeforeAnythingReliesOnThem) {
  struct Case {
    const char *title;
    bool gshadow;
    std::string input;
  };
  const Case cases[] = {
      {"BothFilesRecorded", true, INPUT},
      {"GroupShadowFileAlone", true, "staff:$1$salt$staffhash\n"},
      {"GroupFileAlone", false, INPUT},
  };
  const std::string record = "/etc/.murrel-commit";
  const std::set<std::string> account_files{"/etc/group", "/etc/gshadow"};
  for (const Case &c : cases) {
    TestRoot root;
    root.write("etc/group", GROUP);
    if (c.gshadow) {
      root.write("etc/gshadow", GSHADOW, 0400);
    }
    TempDir scratch;
    RunResult result = run_command(root.path(), OPTIONS, c.input,
                                   {{"FAULT_TRACE", scratch / "trace"}});
    ASSERT_EQ(result.status, 0) << c.title << ": " << result.err;
    std::set<std::string> unsynced;
    auto expect_synced = [&](const std::string &name, const std::string &at) {
      EXPECT_FALSE(unsynced.contains(name))
          << c.title << ": " << name << " not on disk at " << at;
    };
    int directory_syncs = 0;
    for (const TracedCall &call : read_trace(scratch / "trace")) {
      std::string at = call.function + " " + call.path;
      if (call.function == "fsync" && call.path == "/etc") {
        directory_syncs++;
        unsynced.clear();
      } else if (call.function == "fsync" && call.path == record) {
        unsynced.insert(record);
      } else if (call.function == "renameat" &&
                 account_files.contains(call.second_path)) {
        expect_synced(call.second_path + "-", at);
        expect_synced(record, at);
        unsynced.insert(call.second_path);
      } else if (call.function == "renameat") {
        unsynced.insert(call.second_path);
      } else if (call.function == "unlinkat" && call.path == record) {
        for (const std::string &file : account_files) {
          expect_synced(file, at);
        }
        unsynced.insert(record);
      }
    }
    for (const std::string &file : account_files) {
      expect_synced(file, "the end of the run");
    }
    expect_synced(record, "the end of the run");
    std::printf("[ figures  ] %s: %d directory syncs\n", c.title,
                directory_syncs);
  }
}

// A file system without extended attributes answers the attribute calls
// with EOPNOTSUPP: nothing is carried over, and the commit goes through.
TEST(FaultInjection, FileSystemWithoutAttributesCommitsAll) {
  const Contents new_files = new_contents();
  std::vector<TracedCall> trace = trace_clean_run<FaultRoot>();
  ASSERT_FALSE(HasFailure());  // the traced run failed
  int tried = 0;
  for (const InjectionPoint &point : injection_points(trace)) {
    if (point.function.find("xattr") == std::string::npos) {
      continue;
    }
    std::string context = describe(point);
    FaultRoot root;
    RunResult result = root.run(fail_at(point, EOPNOTSUPP));
    tried++;
    EXPECT_EQ(result.status, 0) << context << ": " << result.err;
    EXPECT_EQ(root.read("etc/group"), new_files.group) << context;
    EXPECT_EQ(root.read("etc/gshadow"), new_files.gshadow) << context;
    expect_no_stray_files(root, "", context);
  }
  EXPECT_GT(tried, 0) << "no extended-attribute call traced";
}

// A tmpfs mounted on the root's etc and filled up, unmounted on
// destruction.
class FullEtc {
 public:
  explicit FullEtc(const TestRoot &root) : etc_(root / "etc") {
    mounted_ = mount("murrel-test", etc_.c_str(), "tmpfs", 0,
                     "size=128k,mode=0755") == 0;
    mount_error_ = errno;
  }
  ~FullEtc() {
    if (mounted_) {
      umount2(etc_.c_str(), MNT_DETACH);
    }
  }
  bool mounted() const { return mounted_; }
  std::string mount_error() const { return std::strerror(mount_error_); }
  // Fills the file system with one-page files, then frees `pages` of them.
  void fill_leaving(int pages) {
    for (;; fillers_++) {
      std::string name = etc_ + "/.fill-" + std::to_string(fillers_);
      std::ofstream out(name, std::ios::binary);
      out << std::string(4096, 'x');
      out.flush();
      if (!out) {
        out.close();
        std::remove(name.c_str());
        break;
      }
    }
    for (int i = 0; i < pages && fillers_ > 0; i++) {
      std::remove((etc_ + "/.fill-" + std::to_string(--fillers_)).c_str());
    }
  }
  void empty() {
    while (fillers_ > 0) {
      std::remove((etc_ + "/.fill-" + std::to_string(--fillers_)).c_str());
    }
  }

 private:
  std::string etc_;
  bool mounted_ = false;
  int mount_error_ = 0;
  int fillers_ = 0;
};

// Outcome of a run that may fail anywhere, read from its message.
Expectation read_outcome(const RunResult &result) {
  for (const char *file : {"/etc/group", "/etc/gshadow"}) {
    std::string name(file);
    if (ends_with(result.err, "cannot lock " + name + "; try again later.\n")) {
      return {Outcome::lock_failure, name, ""};
    }
    if (result.err ==
        "murrel: failure while writing changes to " + name + "\n") {
      return {Outcome::commit_failure, name, ""};
    }
  }
  return {Outcome::ignored, "", ""};
}

// The group file takes two pages, so that there are amounts of space
// that suffice for the group-shadow file's commit but not for its own.
TEST(FaultInjection, FullFileSystemLeavesTheFilesIntact) {
  std::string members;
  for (int i = 0; i < 600; i++) {
    members += (i == 0 ? "member" : ",member") + std::to_string(i);
  }
  const std::string group = std::string(GROUP) + "big:x:99:" + members + "\n";
  FaultRoot root(group);
  FullEtc etc(root);
  if (!etc.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << etc.mount_error();
  }
  const Contents old_files{group, GSHADOW};
  const Contents new_files = new_contents(group);
  int commit_failures = 0;
  for (int pages = 0; pages <= 10; pages++) {
    std::string context = std::to_string(pages) + " pages free";
    for (const auto &name : list_dir(root / "etc")) {
      std::remove((root / ("etc/" + name)).c_str());
    }
    root.write_account_files();
    etc.fill_leaving(pages);
    RunResult result = root.run();
    Expectation outcome = read_outcome(result);
    std::printf("[ figures  ] %s: status %d %s", context.c_str(), result.status,
                result.err.empty() ? "\n" : result.err.c_str());
    EXPECT_EQ(result.status, outcome.outcome == Outcome::ignored ? 0 : 1)
        << context << ": " << result.err;
    if (outcome.outcome == Outcome::commit_failure) {
      commit_failures++;
    }
    Contents files = expected_files(outcome, old_files, new_files);
    EXPECT_EQ(root.read("etc/group"), files.group) << context;
    EXPECT_EQ(root.read("etc/gshadow"), files.gshadow) << context;
    expect_no_stray_files(root, "", context);

    etc.empty();
    RunResult again = root.run();
    EXPECT_EQ(again.status, 0) << context << " then with room: " << again.err;
    EXPECT_EQ(root.read("etc/group"), new_files.group) << context;
    EXPECT_EQ(root.read("etc/gshadow"), new_files.gshadow) << context;
  }
  EXPECT_GT(commit_failures, 0) << "no run ran out of space while committing";
}

// A NUL byte (as a crash can leave in a file) cuts its line short; the
// line after it must still be read as a line of its own.
TEST(DamagedFiles, NulByteDoesNotSwallowTheNextLine) {
  const char damaged_text[] = "bad\0junk:x:1:\n";
  const std::string damaged(damaged_text, sizeof damaged_text - 1);
  struct Case {
    const char *file;
    std::string contents;
    const char *changed_line;
  };
  const Case cases[] = {
      {"etc/group", "root:x:0:\n" + damaged + "staff:!:50:ann\n",
       "\nstaff:new:50:ann\n"},
      {"etc/gshadow", "root:*::\n" + damaged + "staff:!::ann\n",
       "\nstaff:new::ann\n"},
  };
  for (const Case &c : cases) {
    TestRoot root;
    root.install_cache_tools();
    root.write("etc/group", "root:x:0:\nstaff:x:50:ann\n");
    root.write("etc/gshadow", "root:*::\nstaff:!::ann\n", 0400);
    root.write(c.file, c.contents);
    RunResult result = run_command(root.path(), OPTIONS, "staff:new\n");
    EXPECT_EQ(result.status, 0) << c.file << ": " << result.err;
    std::string after = root.read(c.file);
    EXPECT_NE(after.find(c.changed_line), std::string::npos)
        << c.file << ": " << after;
    EXPECT_EQ(after.find("badstaff"), std::string::npos)
        << c.file << ": " << after;
  }
}

// The exported group-shadow reader on files of odd shape: every line is
// read as one record, whatever byte it holds and wherever it ends.
TEST(DamagedFiles, ExportedReaderReadsEveryLine) {
  const char damaged_text[] = "bad\0junk:x:1:\n";
  // The reader's buffer starts at 8192 bytes.
  const std::string fills_buffer = "long:!::" + std::string(8191 - 8, 'm');
  struct Case {
    const char *title;
    std::string contents;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"NulByte",
       "a:!::\n" + std::string(damaged_text, sizeof damaged_text - 1) +
           "staff:!::ann\n",
       {"a", "staff"}},
      {"LastLineFillsTheBuffer", "a:!::\n" + fills_buffer, {"a", "long"}},
      {"LongLine", fills_buffer + "mm\nb:!::\n", {"long", "b"}},
  };
  for (const Case &c : cases) {
    TempDir dir;
    write_file(dir / "gshadow", c.contents);
    // In a child of its own: the reader's buffer only ever grows.
    RunResult read = run_in_child([&] {
      FILE *stream = std::fopen((dir / "gshadow").c_str(), "r");
      // A refused line reads as null, and reading goes on after it.
      for (int line = 0; stream != nullptr && line < 4; line++) {
        if (const struct sgrp *sg = fgetsgent(stream)) {
          std::printf("%s\n", sg->sg_name);
        }
      }
      return stream != nullptr ? 0 : 1;
    });
    std::string expected;
    for (const std::string &name : c.names) {
      expected += name + "\n";
    }
    EXPECT_EQ(read.status, 0) << c.title;
    EXPECT_EQ(read.out, expected) << c.title;
  }
}

// Memory that runs out while a file is loaded is said as such, and the run
// leaves no lock file behind. The address space is limited, which the
// sanitizers' own reservations do not fit.
TEST(OutOfMemory, AtLoadIsSaidAndLeavesNoLock) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than allowed";
#endif
  constexpr rlim_t LIMIT = 32 << 20;
  TestRoot root;
  std::string group;
  for (int i = 0; group.size() <= 2 * LIMIT; i++) {
    group += "g" + std::to_string(i) + ":x:" + std::to_string(1000 + i) +
             ":ann,bob\n";
  }
  root.write("etc/group", group);
  root.write("etc/gshadow", "g1:!::\n", 0400);
  RunResult result = run_in_child_with_input("g1:$1$x$new\n", [&] {
    const rlimit limit{LIMIT, LIMIT};
    if (setrlimit(RLIMIT_AS, &limit) != 0) {
      return 125;
    }
    return exec_murrel({"-R", root.path(), "-e"})();
  });
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "murrel: cannot open /etc/group: out of memory\n");
  EXPECT_EQ(list_dir(root / "etc"),
            (std::vector<std::string>{".pwd.lock", "group", "gshadow"}));
}

}  // namespace
