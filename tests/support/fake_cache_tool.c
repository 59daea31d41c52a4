/* Stand-in for the cache tools, in usr/sbin of a private root or of a
 * private mount namespace. Each run appends one line to
 * /usr/sbin/cache-tools.log: its arguments, then "env=" and the number of
 * environment entries it received. It appends another to
 * /usr/sbin/cache-tools-io.log: its name, the descriptors it has open, how
 * many bytes it could read from descriptor 0 (from the start, where that can
 * seek), and how many signals it found blocked and how many ignored. If
 * /<name>.exit exists (name = argv[0]), it holds either an exit code or
 * "signal N", which the run then obeys. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

extern char **environ;

static void log_arguments(int argc, char **argv) {
  FILE *log = fopen("/usr/sbin/cache-tools.log", "a");
  if (log == NULL) {
    return;
  }
  for (int i = 0; i < argc; i++) {
    fprintf(log, "%s%s", i > 0 ? " " : "", argv[i]);
  }
  int count = 0;
  while (environ != NULL && environ[count] != NULL) {
    count++;
  }
  fprintf(log, " env=%d\n", count);
  fclose(log);
}

/* Before the log is opened, so that its descriptor is not among them. */
static void log_descriptors_and_input(const char *name) {
  char line[4096];
  int length = snprintf(line, sizeof line, "%s fds=", name);
  for (int fd = 0; fd < 1024; fd++) {
    if (fcntl(fd, F_GETFD) != -1) {
      length += snprintf(line + length, sizeof line - length, "%s%d",
                         line[length - 1] == '=' ? "" : ",", fd);
    }
  }
  long input = 0;
  lseek(0, 0, SEEK_SET);
  fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
  char buffer[4096];
  ssize_t got;
  while ((got = read(0, buffer, sizeof buffer)) > 0) {
    input += got;
  }
  int blocked = 0, ignored = 0;
  sigset_t mask;
  sigprocmask(SIG_BLOCK, NULL, &mask);
  for (int signal = 1; signal < NSIG; signal++) {
    struct sigaction action;
    blocked += sigismember(&mask, signal) == 1;
    ignored +=
        sigaction(signal, NULL, &action) == 0 && action.sa_handler == SIG_IGN;
  }
  snprintf(line + length, sizeof line - length,
           " input=%ld blocked=%d ignored=%d\n", input, blocked, ignored);
  FILE *log = fopen("/usr/sbin/cache-tools-io.log", "a");
  if (log != NULL) {
    fputs(line, log);
    fclose(log);
  }
}

int main(int argc, char **argv) {
  const char *name = argc > 0 ? argv[0] : "tool";
  log_descriptors_and_input(name);
  log_arguments(argc, argv);
  char path[256];
  snprintf(path, sizeof path, "/%s.exit", name);
  FILE *control = fopen(path, "r");
  if (control == NULL) {
    return 0;
  }
  int value = 0;
  if (fscanf(control, "signal %d", &value) == 1) {
    fclose(control);
    raise(value);
    return 0;
  }
  rewind(control);
  if (fscanf(control, "%d", &value) != 1) {
    value = 0;
  }
  fclose(control);
  return value;
}
