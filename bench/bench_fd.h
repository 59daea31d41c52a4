// A file descriptor closed when it goes out of scope, for the benchmark
// programs.
#pragma once

#include <unistd.h>

struct Fd {
  int fd;
  explicit Fd(int descriptor) : fd(descriptor) {}
  ~Fd() {
    if (fd >= 0) {
      close(fd);
    }
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
};
