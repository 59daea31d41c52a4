/*
 * Sizes and fills one-block copies of records in two passes: counting, then copying through two
 * cursors, one for pointer slots and one for text. The copying calls check no bounds, so they must
 * be given no more than was counted, and only after allocate or place has set the cursors. The
 * parsed_block functions size a similar block whose text is one whole line.
 */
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

namespace {

// Rounded so that the pointer arrays after the record stay aligned.
std::size_t head_size(std::size_t record_size) {
  // With 8-byte pointers a 20-byte record takes (20 + 7) / 8 * 8 = 24 bytes.
  return (record_size + alignof(char *) - 1) / alignof(char *) *
         alignof(char *);
}

}  // namespace

std::size_t record_packer::block_size(std::size_t record_size) const {
  return head_size(record_size) + slots_ * sizeof(char *) + text_bytes_;
}

void *record_packer::place(void *block, std::size_t record_size) {
  auto *bytes = static_cast<char *>(block);
  // Only the record is cleared; slots and text stay unset until the put calls fill them.
  std::memset(bytes, 0, record_size);
  next_slot_ = reinterpret_cast<char **>(bytes + head_size(record_size));
  next_text_ = reinterpret_cast<char *>(next_slot_ + slots_);
  return block;
}

std::size_t parsed_block_head(std::size_t record_size) {
  return head_size(record_size);
}

// Every list holds at most one name more than its commas, and a null
// pointer.
std::size_t parsed_block_slots(const char *line, std::size_t lists) {
  std::size_t commas = 0;
  for (const char *p = line; (p = std::strchr(p, ',')) != nullptr; p++) {
    commas++;
  }
  // The text "a,b:c" with two lists has one comma, so 1 + 2 * 2 = 5 slots: a, b, null and c, null.
  return commas + 2 * lists;
}

void *record_packer::allocate(std::size_t record_size) {
  void *block = std::malloc(block_size(record_size));
  return block != nullptr ? place(block, record_size) : nullptr;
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
