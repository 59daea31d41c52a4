// Lock files and the system-wide account-file lock. A lock file is a hard
// link to a per-process file holding the process id, so that making it is
// atomic; both are names in the database's directory, reached through its
// descriptor. The system-wide lock is a write lock on the whole of
// "/etc/.pwd.lock" below the account root, the lock the C library's
// lckpwdf takes, so that account tools that use that exclude us and we
// them. The last release of the process flushes the caches after a commit.
#include "commonio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "boottime.h"
#include "cacheflush.h"
#include "common.h"
#include "commonio_internal.h"
#include "numparse.h"
#include "scoped.h"

int held_lock_count = 0;

namespace {

// Reports a locking failure on request; the error number survives. The
// lock messages are not translated.
void lock_report(bool show_errors, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

void lock_report(bool show_errors, const char *format, ...) {
  if (!show_errors) {
    return;
  }
  errno_guard keep;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

void report_permission_denied() {
  errno_guard keep;
  std::fprintf(stderr, "%s: Permission denied.\n", prog_name);
}

// The holder of an existing lock file is gone only when no process has its
// id; a process of another user still holds its lock.
bool holder_is_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// The names of the per-process file and of the lock file in the database's
// directory; false with ENOMEM.
bool lock_file_names(const text_db *db, std::string *own_name,
                     std::string *lock_name) {
  try {
    *own_name = db->dir.name + "." +
                std::to_string(static_cast<unsigned long>(getpid()));
    *lock_name = db->dir.name + ".lock";
    return true;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return false;
  }
}

// A name in the database's directory as messages show it: beside the
// database's own name.
std::string shown_name(const text_db *db, const std::string &name) {
  std::string_view file(db->file_name);
  return std::string(file.substr(0, file.rfind('/') + 1)) + name;
}

// Creates the per-process file holding this process's id and a NUL. The
// result removes it at the caller's scope exit; it holds no name when the
// file could not be made.
temporary_file write_pid_file(const text_db *db, std::string own_name,
                              bool show_errors) {
  temporary_file own;
  std::string shown;
  try {
    shown = shown_name(db, own_name);
  } catch (const std::bad_alloc &) {
    return own;
  }
  int dir = db->dir.dir.get();
  owned_fd fd = create_companion_file(dir, own_name.c_str());
  if (!fd) {
    lock_report(show_errors, "%s: %s: %s\n", prog_name, shown.c_str(),
                std::strerror(errno));
    return own;
  }
  own = temporary_file(dir, std::move(own_name));
  if (fchmod(fd.get(), 0600) != 0) {
    lock_report(show_errors, "%s: %s: %s\n", prog_name, shown.c_str(),
                std::strerror(errno));
    return temporary_file();
  }
  char pid_text[32];
  std::snprintf(pid_text, sizeof pid_text, "%lu",
                static_cast<unsigned long>(getpid()));
  ssize_t length = static_cast<ssize_t>(std::strlen(pid_text)) + 1;
  // On disk before the link: a file system that fails later (turned
  // read-only, and mounted again without a new boot) must not keep the
  // name of an empty lock file that blocks every run.
  if (write(fd.get(), pid_text, length) != length || fsync(fd.get()) != 0) {
    lock_report(show_errors, "%s: %s: %s\n", prog_name, shown.c_str(),
                std::strerror(errno));
    return temporary_file();
  }
  return own;
}

// Reads at most 31 bytes of an existing lock file, opened without
// blocking, into the text; the count read, or -1 when it is no regular
// file. Only the open must not wait (for a FIFO's writer): the file is read
// with a blocking call, as every other regular file is.
ssize_t read_lock_text(int fd, char (&text)[32]) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    return -1;
  }
  return read(fd, text, sizeof text - 1);
}

// Lock files are made by link, so a symbolic link at the name is none: it
// is stale whatever it names.
bool is_symbolic_link(int dir, const std::string &name) {
  struct stat status;
  return fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(status.st_mode);
}

// The names of one locking attempt in the database's directory, and the
// lock file's name as messages show it.
struct lock_attempt {
  int dir;
  const std::string &own_name;
  const std::string &lock_name;
  std::string shown_lock;
  bool show_errors;
};

// A lock file made before the machine last started was left by a process
// of an earlier boot, whatever it holds: its holder is gone, and a power
// cut may have left it empty.
bool made_before_boot(int fd) {
  struct stat status;
  std::time_t boot;
  return fstat(fd, &status) == 0 && machine_boot_time(&boot) &&
         status.st_ctim.tv_sec < boot;
}

// Removes a stale lock file (a link itself, never what it names) and links
// ours in its place.
bool take_over_stale_lock(const lock_attempt &attempt) {
  if (unlinkat(attempt.dir, attempt.lock_name.c_str(), 0) != 0 ||
      linkat(attempt.dir, attempt.own_name.c_str(), attempt.dir,
             attempt.lock_name.c_str(), 0) != 0) {
    lock_report(attempt.show_errors, "%s: cannot get lock %s: %s\n", prog_name,
                attempt.shown_lock.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// After a failed link: replaces the lock file if it is a symbolic link, was
// made before the boot, or its holder is gone.
bool replace_stale_lock(const lock_attempt &attempt) {
  const char *shown = attempt.shown_lock.c_str();
  if (is_symbolic_link(attempt.dir, attempt.lock_name)) {
    return take_over_stale_lock(attempt);
  }
  owned_fd fd(
      openat(attempt.dir, attempt.lock_name.c_str(),
             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    lock_report(attempt.show_errors, "%s: %s: %s\n", prog_name, shown,
                std::strerror(errno));
    errno = EINVAL;
    return false;
  }
  if (made_before_boot(fd.get())) {
    fd.reset();
    return take_over_stale_lock(attempt);
  }
  char text[32];
  ssize_t count = read_lock_text(fd.get(), text);
  fd.reset();
  if (count <= 0) {
    lock_report(attempt.show_errors,
                "%s: existing lock file %s without a PID\n", prog_name, shown);
    errno = EINVAL;
    return false;
  }
  text[count] = '\0';
  pid_t pid;
  if (parse_pid_text(text, &pid) == 0) {
    lock_report(attempt.show_errors,
                "%s: existing lock file %s with an invalid PID '%s'\n",
                prog_name, shown, text);
    errno = EINVAL;
    return false;
  }
  if (!holder_is_gone(pid)) {
    lock_report(attempt.show_errors, "%s: lock %s already used by PID %lu\n",
                prog_name, shown, static_cast<unsigned long>(pid));
    errno = EEXIST;
    return false;
  }
  return take_over_stale_lock(attempt);
}

// The system-wide lock file, below the account root.
constexpr const char *SYSTEM_LOCK_FILE = "/etc/.pwd.lock";
// As long as the C library's lckpwdf waits for another holder.
constexpr int SYSTEM_LOCK_WAIT_SECONDS = 15;
constexpr long SYSTEM_LOCK_RETRY_NANOSECONDS = 20'000'000;

// The descriptor whose open file holds the system-wide lock; the lock goes
// with it.
owned_fd system_lock;

// The lock file opened for writing without following a link, made with
// mode 0600 when missing; only a regular file will do (EINVAL otherwise).
owned_fd open_system_lock_file() {
  parent_directory etc;
  if (!open_parent_in_root(SYSTEM_LOCK_FILE, &etc)) {
    return owned_fd();
  }
  constexpr int flags =
      O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  for (;;) {
    owned_fd fd(openat(etc.dir.get(), etc.name.c_str(), flags));
    if (!fd && errno == ENOENT) {
      // Made with mode 0 like every file we create, then given its mode.
      fd.reset(
          openat(etc.dir.get(), etc.name.c_str(), flags | O_CREAT | O_EXCL, 0));
      if (!fd && errno == EEXIST) {
        continue;
      }
      if (fd && fchmod(fd.get(), 0600) != 0) {
        return owned_fd();
      }
    }
    struct stat status;
    if (fd && (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))) {
      errno = EINVAL;
      return owned_fd();
    }
    return fd;
  }
}

// A write lock on the whole file, the open file's own (so that no other
// descriptor's close in this process drops it); it conflicts with the
// process-wide locks other tools take. Waits as lckpwdf waits.
bool lock_whole_file(int fd) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &whole) == 0) {
      return true;
    }
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
      return false;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= SYSTEM_LOCK_WAIT_SECONDS) {
      errno = EAGAIN;
      return false;
    }
    const struct timespec pause = {0, SYSTEM_LOCK_RETRY_NANOSECONDS};
    nanosleep(&pause, nullptr);
  }
}

