#include "arena.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

// A chunk's header, followed by its blocks. Chunks double in size, so that a
// large arena costs few of them, up to a size past which doubling would
// only leave more of the last one unused.
struct arena::chunk {
  chunk *previous;
  std::size_t size;    // of the blocks' room
  std::size_t filled;  // how much of it was handed out, once a later chunk
                       // took over
  alignas(std::max_align_t) char blocks[];
};

namespace {

constexpr std::size_t FIRST_CHUNK = 16 * 1024;
constexpr std::size_t LARGEST_STEP = 16 * 1024 * 1024;
constexpr std::size_t ALIGNMENT = alignof(std::max_align_t);

std::size_t aligned(std::size_t size) {
  return (size + ALIGNMENT - 1) & ~(ALIGNMENT - 1);
}

}  // namespace

bool arena::add_chunk(std::size_t at_least) {
  std::size_t size =
      last_ == nullptr ? FIRST_CHUNK : std::min(last_->size * 2, LARGEST_STEP);
  size = std::max(size, at_least);
  if (size > SIZE_MAX - sizeof(chunk)) {
    return false;
  }
  auto *added = static_cast<chunk *>(std::malloc(sizeof(chunk) + size));
  if (added == nullptr) {
    return false;
  }
  if (last_ != nullptr) {
    last_->filled = static_cast<std::size_t>(next_ - last_->blocks);
  }
  added->previous = last_;
  added->size = size;
  last_ = added;
  next_ = added->blocks;
  end_ = added->blocks + size;
  return true;
}

void *arena::allocate(std::size_t size) {
  if (size > SIZE_MAX - ALIGNMENT) {
    return nullptr;
  }
  size = aligned(size == 0 ? 1 : size);
  if (static_cast<std::size_t>(end_ - next_) < size && !add_chunk(size)) {
    return nullptr;
  }
  void *block = next_;
  next_ += size;
  used_ += size;
  return block;
}

void arena::wipe() {
  for (chunk *c = last_; c != nullptr; c = c->previous) {
    std::size_t handed_out =
        c == last_ ? static_cast<std::size_t>(next_ - c->blocks) : c->filled;
    explicit_bzero(c->blocks, handed_out);
  }
}

void arena::release() {
  while (last_ != nullptr) {
    std::free(std::exchange(last_, last_->previous));
  }
  next_ = nullptr;
  end_ = nullptr;
  used_ = 0;
}

void arena::reset() {
  if (last_ == nullptr) {
    return;
  }
  while (last_->previous != nullptr) {
    std::free(std::exchange(last_, last_->previous));
  }
  next_ = last_->blocks;
  end_ = last_->blocks + last_->size;
  used_ = 0;
}
