// Memory for many small blocks that all live as long as their owner: taken
// one after another from large chunks, never freed one by one, given back
// all at once.
#pragma once

#include <cstddef>

// One block of memory, zero-filled: from calloc or, when large, a mapping
// of its own with every page set up when it is made, since a large block is
// written whole soon after, and faulting its pages in one call costs less
// than a fault for each; huge pages where the block holds whole ones.
class big_block {
 public:
  big_block() = default;
  ~big_block() { reset(); }
  big_block(const big_block &) = delete;
  big_block &operator=(const big_block &) = delete;

  // A new block of the size in place of the old one; false when memory runs
  // out, the old one kept. A large block may be asked to keep to ordinary
  // pages.
  bool allocate(std::size_t size, bool huge_pages = true);
  // A larger block that begins with the old one's first `keep` bytes.
  bool grow(std::size_t size, std::size_t keep);
  void reset();
  void swap(big_block &other) noexcept;

  char *data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char *data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
};

class arena {
 public:
  arena() = default;
  ~arena() { release(); }
  arena(const arena &) = delete;
  arena &operator=(const arena &) = delete;

  // A block of the size, aligned for any object; null when memory runs out.
  void *allocate(std::size_t size);
  // Zeroes every byte handed out so far, for blocks that held secrets.
  void wipe();
  // Gives every chunk back; earlier blocks are gone.
  void release();
  // Forgets every block but keeps the first chunk for the next ones.
  void reset();
  // The bytes handed out since the last release or reset.
  std::size_t used() const { return used_; }

 private:
  struct chunk;
  bool add_chunk(std::size_t at_least);
  static void free_chunk(chunk *c);

  chunk *last_ = nullptr;
  char *next_ = nullptr;
  char *end_ = nullptr;
  std::size_t used_ = 0;
};
