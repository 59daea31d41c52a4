// A run killed at any moment of a large commit, or of putting the
// group-shadow file back after the group file's commit failed, leaves each
// account file with exactly its old or its new contents, and the next run
// gets past the lock files the killed one left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fault_support.h"
#include "test_support.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitized command is several times slower; a smaller file keeps the
// test's time bounded and still takes many kills to write.
constexpr int GROUPS = 5000;
#else
constexpr int GROUPS = 20000;
#endif
constexpr int TIMED_KILLS = 24;
const std::vector<std::string> OPTIONS{"-e"};

// Every group changes; the even ones keep their password in the group
// file as well, so both files are rewritten in full.
struct LargeFiles {
  std::string group;
  std::string gshadow;
  std::string input;
  LargeFiles() {
    for (int i = 0; i < GROUPS; i++) {
      std::string name = "g" + std::to_string(i);
      std::string members = "u" + std::to_string(i) + ",w" + std::to_string(i);
      group += name + (i % 2 == 0 ? ":!:" : ":x:") + std::to_string(1000 + i) +
               ":" + members + "\n";
      gshadow += name + ":!::" + members + "\n";
      input += name + ":$1$crash$" + std::to_string(i) + "\n";
    }
  }
};

const LargeFiles &large_files() {
  static const LargeFiles files;
  return files;
}

struct CrashRoot : TestRoot {
  CrashRoot() {
    install_cache_tools();
    write("etc/group", large_files().group);
    write("etc/gshadow", large_files().gshadow, 0400);
  }
  RunResult run(const ShimSettings &shim = {}) const {
    return run_command(path(), OPTIONS, large_files().input, shim);
  }
  // A run that changes nothing of its own: only what it does about what a
  // killed run left.
  RunResult run_without_input() const {
    return run_command(path(), OPTIONS, "", {});
  }
};

// The group file's commit fails after the group-shadow file's, which is
// then put back from its backup.
struct RestoringRoot : CrashRoot {
  GroupCommitBlock block{*this};
};

struct Tally {
  int old_files = 0;     // killed before the group-shadow file was replaced
  int gshadow_only = 0;  // killed between the two replacements
  int new_files = 0;     // killed after both were replaced
  int finished = 0;      // the run ended before the kill
  std::string text() const {
    return std::to_string(old_files) + " before any replacement, " +
           std::to_string(gshadow_only) + " between the two, " +
           std::to_string(new_files) + " after both, " +
           std::to_string(finished) + " finished first";
  }
};

class CrashTest : public ::testing::Test {
 protected:
  // The new contents, and the time of the quickest of a few clean runs
  // (the first one of a process runs with cold caches).
  static void SetUpTestSuite() {
    for (int i = 0; i < 3; i++) {
      CrashRoot root;
      auto start = std::chrono::steady_clock::now();
      RunResult result = root.run();
      auto time = std::chrono::steady_clock::now() - start;
      ASSERT_EQ(result.status, 0) << result.err;
      if (i == 0 || time < clean_run_time_) {
        clean_run_time_ = time;
      }
      if (i == 0) {
        new_group_ = new std::string(root.read("etc/group"));
        new_gshadow_ = new std::string(root.read("etc/gshadow"));
      }
    }
  }
  static void TearDownTestSuite() {
    delete new_group_;
    delete new_gshadow_;
  }

