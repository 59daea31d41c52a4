// Seams for the tests and the fuzz targets: the few places where they set or
// read state inside the library or the command that no interface shows. The
// command never calls any of them. Production headers declare none. The
// readers are defined in their modules, beside the state they read; the
// seams that change what the command does (the salts' random bytes, the
// hashing window) are stand-ins in tests/fault/, linked into the tests that
// use them in place of the command's own objects.
//
// The three module readers stay in their modules, with this header included
// there to keep their definitions and declarations one: each reads (or, for
// logindefs, clears) state private to its file, and an object of its own
// would need that state made visible to the whole library, a wider reach
// than a function nothing in the command or the shared library calls. They
// change nothing the command does, and no input or environment reaches them.
#pragma once

#include <cstddef>

// tests/fault/seeded_random.cpp: seeds the random generator with a fixed
// value and marks it seeded, so that a test's draws, and two runs it
// compares, repeat. The stand-in draws the salt bytes of the libxcrypt
// methods from that generator too, not from the kernel.
void seed_random_with(unsigned seed);

// logindefs: forgets every value and that the file was read, so that the next
// query reads it again; for the fuzz target that loads many files in one
// process.
void logindefs_reset_for_testing();

// groupio: the line parser's buffer size and member array slots, to show
// that they grow only when a line needs it.
struct grent_parser_capacities {
  std::size_t line_bytes;
  std::ptrdiff_t member_slots;
};
grent_parser_capacities grent_parser_state();

// gsent: size in bytes of fgetsgent's read buffer; 0 before its first call.
// The shared library compiles it too but, being outside its version script,
// does not export it.
std::size_t fgetsgent_buffer_size();

// tests/fault/fixed_window.cpp: the command's hashing window
// (src/hashing_window.cpp), set before run_batch. When
// positive: the number of threads that hash where threads pay at all (1 keeps
// the line-by-line run), and the most lines read ahead of the line being
// applied. Zero keeps the defaults: every CPU the process may run on, 1024
// lines.
void set_hashing_window_for_tests(int threads, int read_ahead_lines);
