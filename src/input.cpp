#include "input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Room for many lines per read, and always for one whole line.
constexpr std::size_t BUFFER_SIZE = 256 * 1024;
static_assert(BUFFER_SIZE > MAX_LINE_LENGTH + 1);

// Cuts the line at its newline and at its first colon; the text then holds
// the name, and the password after it. A line ends at its first newline, if
// it has one.
void split_line(input_line &line) {
  char *text = line.data();
  if (line.length == 0 || text[line.length - 1] != '\n') {
    line.shape = line_shape::no_newline;
    return;
  }
  char *newline = text + line.length - 1;
  auto end = static_cast<std::size_t>(newline - text);
  if (std::memchr(text, '\0', end) != nullptr) {
    line.shape = line_shape::nul_byte;
    return;
  }
  *newline = '\0';
  auto *colon = static_cast<char *>(std::memchr(text, ':', end));
  // A carriage return before the newline or the colon is a Windows line end,
  // or one pasted into the name: part of no password the administrator meant.
  if ((end > 0 && text[end - 1] == '\r') ||
      (colon != nullptr && colon > text && colon[-1] == '\r')) {
    line.shape = line_shape::carriage_return;
    return;
  }
  if (colon == nullptr) {
    line.shape = line_shape::no_password;
    return;
  }
  *colon = '\0';
  line.shape = line_shape::name_and_password;
  line.password_at = static_cast<std::size_t>(colon + 1 - text);
}

}  // namespace

void input_line::wipe_text() {
  if (lent != nullptr) {
    explicit_bzero(lent, length);
    lent = nullptr;
    return;
  }
  explicit_bzero(text.data(), text.capacity());
  text.clear();
}

input_reader::input_reader(int fd) : fd_(fd), buffer_(new char[BUFFER_SIZE]) {}

bool input_reader::read_line(input_line &line) {
  while (!take_line(line)) {
    if (!read_more()) {
      return take_line(line);
    }
  }
  return true;
}

bool input_reader::take_line(input_line &line) {
  if (skipping_ && !skip_rest_of_long_line()) {
    return false;
  }
  char *unread = buffer_.get() + start_;
  std::size_t available = end_ - start_;
  // A newline within the first MAX_LINE_LENGTH + 1 bytes ends a line that
  // fits.
  std::size_t looked_at = std::min(available, MAX_LINE_LENGTH + 1);
  auto *newline = static_cast<char *>(std::memchr(unread, '\n', looked_at));
  if (newline != nullptr) {
    take(line, static_cast<std::size_t>(newline + 1 - unread));
    return true;
  }
  if (available > MAX_LINE_LENGTH) {
    line.wipe_text();
    line.shape = line_shape::too_long;
    skipping_ = true;
    skip_rest_of_long_line();
    return true;
  }
  if (ended_ && available > 0) {
    take(line, available);  // the last line, which has no newline
    return true;
  }
  return false;
}

bool input_reader::read_more() {
  if (ended_) {
    return false;
  }
  move_unread_to_front();
  while (true) {
    ssize_t got = read(fd_, buffer_.get() + end_, BUFFER_SIZE - end_);
    if (got > 0) {
      end_ += static_cast<std::size_t>(got);
      return true;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      // The line read in part is dropped, as the rest of it never comes.
      read_error_ = errno;
      discard(end_ - start_);
    }
    ended_ = true;
    return false;
  }
}

void input_reader::take(input_line &line, std::size_t length) {
  line.length = length;
  line.name_hash.reset();
  if (lending_) {
    line.lent = buffer_.get() + start_;
    start_ += length;
  } else {
    line.text.assign(buffer_.get() + start_, length);
    discard(length);
  }
  split_line(line);
}

void input_reader::discard(std::size_t length) {
  explicit_bzero(buffer_.get() + start_, length);
  start_ += length;
}

// False while the rest runs on past what has been read.
bool input_reader::skip_rest_of_long_line() {
  char *unread = buffer_.get() + start_;
  std::size_t available = end_ - start_;
  auto *newline = static_cast<char *>(std::memchr(unread, '\n', available));
  if (newline == nullptr) {
    discard(available);
    return false;
  }
  discard(static_cast<std::size_t>(newline + 1 - unread));
  skipping_ = false;
  return true;
}

void input_reader::move_unread_to_front() {
  if (start_ == 0) {
    return;
  }
  std::size_t unread = end_ - start_;
  std::memmove(buffer_.get(), buffer_.get() + start_, unread);
  // The bytes before the unread ones were wiped as their lines were taken
  // or given back: only what the move left behind is wiped here.
  std::size_t left_behind = std::max(unread, start_);
  explicit_bzero(buffer_.get() + left_behind, end_ - left_behind);
  start_ = 0;
  end_ = unread;
}
