// What the kernel and the dynamic loader read from an ELF file of this
// machine to start it or load it: its interpreter, the objects it makes the
// loader load, and the directories it names for their search.
#pragma once

#include <string>
#include <vector>

enum class elf_kind {
  foreign,    // no ELF file of this machine: the loader passes it over
  malformed,  // one of this machine, but not read through here
  object,     // read: the fields below hold what it asks for
};

struct elf_info {
  elf_kind kind = elf_kind::foreign;
  bool has_interpreter = false;  // PT_INTERP: dynamically linked
  std::string interpreter;
  // DT_NEEDED, DT_AUXILIARY and DT_FILTER names, in the file's order.
  std::vector<std::string> loads;
  // DT_RPATH and DT_RUNPATH texts: lists separated by colons.
  std::vector<std::string> search_paths;
  // DT_AUDIT or DT_DEPAUDIT: the object asks for auditing libraries.
  bool asks_for_audit = false;
};

// Reads the file open for reading at fd. Every string and the dynamic
// section are read where the loader finds them once it has mapped the
// file: at their addresses, through the loadable segments.
elf_info read_elf_info(int fd);
