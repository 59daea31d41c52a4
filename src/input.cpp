#include "input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace {

// Room for many lines per read, and always for one whole line.
constexpr std::size_t BUFFER_SIZE = 256 * 1024;
static_assert(BUFFER_SIZE > MAX_LINE_LENGTH + 1);
// Kept buffers of an input of unknown size double up to this size: the end
// of the last one is wiped unused.
constexpr std::size_t LARGEST_KEPT_BUFFER = 1024 * 1024;

// The first kept buffer: room for all a regular file holds from here on (and
// for the read that finds its end), so that it is read into one buffer.
std::size_t first_kept_buffer_size(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    return BUFFER_SIZE;
  }
  off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0 || status.st_size <= at) {
    return BUFFER_SIZE;
  }
  return static_cast<std::size_t>(status.st_size - at) + 1;
}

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

input_reader::input_reader(int fd)
    : fd_(fd),
      own_buffer_(new char[BUFFER_SIZE]),
      buffer_(own_buffer_.get()),
      capacity_(BUFFER_SIZE) {}

// A run that ends early leaves lines read but not yet hashed here.
input_reader::~input_reader() {
  if (own_buffer_) {
    explicit_bzero(own_buffer_.get(), BUFFER_SIZE);
  }
}

void input_reader::keep_lines(std::list<big_block> &buffers) {
  lending_ = true;
  kept_buffers_ = &buffers;
  next_kept_size_ = first_kept_buffer_size(fd_);
  start_kept_buffer();
}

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
  char *unread = buffer_ + start_;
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
    // A kept line before it stays as it is.
    if (kept_buffers_ == nullptr) {
      line.wipe_text();
    }
    line.lent = nullptr;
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
  if (kept_buffers_ == nullptr) {
    move_unread_to_front();
  } else if (!has_room_for_a_line()) {
    start_kept_buffer();
  }
  while (true) {
    ssize_t got = read(fd_, buffer_ + end_, capacity_ - end_);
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
    line.lent = buffer_ + start_;
    start_ += length;
  } else {
    line.text.assign(buffer_ + start_, length);
    discard(length);
  }
  split_line(line);
}

void input_reader::discard(std::size_t length) {
  explicit_bzero(buffer_ + start_, length);
  start_ += length;
}

// False while the rest runs on past what has been read.
bool input_reader::skip_rest_of_long_line() {
  char *unread = buffer_ + start_;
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

// Called when what is unread holds no whole line.
bool input_reader::has_room_for_a_line() const {
  return end_ < capacity_ &&
         (start_ == end_ || capacity_ - start_ > MAX_LINE_LENGTH);
}

// The unread part of a line moves to a new buffer, and is wiped where it was.
void input_reader::start_kept_buffer() {
  std::size_t unread = end_ - start_;
  std::size_t size = std::max(next_kept_size_, unread + MAX_LINE_LENGTH + 1);
  // Its pages set up at once: read() faulting them in took 1.1-1.2 times as
  // long (murrel_bench --murrel-before BINARY e-100000, arena blocks in
  // BINARY).
  big_block &added = kept_buffers_->emplace_back();
  if (!added.allocate(size)) {
    throw std::bad_alloc();
  }
  char *kept = added.data();
  std::memcpy(kept, buffer_ + start_, unread);
  explicit_bzero(buffer_ + start_, unread);
  own_buffer_.reset();
  buffer_ = kept;
  capacity_ = size;
  start_ = 0;
  end_ = unread;
  next_kept_size_ =
      std::max(std::min(next_kept_size_ * 2, LARGEST_KEPT_BUFFER), BUFFER_SIZE);
}

void input_reader::move_unread_to_front() {
  if (start_ == 0) {
    return;
  }
  std::size_t unread = end_ - start_;
  std::memmove(buffer_, buffer_ + start_, unread);
  // The bytes before the unread ones were wiped as their lines were taken
  // or given back: only what the move left behind is wiped here.
  std::size_t left_behind = std::max(unread, start_);
  explicit_bzero(buffer_ + left_behind, end_ - left_behind);
  start_ = 0;
  end_ = unread;
}
