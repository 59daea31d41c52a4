// Line routines of the account files, shaped like fgets and fputs so that the
// record-operation tables can hold either.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

// Reads one logical line, joining a physical line that ends in backslash and
// newline with the next one. Null only when nothing at all was read.
//
// The rule has two other readers, kept apart because each works where this
// one cannot, and fuzz/fuzz_continued_line.cpp holds them to its lines: the
// load's next_continued_line (commonio_load.cpp) splits a file already in
// memory into offsets for each line's raw bytes, without a stream or a
// fixed-size buffer, which a reader over fgets cannot give; fgetsgent
// (gsent.cpp) calls this one again to go on with a line longer than its
// buffer, and only adds what this one, bounded by one buffer, cannot see:
// a backslash cut from its newline at the buffer's end.
char *read_continued_line(char *buffer, int size, FILE *stream);

// Whether the text read into the buffer is only the start of a longer line:
// it has no newline, the stream goes on, and the read filled the buffer. A
// read that stopped short without a newline met a NUL byte, which ends the
// text: its line ends there instead of swallowing the next one.
bool line_goes_on(const char *buffer, int size, FILE *stream);

// Writes the text without a newline: 0, or -1 when writing fails.
int write_line_text(const char *text, FILE *stream);

// Where the second colon-separated field of a line of the given length
// lies, the password of group and group-shadow lines: false when the line
// has fewer than three fields.
bool second_colon_field(const char *line, std::size_t length,
                        std::size_t *start, std::size_t *field_length);
// The same, where the line's first name_length bytes are known to be its
// first field: the scan starts after them.
bool second_colon_field_after(const char *line, std::size_t length,
                              std::size_t name_length, std::size_t *start,
                              std::size_t *field_length);

// The colons of a text: where its first three are, and how many it has,
// counted up to four.
struct first_colons {
  std::size_t count;
  std::size_t at[3];
};
first_colons find_first_colons(const char *text, std::size_t length);
// Field `field` (1 to 3) of a text with exactly three colons, those found:
// from after colon field - 1 to the next colon or the end.
inline std::string_view field_between(const char *text, std::size_t length,
                                      const first_colons &colons,
                                      std::size_t field) {
  std::size_t start = colons.at[field - 1] + 1;
  std::size_t end = field < 3 ? colons.at[field] : length;
  return {text + start, end - start};
}

// The high bit of each byte of the word that is c, exactly: no carry runs
// from one byte into the next.
inline std::uint64_t byte_matches(std::uint64_t word, char c) {
  std::uint64_t x =
      word ^ (0x0101010101010101u * static_cast<unsigned char>(c));
  return ~(((x & 0x7f7f7f7f7f7f7f7fu) + 0x7f7f7f7f7f7f7f7fu) | x) &
         0x8080808080808080u;
}

// The eight bytes at p, the first one lowest, as byte_matches reads them.
inline std::uint64_t load_word_in_order(const char *p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) {
    word = __builtin_bswap64(word);
  }
  return word;
}

// Whether a name may end a line: the line readers take a backslash before
// a newline as a continuation, so a line ending in one would be joined with
// the next when read back.
inline bool may_end_line(std::string_view name) {
  return name.empty() || name.back() != '\\';
}

// Whether a comma-separated list field reads back as it is written: a
// split drops a trailing comma.
bool list_field_round_trips(std::string_view field);

// The same for a member list, whose names the writers also refuse where
// one ends in a backslash (may_end_line).
bool member_field_round_trips(std::string_view field);

// Whether a text may be a password field: it has no colon and no newline.
bool password_field_writable(std::string_view text);

// Splits the text at each ':' in place (each becomes a NUL byte) into at
// most `most` fields; their count, or most + 1 when there are more. The one
// field splitter of group and group-shadow lines.
int split_colon_fields(char *text, char **fields, int most);

// What a field check makes of a null field.
enum class null_field {
  refused,       // the record writers of the engine's databases
  written_empty  // putsgent: a null password is written as ""
};
// Whether a writer can write the field so that it reads back as itself: it
// holds none of the separators; a null field as the rule says.
bool field_writable(const char *text, const char *separators, null_field null);
// Whether each name of a list (null: no list) reads back from a
// comma-separated field as itself; where any of them may end a line (a
// member list, names_end_lines), none may end in a backslash either
// (may_end_line).
bool names_writable(char *const *list, bool names_end_lines);
