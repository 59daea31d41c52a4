#include "guard.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "common.h"

void keep_memory_out_of_dumps() {
  // Neither can fail with these arguments; a failure would leave the process
  // as every other one is, which is no reason to refuse the run.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
}

namespace {

// The kernel runs a program in secure-execution mode when its start gave the
// caller rights it lacked: set-id bits, file capabilities or a security
// module's transition. Differing ids count as well, whatever the mode.
bool runs_with_rights_of_its_own() {
  return getauxval(AT_SECURE) != 0 || getuid() != geteuid() ||
         getgid() != getegid();
}

}  // namespace

void refuse_set_id_run() {
  if (runs_with_rights_of_its_own() && getuid() != 0) {
    std::fprintf(stderr,
                 _("%s: refusing to run set-user-id or set-group-id; run "
                   "it as root\n"),
                 prog_name);
    std::exit(STATUS_FAILURE);
  }
}

void open_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // The lowest free number is the one found closed.
    if (open("/dev/null", O_RDWR | O_NOCTTY) != fd) {
      _exit(STATUS_FAILURE);
    }
  }
}

void let_writes_fail_instead_of_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // Without CAP_SYS_RESOURCE only up to the hard limit.
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_FSIZE, &unlimited) != 0) {
      setrlimit(RLIMIT_FSIZE, &limit);
    }
  }
}

namespace {

constexpr int END_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t end_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : END_SIGNALS) {
    sigaddset(&set, signal);
  }
  return set;
}

}  // namespace

void hold_end_signals() {
  sigset_t held = end_signals();
  pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

bool end_signal_pending() {
  sigset_t pending;
  sigpending(&pending);
  for (int signal : END_SIGNALS) {
    if (sigismember(&pending, signal) == 1) {
      return true;
    }
  }
  return false;
}

void release_end_signals() {
  sigset_t held = end_signals();
  pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
}
