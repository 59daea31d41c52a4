/* Stand-in for the cache tools inside a private root. Each run appends one
 * line to /cache-tools.log: its arguments, then "env=" and the number of
 * environment entries it received. If /<name>.exit exists (name = argv[0]),
 * it holds either an exit code or "signal N", which the run then obeys. */
#include <signal.h>
#include <stdio.h>
#include <string.h>

extern char **environ;

int main(int argc, char **argv) {
  FILE *log = fopen("/cache-tools.log", "a");
  if (log != NULL) {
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
  char path[256];
  snprintf(path, sizeof path, "/%s.exit", argc > 0 ? argv[0] : "tool");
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
