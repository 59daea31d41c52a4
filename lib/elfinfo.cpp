/*
 * Reads an ELF file with positioned reads, mapping nothing: the header first, then the program
 * header table, and from that the interpreter and the dynamic section. The loadable segments
 * gathered from the table turn the addresses in the dynamic section into file offsets, so the
 * whole table is walked before that section is read. The kind starts at the worst verdict and
 * rises with each stage passed, so an early return already carries the right answer; other fields
 * may then be half filled and count only for an object.
 */
#include "elfinfo.h"

#include <elf.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <optional>

namespace {

#if defined(__x86_64__) && defined(__LP64__)
constexpr Elf64_Half HOST_MACHINE = EM_X86_64;
#elif defined(__aarch64__)
constexpr Elf64_Half HOST_MACHINE = EM_AARCH64;
#else
// No other machine is read here: every file counts as foreign.
constexpr Elf64_Half HOST_MACHINE = EM_NONE;
#endif
constexpr unsigned char HOST_DATA =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// Fills the whole buffer or fails: pread may return fewer bytes than asked, so it loops, and a
// file ending early counts as a failure. A size of zero succeeds without reading.
bool read_at(int fd, void *buffer, std::size_t size, off_t offset) {
  auto *bytes = static_cast<char *>(buffer);
  while (size > 0) {
    ssize_t got = pread(fd, bytes, size, offset);
    if (got <= 0) {
      return false;
    }
    bytes += got;
    size -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

// Bytes of the file as the loader maps them: the file part of one loadable
// segment.
struct mapped_bytes {
  off_t offset;
  // Counts from the offset to the end of the segment's file part, so it bounds whatever is read
  // there.
  std::size_t size;
};

// Good for one read(): a second would add the same segments again, and locate() would then find
// each address twice and refuse it. The descriptor is borrowed and stays open.
class elf_reader {
 public:
  explicit elf_reader(int fd) : fd_(fd) {}
  elf_info read();

 private:
  bool read_header(Elf64_Ehdr &header, elf_info &info) const;
  bool read_interpreter(const Elf64_Phdr &segment, elf_info &info) const;
  bool read_dynamic(const Elf64_Phdr &segment, elf_info &info) const;
  std::optional<mapped_bytes> locate(Elf64_Addr address) const;
  bool read_string(Elf64_Addr address, std::string &text) const;

  int fd_;
  std::vector<Elf64_Phdr> loadable_;
};

// True when it is an ELF file of this machine that the loader would go on
// to read; info.kind tells foreign from malformed otherwise.
bool elf_reader::read_header(Elf64_Ehdr &header, elf_info &info) const {
  info.kind = elf_kind::foreign;
  // The EM_NONE test is needed because a file whose machine field is zero would otherwise match on
  // a host not supported here.
  if (!read_at(fd_, &header, sizeof header, 0) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_machine != HOST_MACHINE || HOST_MACHINE == EM_NONE) {
    return false;
  }
  info.kind = elf_kind::malformed;
  // The entry size must match because read() takes the table as an array of Elf64_Phdr.
  return header.e_ident[EI_DATA] == HOST_DATA &&
         header.e_ident[EI_VERSION] == EV_CURRENT &&
         header.e_version == EV_CURRENT &&
         (header.e_type == ET_EXEC || header.e_type == ET_DYN) &&
         header.e_phentsize == sizeof(Elf64_Phdr);
}

// As the kernel takes it: a terminated path of sensible length.
bool elf_reader::read_interpreter(const Elf64_Phdr &segment,
                                  elf_info &info) const {
  if (segment.p_filesz < 2 || segment.p_filesz > PATH_MAX) {
    return false;
  }
  std::string text(segment.p_filesz, '\0');
  if (!read_at(fd_, text.data(), text.size(),
               static_cast<off_t>(segment.p_offset)) ||
      text.back() != '\0') {
    return false;
  }
  text.resize(std::strlen(text.c_str()));
  info.has_interpreter = true;
  info.interpreter = std::move(text);
  return true;
}

// The loadable segment whose file part holds the address; none when no
// segment or more than one (they would be mapped over each other) does.
std::optional<mapped_bytes> elf_reader::locate(Elf64_Addr address) const {
  std::optional<mapped_bytes> found;
  for (const Elf64_Phdr &segment : loadable_) {
    // Testing the lower bound first keeps the unsigned subtraction from wrapping, and comparing
    // the difference avoids an overflowing sum of address and size.
    if (address < segment.p_vaddr ||
        address - segment.p_vaddr >= segment.p_filesz) {
      continue;
    }
    if (found) {
      return std::nullopt;
    }
    // With p_vaddr 0x1000, p_offset 0x200 and p_filesz 0x300, address 0x1100 gives a skip of
    // 0x100, hence offset 0x300 with 0x200 bytes left.
    Elf64_Addr skip = address - segment.p_vaddr;
    found = mapped_bytes{static_cast<off_t>(segment.p_offset + skip),
                         static_cast<std::size_t>(segment.p_filesz - skip)};
  }
  return found;
}

bool elf_reader::read_string(Elf64_Addr address, std::string &text) const {
  std::optional<mapped_bytes> bytes = locate(address);
  if (!bytes) {
    return false;
  }
  text.clear();
  char piece[256];
  while (text.size() < bytes->size) {
    std::size_t want = std::min(sizeof piece, bytes->size - text.size());
    if (!read_at(fd_, piece, want,
                 bytes->offset + static_cast<off_t>(text.size()))) {
      return false;
    }
    const void *end = std::memchr(piece, '\0', want);
    if (end != nullptr) {
      text.append(piece, static_cast<const char *>(end) - piece);
      return true;
    }
    text.append(piece, want);
  }
  // The segment's file part ended before a NUL.
  return false;
}

bool elf_reader::read_dynamic(const Elf64_Phdr &segment, elf_info &info) const {
  std::optional<mapped_bytes> bytes = locate(segment.p_vaddr);
  if (!bytes) {
    return false;
  }
  Elf64_Addr strtab = 0;
  // Kept as offsets until the loop is over, since DT_STRTAB may come after the entries that need
  // it.
  std::vector<std::pair<Elf64_Sxword, Elf64_Xword>> strings;
  bool ended = false;
  for (std::size_t at = 0; !ended && at + sizeof(Elf64_Dyn) <= bytes->size;
       at += sizeof(Elf64_Dyn)) {
    Elf64_Dyn entry;
    if (!read_at(fd_, &entry, sizeof entry,
                 bytes->offset + static_cast<off_t>(at))) {
      return false;
    }
    switch (entry.d_tag) {
      case DT_NULL:
        ended = true;
        break;
      case DT_STRTAB:
        strtab = entry.d_un.d_ptr;
        break;
      case DT_NEEDED:
      case DT_AUXILIARY:
      case DT_FILTER:
      case DT_RPATH:
      case DT_RUNPATH:
        strings.emplace_back(entry.d_tag, entry.d_un.d_val);
        break;
      case DT_AUDIT:
      case DT_DEPAUDIT:
        info.asks_for_audit = true;
        break;
      default:
        break;
    }
  }
  // A table without DT_NULL ran to the end of the segment's file part; a missing string table
  // matters only if some entry names a string.
  if (!ended || (!strings.empty() && strtab == 0)) {
    return false;
  }
  for (const auto &[tag, offset] : strings) {
    std::string text;
    // A sum below strtab has wrapped past the top of the address space.
    if (strtab + offset < strtab || !read_string(strtab + offset, text)) {
      return false;
    }
    bool path = tag == DT_RPATH || tag == DT_RUNPATH;
    (path ? info.search_paths : info.loads).push_back(std::move(text));
  }
  return true;
}

elf_info elf_reader::read() {
  elf_info info;
  Elf64_Ehdr header;
  if (!read_header(header, info)) {
    return info;
  }
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  if (!read_at(fd_, segments.data(), segments.size() * sizeof(Elf64_Phdr),
               static_cast<off_t>(header.e_phoff))) {
    return info;
  }
  const Elf64_Phdr *dynamic = nullptr;
  for (const Elf64_Phdr &segment : segments) {
    if (segment.p_type == PT_LOAD) {
      loadable_.push_back(segment);
    } else if (segment.p_type == PT_DYNAMIC) {
      // No linker writes two; which one counts would be the loader's choice.
      if (dynamic != nullptr) {
        return info;
      }
      dynamic = &segment;
    } else if (segment.p_type == PT_INTERP && !info.has_interpreter &&
               !read_interpreter(segment, info)) {
      return info;
    }
  }
  // A file without a dynamic section is still an object, with empty lists.
  if (dynamic != nullptr && !read_dynamic(*dynamic, info)) {
    return info;
  }
  info.kind = elf_kind::object;
  return info;
}

}  // namespace

elf_info read_elf_info(int fd) { return elf_reader(fd).read(); }
