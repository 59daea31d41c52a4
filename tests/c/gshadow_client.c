/* A C program using the group-shadow library through its public header
 * alone: the line functions on a file of its own, then the readers of
 * /etc/gshadow in a child that chroots into a temporary root, and a child
 * that execs after getsgnam, to show that the file it keeps open is not
 * inherited. Prints each failed check and exits 1 if there was any. */
#define _GNU_SOURCE
#include <murrel/gshadow.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

enum { CHECKED_DESCRIPTORS = 1024 };

static int failures;

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    failures++;
  }
}

/* The record as one line, for comparison; "null" for no record. */
static const char *text_of(const struct sgrp *sg) {
  static char text[256];
  if (sg == NULL) {
    return "null";
  }
  char *end = text;
  end += sprintf(end, "%s:%s:", sg->sg_name, sg->sg_passwd);
  for (int i = 0; sg->sg_adm[i] != NULL; i++) {
    end += sprintf(end, "%s%s", i > 0 ? "," : "", sg->sg_adm[i]);
  }
  *end++ = ':';
  *end = '\0';
  for (int i = 0; sg->sg_mem[i] != NULL; i++) {
    end += sprintf(end, "%s%s", i > 0 ? "," : "", sg->sg_mem[i]);
  }
  return text;
}

static void check_record(const struct sgrp *sg, const char *expected,
                         const char *what) {
  if (strcmp(text_of(sg), expected) != 0) {
    fprintf(stderr, "FAILED: %s: got %s, expected %s\n", what, text_of(sg),
            expected);
    failures++;
  }
}

static void line_functions(const char *path) {
  FILE *out = fopen(path, "w");
  check(out != NULL, "create the scratch file");
  if (out == NULL) {
    return;
  }
  struct sgrp *parsed = sgetsgent("staff:!:ann:ann,bob\n");
  check_record(parsed, "staff:!:ann:ann,bob", "sgetsgent");
  check(putsgent(parsed, out) == 0, "putsgent of a parsed record");

  char name[] = "wheel", passwd[] = "";
  char *no_names[] = {NULL};
  struct sgrp built = {name, passwd, NULL, no_names};
  check(putsgent(&built, out) == 0, "putsgent of a built record");
  check(putsgent(&built, NULL) == -1, "putsgent without a stream");
  fclose(out);

  FILE *in = fopen(path, "r");
  check(in != NULL, "reopen the scratch file");
  if (in == NULL) {
    return;
  }
  check_record(fgetsgent(in), "staff:!:ann:ann,bob", "first fgetsgent");
  check_record(fgetsgent(in), "wheel:::", "second fgetsgent");
  check_record(fgetsgent(in), "null", "fgetsgent at the end");
  fclose(in);
  check(fgetsgent(NULL) == NULL, "fgetsgent without a stream");
}

static void readers(void) {
  check_record(getsgent(), "a:!::", "first getsgent");
  check_record(getsgent(), "b:x:p:q,r", "second getsgent");
  setsgent();
  check_record(getsgent(), "a:!::", "getsgent after setsgent");
  check_record(getsgnam("c"), "c:*::", "getsgnam of the last group");
  check_record(getsgent(), "null", "getsgent after the last group");
  check_record(getsgnam("b"), "b:x:p:q,r", "getsgnam rewinds");
  check_record(getsgnam("zz"), "null", "getsgnam of an absent group");
  endsgent();
  check_record(getsgent(), "a:!::", "getsgent after endsgent");
  endsgent();
}

/* The lowest descriptor open now that was not open before, or -1. */
static int new_descriptor(const char *was_open) {
  for (int fd = 0; fd < CHECKED_DESCRIPTORS; fd++) {
    if (!was_open[fd] && fcntl(fd, F_GETFD) != -1) {
      return fd;
    }
  }
  return -1;
}

/* getsgnam keeps /etc/gshadow open; the child then goes back to the real
 * root (through a descriptor of it) and runs this program again, which
 * checks that the descriptor did not survive the exec. */
static void exec_after_getsgnam(int real_root, const char *self) {
  char was_open[CHECKED_DESCRIPTORS];
  for (int fd = 0; fd < CHECKED_DESCRIPTORS; fd++) {
    was_open[fd] = fcntl(fd, F_GETFD) != -1;
  }
  check_record(getsgnam("b"), "b:x:p:q,r", "getsgnam before the exec");
  int kept = new_descriptor(was_open);
  check(kept >= 0, "getsgnam keeps the file open");
  if (fchdir(real_root) != 0 || chroot(".") != 0) {
    perror("back to the real root");
    return;
  }
  char number[16];
  snprintf(number, sizeof number, "%d", kept);
  fflush(stderr);
  execl(self, self, "--closed", number, (char *)NULL);
  perror(self);
  failures++;
}

/* Runs the body in a child chrooted into root; the child's failures count
 * here. */
static void in_root(const char *root, void (*body)(int, const char *),
                    const char *what) {
  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  int real_root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(length > 0 && real_root >= 0, "find this program and the root");
  self[length > 0 ? length : 0] = '\0';
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chroot(root) != 0 || chdir("/") != 0) {
      perror("chroot");
      _exit(2);
    }
    body(real_root, self);
    fflush(stderr);
    _exit(failures > 0 ? 1 : 0);
  }
  close(real_root);
  int status = 0;
  check(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0,
        what);
}

static void readers_body(int real_root, const char *self) {
  (void)real_root;
  (void)self;
  readers();
}

/* What the program checks when run again after the exec. */
static int descriptor_closed(const char *number) {
  int fd = atoi(number);
  if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
    fprintf(stderr, "FAILED: descriptor %d was inherited across exec\n", fd);
    return 1;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "--closed") == 0) {
    return descriptor_closed(argv[2]);
  }
  /* The scratch directory is TMPDIR's where it is absolute, as for the
     other tests. */
  const char *tmpdir = getenv("TMPDIR");
  if (tmpdir == NULL || tmpdir[0] != '/') {
    tmpdir = "/tmp";
  }
  char root[PATH_MAX];
  if (snprintf(root, sizeof root, "%s/gshadow-client-XXXXXX", tmpdir) >=
      (int)sizeof root) {
    fprintf(stderr, "TMPDIR is too long\n");
    return 1;
  }
  if (mkdtemp(root) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  char etc[PATH_MAX + 8], gshadow[PATH_MAX + 16], scratch[PATH_MAX + 16];
  snprintf(etc, sizeof etc, "%s/etc", root);
  snprintf(gshadow, sizeof gshadow, "%s/gshadow", etc);
  snprintf(scratch, sizeof scratch, "%s/scratch", root);
  mkdir(etc, 0755);

  line_functions(scratch);

  FILE *file = fopen(gshadow, "w");
  check(file != NULL, "write the root's /etc/gshadow");
  if (file != NULL) {
    fputs("a:!::\nb:x:p:q,r\nc:*::\n", file);
    fclose(file);
    in_root(root, readers_body, "the readers in the chrooted child");
    in_root(root, exec_after_getsgnam, "the exec after getsgnam");
  }

  unlink(gshadow);
  unlink(scratch);
  rmdir(etc);
  rmdir(root);
  return failures > 0 ? 1 : 0;
}
