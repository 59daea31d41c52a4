// The random sources of salts, in an object of their own so that a test can
// link a seeded stand-in in their place; nothing the command reads chooses
// between them.
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "salt.h"

namespace {

bool seeded = false;

}  // namespace

void seed_random() {
  if (seeded) {
    return;
  }
  timeval now{};
  gettimeofday(&now, nullptr);
  srandom(static_cast<unsigned>(now.tv_sec ^ now.tv_usec ^ getpid()));
  seeded = true;
}

bool fill_salt_bytes(unsigned char *bytes, std::size_t size) {
  for (std::size_t filled = 0; filled < size;) {
    ssize_t got = getrandom(bytes + filled, size - filled, 0);
    if (got < 0 && errno != EINTR) {
      return false;
    }
    filled += got > 0 ? static_cast<std::size_t>(got) : 0;
  }
  return true;
}
