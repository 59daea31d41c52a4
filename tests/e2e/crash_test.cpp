// A run killed at any moment of a large commit, or of putting the
// group-shadow file back after the group file's commit failed, leaves each
// account file with exactly its old or its new contents, and the next run
// gets past the lock files the killed one left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
};

// The group file's commit fails after the group-shadow file's, which is
// then put back from its backup.
struct RestoringRoot : CrashRoot {
  RestoringRoot() { block_group_commit(*this); }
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

  // Checks the files a killed run left, then that a new run completes the
  // change past its stale locks.
  void check_after_kill(const CrashRoot &root, const RunResult &killed,
                        const std::string &context, Tally &tally) {
    std::string group = root.read("etc/group");
    std::string gshadow = root.read("etc/gshadow");
    bool group_new = group == *new_group_;
    bool gshadow_new = gshadow == *new_gshadow_;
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

// The trace lines of the commit: from reading the group-shadow file's
// extended attributes, before its backup, to the removal of the last lock
// file.
std::pair<std::size_t, std::size_t> commit_lines(
    const std::vector<TracedCall> &trace) {
  std::size_t first = trace.size(), last = 0;
  for (std::size_t line = 0; line < trace.size(); line++) {
    const std::string &path = trace[line].path;
    if (first == trace.size() && trace[line].function == "flistxattr") {
      first = line;
    }
    if (trace[line].function == "unlinkat" && path == "/etc/group.lock") {
      last = line;
    }
  }
  return {first, last};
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
    ASSERT_EQ(rmdir((root / "etc/group+").c_str()), 0) << context;
    check_after_kill(root, killed, context, tally);
  }
  std::printf("[ figures  ] %d kills while restoring: %s\n", kills,
              tally.text().c_str());
}

}  // namespace
