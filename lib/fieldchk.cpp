#include "fieldchk.h"

#include <ctype.h>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

int check_field_chars(const char *field, const char *forbidden) {
  if (field == nullptr) {
    return -1;
  }
  // Comes before the printable test, so a field failing both gives -1: "a:\t" with ":" forbidden
  // is -1, not 1.
  if (std::strpbrk(field, forbidden) != nullptr) {
    return -1;
  }
  // The current locale's classification table, looked up once per field:
  // the same test isprint makes, without a call per character.
  const unsigned short *classes = *__ctype_b_loc();
  for (const char *p = field; *p != '\0'; p++) {
    if ((classes[static_cast<unsigned char>(*p)] & _ISprint) == 0) {
      return 1;
    }
  }
  return 0;
}

void prompt_field(char *buffer, int size, const char *prompt) {
  char answer[200];
  int work_size = std::min(size, static_cast<int>(sizeof answer));
  std::printf("\t%s [%s]: ", prompt, buffer);
  std::fflush(stdout);
  if (std::fgets(answer, work_size, stdin) == nullptr) {
    return;
  }
  // Without a newline the line did not fit or input ended early, and the current value stays.
  char *newline = std::strchr(answer, '\n');
  if (newline == nullptr) {
    return;
  }
  *newline = '\0';
  // Tested before trimming, so an answer of blanks alone gets past here, trims to length 0 and
  // empties the buffer.
  if (answer[0] == '\0') {
    return;
  }
  char *end = answer + std::strlen(answer);
  while (end > answer && std::isspace(static_cast<unsigned char>(end[-1]))) {
    *--end = '\0';
  }
  char *start = answer;
  while (std::isspace(static_cast<unsigned char>(*start))) {
    start++;
  }
  std::size_t length =
      std::min(std::strlen(start), static_cast<std::size_t>(work_size - 1));
  std::memcpy(buffer, start, length);
  buffer[length] = '\0';
  buffer[work_size - 1] = '\0';
}
