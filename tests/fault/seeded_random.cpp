// A stand-in for the salts' random bytes (lib/salt_bytes.cpp), linked into
// the tests that compare runs: once seed_random_with has seeded random(),
// every salt byte is drawn from it too, so the runs repeat. Until then it
// gives what the kernel gives.
#include <sys/random.h>

#include <cstdlib>

#include "salt.h"
#include "testing.h"

namespace {

bool seeded_by_test = false;

}  // namespace

bool fill_salt_bytes(unsigned char *bytes, std::size_t size) {
  if (!seeded_by_test) {
    return getrandom(bytes, size, 0) == static_cast<ssize_t>(size);
  }
  for (std::size_t i = 0; i < size; i++) {
    bytes[i] = static_cast<unsigned char>(random() >> 23);
  }
  return true;
}

// The command's own seeding comes first, so that it seeds no more.
void seed_random_with(unsigned seed) {
  seed_random();
  srandom(seed);
  seeded_by_test = true;
}
