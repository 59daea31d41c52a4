// Reading and hashing the passwords of the input, before any file is
// locked: each line gets its salt as it is read, in input order; it is
// hashed, on worker threads when that pays; and it is kept, in input order,
// as the text to store, its clear text wiped. So every random draw comes as
// in a run that takes one line at a time, and the locks are taken only once
// the input has ended.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arena.h"
#include "encrypt.h"
#include "input.h"

// The lines of one input, read and hashed: for each, in order, its shape
// and, for a line to apply, its name and the text to store (the hash, or
// the password as given), each ended by a NUL byte. What the salts printed
// is kept with the line it was printed for, to be shown when the line is
// applied. Wipes every text it holds when it goes.
class hashed_input {
 public:
  struct line {
    line_shape shape;
    std::string_view name;
    std::string_view stored;
  };

  hashed_input() = default;
  hashed_input(const hashed_input &) = delete;
  hashed_input &operator=(const hashed_input &) = delete;
  ~hashed_input();

  std::size_t size() const { return lines_.size(); }
  line at(std::size_t index) const;
  // What making the line's salt printed; empty for most lines.
  std::string_view notes(std::size_t index) const;

  // The line whose hash failed, which ended the reading: it is not among
  // the lines, and comes right after them.
  bool hash_failed() const { return failure_salt_.has_value(); }
  const password_hash &failure() const { return failure_; }
  const char *failure_salt() const { return failure_salt_->c_str(); }

  // errno of the read that failed; 0 when none did.
  int read_error() const { return read_error_; }

  // Keeps the line's text to store; throws std::bad_alloc when memory runs
  // out.
  void add(const input_line &line, std::string_view stored);
  // From now on the input's lines stay where they are read, in memory this
  // owns: a line whose text is stored as given is kept without a copy.
  void keep_input_in_place(input_reader &input) { input.keep_lines(input_); }
  void add_in_place(const input_line &line);
  void add_notes(std::string notes);
  void set_failure(const input_line &line);
  void set_read_error(int error) { read_error_ = error; }

 private:
  struct kept_line {
    const char *text = nullptr;  // the name, a NUL byte, the stored text
    std::uint16_t name_length = 0;
    std::uint16_t stored_length = 0;
    line_shape shape = line_shape::name_and_password;
  };

  void push(const input_line &line, const char *text,
            std::size_t stored_length);

  std::vector<kept_line> lines_;
  std::vector<std::pair<std::size_t, std::string>> notes_;  // by line
  arena texts_;
  std::list<big_block> input_;  // the input as read, where lines are kept
  password_hash failure_;
  std::optional<std::string> failure_salt_;
  int read_error_ = 0;
};

// The hashing window's size: at most `threads` hashing threads, and at most
// `lines` lines read ahead of the one being kept.
struct hashing_window_size {
  std::size_t threads;
  std::size_t lines;
};
// The size the window takes, given the one chosen for this machine and
// method: that one (hashing_window.cpp). A test links a stand-in in its
// place to choose its own.
hashing_window_size window_size_to_use(hashing_window_size chosen);

// Reads and hashes every line of the input, up to its end, a read error or
// the first line whose hash fails (left to the caller to report, in input
// order); throws std::bad_alloc when memory runs out.
void read_and_hash_input(input_reader &input, hashed_input &lines);
