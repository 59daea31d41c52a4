// The batch's input: group:password lines read from a descriptor with
// read(2) into a buffer of this module, so that no stdio buffer keeps the
// passwords, and every byte of a line is wiped from that buffer as soon as
// the line is taken, or, where the reader lends its lines, as soon as the
// line is wiped.
#pragma once

#include <crypt.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "arena.h"
#include "encrypt.h"

// The most characters a line may hold before its newline.
inline constexpr std::size_t MAX_LINE_LENGTH = 8190;

// Why a line is refused, or name_and_password for a line to apply.
enum class line_shape {
  too_long,
  no_newline,         // the last line of the input, not ended
  nul_byte,           // a NUL byte before the newline
  carriage_return,    // a Windows line end, or a name that ends in one
  password_too_long,  // set by the hashing: more than the hash function takes
  no_password,
  name_and_password,
};

// One input line from reading to applying.
struct input_line {
  // As read, then cut at its newline and its first colon: here, or in the
  // reader's buffer where the reader lent the line (lent is set then).
  std::string text;
  char *lent = nullptr;
  line_shape shape = line_shape::too_long;
  std::size_t length = 0;       // of the text as read
  std::size_t password_at = 0;  // where the password starts in text
  // The name's hash for the lookups, once a caller has made it.
  std::optional<std::uint32_t> name_hash;
  std::string salt;    // empty: the password is stored as given
  password_hash hash;  // once hashed; its text points into hashed
  // The hash copied out of the work area, which the next line reuses; held
  // here so that the hashing threads allocate nothing.
  char hashed[CRYPT_OUTPUT_SIZE] = "";

  char *data() { return lent != nullptr ? lent : text.data(); }
  const char *name() const { return lent != nullptr ? lent : text.c_str(); }
  const char *password() const { return name() + password_at; }
  // The name and the password of a line of shape name_and_password, as
  // read; each ends at a NUL byte.
  std::string_view name_text() const { return {name(), password_at - 1}; }
  std::string_view password_text() const {
    return {password(), length - 1 - password_at};
  }
  // Wipes all the text may have held, a clear-text password among it, in
  // the reader's buffer where it lies there.
  void wipe_text();
};

// The lines of one input. A line with more than MAX_LINE_LENGTH characters
// before its newline is a single line of shape too_long, and the rest of it
// up to its newline is skipped unread. A last line that ends without a
// newline is refused (no_newline), as is a line holding a NUL byte or one
// whose name or password ends in a carriage return.
class input_reader {
 public:
  explicit input_reader(int fd);
  ~input_reader();
  input_reader(const input_reader &) = delete;
  input_reader &operator=(const input_reader &) = delete;

  // The next line, read as needed (waiting for input); false at the end of
  // the input or after a read error.
  bool read_line(input_line &line);

  // The next line if what has been read holds it, without reading.
  bool take_line(input_line &line);
  // From now on the lines are lent: they stay in the buffer, and each must
  // be wiped before the reader reads again (read_more, or a read_line that
  // finds no whole line), which reuses the buffer.
  void lend_lines() { lending_ = true; }
  // From now on the lines are kept: they stay where they were read, in
  // buffers added to `buffers` and never reused, so that a line handed out
  // lives as long as they do (their owner wipes them).
  void keep_lines(std::list<big_block> &buffers);
  // Reads once what the input holds, waiting for it when it holds nothing
  // yet; false once the input has ended or failed.
  bool read_more();
  bool ended() const { return ended_; }

  int fd() const { return fd_; }
  // errno of the read that failed; 0 when none did.
  int read_error() const { return read_error_; }

 private:
  void take(input_line &line, std::size_t length);
  void discard(std::size_t length);
  bool skip_rest_of_long_line();
  void move_unread_to_front();
  bool has_room_for_a_line() const;
  void start_kept_buffer();

  int fd_;
  std::unique_ptr<char[]> own_buffer_;
  char *buffer_;
  std::size_t capacity_;
  std::list<big_block> *kept_buffers_ =
      nullptr;  // where the buffers come from, once kept
  std::size_t next_kept_size_ = 0;
  std::size_t start_ = 0;  // the unread bytes are [start_, end_)
  std::size_t end_ = 0;
  bool skipping_ = false;  // in the rest of a line too long to take
  bool lending_ = false;
  bool ended_ = false;
  int read_error_ = 0;
};
