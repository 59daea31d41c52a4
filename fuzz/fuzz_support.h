// Small helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "logindefs.h"

// Stops the fuzzer with the current input when an expectation fails.
#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : std::abort())

inline std::string text_of(const std::uint8_t *data, std::size_t size) {
  return std::string(reinterpret_cast<const char *>(data), size);
}

// A line as a load hands it to name_length: no NUL byte, no newline.
inline bool whole_line(const std::string &line) {
  return line.find_first_of(std::string_view("\0\n", 2)) == std::string::npos;
}

// A name that begins with "+" or "-" marks a compatibility line, which a
// load never gives a record.
inline bool marker_name(const std::string &name) {
  return !name.empty() && (name[0] == '+' || name[0] == '-');
}

// The length of the line as a parser reads it: up to a NUL byte, and then
// before the last newline, if any.
inline std::size_t parsed_length(const std::string &line) {
  std::string_view text(line.c_str());
  std::size_t newline = text.rfind('\n');
  return newline != std::string_view::npos ? newline : text.size();
}

// The reference the parsers are held to: the line as a parser reads it
// (parsed_length) cut at every colon, and a field's names cut at every
// comma, a comma at the very end and an empty field giving none.
inline std::vector<std::string> reference_fields(const std::string &line) {
  std::string text = line.substr(0, parsed_length(line));
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t colon; (colon = text.find(':', start)) != std::string::npos;
       start = colon + 1) {
    fields.push_back(text.substr(start, colon - start));
  }
  fields.push_back(text.substr(start));
  return fields;
}

inline std::vector<std::string> reference_names(const std::string &field) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < field.size()) {
    std::size_t comma = field.find(',', start);
    if (comma == std::string::npos) {
      names.push_back(field.substr(start));
      break;
    }
    names.push_back(field.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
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

// A block of the given size, aligned for any record.
class record_block {
 public:
  explicit record_block(std::size_t bytes)
      : storage_(bytes / sizeof(std::max_align_t) + 1) {}
  void *get() { return storage_.data(); }

 private:
  std::vector<std::max_align_t> storage_;
};

// A directory of the process's own for files a target writes, in memory
// where the system has a memory file system.
inline const std::string &scratch_directory() {
  static const std::string path = [] {
    char in_memory[] = "/dev/shm/murrel-fuzz-XXXXXX";
    char on_disk[] = "/tmp/murrel-fuzz-XXXXXX";
    char *made = mkdtemp(in_memory);
    if (made == nullptr) {
      made = mkdtemp(on_disk);
    }
    FUZZ_CHECK(made != nullptr);
    return std::string(made);
  }();
  return path;
}

inline void remove_scratch_directory() {
  std::error_code ignored;
  std::filesystem::remove_all(scratch_directory(), ignored);
}

// No definitions file: groups are neither merged nor split, nothing of
// this machine is read, and the scratch directory goes at exit.
inline void read_no_login_definitions() {
  static const std::string no_definitions =
      scratch_directory() + "/no-login.defs";
  logindefs_set_path(no_definitions.c_str());
  std::atexit(remove_scratch_directory);
}

inline void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  FUZZ_CHECK(out.good());
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
