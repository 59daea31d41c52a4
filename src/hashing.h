// Hashing the passwords of the input: each line gets its salt as it is read,
// in input order; it is hashed, on worker threads when that pays; and it is
// applied, in input order, on the calling thread. So every random draw,
// message and exit comes as in a run that takes one line at a time.
#pragma once

#include <string_view>

#include "input.h"

// Applies one line, salted and hashed.
using line_applier = void (*)(const input_line &line);
// Told of the lines about to be applied, in order, so that what applying
// them reads can be fetched ahead; changes nothing but their name_hash.
using lines_ahead = void (*)(input_line *lines, std::size_t count);

// The hashing window's size: at most `threads` hashing threads, and at most
// `lines` lines read ahead of the one being applied.
struct hashing_window_size {
  std::size_t threads;
  std::size_t lines;
};
// The size the window takes, given the one chosen for this machine and
// method: that one (hashing_window.cpp). A test links a stand-in in its
// place to choose its own.
hashing_window_size window_size_to_use(hashing_window_size chosen);

// The most lines one call of a lines_ahead is told of: 8 took 1.01-1.09
// times as long on e-100000 and e-1000000 (build/default/bench/murrel_bench
// --murrel-before BINARY e-100000 e-1000000, LINES_AHEAD 8 in BINARY).
inline constexpr std::size_t LINES_AHEAD = 32;

// Reads, hashes and applies every line of the input; throws std::bad_alloc
// when memory runs out. No line that could be applied waits for more input.
// Where lines are applied as they are read, those already read are taken
// together, up to LINES_AHEAD, and announced before they are applied.
void hash_and_apply_input(input_reader &input, line_applier apply,
                          lines_ahead announce);

// The text to store for the line's password, ended by a NUL byte: as
// given, or its hash; a view of no data (data() null) with errno set when
// hashing failed. Ends the process when the library lacks the method.
std::string_view password_to_store(const input_line &line);
