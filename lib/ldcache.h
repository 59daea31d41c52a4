// The dynamic loader's cache (/etc/ld.so.cache): which files it names for
// a library. Only the format the C library's loader reads on its own is
// taken: "glibc-ld.so.cache1.1" at the start, in this machine's byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class ld_cache {
 public:
  // Nothing when the text is not a cache in that format, or names a string
  // outside itself.
  static std::optional<ld_cache> parse(std::string text);

  // The file of every entry whose name is the library's as the loader
  // compares them (digit runs by their value: "libx.so.01" is
  // "libx.so.1"), whatever the machine and capabilities it is marked for.
  std::vector<std::string> files_for(std::string_view library) const;

 private:
  ld_cache(std::string text, std::uint32_t entries)
      : text_(std::move(text)), entries_(entries) {}
  std::string text_;
  std::uint32_t entries_;
};
