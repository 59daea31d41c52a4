#include "arena.h"

#include <sys/mman.h>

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
  bool mapped;         // a mapping of its own, not a block from malloc
  alignas(std::max_align_t) char blocks[];
};

namespace {

constexpr std::size_t FIRST_CHUNK = 16 * 1024;
constexpr std::size_t LARGEST_STEP = 16 * 1024 * 1024;
constexpr std::size_t ALIGNMENT = alignof(std::max_align_t);

std::size_t aligned(std::size_t size) {
  return (size + ALIGNMENT - 1) & ~(ALIGNMENT - 1);
}

constexpr std::size_t HUGE_PAGE = 2 * 1024 * 1024;

std::size_t mapped_size(std::size_t size) {
  return (size + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
}

// Below two huge pages, rounding up to whole ones would waste too much.
bool is_large_block(std::size_t size) { return size >= 2 * HUGE_PAGE; }

// Mapped with a huge page of slack so that the block can start on a
// huge-page boundary; the slack is given back at once.
void *map_large_block(std::size_t size) {
  if (size > SIZE_MAX - 2 * HUGE_PAGE) {
    return nullptr;
  }
  std::size_t mapped = mapped_size(size);
  void *start = mmap(nullptr, mapped + HUGE_PAGE, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) {
    return nullptr;
  }
  auto at = reinterpret_cast<std::uintptr_t>(start);
  std::uintptr_t aligned_at = (at + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  if (aligned_at > at) {
    munmap(start, aligned_at - at);
  }
  std::uintptr_t end = at + mapped + HUGE_PAGE;
  if (end > aligned_at + mapped) {
    munmap(reinterpret_cast<void *>(aligned_at + mapped),
           end - aligned_at - mapped);
  }
  auto *block = reinterpret_cast<void *>(aligned_at);
  madvise(block, mapped, MADV_HUGEPAGE);
  return block;
}

void unmap_large_block(void *block, std::size_t size) {
  if (block != nullptr) {
    munmap(block, mapped_size(size));
  }
}

}  // namespace

bool big_block::allocate(std::size_t size) {
  bool large = is_large_block(size);
  auto *block = static_cast<char *>(large ? map_large_block(size)
                                          : std::malloc(size == 0 ? 1 : size));
  if (block == nullptr) {
    return false;
  }
  reset();
  data_ = block;
  size_ = size;
  mapped_ = large;
  return true;
}

bool big_block::grow(std::size_t size, std::size_t keep) {
  big_block larger;
  if (!larger.allocate(size)) {
    return false;
  }
  std::memcpy(larger.data_, data_, keep);
  std::swap(data_, larger.data_);
  std::swap(size_, larger.size_);
  std::swap(mapped_, larger.mapped_);
  return true;
}

void big_block::reset() {
  if (mapped_) {
    unmap_large_block(data_, size_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

bool arena::add_chunk(std::size_t at_least) {
  // Whole chunks, header included, of a power of two: a mapped one then
  // fills its huge pages.
  std::size_t total =
      last_ == nullptr
          ? FIRST_CHUNK
          : std::min((sizeof(chunk) + last_->size) * 2, LARGEST_STEP);
  if (at_least > SIZE_MAX - sizeof(chunk)) {
    return false;
  }
  std::size_t size = std::max(total - sizeof(chunk), at_least);
  bool large = is_large_block(sizeof(chunk) + size);
  auto *added =
      static_cast<chunk *>(large ? map_large_block(sizeof(chunk) + size)
                                 : std::malloc(sizeof(chunk) + size));
  if (added == nullptr) {
    return false;
  }
  if (last_ != nullptr) {
    last_->filled = static_cast<std::size_t>(next_ - last_->blocks);
  }
  added->previous = last_;
  added->size = size;
  added->mapped = large;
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

void arena::free_chunk(chunk *c) {
  if (c->mapped) {
    unmap_large_block(c, sizeof(chunk) + c->size);
  } else {
    std::free(c);
  }
}

void arena::release() {
  while (last_ != nullptr) {
    free_chunk(std::exchange(last_, last_->previous));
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
    free_chunk(std::exchange(last_, last_->previous));
  }
  next_ = last_->blocks;
  end_ = last_->blocks + last_->size;
  used_ = 0;
}
