// Clear-text passwords while a run holds them: the process cannot be dumped
// or read by a process without the right to trace it, it writes no core
// file, and the cache tools it starts see none of its input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

const char *const GROUP = "staff:x:50:ann\nlegacy::80:frank\n";
const char *const GSHADOW = "staff:!:ann:ann\n";

// Bounds on waiting; reached only when something hangs.
constexpr int SECONDS = 60;

// A run that has hashed and applied a line, and waits for more input.
class RunUnderWay {
 public:
  explicit RunUnderWay(const std::function<int()> &start) : run_(start) {
    run_.write_input("staff:first secret\nnosuch:second secret\n");
    ready_ = run_.wait_for_error("group 'nosuch' does not exist", SECONDS);
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return run_.pid(); }
  RunResult finish() {
    run_.close_input();
    EXPECT_TRUE(run_.wait(SECONDS));
    return run_.result();
  }

 private:
  PipedChild run_;
  bool ready_ = false;
};

std::string proc_line(pid_t pid, const std::string &file,
                      const std::string &start) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(start, 0) == 0) {
      return line;
    }
  }
  return "";
}

// Whether another process of the ordinary user may read the process's
// environment: only a dumpable process of that user lets it.
bool readable_by_ordinary_user(pid_t pid) {
  std::string environ = "/proc/" + std::to_string(pid) + "/environ";
  return run_program_capture(SETPRIV, as_ordinary_user({"/bin/cat", environ}),
                             "")
             .status == 0;
}

// The ordinary user runs the command on files of its own, in a private
// /etc: with the same user and no capabilities on either side, only the
// dumpable flag decides whether the run's memory can be read.
TEST(Secrets, RunningProcessIsNotDumpableAndWritesNoCore) {
  PipedChild control(
      [] { return exec_program(SETPRIV, as_ordinary_user({"/bin/cat"})); });
  ASSERT_TRUE(readable_by_ordinary_user(control.pid()));

  TestRoot root;
  root.write("etc/group", GROUP);
  root.write("etc/gshadow", GSHADOW, 0600);
  for (const char *owned : {"etc", "etc/group", "etc/gshadow"}) {
    ASSERT_EQ(chown((root / owned).c_str(), ORDINARY_USER, ORDINARY_USER), 0);
  }
  std::vector<std::string> env = command_environment();
  RunUnderWay run([&] {
    return in_private_etc(root, [&] {
      return exec_program(SETPRIV,
                          as_ordinary_user({MURREL_BINARY, "-c", "DES"}), &env);
    });
  });
  ASSERT_TRUE(run.ready()) << run.finish().err;
  EXPECT_FALSE(readable_by_ordinary_user(run.pid()));
  std::istringstream core(proc_line(run.pid(), "limits", "Max core file size"));
  std::vector<std::string> words{std::istream_iterator<std::string>(core), {}};
  ASSERT_GE(words.size(), 6u);
  EXPECT_EQ(words[4], "0");  // soft limit
  EXPECT_EQ(words[5], "0");  // hard limit
  EXPECT_EQ(run.finish().status, 1);
}

}  // namespace
