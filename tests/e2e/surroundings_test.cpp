// What the caller leaves the run cannot split it: a file size limit between
// the two files' sizes, a standard error nobody reads, closed standard
// descriptors, or a SIGTERM at any call from the first lock to the last
// unlock. Each leaves both files old or both new, and no lock or companion
// file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <linux/capability.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "fault_support.h"
#include "test_support.h"

namespace {

// No lock, per-process, temporary or pending backup file: the account
// files and their backups alone.
void expect_account_files_alone(const TestRoot &root,
                                const std::string &context) {
  for (const std::string &name : list_dir(root / "etc")) {
    EXPECT_TRUE(name == "group" || name == "gshadow" || name == "group-" ||
                name == "gshadow-" || name == ".pwd.lock")
        << context << ": " << name;
  }
}

// The group file is far larger than the group-shadow file, so that a size
// limit between them lets the first commit through and stops the second.
// staff keeps its password in both files.
struct LopsidedFiles {
  std::string group;
  std::string gshadow = "staff:!::ann\n";
  std::string new_gshadow = "staff:$1$salt$staffhash::ann\n";
  std::string new_group;
  LopsidedFiles() {
    group = "staff:!:50:ann\n";
    new_group = "staff:$1$salt$staffhash:50:ann\n";
    for (int i = 0; i < 4000; i++) {
      std::string line = "g" + std::to_string(i) +
                         ":x:" + std::to_string(1000 + i) + ":member" +
                         std::to_string(i) + "\n";
      group += line;
      new_group += line;
    }
  }
};

constexpr rlim_t SIZE_LIMIT = 16 * 1024;
const std::string INPUT = "staff:$1$salt$staffhash\n";

struct SurroundingsRoot : TestRoot {
  LopsidedFiles files;
  SurroundingsRoot() {
    install_cache_tools();
    write("etc/group", files.group);
    write("etc/gshadow", files.gshadow, 0400);
  }
  // The files as they were (the group file is too long to print).
  void expect_old_files(const std::string &context) const {
    EXPECT_TRUE(read("etc/group") == files.group) << context;
    EXPECT_EQ(read("etc/gshadow"), files.gshadow) << context;
    expect_account_files_alone(*this, context);
  }
  void expect_new_files(const std::string &context) const {
    EXPECT_TRUE(read("etc/group") == files.new_group) << context;
    EXPECT_EQ(read("etc/gshadow"), files.new_gshadow) << context;
    expect_account_files_alone(*this, context);
  }
};

// How the child is set up before it executes the command.
// The file size limit is SIZE_LIMIT; the run may raise it up to the hard
// limit, and no further: the child has no CAP_SYS_RESOURCE.
struct Surroundings {
  rlim_t hard_limit;
  enum { captured, unread_pipe, full_pipe } standard_error = captured;
};

// Standard error on a pipe whose reader is gone, or whose buffer is full
// and does not block.
void redirect_standard_error(decltype(Surroundings::standard_error) kind) {
  int ends[2];
  if (kind == Surroundings::captured || pipe(ends) != 0) {
    return;
  }
  if (kind == Surroundings::unread_pipe) {
    close(ends[0]);
  } else {
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    std::string block(4096, 'x');
    while (write(ends[1], block.data(), block.size()) > 0) {
    }
  }
  dup2(ends[1], STDERR_FILENO);
}

RunResult run_surrounded(const SurroundingsRoot &root,
                         const Surroundings &how) {
  return run_in_child_with_input(INPUT, [&] {
    prctl(PR_CAPBSET_DROP, CAP_SYS_RESOURCE, 0, 0, 0);
    const rlimit limit{SIZE_LIMIT, how.hard_limit};
    setrlimit(RLIMIT_FSIZE, &limit);
    redirect_standard_error(how.standard_error);
    std::vector<std::string> env = command_environment();
    return exec_program(MURREL_BINARY, {MURREL_BINARY, "-R", root.path(), "-e"},
                        &env);
  });
}

TEST(Surroundings, SizeLimitOrUnreadErrorsLeaveBothFilesAsTheyWere) {
  struct Case {
    const char *title;
    Surroundings how;
    const char *expected_err;
  };
  const char *const failed =
      "murrel: failure while writing changes to /etc/group\n";
  const Case cases[] = {
      {"limit the run cannot raise", {SIZE_LIMIT}, failed},
      {"limit, and nobody reads the errors",
       {SIZE_LIMIT, Surroundings::unread_pipe},
       nullptr},
      {"limit, and the error pipe is full",
       {SIZE_LIMIT, Surroundings::full_pipe},
       nullptr},
  };
  for (const Case &c : cases) {
    SurroundingsRoot root;
    ASSERT_GT(root.files.group.size(), SIZE_LIMIT);
    ASSERT_LT(root.files.gshadow.size() * 2, SIZE_LIMIT);
    RunResult result = run_surrounded(root, c.how);
    EXPECT_EQ(result.status, 1) << c.title << ": " << result.err;
    if (c.expected_err != nullptr) {
      EXPECT_EQ(result.err, c.expected_err) << c.title;
    }
    root.expect_old_files(c.title);
  }
}

// A soft limit is raised to the hard one: the run goes through.
TEST(Surroundings, SizeLimitIsRaisedWhereThatIsAllowed) {
  SurroundingsRoot root;
  RunResult result = run_surrounded(root, {RLIM_INFINITY});
  EXPECT_EQ(result.status, 0) << result.err;
  root.expect_new_files("raised");
}

// Closed standard descriptors are opened on /dev/null: no file of the run
// takes their numbers, so no message lands in one.
TEST(Surroundings, ClosedStandardDescriptorsReceiveNothingOfTheRun) {
  struct Case {
    const char *title;
    std::vector<int> closed;
    std::string input;
    int status;
    bool committed;
  };
  const Case cases[] = {
      {"output and errors closed, a refused line",
       {1, 2},
       "nosuch:pw\n",
       1,
       false},
      {"output and errors closed, a stored line", {1, 2}, INPUT, 0, true},
      {"all three closed: no input", {0, 1, 2}, INPUT, 0, false},
  };
  for (const Case &c : cases) {
    SurroundingsRoot root;
    RunResult result = run_in_child_with_input(c.input, [&] {
      for (int fd : c.closed) {
        close(fd);
      }
      std::vector<std::string> env = command_environment();
      return exec_program(MURREL_BINARY,
                          {MURREL_BINARY, "-R", root.path(), "-e"}, &env);
    });
    EXPECT_EQ(result.status, c.status) << c.title;
    EXPECT_EQ(result.err, "") << c.title;
    for (const auto &[name, contents] : root.etc_files()) {
      EXPECT_EQ(contents.find("murrel"), std::string::npos)
          << c.title << ": a message in " << name;
    }
    if (c.committed) {
      root.expect_new_files(c.title);
    } else {
      root.expect_old_files(c.title);
    }
  }
}

// Small files, so that the many runs stay quick.
struct SignalledRoot : TestRoot {
  static constexpr const char *GROUP = "staff:x:50:ann\nweb:!:70:dave\n";
  static constexpr const char *GSHADOW = "staff:!::ann\n";
  SignalledRoot() {
    install_cache_tools();
    write("etc/group", GROUP);
    write("etc/gshadow", GSHADOW, 0400);
  }
  // staff changes in the group-shadow file, web in the group file.
  RunResult run(const ShimSettings &shim = {}) const {
    return run_command(path(), {"-e"}, "staff:$1$s$a\nweb:$1$s$b\n", shim);
  }
};

// From the first lock file to the removal of the last one.
std::pair<std::size_t, std::size_t> locked_lines(
    const std::vector<TracedCall> &trace) {
  std::size_t first = trace.size(), last = 0;
  for (std::size_t line = 0; line < trace.size(); line++) {
    const std::string &path = trace[line].path;
    bool lock_file = path.ends_with(".lock") || path.ends_with(".PID");
    if (lock_file && path != "/etc/.pwd.lock") {
      first = std::min(first, line);
      last = line;
    }
  }
  return {first, last};
}

// A SIGTERM before the commit ends the run with nothing written; one during
// the commit waits until both files are written and unlocked. Either way
// the process then ends by the signal.
TEST(Surroundings, TerminationAtEachCallOfALockedRunSplitsNothing) {
  std::vector<TracedCall> trace = trace_clean_run<SignalledRoot>();
  ASSERT_FALSE(HasFailure());  // the traced run failed
  SignalledRoot committed;
  ASSERT_EQ(committed.run().status, 0);
  auto [first, last] = locked_lines(trace);
  ASSERT_LT(first, last);
  int old_runs = 0, new_runs = 0;
  for (const InjectionPoint &point : injection_points(trace, true)) {
    if (point.trace_line < first || point.trace_line > last) {
      continue;
    }
    std::string context = describe(point);
    SignalledRoot root;
    RunResult result = root.run(terminate_at(point));
    EXPECT_EQ(result.status, 128 + SIGTERM) << context << ": " << result.err;
    std::string group = root.read("etc/group");
    std::string gshadow = root.read("etc/gshadow");
    bool group_new = group == committed.read("etc/group");
    bool gshadow_new = gshadow == committed.read("etc/gshadow");
    EXPECT_EQ(group_new, gshadow_new) << context;
    if (group_new) {
      new_runs++;
    } else {
      old_runs++;
      EXPECT_EQ(group, SignalledRoot::GROUP) << context;
      EXPECT_EQ(gshadow, SignalledRoot::GSHADOW) << context;
    }
    expect_account_files_alone(root, context);
  }
  std::printf(
      "[ figures  ] SIGTERM at %d calls: %d runs ended before the "
      "commit, %d after it\n",
      old_runs + new_runs, old_runs, new_runs);
  EXPECT_GT(old_runs, 0);
  EXPECT_GT(new_runs, 0);
}

}  // namespace
