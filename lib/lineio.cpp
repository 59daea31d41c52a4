#include "lineio.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

char *read_continued_line(char *buffer, int size, FILE *stream) {
  if (size <= 0) {
    return buffer;
  }
  char *position = buffer;
  int remaining = size;
  bool read_any = false;
  for (;;) {
    if (std::fgets(position, remaining, stream) == nullptr) {
      return read_any ? buffer : nullptr;
    }
    read_any = true;
    char *backslash = std::strrchr(position, '\\');
    if (backslash == nullptr || backslash[1] != '\n') {
      return buffer;
    }
    remaining -= static_cast<int>(backslash - position);
    if (remaining <= 0) {
      return buffer;
    }
    *backslash = '\0';
    position = backslash;
  }
}

bool line_goes_on(const char *buffer, int size, FILE *stream) {
  return std::strchr(buffer, '\n') == nullptr && !std::feof(stream) &&
         std::strlen(buffer) == static_cast<std::size_t>(size) - 1;
}

int write_line_text(const char *text, FILE *stream) {
  return std::fputs(text, stream) == EOF ? -1 : 0;
}

// Fields are short: a plain loop beats two calls of memchr.
bool second_colon_field(const char *line, std::size_t length,
                        std::size_t *start, std::size_t *field_length) {
  std::size_t at = 0;
  while (at < length && line[at] != ':') {
    at++;
  }
  std::size_t from = at + 1;
  std::size_t end = from;
  while (end < length && line[end] != ':') {
    end++;
  }
  if (end >= length) {
    return false;
  }
  *start = from;
  *field_length = end - from;
  return true;
}

namespace {

// Notes the field that ends with the colon at `at`; false past four fields.
bool end_field(const char *line, std::size_t at, std::size_t &count,
               std::size_t &start, std::string_view (&fields)[4]) {
  if (count == 3) {
    return false;
  }
  fields[count++] = {line + start, at - start};
  start = at + 1;
  return true;
}

// Notes the colon at `at`; false once the fourth is seen.
bool note_colon(std::size_t at, first_colons &colons) {
  if (colons.count == 3) {
    colons.count = 4;
    return false;
  }
  colons.at[colons.count++] = at;
  return true;
}

}  // namespace

// A word at a time: the load scans every line for its name.
first_colons find_first_colons(const char *text, std::size_t length) {
  first_colons colons{};
  std::size_t at = 0;
  for (; at + 8 <= length; at += 8) {
    for (std::uint64_t found = byte_matches(load_word_in_order(text + at), ':');
         found != 0; found &= found - 1) {
      std::size_t colon =
          at + static_cast<std::size_t>(std::countr_zero(found)) / 8;
      if (!note_colon(colon, colons)) {
        return colons;
      }
    }
  }
  for (; at < length; at++) {
    if (text[at] == ':' && !note_colon(at, colons)) {
      return colons;
    }
  }
  return colons;
}

// A word at a time: lines are scanned for every password stored in place.
bool four_colon_fields(const char *line, std::size_t length,
                       std::string_view (&fields)[4]) {
  std::size_t count = 0;
  std::size_t start = 0;
  std::size_t at = 0;
  for (; at + 8 <= length; at += 8) {
    std::uint64_t word = load_word_in_order(line + at);
    if ((byte_matches(word, '\0') | byte_matches(word, '\n')) != 0) {
      return false;
    }
    for (std::uint64_t colons = byte_matches(word, ':'); colons != 0;
         colons &= colons - 1) {
      std::size_t colon =
          at + static_cast<std::size_t>(std::countr_zero(colons)) / 8;
      if (!end_field(line, colon, count, start, fields)) {
        return false;
      }
    }
  }
  for (; at < length; at++) {
    char c = line[at];
    if (c == '\0' || c == '\n') {
      return false;
    }
    if (c == ':' && !end_field(line, at, count, start, fields)) {
      return false;
    }
  }
  if (count != 3) {
    return false;
  }
  fields[3] = {line + start, length - start};
  return true;
}

bool list_field_round_trips(std::string_view field) {
  return field.empty() || field.back() != ',';
}

bool password_field_writable(std::string_view text) {
  return text.find(':') == std::string_view::npos &&
         text.find('\n') == std::string_view::npos;
}
