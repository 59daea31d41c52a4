// Lock files and the system-wide account-file lock. A lock file is a hard
// link to a per-process file holding the process id, so that making it is
// atomic; the last release of the process flushes the caches after a
// commit.
#include "commonio.h"

#include <fcntl.h>
#include <shadow.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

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

// The names of the per-process file and of the lock file; false with
// ENOMEM.
bool lock_file_names(const text_db *db, std::string *own_name,
                     std::string *lock_name) {
  try {
    *own_name = std::string(db->file_name) + "." +
                std::to_string(static_cast<unsigned long>(getpid()));
    *lock_name = std::string(db->file_name) + ".lock";
    return true;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return false;
  }
}

// Creates the per-process file holding this process's id and a NUL. The
// result removes it at the caller's scope exit; it holds no name when the
// file could not be made.
temporary_file write_pid_file(std::string own_name, bool show_errors) {
  temporary_file own;
  owned_fd fd = create_companion_file(own_name.c_str());
  if (!fd) {
    lock_report(show_errors, "%s: %s: %s\n", prog_name, own_name.c_str(),
                std::strerror(errno));
    return own;
  }
  own = temporary_file(std::move(own_name));
  if (fchmod(fd.get(), 0600) != 0) {
    lock_report(show_errors, "%s: %s: %s\n", prog_name, own.c_str(),
                std::strerror(errno));
    return temporary_file();
  }
  char pid_text[32];
  std::snprintf(pid_text, sizeof pid_text, "%lu",
                static_cast<unsigned long>(getpid()));
  ssize_t length = static_cast<ssize_t>(std::strlen(pid_text)) + 1;
  if (write(fd.get(), pid_text, length) != length) {
    lock_report(show_errors, "%s: %s: %s\n", prog_name, own.c_str(),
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
bool is_symbolic_link(const std::string &name) {
  struct stat status;
  return lstat(name.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// Removes a stale lock file (a link itself, never what it names) and links
// ours in its place.
bool take_over_stale_lock(const std::string &own_name,
                          const std::string &lock_name, bool show_errors) {
  if (unlink(lock_name.c_str()) != 0 ||
      link(own_name.c_str(), lock_name.c_str()) != 0) {
    lock_report(show_errors, "%s: cannot get lock %s: %s\n", prog_name,
                lock_name.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// After a failed link: replaces the lock file if it is a symbolic link or
// its holder is gone.
bool replace_stale_lock(const std::string &own_name,
                        const std::string &lock_name, bool show_errors) {
  if (is_symbolic_link(lock_name)) {
    return take_over_stale_lock(own_name, lock_name, show_errors);
  }
  owned_fd fd(open(lock_name.c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    lock_report(show_errors, "%s: %s: %s\n", prog_name, lock_name.c_str(),
                std::strerror(errno));
    errno = EINVAL;
    return false;
  }
  char text[32];
  ssize_t count = read_lock_text(fd.get(), text);
  fd.reset();
  if (count <= 0) {
    lock_report(show_errors, "%s: existing lock file %s without a PID\n",
                prog_name, lock_name.c_str());
    errno = EINVAL;
    return false;
  }
  text[count] = '\0';
  pid_t pid;
  if (parse_pid_text(text, &pid) == 0) {
    lock_report(show_errors,
                "%s: existing lock file %s with an invalid PID '%s'\n",
                prog_name, lock_name.c_str(), text);
    errno = EINVAL;
    return false;
  }
  if (!holder_is_gone(pid)) {
    lock_report(show_errors, "%s: lock %s already used by PID %lu\n", prog_name,
                lock_name.c_str(), static_cast<unsigned long>(pid));
    errno = EEXIST;
    return false;
  }
  return take_over_stale_lock(own_name, lock_name, show_errors);
}

// The C library's system-wide lock file. lckpwdf opens it by this name,
// inside a changed root too, creating it when missing: blocking, so a FIFO
// there would keep it waiting for ever, and following a link to whatever
// the link names.
constexpr const char *SYSTEM_LOCK_FILE = "/etc/.pwd.lock";

// lckpwdf, unless something other than a regular file stands at its lock
// file's name; the name is looked at without following a link or opening
// it.
int take_system_lock() {
  struct stat status;
  if (lstat(SYSTEM_LOCK_FILE, &status) != 0) {
    if (errno != ENOENT) {
      return -1;
    }
  } else if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  return lckpwdf();
}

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

}  // namespace

int take_lock_file(text_db *db, bool show_errors) {
  std::string own_name;
  std::string lock_name;
  if (!lock_file_names(db, &own_name, &lock_name)) {
    return 0;
  }
  // The per-process file exists only during the attempt.
  temporary_file own = write_pid_file(std::move(own_name), show_errors);
  if (own.path().empty()) {
    return 0;
  }
  if (link(own.c_str(), lock_name.c_str()) != 0 &&
      !replace_stale_lock(own.path(), lock_name, show_errors)) {
    return 0;
  }
  // Only a link count of exactly two shows that the lock file is ours.
  struct stat status;
  if (stat(own.c_str(), &status) != 0 || status.st_nlink != 2) {
    lock_report(show_errors, "%s: %s: lock file already used\n", prog_name,
                own.c_str());
    return 0;
  }
  own.remove();
  held_lock_count++;
  db->locked = true;
  return 1;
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
  ulckpwdf();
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
  try {
    std::string lock_name = std::string(db->file_name) + ".lock";
    unlink(lock_name.c_str());
  } catch (const std::bad_alloc &) {
    // Left behind, the lock file names this process and turns stale when
    // it ends.
  }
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
  ulckpwdf();
}
