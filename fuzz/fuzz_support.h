// Small helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Stops the fuzzer with the current input when an expectation fails.
#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : std::abort())

inline std::string text_of(const std::uint8_t *data, std::size_t size) {
  return std::string(reinterpret_cast<const char *>(data), size);
}

// Copies a null-terminated name list, so that it outlives the parser's
// static storage.
inline std::vector<std::string> names_of(char *const *list) {
  std::vector<std::string> names;
  for (; *list != nullptr; list++) {
    names.emplace_back(*list);
  }
  return names;
}

// A list written out and read back loses a final empty name: "a," reads
// as "a" alone.
inline bool survives_writing(const std::vector<std::string> &names) {
  return names.empty() || !names.back().empty();
}