int take_system_lock() {
  owned_fd fd = open_system_lock_file();
  if (!fd || !lock_whole_file(fd.get())) {
    return -1;
  }
  system_lock = std::move(fd);
  return 0;
}

void release_system_lock() { system_lock.reset(); }

// A renamed database is another tool's private copy: it does without the
// system-wide lock and retries its own lock file for a while instead.
int lock_renamed_database(text_db *db) {
  constexpr int attempts = 15;
  for (int attempt = 1;; attempt++) {
    if (db->locked) {
      return 1;
    }
    if (take_lock_file(db, attempt == attempts) != 0) {
      return 1;
    }
    if (geteuid() != 0) {
      report_permission_denied();
      return 0;
    }
    if (attempt == attempts) {
      return 0;
    }
    sleep(1);
  }
}

// One attempt, the database's directory held.
int take_lock_file_in(text_db *db, bool show_errors) {
  std::string own_name;
  std::string lock_name;
  if (!lock_file_names(db, &own_name, &lock_name)) {
    return 0;
  }
  // The per-process file exists only during the attempt.
  std::string shown_own;
  lock_attempt attempt{db->dir.dir.get(), own_name, lock_name, {}, show_errors};
  try {
    shown_own = shown_name(db, own_name);
    attempt.shown_lock = shown_name(db, lock_name);
  } catch (const std::bad_alloc &) {
    return 0;
  }
  temporary_file own = write_pid_file(db, own_name, show_errors);
  if (own.name().empty()) {
    return 0;
  }
  if (linkat(attempt.dir, own_name.c_str(), attempt.dir, lock_name.c_str(),
             0) != 0 &&
      !replace_stale_lock(attempt)) {
    return 0;
  }
  // Only a link count of exactly two shows that the lock file is ours.
  struct stat status;
  if (fstatat(attempt.dir, own_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) !=
          0 ||
      status.st_nlink != 2) {
    lock_report(show_errors, "%s: %s: lock file already used\n", prog_name,
                shown_own.c_str());
    return 0;
  }
  own.remove();
  held_lock_count++;
  db->locked = true;
  return 1;
}

}  // namespace

