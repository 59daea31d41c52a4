/* Fault injection for the end-to-end tests, loaded into the command with
 * LD_PRELOAD. It interposes the file, extended-attribute, lock and process
 * calls that the command makes itself and can
 *   - record every intercepted call, in order, with the path it concerns
 *     (FAULT_TRACE=file: lines "count function path [second path]", where
 *     count is the number of consecutive identical calls the line stands
 *     for, so that a file written byte by byte stays a short trace);
 *   - make the N-th call of one function fail with a chosen error
 *     (FAULT_FUNC=name, FAULT_CALL=N counting from 1, FAULT_ERRNO=number,
 *     default EIO; FAULT_PATH=path counts only calls on that path);
 *   - or end the process with SIGKILL just before that call
 *     (FAULT_ACTION=kill), to leave the files as a crash would;
 *   - stop with SIGSTOP just before that call and then make it
 *     (FAULT_ACTION=stop), so that a test can act while the run waits;
 *   - or send the process SIGTERM just before that call and let the call
 *     go through (FAULT_ACTION=term), as an administrator's kill would
 *     arrive;
 *   - or, from that call on, make every call that would change a file or
 *     a directory fail (FAULT_ACTION=read-only, with FAULT_ERRNO=30 for
 *     EROFS), as a file system the kernel turned read-only does: opens
 *     for writing or creating, writes, syncs, attribute, owner and mode
 *     changes, renames, links and removals;
 *   - or write a line into the file FAULT_TRIGGER just before that call
 *     and let the call go through (FAULT_ACTION=trigger), to make the
 *     kernel act then, e.g. turn a file system read-only through its
 *     trigger_fs_error file.
 * Paths are recorded as the process sees them: a call relative to a
 * directory descriptor with the directory's path, a path below the root
 * (openat2) as given, with the process id in a per-process lock name
 * written as "PID", so that traces of different runs compare equal. The
 * variables are read once, at load time; the trace file is opened then. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

enum { MAX_TRACKED_FDS = 1024, PATH_TEXT = 512 };

static int trace_fd = -1;
/* ".<pid>" of the process the shim was loaded into: its children only
 * run other programs. */
static char pid_suffix[32];
static char fault_function[64];
static char fault_path[PATH_TEXT];
static long fault_call;
static long calls_seen;
static int fault_errno = EIO;
static int fault_kills;
static int fault_stops;
static int fault_terminates;
static int fault_turns_read_only;
/* Opened at load time for FAULT_ACTION=trigger. */
static int trigger_fd = -1;
/* Set once the chosen call came in FAULT_ACTION=read-only. */
static int read_only;
/* Path behind each descriptor the command opened, for calls on streams and
 * descriptors. */
static char *fd_paths[MAX_TRACKED_FDS];

static void *next_symbol(const char *name) {
  void *symbol = dlsym(RTLD_NEXT, name);
  if (symbol == NULL) {
    static const char message[] = "fault_shim: missing symbol\n";
    syscall(SYS_write, 2, message, sizeof message - 1);
    abort();
  }
  return symbol;
}

