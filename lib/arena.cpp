#include "arena.h"

#include <sys/mman.h>
#include <unistd.h>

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

// From this size on a block is a mapping of its own, whose pages are set
// up at once: malloc would map it too, but fault its pages in one by one.
constexpr std::size_t LARGE_BLOCK = 256 * 1024;

bool is_large_block(std::size_t size) { return size >= LARGE_BLOCK; }

constexpr std::size_t HUGE_PAGE = 2 * 1024 * 1024;

// A mapping of the length that begins on a huge page boundary, its pages
// not set up yet; null when memory runs out.
char *map_on_huge_page(std::size_t length) {
  void *mapped = mmap(nullptr, length + HUGE_PAGE, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    return nullptr;
  }
  auto *start = static_cast<char *>(mapped);
  auto *block = reinterpret_cast<char *>(
      (reinterpret_cast<std::uintptr_t>(start) + HUGE_PAGE - 1) &
      ~std::uintptr_t{HUGE_PAGE - 1});
  if (block != start) {
    munmap(start, static_cast<std::size_t>(block - start));
  }
  std::size_t after =
      static_cast<std::size_t>(start + length + HUGE_PAGE - (block + length));
  if (after > 0) {
    munmap(block + length, after);
  }
  return block;
}

// Zero-filled, as every fresh mapping is, with its pages set up at once.
// A block that holds a whole huge page begins on one and asks for them:
// its bytes then take a small part of the faults, and of the TLB (ordinary
// pages took 1.12-1.23 times as long on e-100000 and e-1000000:
// build/default/bench/murrel_bench --murrel-before BINARY e-100000 e-1000000,
// every block in ordinary pages in BINARY). Its ends stay in ordinary pages, so
// that it takes no more memory than its size.
void *map_large_block(std::size_t size, bool huge_pages) {
  if (size < HUGE_PAGE || !huge_pages) {
    void *block = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return block != MAP_FAILED ? block : nullptr;
  }
  auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t length = (size + page - 1) & ~(page - 1);
  char *block = map_on_huge_page(length);
  if (block != nullptr) {
    madvise(block, length, MADV_HUGEPAGE);
    // Where the kernel cannot set them up now, the first touch does.
    madvise(block, length, MADV_POPULATE_WRITE);
  }
  return block;
}

void unmap_large_block(void *block, std::size_t size) {
  if (block != nullptr) {
    munmap(block, size);
  }
}

}  // namespace

bool big_block::allocate(std::size_t size, bool huge_pages) {
  bool large = is_large_block(size);
  auto *block =
      static_cast<char *>(large ? map_large_block(size, huge_pages)
                                : std::calloc(1, size == 0 ? 1 : size));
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
  swap(larger);
  return true;
}

void big_block::swap(big_block &other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(mapped_, other.mapped_);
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
  std::size_t total =
      last_ == nullptr
          ? FIRST_CHUNK
          : std::min((sizeof(chunk) + last_->size) * 2, LARGEST_STEP);
  if (at_least > SIZE_MAX - sizeof(chunk)) {
    return false;
  }
  std::size_t size = std::max(total - sizeof(chunk), at_least);
  // Not set up ahead: a chunk's end may never be used.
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

void arena::free_chunk(chunk *c) { std::free(c); }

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
