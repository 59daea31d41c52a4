#include "cacheflush.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "scoped.h"

namespace {

constexpr const char *NSCD_PATH = "/usr/sbin/nscd";
constexpr const char *SSS_CACHE_PATH = "/usr/sbin/sss_cache";

// The tools get no environment of ours: they run with root's rights and
// must not be steered by variables the caller happened to have.
char *const empty_environment[] = {nullptr};

[[noreturn]] void exec_in_child(const char *path, char *const argv[],
                                char *const envp[]) {
  execve(path, argv, envp);
  if (errno == ENOENT) {
    _exit(127);
  }
  std::fprintf(stderr, "%s: cannot execute %s: %s\n", prog_name, path,
               std::strerror(errno));
  _exit(126);
}

}  // namespace

int run_program(const char *path, char *const argv[], char *const envp[],
                int *status_out) {
  if (envp == nullptr) {
    envp = environ;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "%s: cannot execute %s: %s\n", prog_name, path,
                 std::strerror(errno));
    return -1;
  }
  if (child == 0) {
    exec_in_child(path, argv, envp);
  }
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

int flush_nscd_cache(const char *table) {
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
  if ((flags & (CACHE_USERS | CACHE_GROUPS)) == 0) {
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
