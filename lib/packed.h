// Deep copies of account records laid out in one heap block: the record,
// then its name lists, then all its texts, so that a copy costs one
// allocation and is released with one free.
#pragma once

#include <cstddef>
#include <cstring>

#include "list.h"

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

// A parsed record in one block: the record, the arrays of its name lists,
// then its own copy of the line, which the parser cuts into fields in
// place. The arrays have room for every name the line's commas allow.
std::size_t parsed_block_head(std::size_t record_size);
std::size_t parsed_block_slots(const char *line, std::size_t lists);

// The size of the block for a line with the given number of name lists.
template <typename Record>
std::size_t parsed_block_size(const char *line, std::size_t lists) {
  return parsed_block_head(sizeof(Record)) +
         parsed_block_slots(line, lists) * sizeof(char *) + std::strlen(line) +
         1;
}

template <typename Record>
class parsed_block {
 public:
  // Lays out the block and copies the line into it, without its last
  // newline.
  parsed_block(const char *line, void *block, std::size_t lists)
      : record(static_cast<Record *>(block)) {
    *record = Record{};
    slots_ = reinterpret_cast<char **>(static_cast<char *>(block) +
                                       parsed_block_head(sizeof(Record)));
    room_ = parsed_block_slots(line, lists);
    text = reinterpret_cast<char *>(slots_ + room_);
    std::size_t length = std::strlen(line);
    std::memcpy(text, line, length + 1);
    char *newline = std::strrchr(text, '\n');
    if (newline != nullptr) {
      *newline = '\0';
    }
  }

  // The names of a comma-separated field (may be null), split in place
  // into the next free slots.
  char **split_list(char *field) {
    char **list = split_name_field(field, 0, [this](std::size_t n) {
      return n < room_ ? slots_ : nullptr;
    });
    std::size_t used = list_length(list) + 1;
    slots_ += used;
    room_ -= used;
    return list;
  }

  Record *record;
  char *text;

 private:
  char **slots_;
  std::size_t room_;
};