  // Checks the files a killed run left; that the next run finishes a
  // commit stopped between its renames, so that both files are old or both
  // new, and says so; then that a new run completes the change past its
  // stale locks.
  void check_after_kill(const CrashRoot &root, const RunResult &killed,
                        const std::string &context, Tally &tally) {
    std::string group = root.read("etc/group");
    std::string gshadow = root.read("etc/gshadow");
    bool group_new = group == *new_group_;
    bool gshadow_new = gshadow == *new_gshadow_;
    bool between_renames = gshadow_new && !group_new;
    EXPECT_TRUE(group_new || group == large_files().group) << context;
    EXPECT_TRUE(gshadow_new || gshadow == large_files().gshadow) << context;
    EXPECT_TRUE(gshadow_new || !group_new)
        << context << ": the group file was replaced first";
    if (killed.status == 0) {
      tally.finished++;
      EXPECT_TRUE(group_new && gshadow_new) << context;
    } else {
      EXPECT_EQ(killed.status, 128 + SIGKILL) << context << ": " << killed.err;
      (group_new     ? tally.new_files
       : gshadow_new ? tally.gshadow_only
                     : tally.old_files)++;
    }
    // A record cut short was never acted on: it goes without a word.
    bool recorded = holds_complete_record(root);
    EXPECT_TRUE(recorded || !between_renames)
        << context << ": killed between the renames, and no record of them";
    RunResult recovering = root.run_without_input();
    EXPECT_EQ(recovering.status, 0) << context << ", then: " << recovering.err;
    expect_repair_message(recovering, recorded, context);
    EXPECT_EQ(root.read("etc/group") == *new_group_,
              root.read("etc/gshadow") == *new_gshadow_)
        << context << ": one file new, the other old";
    EXPECT_FALSE(root.exists("etc/.murrel-commit")) << context;
    RunResult again = root.run();
    EXPECT_EQ(again.status, 0) << context << ", then: " << again.err;
    EXPECT_EQ(root.read("etc/group"), *new_group_) << context;
    EXPECT_EQ(root.read("etc/gshadow"), *new_gshadow_) << context;
    EXPECT_FALSE(root.exists("etc/group.lock")) << context;
    EXPECT_FALSE(root.exists("etc/gshadow.lock")) << context;
  }

  static std::chrono::steady_clock::duration clean_run_time_;
  static std::string *new_group_;
  static std::string *new_gshadow_;
};

std::chrono::steady_clock::duration CrashTest::clean_run_time_;
std::string *CrashTest::new_group_;
std::string *CrashTest::new_gshadow_;

// Kills from outside at moments spread over the first four fifths of a
// clean run (a run under load may well be quicker than the one measured).
TEST_F(CrashTest, KilledAtSpreadMomentsOfTheRun) {
  Tally tally;
  for (int i = 0; i < TIMED_KILLS; i++) {
    auto delay = clean_run_time_ * 4 * (2 * i + 1) / (5 * 2 * TIMED_KILLS);
    CrashRoot root;
    CommandRun run(root.path(), OPTIONS, large_files().input);
    std::this_thread::sleep_for(delay);
    run.kill(SIGKILL);
    RunResult killed = run.wait();
    check_after_kill(root, killed, "kill " + std::to_string(i), tally);
  }
  std::printf("[ figures  ] %d timed kills: %s\n", TIMED_KILLS,
              tally.text().c_str());
}

// Kills at the first, middle and last of each stretch of file and lock
// calls of the commit, as traced by the fault shim.
TEST_F(CrashTest, KilledAtEachTracedCallOfTheCommit) {
  std::vector<TracedCall> trace = trace_clean_run<CrashRoot>();
  ASSERT_FALSE(HasFailure());  // the traced run failed
  auto [first, last] = commit_lines(trace);
  ASSERT_LT(first, last);
  std::vector<InjectionPoint> points;
  for (const InjectionPoint &point : injection_points(trace, true)) {
    if (point.trace_line >= first && point.trace_line <= last) {
      points.push_back(point);
    }
  }
  Tally tally;
  for (const InjectionPoint &point : points) {
    CrashRoot root;
    RunResult killed = root.run(kill_at(point));
    check_after_kill(root, killed, describe(point), tally);
  }
  std::printf("[ figures  ] %zu kills at traced calls: %s\n", points.size(),
              tally.text().c_str());
}

// A program that ignores the locks changes the group file after a run was
// killed between its renames: the next run overwrites nothing, says why,
// and fails until someone looks.
TEST_F(CrashTest, ChangedFileStopsTheFinishingOfAKilledCommit) {
  CrashRoot root;
  RunResult killed = root.run({{"FAULT_FUNC", "renameat"},
                               {"FAULT_PATH", "/etc/group+"},
                               {"FAULT_CALL", "1"},
                               {"FAULT_ACTION", "kill"}});
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  ASSERT_EQ(root.read("etc/gshadow"), *new_gshadow_);
  root.write("etc/group", "edited:x:1:\n");
  for (int run = 0; run < 2; run++) {
    RunResult after = root.run_without_input();
    EXPECT_EQ(after.status, 1);
    EXPECT_EQ(after.err,
              "murrel: the files in /etc changed since an interrupted run "
              "began its commit; nothing was touched\n");
    EXPECT_EQ(root.read("etc/group"), "edited:x:1:\n");
    EXPECT_EQ(root.read("etc/gshadow"), *new_gshadow_);
    EXPECT_TRUE(root.exists("etc/group+"));
    EXPECT_TRUE(root.exists("etc/.murrel-commit"));
    EXPECT_FALSE(root.exists("etc/group.lock"));
  }
}

