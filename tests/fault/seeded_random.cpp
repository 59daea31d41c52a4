// A stand-in for the salts' random sources (lib/random_source.cpp), linked
// into the tests that compare runs: once seed_random_with has seeded
// random(), every salt byte is drawn from it too, so the runs repeat.
// Until then it gives what the command's own sources give.
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>

#include "salt.h"
#include "testing.h"

namespace {

bool seeded = false;
bool seeded_by_test = false;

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
  if (!seeded_by_test) {
    return getrandom(bytes, size, 0) == static_cast<ssize_t>(size);
  }
  for (std::size_t i = 0; i < size; i++) {
    bytes[i] = static_cast<unsigned char>(random() >> 23);
  }
  return true;
}

void seed_random_with(unsigned seed) {
  srandom(seed);
  seeded = true;
  seeded_by_test = true;
}
