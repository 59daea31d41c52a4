#include "cacheflush.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common.h"
#include "rootpath.h"
#include "scoped.h"

namespace {

constexpr const char *NSCD_PATH = "/usr/sbin/nscd";
constexpr const char *SSS_CACHE_PATH = "/usr/sbin/sss_cache";

// The tools get no environment of ours: they run with root's rights and
// must not be steered by variables the caller happened to have.
char *const empty_environment[] = {nullptr};

// Everything the child needs, prepared by the parent, so that the child
// only sets up its descriptors and executes. The child shares the parent's
// memory until it executes: what made it give up is left here, and the
// parent reports it.
struct launch {
  const char *path;
  char *const *argv;
  char *const *envp;
  int empty_input;  // the read end of a pipe whose write end is closed
  int error = 0;    // set by a child that could not execute
};

void report_cannot_execute(const char *path, int error) {
  std::fprintf(stderr, "%s: cannot execute %s: %s\n", prog_name, path,
               std::strerror(error));
}

// The child gets every signal with its default action and none blocked,
// whatever the run ignores or holds back: a handler of the parent's must not
// run in memory it shares with the parent, and the tool is owed the start
// any program gets.
void reset_signals() {
  for (int signal = 1; signal < NSIG; signal++) {
    struct sigaction action {};
    if (sigaction(signal, nullptr, &action) == 0 &&
        action.sa_handler != SIG_DFL) {
      action.sa_handler = SIG_DFL;
      sigaction(signal, &action, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Standard input from the empty pipe, whatever the caller's was (it may
// hold the passwords), and every descriptor past 2 closed on execution.
bool set_up_descriptors(int empty_input) {
  bool input_set = empty_input == STDIN_FILENO
                       ? fcntl(STDIN_FILENO, F_SETFD, 0) == 0
                       : dup2(empty_input, STDIN_FILENO) == STDIN_FILENO;
  return input_set && close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
}

// Runs in the child, on a stack of its own, in the parent's memory. The
// address sanitizer knows nothing of that stack, so it stays out of here.
__attribute__((no_sanitize("address"))) int exec_in_child(void *argument) {
  auto *child = static_cast<launch *>(argument);
  reset_signals();
  if (!set_up_descriptors(child->empty_input)) {
    child->error = errno;
    _exit(126);
  }
  execve(child->path, child->argv, child->envp);
  if (errno == ENOENT) {
    _exit(127);
  }
  child->error = errno;
  _exit(126);
}

// Starts the child without copying the parent: it runs in the parent's
// memory, the parent waiting, until it executes or exits. All signals are
// blocked meanwhile, so that none is handled in the child. The child's id,
// or -1 with errno set.
pid_t start_child(launch &child) {
  // The child needs little: a few calls before it executes.
  alignas(16) static char stack[64 * 1024];
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = clone(exec_in_child, stack + sizeof stack,
                    CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
  errno_guard keep;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return pid;
}

int wait_for(pid_t child, int *status_out) {
  for (;;) {
    pid_t waited = waitpid(child, status_out, 0);
    if (waited == child) {
      return 0;
    }
    if (waited == -1 && errno != EINTR) {
      std::fprintf(stderr, "%s: waitpid (status: %d): %s\n", prog_name,
                   *status_out, std::strerror(errno));
      return -1;
    }
  }
}

}  // namespace

int run_program(const char *path, char *const argv[], char *const envp[],
                int *status_out) {
  if (envp == nullptr) {
    envp = environ;
  }
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
    report_cannot_execute(path, errno);
    return -1;
  }
  owned_fd empty_input(pipe_ends[0]);
  close(pipe_ends[1]);
  launch child{path, argv, envp, empty_input.get()};
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = start_child(child);
  if (pid < 0) {
    report_cannot_execute(path, errno);
    return -1;
  }
  // The child has executed or exited by now.
  if (child.error != 0) {
    report_cannot_execute(path, child.error);
  }
  empty_input.reset();
  return wait_for(pid, status_out);
}

namespace {

// A tree below another root is not this machine: a daemon there is not its
// cache, and nothing shows who put a program there. So no tool runs, and
// there is nothing to flush.
bool cache_tools_belong_elsewhere() { return account_root_is_changed(); }

}  // namespace

int flush_nscd_cache(const char *table) {
  if (cache_tools_belong_elsewhere()) {
    return 0;
  }
  char *const argv[] = {const_cast<char *>("nscd"), const_cast<char *>("-i"),
                        const_cast<char *>(table), nullptr};
  int status = 0;
  if (run_program(NSCD_PATH, argv, empty_environment, &status) != 0) {
    std::fprintf(stderr, _("%s: Failed to flush the nscd cache.\n"), prog_name);
    return -1;
  }
  if (!WIFEXITED(status)) {
    std::fprintf(stderr, _("%s: nscd did not terminate normally (signal %d)\n"),
                 prog_name, WTERMSIG(status));
    return -1;
  }
  // 127 is the runner's code for a missing program; the daemon's own code
  // 1 counts as success as well.
  int code = WEXITSTATUS(status);
  if (code == 0 || code == 1 || code == 127) {
    return 0;
  }
  std::fprintf(stderr, _("%s: nscd exited with status %d\n"), prog_name, code);
  std::fprintf(stderr, _("%s: Failed to flush the nscd cache.\n"), prog_name);
  return -1;
}

int flush_sssd_cache(int flags) {
  if ((flags & (CACHE_USERS | CACHE_GROUPS)) == 0 ||
      cache_tools_belong_elsewhere()) {
    return 0;
  }
  malloc_ptr<char> option(static_cast<char *>(std::malloc(4)));
  if (option == nullptr) {
    return -1;
  }
  char *letter = option.get();
  *letter++ = '-';
  if ((flags & CACHE_USERS) != 0) {
    *letter++ = 'U';
  }
  if ((flags & CACHE_GROUPS) != 0) {
    *letter++ = 'G';
  }
  *letter = '\0';
  char *const argv[] = {const_cast<char *>("sss_cache"), option.get(), nullptr};
  int status = 0;
  int started = run_program(SSS_CACHE_PATH, argv, empty_environment, &status);
  option.reset();
  if (started != 0) {
    std::fprintf(stderr, _("%s: Failed to flush the sssd cache.\n"), prog_name);
    return -1;
  }
  if (!WIFEXITED(status)) {
    std::fprintf(stderr,
                 _("%s: sss_cache did not terminate normally (signal %d)\n"),
                 prog_name, WTERMSIG(status));
    return -1;
  }
  // 127 is the runner's code for a missing program.
  int code = WEXITSTATUS(status);
  if (code == 0 || code == 127) {
    return 0;
  }
  std::fprintf(stderr, _("%s: sss_cache exited with status %d\n"), prog_name,
               code);
  std::fprintf(stderr, _("%s: Failed to flush the sssd cache.\n"), prog_name);
  return -1;
}
