// Line routines of the account files, shaped like fgets and fputs so that the
// record-operation tables can hold either.
#pragma once

#include <cstddef>
#include <cstdio>

// Reads one logical line, joining a physical line that ends in backslash and
// newline with the next one. Null only when nothing at all was read.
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
