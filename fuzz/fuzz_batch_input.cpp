// The command's input loop: each input is the standard input of a batch
// run in a forked child that changes its root into a prepared one. The run
// must end with status 0 or 1; anything else (a signal, a sanitizer
// report) stops the fuzzer with the input.
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "batch.h"
#include "fuzz_support.h"
#include "options.h"

namespace {

const char *const GROUP =
    "root:x:0:\n"
    "staff:x:50:ann,bob\n"
    "dev:!:60:carol\n"
    "web:x:70:dave,erin\n"
    "legacy::80:frank\n"
    "dup:!:90:\n"
    "dup:!:91:\n"
    "+nis\n";
const char *const GSHADOW =
    "root:*::\n"
    "staff:!:ann:ann,bob\n"
    "dev:!::carol\n"
    "ghost:!::\n";

// The option sets a run may use, chosen by the first byte of the input.
const std::vector<std::vector<const char *>> OPTION_SETS = {
    {"-e"},
    {"-c", "NONE"},
    {"-c", "DES"},
    {"-m"},
    {"-c", "SHA256", "-s", "1000"},
};

// The scratch directory, in memory where the machine offers it: every
// accepted input commits, and syncing files to a disk would dominate the
// run.
const std::string &root() {
  static const std::string path = [] {
    std::filesystem::create_directories(scratch_directory() + "/etc");
    return scratch_directory();
  }();
  return path;
}

void write_file(const char *path, const char *text, mode_t mode) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  FUZZ_CHECK(fd >= 0);
  std::size_t length = std::strlen(text);
  FUZZ_CHECK(write(fd, text, length) == static_cast<ssize_t>(length));
  close(fd);
}

int memory_file(const char *name, const std::string &text) {
  int fd = memfd_create(name, 0);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(write(fd, text.data(), text.size()) ==
             static_cast<ssize_t>(text.size()));
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// A sanitizer report in the child becomes an exit status the parent can
// tell from the command's own.
void child_died() { _exit(99); }

// The command leaves through exit(); the fuzzer's own exit handler would
// take that for the target giving up, so the child ends before it runs
// (and before a leak check that cannot work without /proc).
void end_child(int status, void *) {
  std::fflush(nullptr);
  _exit(status);
}

[[noreturn]] void run_child(int input, int errors, const std::string &args) {
  __sanitizer_set_death_callback(child_died);
  on_exit(end_child, nullptr);
  dup2(input, 0);
  dup2(errors, 1);
  dup2(errors, 2);
  if (chroot(root().c_str()) != 0 || chdir("/") != 0) {
    _exit(98);
  }
  write_file("/etc/group", GROUP, 0644);
  write_file("/etc/gshadow", GSHADOW, 0400);
  std::vector<char *> argv{const_cast<char *>("murrel")};
  const auto &options =
      OPTION_SETS[args.empty() ? 0 : args[0] % OPTION_SETS.size()];
  for (const char *option : options) {
    argv.push_back(const_cast<char *>(option));
  }
  argv.push_back(nullptr);
  parse_options(static_cast<int>(argv.size()) - 1, argv.data());
  std::exit(run_batch());
}

}  // namespace

// The root is made once, by the fuzzer's process, before any child.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  root();
  std::atexit(remove_scratch_directory);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  if (size == 0) {
    return 0;
  }
  int input = memory_file("input", text_of(data + 1, size - 1));
  int errors = memory_file("errors", "");
  std::fflush(nullptr);
  pid_t pid = fork();
  FUZZ_CHECK(pid >= 0);
  if (pid == 0) {
    run_child(input, errors, text_of(data, 1));
  }
  // The fuzzer's timeout timer interrupts the wait now and then.
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  FUZZ_CHECK(waited == pid);
  bool clean = WIFEXITED(status) &&
               (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1);
  if (!clean) {
    char buffer[4096];
    lseek(errors, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(errors, buffer, sizeof buffer)) > 0) {
      FUZZ_CHECK(write(2, buffer, n) == n);
    }
    std::fprintf(stderr, "batch run ended with wait status %#x\n", status);
    std::abort();
  }
  close(input);
  close(errors);
  return 0;
}
