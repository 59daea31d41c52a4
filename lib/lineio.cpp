#include "lineio.h"

#include <algorithm>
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

// How far a field is looked through a byte at a time. Most password
// fields are a byte or two long, and memchr would read past the line into
// a cache line that nothing else needs: memchr alone took 1.15-1.19 times
// as long on e-1000000 and none-1000000 (build/default/bench/murrel_bench
// --murrel-before BINARY e-1000000 none-1000000, with SHORT_FIELD 0 in BINARY).
constexpr std::size_t SHORT_FIELD = 16;

bool second_colon_field_after(const char *line, std::size_t length,
                              std::size_t name_length, std::size_t *start,
                              std::size_t *field_length) {
  if (name_length >= length || line[name_length] != ':') {
    return second_colon_field(line, length, start, field_length);
  }
  std::size_t from = name_length + 1;
  std::size_t end = from;
  std::size_t near_end = std::min(length, from + SHORT_FIELD);
  while (end < near_end && line[end] != ':') {
    end++;
  }
  if (end == near_end) {
    const auto *colon =
        static_cast<const char *>(std::memchr(line + end, ':', length - end));
    if (colon == nullptr) {
      return false;
    }
    end = static_cast<std::size_t>(colon - line);
  }
  *start = from;
  *field_length = end - from;
  return true;
}

namespace {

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
  if (at == length) {
    return colons;
  }
  if (length < 8) {
    for (; at < length; at++) {
      if (text[at] == ':' && !note_colon(at, colons)) {
        return colons;
      }
    }
    return colons;
  }
  // The rest in the last eight bytes, those seen already masked off.
  std::size_t last = length - 8;
  std::uint64_t found = byte_matches(load_word_in_order(text + last), ':') &
                        (~std::uint64_t{0} << (8 * (at - last)));
  for (; found != 0; found &= found - 1) {
    std::size_t colon =
        last + static_cast<std::size_t>(std::countr_zero(found)) / 8;
    if (!note_colon(colon, colons)) {
      return colons;
    }
  }
  return colons;
}

bool list_field_round_trips(std::string_view field) {
  return field.empty() || field.back() != ',';
}

// No name ends in a backslash: neither the last nor one before a comma.
bool member_field_round_trips(std::string_view field) {
  return list_field_round_trips(field) && may_end_line(field) &&
         field.find("\\,") == std::string_view::npos;
}

// Both bytes in one pass, sixteen at a time (vector instructions where the
// target has them) or, for a short text, a word at a time, the last block
// read whole where it overlaps the one before: it runs for every password
// stored in place, once for each file it goes to.
bool password_field_writable(std::string_view text) {
  using bytes = unsigned char __attribute__((vector_size(16)));
  const char *p = text.data();
  std::size_t length = text.size();
  if (length < sizeof(std::uint64_t)) {
    for (std::size_t at = 0; at < length; at++) {
      if (p[at] == ':' || p[at] == '\n') {
        return false;
      }
    }
    return true;
  }
  if (length < sizeof(bytes)) {
    // Two words, the second ending with the text.
    std::uint64_t first = load_word_in_order(p);
    std::uint64_t last = load_word_in_order(p + length - sizeof last);
    return (byte_matches(first, ':') | byte_matches(first, '\n') |
            byte_matches(last, ':') | byte_matches(last, '\n')) == 0;
  }
  bytes found = {};
  auto look_at = [&](std::size_t at) {
    bytes block;
    std::memcpy(&block, p + at, sizeof block);
    found |= reinterpret_cast<bytes>((block == ':') | (block == '\n'));
  };
  for (std::size_t at = 0; at + sizeof(bytes) <= length; at += sizeof(bytes)) {
    look_at(at);
  }
  look_at(length - sizeof(bytes));
  std::uint64_t halves[2];
  std::memcpy(halves, &found, sizeof halves);
  return (halves[0] | halves[1]) == 0;
}

int split_colon_fields(char *text, char **fields, int most) {
  int count = 1;
  fields[0] = text;
  for (char *colon; (colon = std::strchr(text, ':')) != nullptr;) {
    if (count == most) {
      return most + 1;
    }
    *colon = '\0';
    text = colon + 1;
    fields[count++] = text;
  }
  return count;
}

bool field_writable(const char *text, const char *separators, null_field null) {
  if (text == nullptr) {
    return null == null_field::written_empty;
  }
  return std::strpbrk(text, separators) == nullptr;
}

bool names_writable(char *const *list, bool names_end_lines) {
  for (std::size_t i = 0; list != nullptr && list[i] != nullptr; i++) {
    if (std::strpbrk(list[i], ",:\n") != nullptr ||
        (names_end_lines && !may_end_line(list[i]))) {
      return false;
    }
  }
  return true;
}
