// Deep copies of account records laid out in one heap block: the record,
// then its name lists, then all its texts, so that a copy costs one
// allocation and is released with one free.
#pragma once

#include <cstddef>

class record_packer {
 public:
  // First pass: what the block must hold besides the record.
  void count_text(const char *text);
  void count_list(char *const *list);

  // A block for a record of the given size with room for what was counted;
  // null when memory runs out.
  void *allocate(std::size_t record_size);
  // The size of such a block, and the same block laid out in memory of that
  // size that the caller provides.
  std::size_t block_size(std::size_t record_size) const;
  void *place(void *block, std::size_t record_size);

  // Second pass, in any order: copies into the block.
  char *put_text(const char *text);
  char **put_list(char *const *list);

 private:
  std::size_t slots_ = 0;
  std::size_t text_bytes_ = 0;
  char **next_slot_ = nullptr;
  char *next_text_ = nullptr;
};
