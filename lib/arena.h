// Memory for many small blocks that all live as long as their owner: taken
// one after another from large chunks, never freed one by one, given back
// all at once.
#pragma once

#include <cstddef>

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

  chunk *last_ = nullptr;
  char *next_ = nullptr;
  char *end_ = nullptr;
  std::size_t used_ = 0;
};
