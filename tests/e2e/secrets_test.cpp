// Clear-text passwords while a run holds them: the process cannot be dumped
// or read by a process without the right to trace it, it writes no core
// file, and the cache tools it starts see none of its input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "scoped.h"
#include "test_support.h"

namespace {

const char *const GROUP = "staff:x:50:ann\nlegacy::80:frank\n";
const char *const GSHADOW = "staff:!:ann:ann\n";

// Bounds on waiting; reached only when something hangs.
constexpr int SECONDS = 60;

// A run that has read and hashed its lines, and waits for more input.
class RunUnderWay {
 public:
  explicit RunUnderWay(const std::function<int()> &start) : run_(start) {
    run_.write_input("staff:first secret\nnosuch:second secret\n");
    ready_ = run_.wait_until_input_taken(SECONDS);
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
  // Readable once the child has become the user's program.
  bool control_readable = false;
  for (int tries = 0; tries < SECONDS * 100 && !control_readable; tries++) {
    control_readable = readable_by_ordinary_user(control.pid());
    usleep(10000);
  }
  ASSERT_TRUE(control_readable);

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

// The input can be read again from its start where it is a file, as here;
// the tools get an empty input instead, none of the descriptors the
// command holds or inherited, and every signal with its default action and
// unblocked, whatever the command ignores or holds back.
TEST(Secrets, CacheToolsGetNoInputAndNoOtherDescriptor) {
  TestRoot root;
  root.write("etc/group", GROUP);
  root.install_cache_tools();
  owned_fd inherited(open(root.path().c_str(), O_PATH));
  ASSERT_GT(inherited.get(), 2);
  RunResult result =
      run_murrel_on_private_system(root, {"-c", "DES"}, "staff:first secret\n");
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string seen = " fds=0,1,2 input=0 blocked=0 ignored=0\n";
  EXPECT_EQ(root.cache_io_log(), "nscd" + seen + "nscd" + seen + "sss_cache" +
                                     seen + "nscd" + seen + "sss_cache" + seen);
}

// The text of every page the process holds in memory, from its mappings that
// can be read. A mapping past a gibibyte is an address-space reservation of
// a sanitizer runtime, with nothing of the program in it.
std::string memory_image(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream maps(proc + "/maps");
  owned_fd mem(open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  owned_fd pagemap(open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(mem && pagemap) << std::strerror(errno);
  const long page = sysconf(_SC_PAGESIZE);
  std::string image, line;
  std::vector<char> buffer(page);
  while (std::getline(maps, line)) {
    unsigned long from = 0, to = 0;
    char perms[5] = "";
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 ||
        perms[0] != 'r' || to - from > (1UL << 30) ||
        line.find("[vvar") != std::string::npos) {
      continue;
    }
    for (unsigned long at = from; at < to; at += page) {
      std::uint64_t entry = 0;
      off_t index = static_cast<off_t>(at / page * sizeof entry);
      bool present =
          pread(pagemap.get(), &entry, sizeof entry, index) == sizeof entry &&
          (entry >> 63) != 0;
      if (present && pread(mem.get(), buffer.data(), page,
                           static_cast<off_t>(at)) == page) {
        image.append(buffer.data(), page);
      }
    }
  }
  return image;
}

const std::string SECRET_MARK = "Zq7RvXk2Lm";
const std::string KEPT_NAME = "groupnamekeptinmemory";

std::string group_file(int groups) {
  std::string text = KEPT_NAME + ":x:10:\n";
  for (int i = 0; i < groups; i++) {
    text += "g" + std::to_string(i) + ":x:" + std::to_string(100 + i) + ":\n";
  }
  return text;
}

// Once its lines are hashed and applied, none of their clear text is left
// anywhere in the process's memory: not in an input buffer, not in a line
// that was refused, not in the hashing's work areas.
TEST(Secrets, NoClearTextInMemoryAfterTheLinesAreApplied) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the ThreadSanitizer runtime leaves copies of the bytes "
                  "its interceptors move on the stack";
#endif
  constexpr int GROUPS = 200;
  // DES is hashed line by line, SHA512 on threads.
  for (const char *method : {"DES", "SHA512"}) {
    SCOPED_TRACE(method);
    TestRoot root;
    root.write("etc/group", group_file(GROUPS));
    root.install_cache_tools();
    PipedChild run(
        exec_murrel({"-R", root.path(), "-c", method, "-s", "1000"}));
    std::string input;
    for (int i = 0; i < GROUPS; i++) {
      std::string group = i % 10 == 0 ? "nosuch" : "g" + std::to_string(i);
      input += group + ":" + SECRET_MARK + "-" + std::to_string(i) + "\n";
    }
    // The names stay, kept for the lookups once the input has ended.
    run.write_input(input + KEPT_NAME + ":" + SECRET_MARK + "-kept\n");
    ASSERT_TRUE(run.wait_until_input_taken(SECONDS));
    // The last hashes may still be under way on the threads: looked at
    // again a while, a clear text that stays is one never wiped.
    std::string image;
    std::size_t found = 0;
    for (int look = 0; look < 100 && found != std::string::npos; look++) {
      usleep(look == 0 ? 0 : 20000);
      ASSERT_EQ(kill(run.pid(), SIGSTOP), 0);
      int status = 0;
      ASSERT_EQ(waitpid(run.pid(), &status, WUNTRACED), run.pid());
      image = memory_image(run.pid());
      kill(run.pid(), SIGCONT);
      found = image.find(SECRET_MARK);
    }
    EXPECT_NE(image.find(KEPT_NAME), std::string::npos);
    EXPECT_EQ(found, std::string::npos)
        << image.substr(found, SECRET_MARK.size() + 8);
    run.close_input();
    ASSERT_TRUE(run.wait(SECONDS));
    EXPECT_EQ(run.result().status, 1);
  }
}

}  // namespace
