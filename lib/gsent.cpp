// This file is also built into the group-shadow shared library, which must
// not need the C++ runtime: it stays with C library calls and plain statics.
#include "gsent.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lineio.h"
#include "list.h"
#include "testing.h"

namespace {

constexpr std::size_t FIRST_READ_SIZE = 8192;
const char *const GSHADOW_PATH = "/etc/gshadow";

// The one record every parse returns, with its line and list storage.
char *line_buffer = nullptr;
std::size_t line_buffer_size = 0;
struct sgrp parsed_record;
char **admin_array = nullptr;
std::size_t admin_count = 0;
char **member_array = nullptr;
std::size_t member_count = 0;

// The stream of setsgent/getsgent/getsgnam and the read buffer of fgetsgent.
FILE *shared_stream = nullptr;
char *read_buffer = nullptr;
std::size_t read_buffer_size = 0;

bool grow_array(char ***array, std::size_t slots) {
  void *grown = std::realloc(*array, slots * sizeof(char *));
  if (grown == nullptr) {
    return false;
  }
  *array = static_cast<char **>(grown);
  return true;
}

// A list that held names last time starts afresh; an empty one is reused.
void release_filled_list(char ***array, std::size_t *count) {
  if (*count != 0) {
    std::free(*array);
    *array = nullptr;
    *count = 0;
  }
}

void cut_at_last_newline(char *text) {
  char *newline = std::strrchr(text, '\n');
  if (newline != nullptr) {
    *newline = '\0';
  }
}

// The length of the names joined by commas.
std::size_t joined_length(char *const *list) {
  std::size_t length = 0;
  for (std::size_t i = 0; list != nullptr && list[i] != nullptr; i++) {
    length += std::strlen(list[i]) + (i > 0 ? 1 : 0);
  }
  return length;
}

char *append_text(char *at, const char *text, std::size_t length) {
  std::memcpy(at, text, length);
  return at + length;
}

char *append_joined(char *at, char *const *list) {
  for (std::size_t i = 0; list != nullptr && list[i] != nullptr; i++) {
    if (i > 0) {
      *at++ = ',';
    }
    at = append_text(at, list[i], std::strlen(list[i]));
  }
  return at;
}

// Whether putsgent can write the record as one line that reads back as the
// same record.
bool record_writable(const struct sgrp *sg) {
  return field_writable(sg->sg_name, ":\n", null_field::refused) &&
         field_writable(sg->sg_passwd, ":\n", null_field::written_empty) &&
         names_writable(sg->sg_adm, false) && names_writable(sg->sg_mem, true);
}

// Close-on-exec: a program that runs another must not hand it the file.
FILE *open_gshadow_file() { return std::fopen(GSHADOW_PATH, "re"); }

void rewind_or_open_shared_stream() {
  if (shared_stream != nullptr) {
    std::rewind(shared_stream);
  } else {
    shared_stream = open_gshadow_file();
  }
}

// The room for a read into the buffer from the offset on: the slot's size is
// an int.
int room_from(std::size_t offset) {
  return static_cast<int>(
      std::min<std::size_t>(read_buffer_size - offset, INT_MAX));
}

// Whether a piece cut at the buffer's end on a backslash is a continued
// line: the newline that follows is then taken, and the backslash is to
// go. The reader sees a continuation only within one piece.
bool continues_after_cut(char last, FILE *stream) {
  if (last != '\\') {
    return false;
  }
  int next = std::getc(stream);
  if (next == '\n') {
    return true;
  }
  if (next != EOF) {
    std::ungetc(next, stream);
  }
  return false;
}

// Reads the rest of a line longer than the buffer, doubling the buffer when
// a piece filled it, so that the whole line costs time in proportion to its
// length. piece is the last text read and room the size it was read with. A
// last line without a newline that exactly filled the buffer meets the end
// of the file here, which ends it like any other last line.
bool read_rest_of_long_line(char *piece, int room, FILE *stream) {
  while (line_goes_on(piece, room, stream)) {
    std::size_t length = static_cast<std::size_t>(piece - read_buffer) +
                         static_cast<std::size_t>(room) - 1;
    if (read_buffer_size - length < 2) {
      if (read_buffer_size > SIZE_MAX / 2) {
        return false;
      }
      void *grown = std::realloc(read_buffer, read_buffer_size * 2);
      if (grown == nullptr) {
        return false;
      }
      read_buffer = static_cast<char *>(grown);
      read_buffer_size *= 2;
    }
    if (continues_after_cut(read_buffer[length - 1], stream)) {
      length--;
    }
    piece = read_buffer + length;
    room = room_from(length);
    if (read_continued_line(piece, room, stream) != piece) {
      return !std::ferror(stream);
    }
  }
  return true;
}

const char *password_text(const struct sgrp *sg) {
  return sg->sg_passwd != nullptr ? sg->sg_passwd : "";
}

// The length of sgent_format's line, and the line put at the buffer, which
// has room for it. Inlined, so that putsgent's copies into its block are
// checked against the block's size.
std::size_t line_length(const struct sgrp *sg) {
  return std::strlen(sg->sg_name) + std::strlen(password_text(sg)) +
         joined_length(sg->sg_adm) + joined_length(sg->sg_mem) + 4;
}

[[gnu::always_inline]] inline void put_line(const struct sgrp *sg,
                                            char *buffer) {
  const char *password = password_text(sg);
  char *at = append_text(buffer, sg->sg_name, std::strlen(sg->sg_name));
  *at++ = ':';
  at = append_text(at, password, std::strlen(password));
  *at++ = ':';
  at = append_joined(at, sg->sg_adm);
  *at++ = ':';
  at = append_joined(at, sg->sg_mem);
  *at = '\n';
}

}  // namespace

