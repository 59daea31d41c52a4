// Small files of the kinds the dynamic loader reads, written by tests: ELF
// objects that ask for an interpreter, libraries and search directories,
// and caches of library names.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct elf_fixture {
  std::string interpreter = {};  // empty: none (statically linked)
  std::vector<std::string> needed = {};
  std::string runpath = {};  // empty: none
  std::string rpath = {};    // empty: none
  bool audit = false;        // a DT_AUDIT entry
};

// A 64-bit object of this machine: one loadable segment holding all of it,
// with the interpreter and the dynamic section inside.
std::string elf_bytes(const elf_fixture &fixture);

// A cache in the loader's own format: entries of library name and file,
// and the byte-order flags of its header (2: little endian).
std::string ld_cache_bytes(
    const std::vector<std::pair<std::string, std::string>> &entries,
    unsigned char order_flags = 2);
