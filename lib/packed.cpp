#include "packed.h"

#include <cstdlib>
#include <cstring>

#include "list.h"

void record_packer::count_text(const char *text) {
  text_bytes_ += std::strlen(text) + 1;
}

void record_packer::count_list(char *const *list) {
  std::size_t n = list_length(list);
  slots_ += n + 1;
  for (std::size_t i = 0; i < n; i++) {
    count_text(list[i]);
  }
}

void *record_packer::allocate(std::size_t record_size) {
  // Rounded so that the pointer arrays after the record stay aligned.
  std::size_t head =
      (record_size + alignof(char *) - 1) / alignof(char *) * alignof(char *);
  char *block = static_cast<char *>(
      std::malloc(head + slots_ * sizeof(char *) + text_bytes_));
  if (block != nullptr) {
    std::memset(block, 0, record_size);
    next_slot_ = reinterpret_cast<char **>(block + head);
    next_text_ = reinterpret_cast<char *>(next_slot_ + slots_);
  }
  return block;
}

char *record_packer::put_text(const char *text) {
  std::size_t size = std::strlen(text) + 1;
  char *copy = static_cast<char *>(std::memcpy(next_text_, text, size));
  next_text_ += size;
  return copy;
}

char **record_packer::put_list(char *const *list) {
  char **copy = next_slot_;
  std::size_t n = list_length(list);
  for (std::size_t i = 0; i < n; i++) {
    copy[i] = put_text(list[i]);
  }
  copy[n] = nullptr;
  next_slot_ += n + 1;
  return copy;
}