int take_lock_file(text_db *db, bool show_errors) {
  if (database_directory(db) < 0) {
    lock_report(show_errors, "%s: %s: %s\n", prog_name, db->file_name,
                std::strerror(errno));
    return 0;
  }
  int result = take_lock_file_in(db, show_errors);
  release_database_directory(db);
  return result;
}

int text_db_lock_nowait(text_db *db, bool show_errors) {
  if (db->locked) {
    return 1;
  }
  return take_lock_file(db, show_errors);
}

int text_db_lock(text_db *db) {
  if (db->alt_name) {
    return lock_renamed_database(db);
  }
  if (held_lock_count == 0 && take_system_lock() == -1) {
    // The caller reports: without the rights to lock, with that reason.
    if (geteuid() != 0) {
      errno = EACCES;
    }
    return 0;
  }
  if (db->locked) {
    return 1;
  }
  if (take_lock_file(db, true) != 0) {
    return 1;
  }
  errno_guard keep;
  release_system_lock();
  return 0;
}

int text_db_unlock(text_db *db) {
  if (db->is_open) {
    db->read_only = true;
    text_db_close(db);
    if (!db->locked) {
      return 0;
    }
  }
  if (!db->locked) {
    return 0;
  }
  db->locked = false;
  // Made without an allocation, so that an unlock does not leave its lock
  // for want of memory; the name is the last part of file_name, so it fits.
  char lock_name[sizeof db->file_name + sizeof ".lock"];
  std::snprintf(lock_name, sizeof lock_name, "%s.lock", db->dir.name.c_str());
  unlinkat(db->dir.dir.get(), lock_name, 0);
  release_database_directory(db);
  release_lock_count();
  return 1;
}

void release_lock_count() {
  if (held_lock_count <= 0) {
    return;
  }
  if (--held_lock_count > 0) {
    return;
  }
  if (cache_reload_pending) {
    flush_nscd_cache("passwd");
    flush_nscd_cache("group");
    flush_sssd_cache(CACHE_USERS | CACHE_GROUPS);
    cache_reload_pending = false;
  }
  release_system_lock();
}