// The array grows by one slot per name; the count follows the names
// stored, also when growing fails.
char **split_name_list(char *text, char ***array, std::size_t *count) {
  return split_name_field(text, *count, [&](std::size_t stored) {
    *count = stored;
    return grow_array(array, stored + 1) ? *array : nullptr;
  });
}

std::size_t fgetsgent_buffer_size() { return read_buffer_size; }

std::size_t sgent_format(const struct sgrp *sg, char *buffer,
                         std::size_t size) {
  std::size_t length = line_length(sg);
  if (length <= size) {
    put_line(sg, buffer);
  }
  return length;
}

extern "C" {

struct sgrp *sgetsgent(const char *line) {
  std::size_t length = std::strlen(line);
  if (line_buffer_size < length + 1) {
    void *grown = std::realloc(line_buffer, length + 1);
    if (grown == nullptr) {
      return nullptr;
    }
    line_buffer = static_cast<char *>(grown);
    line_buffer_size = length + 1;
  }
  std::memcpy(line_buffer, line, length + 1);
  cut_at_last_newline(line_buffer);

  char *fields[4];
  if (split_colon_fields(line_buffer, fields, 4) != 4) {
    return nullptr;
  }
  parsed_record.sg_name = fields[0];
  parsed_record.sg_passwd = fields[1];
  release_filled_list(&admin_array, &admin_count);
  release_filled_list(&member_array, &member_count);
  parsed_record.sg_adm = split_name_list(fields[2], &admin_array, &admin_count);
  parsed_record.sg_mem =
      split_name_list(fields[3], &member_array, &member_count);
  if (parsed_record.sg_adm == nullptr || parsed_record.sg_mem == nullptr) {
    return nullptr;
  }
  return &parsed_record;
}

int putsgent(const struct sgrp *sg, FILE *stream) {
  if (stream == nullptr || sg == nullptr || !record_writable(sg)) {
    errno = EINVAL;
    return -1;
  }
  std::size_t size = line_length(sg);
  char *text = static_cast<char *>(std::malloc(size + 1));
  if (text == nullptr) {
    return -1;
  }
  put_line(sg, text);
  text[size] = '\0';
  int written = write_line_text(text, stream);
  // The line holds the password.
  explicit_bzero(text, size);
  std::free(text);
  return written == -1 ? -1 : 0;
}

void setsgent(void) { rewind_or_open_shared_stream(); }

void endsgent(void) {
  if (shared_stream != nullptr) {
    std::fclose(shared_stream);
  }
  shared_stream = nullptr;
}

struct sgrp *getsgent(void) {
  if (shared_stream == nullptr) {
    shared_stream = open_gshadow_file();
  }
  return fgetsgent(shared_stream);
}

struct sgrp *getsgnam(const char *name) {
  rewind_or_open_shared_stream();
  for (;;) {
    if (shared_stream == nullptr) {
      shared_stream = open_gshadow_file();
    }
    struct sgrp *record = fgetsgent(shared_stream);
    if (record == nullptr) {
      return nullptr;
    }
    if (std::strcmp(record->sg_name, name) == 0) {
      return record;
    }
  }
}

struct sgrp *fgetsgent(FILE *stream) {
  if (read_buffer_size == 0) {
    read_buffer = static_cast<char *>(std::malloc(FIRST_READ_SIZE));
    if (read_buffer == nullptr) {
      return nullptr;
    }
    read_buffer_size = FIRST_READ_SIZE;
  }
  if (stream == nullptr) {
    return nullptr;
  }
  int room = room_from(0);
  if (read_continued_line(read_buffer, room, stream) != read_buffer) {
    return nullptr;
  }
  if (!read_rest_of_long_line(read_buffer, room, stream)) {
    return nullptr;
  }
  cut_at_last_newline(read_buffer);
  return sgetsgent(read_buffer);
}

}  // extern "C"

#ifdef MURREL_GSHADOW_SHARED
// The shared library also exports each function under its published name,
// for programs built without the header's binding; both names are one
// function in the same version node.
#define MURREL_PUBLISHED_NAME(name)                           \
  extern "C" __typeof__(name) published_##name __asm__(#name) \
      __attribute__((alias("__murrel_" #name), visibility("default")))
MURREL_PUBLISHED_NAME(setsgent);
MURREL_PUBLISHED_NAME(endsgent);
MURREL_PUBLISHED_NAME(getsgent);
MURREL_PUBLISHED_NAME(getsgnam);
MURREL_PUBLISHED_NAME(fgetsgent);
MURREL_PUBLISHED_NAME(sgetsgent);
MURREL_PUBLISHED_NAME(putsgent);
#endif
