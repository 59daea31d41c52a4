// The salts' random bytes, in an object of their own so that a test can link
// a seeded stand-in in its place; nothing the command reads chooses between
// them.
#include <sys/random.h>

#include <cerrno>

#include "salt.h"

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
