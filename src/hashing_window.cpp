// The hashing window's size, in an object of its own so that a test can
// link a stand-in that chooses another; nothing the command reads does.
#include "hashing.h"

hashing_window_size window_size_to_use(hashing_window_size chosen) {
  return chosen;
}
