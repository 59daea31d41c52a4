// A stand-in for the hashing window's size (src/hashing_window.cpp), linked
// into the tests that choose it with set_hashing_window_for_tests.
#include "hashing.h"
#include "testing.h"

namespace {

// Zero keeps the chosen size.
int threads_wanted = 0;
int lines_wanted = 0;

}  // namespace

hashing_window_size window_size_to_use(hashing_window_size chosen) {
  if (threads_wanted > 0) {
    chosen.threads = static_cast<std::size_t>(threads_wanted);
  }
  if (lines_wanted > 0) {
    chosen.lines = static_cast<std::size_t>(lines_wanted);
  }
  return chosen;
}

void set_hashing_window_for_tests(int threads, int read_ahead_lines) {
  threads_wanted = threads;
  lines_wanted = read_ahead_lines;
}
