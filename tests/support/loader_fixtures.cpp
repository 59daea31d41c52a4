/*
 * Builds two kinds of loader input in memory: a small 64-bit ELF shared object with chosen dynamic
 * entries, and a library cache in glibc's format. Both come back as strings of raw bytes. The ELF
 * builder fixes its whole layout before writing anything, while the cache builder collects its
 * strings as it fills the entries and writes their total size last.
 */
#include "loader_fixtures.h"

#include <elf.h>

#include <cstdint>
#include <cstring>

namespace {

// Copies the value's bytes as they lie in memory, at an offset that need not be aligned, and grows
// the buffer with zeros if it is too short.
template <typename T>
void put(std::string &bytes, std::size_t at, const T &value) {
  if (bytes.size() < at + sizeof value) {
    bytes.resize(at + sizeof value);
  }
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Offsets of the strings appended to a string table that starts empty.
struct string_table {
  // The leading NUL keeps offset 0 for the empty string. Adding "libc.so" then returns 1, and the
  // next string gets 9.
  std::string text{'\0'};
  Elf64_Xword add(const std::string &string) {
    Elf64_Xword at = text.size();
    text += string;
    text += '\0';
    return at;
  }
};

}  // namespace

// The layout is ELF header, program headers, interpreter path if any, strings, dynamic entries.
// There are no section headers.
std::string elf_bytes(const elf_fixture &fixture) {
  string_table strings;
  std::vector<Elf64_Dyn> dynamic;
  for (const std::string &name : fixture.needed) {
    dynamic.push_back({DT_NEEDED, {strings.add(name)}});
  }
  if (!fixture.runpath.empty()) {
    dynamic.push_back({DT_RUNPATH, {strings.add(fixture.runpath)}});
  }
  if (!fixture.rpath.empty()) {
    dynamic.push_back({DT_RPATH, {strings.add(fixture.rpath)}});
  }
  if (fixture.audit) {
    dynamic.push_back({DT_AUDIT, {strings.add("libaudit.so")}});
  }
  const bool interpreted = !fixture.interpreter.empty();
  const std::size_t segments = interpreted ? 3 : 2;
  const std::size_t interpreter_at =
      sizeof(Elf64_Ehdr) + segments * sizeof(Elf64_Phdr);
  const std::size_t strings_at =
      interpreter_at + (interpreted ? fixture.interpreter.size() + 1 : 0);
  // Rounds up to the 8-byte alignment of the dynamic entries: 177 becomes 184. All strings must
  // have been added by now, since their size moves this offset.
  const std::size_t dynamic_at = (strings_at + strings.text.size() + 7) & ~7UL;
  // This entry holds an address, not a file offset; the two are equal because the load segment
  // maps the file from offset 0 at address 0. Both closing entries must be in before the size is
  // computed.
  dynamic.push_back({DT_STRTAB, {strings_at}});
  dynamic.push_back({DT_NULL, {0}});
  const std::size_t size = dynamic_at + dynamic.size() * sizeof(Elf64_Dyn);

  std::string bytes(size, '\0');
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_phoff = sizeof(Elf64_Ehdr);
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = static_cast<Elf64_Half>(segments);
  put(bytes, 0, header);

  std::size_t at = sizeof(Elf64_Ehdr);
  if (interpreted) {
    // The ELF standard wants this segment ahead of any loadable one. Its size includes the path's
    // NUL.
    Elf64_Phdr interpreter{PT_INTERP,
                           PF_R,
                           interpreter_at,
                           interpreter_at,
                           interpreter_at,
                           fixture.interpreter.size() + 1,
                           fixture.interpreter.size() + 1,
                           1};
    put(bytes, at, interpreter);
    at += sizeof interpreter;
    std::memcpy(bytes.data() + interpreter_at, fixture.interpreter.c_str(),
                fixture.interpreter.size() + 1);
  }
  Elf64_Phdr load{PT_LOAD, PF_R, 0, 0, 0, size, size, 0x1000};
  put(bytes, at, load);
  at += sizeof load;
  const std::size_t dynamic_size = dynamic.size() * sizeof(Elf64_Dyn);
  Elf64_Phdr dynamic_segment{PT_DYNAMIC, PF_R,         dynamic_at,   dynamic_at,
                             dynamic_at, dynamic_size, dynamic_size, 8};
  put(bytes, at, dynamic_segment);
  std::memcpy(bytes.data() + strings_at, strings.text.data(),
              strings.text.size());
  std::memcpy(bytes.data() + dynamic_at, dynamic.data(), dynamic_size);
  return bytes;
}

// Each entry points to two strings, a pair's first and second, by offsets from the start of the
// file. With two entries the strings begin at 48 + 2 * 24 = 96; if the first is "liba.so", its
// partner is at 104. Entries keep the caller's order.
std::string ld_cache_bytes(
    const std::vector<std::pair<std::string, std::string>> &entries,
    unsigned char order_flags) {
  const std::size_t header_size = 48;
  const std::size_t entry_size = 24;
  const std::size_t strings_at = header_size + entries.size() * entry_size;
  std::string strings;
  std::string bytes(strings_at, '\0');
  // Exactly 20 characters without a NUL, as the entry count follows directly at offset 20.
  std::memcpy(bytes.data(), "glibc-ld.so.cache1.1", 20);
  put(bytes, 20, static_cast<std::uint32_t>(entries.size()));
  bytes[28] = static_cast<char>(order_flags);
  for (std::size_t i = 0; i < entries.size(); i++) {
    std::size_t at = header_size + i * entry_size;
    put(bytes, at, static_cast<std::int32_t>(0x0303));
    // The offset must be taken before the string is appended, while the size still marks where it
    // will start.
    put(bytes, at + 4, static_cast<std::uint32_t>(strings_at + strings.size()));
    strings += entries[i].first + '\0';
    put(bytes, at + 8, static_cast<std::uint32_t>(strings_at + strings.size()));
    strings += entries[i].second + '\0';
  }
  // Known only once the loop has gathered every string.
  put(bytes, 24, static_cast<std::uint32_t>(strings.size()));
  return bytes + strings;
}
