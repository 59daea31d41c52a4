// Scoped ownership of C resources: malloc'd memory, CPU sets, streams,
// descriptors, the error number, and temporary files. Each helper releases
// what it holds at scope exit and never changes errno while doing so, so a
// caller can give up on a failure and still report that failure's errno.
//
// Header only; all but temporary_file need nothing of the C++ runtime, so
// the exported library can use them too.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

// Saves errno and puts it back at scope exit.
class errno_guard {
 public:
  errno_guard() : saved_(errno) {}
  ~errno_guard() { errno = saved_; }
  errno_guard(const errno_guard &) = delete;
  errno_guard &operator=(const errno_guard &) = delete;

 private:
  int saved_;
};

// The error number of the first of several failures: calls made after it
// (a cleanup, a second failure) may change errno, and the caller reports
// the first one.
class first_error {
 public:
  // Records errno, unless a failure is recorded already.
  void note() {
    if (!noted_) {
      noted_ = true;
      error_ = errno;
    }
  }
  bool noted() const { return noted_; }
  // Puts the recorded error number back into errno, if there is one.
  void restore() const {
    if (noted_) {
      errno = error_;
    }
  }

 private:
  bool noted_ = false;
  int error_ = 0;
};

struct free_deleter {
  void operator()(void *block) const { std::free(block); }
};

// Memory from malloc, calloc, realloc, strdup or realpath.
template <typename T>
using malloc_ptr = std::unique_ptr<T, free_deleter>;

struct cpu_set_deleter {
  void operator()(cpu_set_t *set) const { CPU_FREE(set); }
};

// A CPU set from CPU_ALLOC.
using cpu_set_ptr = std::unique_ptr<cpu_set_t, cpu_set_deleter>;

struct stream_closer {
  void operator()(std::FILE *stream) const {
    errno_guard keep;
    std::fclose(stream);
  }
};

// A stream closed at scope exit. A close whose result matters (the end of a
// write) is done by hand: std::fclose(stream.release()).
using owned_stream = std::unique_ptr<std::FILE, stream_closer>;

// A file descriptor closed at scope exit; -1 holds nothing.
class owned_fd {
 public:
  owned_fd() = default;
  explicit owned_fd(int fd) : fd_(fd) {}
  ~owned_fd() { reset(); }
  owned_fd(owned_fd &&other) noexcept : fd_(other.release()) {}
  owned_fd &operator=(owned_fd &&other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  owned_fd(const owned_fd &) = delete;
  owned_fd &operator=(const owned_fd &) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      errno_guard keep;
      close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The name of a file this code has just made in a directory (a descriptor
// the caller keeps open, or AT_FDCWD), removed at scope exit unless
// release() lets it go: renamed into place, kept on purpose, or never made.
class temporary_file {
 public:
  temporary_file() = default;
  temporary_file(int dir, std::string name)
      : dir_(dir), name_(std::move(name)) {}
  ~temporary_file() { remove(); }
  temporary_file(temporary_file &&other) noexcept
      : dir_(other.dir_), name_(std::exchange(other.name_, std::string())) {}
  temporary_file &operator=(temporary_file &&other) noexcept {
    if (this != &other) {
      remove();
      dir_ = other.dir_;
      name_ = std::exchange(other.name_, std::string());
    }
    return *this;
  }
  temporary_file(const temporary_file &) = delete;
  temporary_file &operator=(const temporary_file &) = delete;

  int dir() const { return dir_; }
  const std::string &name() const { return name_; }
  const char *c_str() const { return name_.c_str(); }

  // This object no longer removes the file.
  void release() { name_.clear(); }

  // Removes the file now.
  void remove() {
    if (!name_.empty()) {
      errno_guard keep;
      unlinkat(dir_, name_.c_str(), 0);
      name_.clear();
    }
  }

 private:
  int dir_ = -1;
  std::string name_;
};