#define REAL(name)                      \
  static __typeof__(&name) real_##name; \
  if (real_##name == NULL) real_##name = (__typeof__(&name))next_symbol(#name)

__attribute__((constructor)) static void fault_setup(void) {
  const char *trace = getenv("FAULT_TRACE");
  if (trace != NULL) {
    trace_fd = (int)syscall(SYS_open, trace,
                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  const char *function = getenv("FAULT_FUNC");
  const char *call = getenv("FAULT_CALL");
  if (function != NULL && call != NULL) {
    snprintf(fault_function, sizeof fault_function, "%s", function);
    fault_call = strtol(call, NULL, 10);
  }
  const char *path = getenv("FAULT_PATH");
  if (path != NULL) {
    snprintf(fault_path, sizeof fault_path, "%s", path);
  }
  const char *error = getenv("FAULT_ERRNO");
  if (error != NULL) {
    fault_errno = (int)strtol(error, NULL, 10);
  }
  snprintf(pid_suffix, sizeof pid_suffix, ".%ld", (long)getpid());
  const char *action = getenv("FAULT_ACTION");
  fault_kills = action != NULL && strcmp(action, "kill") == 0;
  fault_stops = action != NULL && strcmp(action, "stop") == 0;
  fault_terminates = action != NULL && strcmp(action, "term") == 0;
  fault_turns_read_only = action != NULL && strcmp(action, "read-only") == 0;
  const char *trigger = getenv("FAULT_TRIGGER");
  if (action != NULL && strcmp(action, "trigger") == 0 && trigger != NULL) {
    trigger_fd = (int)syscall(SYS_open, trigger, O_WRONLY | O_CLOEXEC);
  }
}

/* The path as traced: a trailing ".<own pid>" becomes ".PID". */
static void normalise(const char *path, char *out, size_t size) {
  if (path == NULL) {
    snprintf(out, size, "-");
    return;
  }
  size_t length = strlen(path);
  size_t suffix = strlen(pid_suffix);
  if (length > suffix && strcmp(path + length - suffix, pid_suffix) == 0) {
    snprintf(out, size, "%.*s.PID", (int)(length - suffix), path);
  } else {
    snprintf(out, size, "%s", path);
  }
}

static const char *fd_path(int fd) {
  return fd >= 0 && fd < MAX_TRACKED_FDS ? fd_paths[fd] : NULL;
}

static void remember_fd(int fd, const char *path) {
  if (fd < 0 || fd >= MAX_TRACKED_FDS) return;
  free(fd_paths[fd]);
  fd_paths[fd] = path != NULL ? strdup(path) : NULL;
}

static void forget_fd(int fd) { remember_fd(fd, NULL); }

/* The trace line being counted: written out when a different call comes,
 * before the process is killed, and at exit. */
static char pending_call[2 * PATH_TEXT + 80];
static long pending_count;

static void flush_trace(void) {
  if (pending_count == 0) return;
  char line[sizeof pending_call + 32];
  int length =
      snprintf(line, sizeof line, "%ld %s\n", pending_count, pending_call);
  if (length > (int)sizeof line - 1) length = (int)sizeof line - 1;
  syscall(SYS_write, trace_fd, line, (size_t)length);
  pending_count = 0;
}

static void trace_call(const char *function, const char *first,
                       const char *second_path) {
  char second[PATH_TEXT] = "";
  if (second_path != NULL) normalise(second_path, second, sizeof second);
  char call[sizeof pending_call];
  snprintf(call, sizeof call, "%s %s%s%s", function, first,
           second_path != NULL ? " " : "", second);
  if (pending_count > 0 && strcmp(call, pending_call) == 0) {
    pending_count++;
    return;
  }
  flush_trace();
  memcpy(pending_call, call, sizeof call);
  pending_count = 1;
}

__attribute__((destructor)) static void fault_teardown(void) {
  if (trace_fd >= 0) flush_trace();
}

/* Records the call and tells whether it is the one to fail. A call chosen
 * with FAULT_ACTION=kill never returns; one chosen with FAULT_ACTION=term
 * does not fail. */
static int intercept(const char *function, const char *path,
                     const char *second_path) {
  int chosen_function = fault_call > 0 && strcmp(function, fault_function) == 0;
  if (trace_fd < 0 && !chosen_function) return 0;
  char first[PATH_TEXT];
  normalise(path, first, sizeof first);
  if (trace_fd >= 0) trace_call(function, first, second_path);
  if (!chosen_function) return 0;
  if (fault_path[0] != '\0' && strcmp(first, fault_path) != 0) return 0;
  if (++calls_seen != fault_call) return 0;
  if (fault_turns_read_only) {
    read_only = 1;
    return 0;
  }
  if (trigger_fd >= 0) {
    static const char line[] = "fault_shim\n";
    syscall(SYS_write, trigger_fd, line, sizeof line - 1);
    return 0;
  }
  if (fault_kills || fault_terminates) {
    if (trace_fd >= 0) flush_trace();
    syscall(SYS_kill, syscall(SYS_getpid), fault_kills ? SIGKILL : SIGTERM);
  }
  if (fault_stops) {
    syscall(SYS_kill, syscall(SYS_getpid), SIGSTOP);
    return 0;
  }
  return !fault_terminates;
}

static int fail_int(void) {
  errno = fault_errno;
  return -1;
}

/* A call that changes a file: intercepted, and refused once the file
 * system turned read-only. */
static int intercept_change(const char *function, const char *path,
                            const char *second_path) {
  return intercept(function, path, second_path) || read_only;
}

static int opens_for_change(int flags) {
  return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
}

static int intercept_open(const char *function, const char *path, int flags) {
  return opens_for_change(flags) ? intercept_change(function, path, NULL)
                                 : intercept(function, path, NULL);
}

static int open_mode_needed(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

static int traced_open(const char *name, int (*real)(const char *, int, ...),
                       const char *path, int flags, mode_t mode) {
  if (intercept_open(name, path, flags)) return fail_int();
  int fd = real(path, flags, mode);
  if (fd >= 0) remember_fd(fd, path);
  return fd;
}

/* The mode argument of an open call, given only with some flags. */
#define OPEN_MODE(flags, mode)        \
  mode_t mode = 0;                    \
  if (open_mode_needed(flags)) {      \
    va_list args;                     \
    va_start(args, flags);            \
    mode = (mode_t)va_arg(args, int); \
    va_end(args);                     \
  }

#define DEFINE_OPEN(name)                                      \
  int name(const char *path, int flags, ...) {                 \
    OPEN_MODE(flags, mode)                                     \
    REAL(name);                                                \
    return traced_open(#name, real_##name, path, flags, mode); \
  }

DEFINE_OPEN(open)
DEFINE_OPEN(open64)

/* The fortified forms, which take no mode. */
int __open_2(const char *path, int flags) {
  REAL(open);
  return traced_open("open", real_open, path, flags, 0);
}

int __open64_2(const char *path, int flags) {
  REAL(open64);
  return traced_open("open64", real_open64, path, flags, 0);
}

#define DEFINE_FOPEN(name)                                   \
  FILE *name(const char *path, const char *mode) {           \
    REAL(name);                                              \
    int flags = strpbrk(mode, "wa+") != NULL ? O_WRONLY : 0; \
    if (intercept_open(#name, path, flags)) {                \
      errno = fault_errno;                                   \
      return NULL;                                           \
    }                                                        \
    FILE *stream = real_##name(path, mode);                  \
    if (stream != NULL) remember_fd(fileno(stream), path);   \
    return stream;                                           \
  }

DEFINE_FOPEN(fopen)
DEFINE_FOPEN(fopen64)

int close(int fd) {
  REAL(close);
  forget_fd(fd);
  return real_close(fd);
}

int fchown(int fd, uid_t owner, gid_t group) {
  REAL(fchown);
  if (intercept_change("fchown", fd_path(fd), NULL)) return fail_int();
  return real_fchown(fd, owner, group);
}

int fchmod(int fd, mode_t mode) {
  REAL(fchmod);
  if (intercept_change("fchmod", fd_path(fd), NULL)) return fail_int();
  return real_fchmod(fd, mode);
}

ssize_t write(int fd, const void *data, size_t count) {
  REAL(write);
  if (intercept_change("write", fd_path(fd), NULL)) return fail_int();
  return real_write(fd, data, count);
}

int fsync(int fd) {
  REAL(fsync);
  if (intercept_change("fsync", fd_path(fd), NULL)) return fail_int();
  return real_fsync(fd);
}

static const char *stream_path(FILE *stream) {
  return stream != NULL ? fd_path(fileno(stream)) : NULL;
}

int putc(int c, FILE *stream) {
  REAL(putc);
  if (intercept_change("putc", stream_path(stream), NULL)) {
    errno = fault_errno;
    return EOF;
  }
  return real_putc(c, stream);
}

int fputc(int c, FILE *stream) {
  REAL(fputc);
  if (intercept_change("fputc", stream_path(stream), NULL)) {
    errno = fault_errno;
    return EOF;
  }
  return real_fputc(c, stream);
}

int fputs(const char *text, FILE *stream) {
  REAL(fputs);
  if (intercept_change("fputs", stream_path(stream), NULL)) {
    errno = fault_errno;
    return EOF;
  }
  return real_fputs(text, stream);
}

size_t fwrite(const void *data, size_t size, size_t count, FILE *stream) {
  REAL(fwrite);
  if (intercept_change("fwrite", stream_path(stream), NULL)) {
    errno = fault_errno;
    return 0;
  }
  return real_fwrite(data, size, count, stream);
}

int fflush(FILE *stream) {
  REAL(fflush);
  if (intercept("fflush", stream_path(stream), NULL) ||
      (read_only && stream != NULL && __fwritable(stream))) {
    errno = fault_errno;
    return EOF;
  }
  return real_fflush(stream);
}

/* A failed fclose still releases the stream, as the C library's does when
 * the final write or close fails; only the result reports the error. */
int fclose(FILE *stream) {
  REAL(fclose);
  const char *path = stream_path(stream);
  int fail = intercept("fclose", path, NULL) ||
             (read_only && stream != NULL && __fwritable(stream));
  if (stream != NULL) forget_fd(fileno(stream));
  int result = real_fclose(stream);
  if (fail) {
    errno = fault_errno;
    return EOF;
  }
  return result;
}

ssize_t flistxattr(int fd, char *list, size_t size) {
  REAL(flistxattr);
  if (intercept("flistxattr", fd_path(fd), NULL)) return fail_int();
  return real_flistxattr(fd, list, size);
}

ssize_t fgetxattr(int fd, const char *name, void *value, size_t size) {
  REAL(fgetxattr);
  if (intercept("fgetxattr", fd_path(fd), NULL)) return fail_int();
  return real_fgetxattr(fd, name, value, size);
}

int fsetxattr(int fd, const char *name, const void *value, size_t size,
              int flags) {
  REAL(fsetxattr);
  if (intercept_change("fsetxattr", fd_path(fd), NULL)) return fail_int();
  return real_fsetxattr(fd, name, value, size, flags);
}

int fremovexattr(int fd, const char *name) {
  REAL(fremovexattr);
  if (intercept_change("fremovexattr", fd_path(fd), NULL)) return fail_int();
  return real_fremovexattr(fd, name);
}

int rename(const char *from, const char *to) {
  REAL(rename);
  if (intercept_change("rename", from, to)) return fail_int();
  return real_rename(from, to);
}

int link(const char *existing, const char *new_name) {
  REAL(link);
  if (intercept_change("link", existing, new_name)) return fail_int();
  return real_link(existing, new_name);
}

int unlink(const char *path) {
  REAL(unlink);
  if (intercept_change("unlink", path, NULL)) return fail_int();
  return real_unlink(path);
}

/* The path a call names relative to a directory descriptor, as the
 * process sees it: the directory's path and the name. */
static const char *at_path(int dir, const char *name, char *out, size_t size) {
  const char *base = fd_path(dir);
  if (name[0] == '/' || base == NULL) {
    snprintf(out, size, "%s", name);
  } else {
    snprintf(out, size, "%s/%s", strcmp(base, "/") == 0 ? "" : base, name);
  }
  return out;
}

/* A directory is remembered without its trailing slash. */
static void remember_path(int fd, const char *path) {
  char trimmed[PATH_TEXT];
  snprintf(trimmed, sizeof trimmed, "%s", path);
  size_t length = strlen(trimmed);
  while (length > 1 && trimmed[length - 1] == '/') trimmed[--length] = '\0';
  remember_fd(fd, trimmed);
}

static int traced_openat(const char *name,
                         int (*real)(int, const char *, int, ...), int dir,
                         const char *path, int flags, mode_t mode) {
  char full[PATH_TEXT];
  at_path(dir, path, full, sizeof full);
  if (intercept_open(name, full, flags)) return fail_int();
  int fd = real(dir, path, flags, mode);
  if (fd >= 0) remember_path(fd, full);
  return fd;
}

#define DEFINE_OPENAT(name)                                              \
  int name(int dir, const char *path, int flags, ...) {                  \
    OPEN_MODE(flags, mode)                                               \
    REAL(name);                                                          \
    return traced_openat("openat", real_##name, dir, path, flags, mode); \
  }

DEFINE_OPENAT(openat)
DEFINE_OPENAT(openat64)

int __openat_2(int dir, const char *path, int flags) {
  REAL(openat);
  return traced_openat("openat", real_openat, dir, path, flags, 0);
}

int __openat64_2(int dir, const char *path, int flags) {
  REAL(openat64);
  return traced_openat("openat", real_openat64, dir, path, flags, 0);
}

/* openat2 has no C library wrapper: the command calls it through syscall.
 * Its paths are below the root the descriptor stands for, so they are
 * traced as they are given. Every other system call passes through. */
long syscall(long number, ...) {
  va_list args;
  va_start(args, number);
  long a[6];
  for (int i = 0; i < 6; i++) a[i] = va_arg(args, long);
  va_end(args);
  REAL(syscall);
  if (number == SYS_openat2) {
    const char *path = (const char *)a[1];
    const struct open_how *how = (const struct open_how *)a[2];
    if (intercept_open("openat2", path, (int)how->flags)) return fail_int();
    long fd = real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    if (fd >= 0) remember_path((int)fd, path);
    return fd;
  }
  return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  REAL(renameat);
  char full_from[PATH_TEXT], full_to[PATH_TEXT];
  if (intercept_change("renameat",
                       at_path(from_dir, from, full_from, PATH_TEXT),
                       at_path(to_dir, to, full_to, PATH_TEXT)))
    return fail_int();
  return real_renameat(from_dir, from, to_dir, to);
}

int linkat(int from_dir, const char *from, int to_dir, const char *to,
           int flags) {
  REAL(linkat);
  char full_from[PATH_TEXT], full_to[PATH_TEXT];
  if (intercept_change("linkat", at_path(from_dir, from, full_from, PATH_TEXT),
                       at_path(to_dir, to, full_to, PATH_TEXT)))
    return fail_int();
  return real_linkat(from_dir, from, to_dir, to, flags);
}

int unlinkat(int dir, const char *path, int flags) {
  REAL(unlinkat);
  char full[PATH_TEXT];
  if (intercept_change("unlinkat", at_path(dir, path, full, PATH_TEXT), NULL))
    return fail_int();
  return real_unlinkat(dir, path, flags);
}

/* The cache tools are started with clone and a function of the command's;
 * it passes no thread arguments. */
int clone(int (*function)(void *), void *stack, int flags, void *argument,
          ...) {
  REAL(clone);
  if (intercept("clone", NULL, NULL)) return fail_int();
  return real_clone(function, stack, flags, argument);
}

#ifdef FAULT_ALLOCATIONS
/* Allocation failures, in the allocation build of the shim only (the
 * sanitizers bring allocators of their own, which it does not wrap): the
 * allocations of the command itself, from the start of main on, are
 * counted -- malloc, calloc, realloc and mmap together -- and
 *   - FAULT_ALLOC=N makes the N-th of them fail (ENOMEM, a null result or
 *     MAP_FAILED);
 *   - FAULT_ALLOC_COUNT=file gets their number when the process ends. */
#include <sys/mman.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *block, size_t size);

static long allocation_to_fail;
static long allocations_seen;
static int counting_allocations;
/* Opened when main starts, before the command changes its root. */
static int allocation_count_fd = -1;

static int allocation_fails(void) {
  if (!counting_allocations) return 0;
  if (++allocations_seen != allocation_to_fail) return 0;
  errno = ENOMEM;
  return 1;
}

void *malloc(size_t size) {
  return allocation_fails() ? NULL : __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
  return allocation_fails() ? NULL : __libc_calloc(count, size);
}

void *realloc(void *block, size_t size) {
  return allocation_fails() ? NULL : __libc_realloc(block, size);
}

void *mmap(void *address, size_t length, int protection, int flags, int fd,
           off_t offset) {
  REAL(mmap);
  if (allocation_fails()) return MAP_FAILED;
  return real_mmap(address, length, protection, flags, fd, offset);
}

void *mmap64(void *address, size_t length, int protection, int flags, int fd,
             off64_t offset) {
  REAL(mmap64);
  if (allocation_fails()) return MAP_FAILED;
  return real_mmap64(address, length, protection, flags, fd, offset);
}

/* main is started through this, so that what the loader and the runtimes'
 * set-up allocate before it is not counted. */
typedef int (*main_function)(int, char **, char **);
typedef int (*start_main_function)(main_function, int, char **, void (*)(void),
                                   void (*)(void), void (*)(void), void *);
static main_function real_main;

static int counted_main(int argc, char **argv, char **envp) {
  const char *fail = getenv("FAULT_ALLOC");
  allocation_to_fail = fail != NULL ? strtol(fail, NULL, 10) : 0;
  const char *count = getenv("FAULT_ALLOC_COUNT");
  if (count != NULL) {
    allocation_count_fd = (int)syscall(
        SYS_open, count, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  counting_allocations = 1;
  return real_main(argc, argv, envp);
}

int __libc_start_main(main_function main, int argc, char **argv,
                      void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void *stack_end) {
  start_main_function real_start =
      (start_main_function)next_symbol("__libc_start_main");
  real_main = main;
  return real_start(counted_main, argc, argv, init, fini, rtld_fini, stack_end);
}

__attribute__((destructor)) static void write_allocation_count(void) {
  if (allocation_count_fd < 0) return;
  counting_allocations = 0;
  char text[32];
  int length = snprintf(text, sizeof text, "%ld\n", allocations_seen);
  syscall(SYS_write, allocation_count_fd, text, (size_t)length);
}
#endif
