// Runs a record writer on a memory stream, or a formatter into a string,
// and returns what it wrote. Header only, so that the fuzz targets, which
// do without the test framework, use it too.
#pragma once

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "scoped.h"

struct Written {
  int result;        // what the writer returned
  int error;         // errno right after the call, set to 0 before it
  std::string text;  // everything it wrote
};

template <typename Record>
Written write_to_memory(int (*writer)(const Record *, FILE *),
                        std::type_identity_t<const Record *> record) {
  char *buffer = nullptr;
  std::size_t size = 0;
  FILE *stream = open_memstream(&buffer, &size);
  if (stream == nullptr) {
    throw std::runtime_error("open_memstream failed");
  }
  errno = 0;
  int result = writer(record, stream);
  int error = errno;
  std::fclose(stream);
  malloc_ptr<char> text(buffer);
  return {result, error, std::string(text.get(), size)};
}

// What a binding's format slot writes for the record.
template <typename Record>
std::string formatted(std::size_t (*format)(const Record *, char *,
                                            std::size_t),
                      const Record *record) {
  std::string text(format(record, nullptr, 0), '\0');
  format(record, text.data(), text.size());
  return text;
}