// Kills at the first, middle and last of each stretch of calls that put
// the group-shadow file back: it is whole, old or new, its backup stays,
// and once the group file can be written a run completes the change.
TEST_F(CrashTest, KilledAtEachTracedCallOfTheRestore) {
  std::vector<TracedCall> trace = trace_run<RestoringRoot>(1);
  ASSERT_FALSE(HasFailure());  // the traced run went otherwise
  auto [first, end] = restore_lines(trace);
  ASSERT_LT(first, end);
  Tally tally;
  int kills = 0;
  for (const InjectionPoint &point : injection_points(trace, true)) {
    if (point.trace_line < first || point.trace_line >= end) {
      continue;
    }
    std::string context = describe(point);
    RestoringRoot root;
    RunResult killed = root.run(kill_at(point));
    kills++;
    EXPECT_EQ(killed.status, 128 + SIGKILL) << context << ": " << killed.err;
    EXPECT_EQ(root.read("etc/group"), large_files().group) << context;
    EXPECT_EQ(root.read("etc/gshadow-"), large_files().gshadow) << context;
    root.block.lift();
    check_after_kill(root, killed, context, tally);
  }
  std::printf("[ figures  ] %d kills while restoring: %s\n", kills,
              tally.text().c_str());
}

// A power cut leaves lock files behind, empty ones among them. Made before
// the machine last started, a lock file is stale whatever it holds, even
// the id of a process that runs now, and a run takes it over; one of this
// boot keeps its message. The boot time is moved, through a test build of
// the command, since a file's change time cannot be set back.
TEST(LocksOfAnEarlierBoot, AreTakenOver) {
  struct Case {
    const char *title;
    std::string contents;
    std::string message;  // of a lock file of this boot
  };
  const std::string live = std::to_string(getpid());
  const Case cases[] = {
      {"Empty", "",
       "murrel: existing lock file /etc/group.lock without a PID\n"},
      {"HeldByARunningProcess", live + std::string(1, '\0'),
       "murrel: lock /etc/group.lock already used by PID " + live + "\n"},
  };
  for (const Case &c : cases) {
    for (bool before_boot : {true, false}) {
      std::string context =
          std::string(c.title) + (before_boot ? ", before the boot" : "");
      TestRoot root;
      root.write("etc/group", "staff:x:50:\n");
      root.write("etc/gshadow", "staff:!::\n", 0400);
      root.write("etc/group.lock", c.contents);
      root.write("etc/gshadow.lock", c.contents);
      std::vector<std::string> env = command_environment();
      env.push_back(
          "MURREL_TEST_BOOT_TIME=" +
          std::to_string(std::time(nullptr) + (before_boot ? 1000 : -1000)));
      RunResult result = run_program_capture(
          MURREL_BOOTED_BINARY, {"murrel", "-R", root.path(), "-e"},
          "staff:$1$x$n\n", &env);
      if (before_boot) {
        EXPECT_EQ(result.status, 0) << context << ": " << result.err;
        EXPECT_EQ(result.err, "") << context;
        EXPECT_EQ(root.read("etc/gshadow"), "staff:$1$x$n::\n") << context;
        EXPECT_FALSE(root.exists("etc/group.lock")) << context;
        EXPECT_FALSE(root.exists("etc/gshadow.lock")) << context;
      } else {
        EXPECT_EQ(result.status, 1) << context;
        EXPECT_EQ(
            result.err,
            c.message + "murrel: cannot lock /etc/group; try again later.\n")
            << context;
        EXPECT_EQ(root.read("etc/group.lock"), c.contents) << context;
      }
    }
  }
}

}  // namespace
