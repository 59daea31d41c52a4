#include "ldcache.h"

#include <cstring>

namespace {

constexpr std::string_view MAGIC = "glibc-ld.so.cache1.1";
constexpr std::size_t HEADER_SIZE = 48;
constexpr std::size_t ENTRY_SIZE = 24;
constexpr std::size_t COUNT_AT = 20;
constexpr std::size_t FLAGS_AT = 28;
// Within an entry: flags, then the string offsets of name and file.
constexpr std::size_t NAME_AT = 4;
constexpr std::size_t FILE_AT = 8;
// The byte-order bits of the header's flags: unset, invalid, little, big.
constexpr unsigned ORDER_MASK = 3;
constexpr unsigned ORDER_OF_THIS_MACHINE =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 2 : 3;

std::uint32_t word_at(const std::string &text, std::size_t at) {
  std::uint32_t word;
  std::memcpy(&word, text.data() + at, sizeof word);
  return word;
}

bool terminated_string_at(const std::string &text, std::uint32_t at) {
  return at < text.size() &&
         std::memchr(text.data() + at, '\0', text.size() - at) != nullptr;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number at the digit run, advancing past it; it wraps as the
// loader's own does, so that the same names compare equal.
std::uint32_t digit_run(const char *&text) {
  std::uint32_t value = 0;
  while (is_digit(*text)) {
    value = value * 10 + static_cast<std::uint32_t>(*text++ - '0');
  }
  return value;
}

// The loader's comparison of library names, reduced to equality.
bool same_library(const char *wanted, const char *entry) {
  while (*wanted != '\0') {
    if (is_digit(*wanted) != is_digit(*entry)) {
      return false;
    }
    if (is_digit(*wanted)) {
      if (digit_run(wanted) != digit_run(entry)) {
        return false;
      }
    } else if (*wanted++ != *entry++) {
      return false;
    }
  }
  return *entry == '\0';
}

}  // namespace

std::optional<ld_cache> ld_cache::parse(std::string text) {
  if (text.size() <= HEADER_SIZE || text.compare(0, MAGIC.size(), MAGIC) != 0) {
    return std::nullopt;
  }
  std::uint32_t entries = word_at(text, COUNT_AT);
  unsigned order = static_cast<unsigned char>(text[FLAGS_AT]);
  if ((text.size() - HEADER_SIZE) / ENTRY_SIZE < entries ||
      (order != 0 && (order & ORDER_MASK) != ORDER_OF_THIS_MACHINE)) {
    return std::nullopt;
  }
  for (std::uint32_t entry = 0; entry < entries; entry++) {
    std::size_t at = HEADER_SIZE + entry * ENTRY_SIZE;
    if (!terminated_string_at(text, word_at(text, at + NAME_AT)) ||
        !terminated_string_at(text, word_at(text, at + FILE_AT))) {
      return std::nullopt;
    }
  }
  return ld_cache(std::move(text), entries);
}

std::vector<std::string> ld_cache::files_for(std::string_view library) const {
  std::string wanted(library);
  std::vector<std::string> files;
  for (std::uint32_t entry = 0; entry < entries_; entry++) {
    std::size_t at = HEADER_SIZE + entry * ENTRY_SIZE;
    if (same_library(wanted.c_str(),
                     text_.data() + word_at(text_, at + NAME_AT))) {
      files.emplace_back(text_.data() + word_at(text_, at + FILE_AT));
    }
  }
  return files;
}
