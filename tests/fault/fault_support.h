// Helpers of the fault, crash and concurrency tests: runs of the built
// command that go on in the background (to be killed or run side by side),
// with the fault shim preloaded when asked, and the shim's trace.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "scoped.h"
#include "test_support.h"

// Variables for the fault shim (see fault_shim.c); empty: no shim.
using ShimSettings = std::map<std::string, std::string>;

// The leak checker of a sanitized build needs /proc: runs in a root with
// this mount may keep it on.
class ProcMount {
 public:
  explicit ProcMount(const std::string &root);
  ~ProcMount();
  ProcMount(const ProcMount &) = delete;
  ProcMount &operator=(const ProcMount &) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

// One run of murrel with "-R root" and the arguments, started at
// construction; its standard input is the given text. check_leaks keeps
// the sanitizer's leak checker on (the root needs a ProcMount).
class CommandRun {
 public:
  CommandRun(const std::string &root, const std::vector<std::string> &args,
             const std::string &input, const ShimSettings &shim = {},
             bool check_leaks = false);
  ~CommandRun();
  CommandRun(const CommandRun &) = delete;
  CommandRun &operator=(const CommandRun &) = delete;
  void kill(int signal) const;
  // Waits until the run has stopped itself (FAULT_ACTION=stop); false when
  // it has not within a minute.
  bool wait_until_stopped() const;
  // Waits for the run to end (once); status as in RunResult.
  RunResult wait();

 private:
  pid_t pid_ = -1;
  owned_stream out_;
  owned_stream err_;
  bool waited_ = false;
  RunResult result_{};
};

// Runs to completion.
RunResult run_command(const std::string &root,
                      const std::vector<std::string> &args,
                      const std::string &input, const ShimSettings &shim = {},
                      bool check_leaks = false);

// One line of the shim's trace: `count` consecutive identical calls.
struct TracedCall {
  long count;
  std::string function;
  std::string path;         // "-" when the call has none
  std::string second_path;  // rename and link: the new name
};

std::vector<TracedCall> read_trace(const std::string &file);

// The trace of a run in a fresh Root (a test root whose run takes shim
// settings); the run must end with the status.
template <typename Root>
std::vector<TracedCall> trace_run(int status) {
  Root root;
  TempDir scratch;
  RunResult traced = root.run({{"FAULT_TRACE", scratch / "trace"}});
  EXPECT_EQ(traced.status, status) << traced.err;
  return read_trace(scratch / "trace");
}

// The trace of a run that must succeed.
template <typename Root>
std::vector<TracedCall> trace_clean_run() {
  return trace_run<Root>(0);
}

// A call to make fail (or to die at): the `call`-th call of `function` on
// `path`, counted over the whole run.
struct InjectionPoint {
  std::string function;
  std::string path;
  long call;
  std::size_t trace_line;  // index of its line in the trace
};

// The first and the last call of every line of the trace (and the middle
// one when asked), each counted among the calls of its function on its
// path. A run of stream writes on one file counts as one line per function,
// however the writer interleaves them.
std::vector<InjectionPoint> injection_points(
    const std::vector<TracedCall> &trace, bool with_middle = false);

ShimSettings fail_at(const InjectionPoint &point, int error);
ShimSettings kill_at(const InjectionPoint &point);
// From the call on, every call that changes a file fails with EROFS.
ShimSettings read_only_from(const InjectionPoint &point);
// SIGTERM sent just before the call, which then goes through.
ShimSettings terminate_at(const InjectionPoint &point);

std::string describe(const InjectionPoint &point);

// While it lasts, the group file's rename fails (EBUSY): the file is a
// mount point, bound onto itself, so it still loads as it was.
class GroupCommitBlock {
 public:
  explicit GroupCommitBlock(const TestRoot &root);
  ~GroupCommitBlock();
  GroupCommitBlock(const GroupCommitBlock &) = delete;
  GroupCommitBlock &operator=(const GroupCommitBlock &) = delete;
  void lift();

 private:
  std::string group_;
};

// The trace lines of putting the group-shadow file back in a run whose
// group commit is blocked: from the failing rename of "group+" to the
// unlock, the first of them and the one past the last.
std::pair<std::size_t, std::size_t> restore_lines(
    const std::vector<TracedCall> &trace);

// The trace lines of the commit: from reading the group-shadow file's
// extended attributes, before its backup, to the removal of the last lock
// file; the first and the last.
std::pair<std::size_t, std::size_t> commit_lines(
    const std::vector<TracedCall> &trace);

// Whether the root's etc holds a complete record of a commit: one cut
// short was never acted on.
bool holds_complete_record(const TestRoot &root);

// A run after one that left a complete record says that it finished or
// undid that commit; after one that left none, it says nothing.
void expect_repair_message(const RunResult &run, bool recorded,
                           const std::string &context);
