// What is read from an ELF file for the loader: the test's own stand-ins
// as the linker made them, fixtures, and files the loader passes over or
// cannot read.
#include "elfinfo.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "loader_fixtures.h"
#include "scoped.h"
#include "test_support.h"

namespace {

using names = std::vector<std::string>;

elf_info read_file_info(const std::string &path) {
  owned_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return read_elf_info(fd.get());
}

elf_info read_bytes_info(const std::string &bytes) {
  TempDir dir;
  write_file(dir / "object", bytes);
  return read_file_info(dir / "object");
}

TEST(ElfInfo, ReadsWhatTheLinkerWrote) {
  elf_info dynamic = read_file_info(DYNAMIC_CACHE_TOOL);
  EXPECT_EQ(dynamic.kind, elf_kind::object);
  EXPECT_TRUE(dynamic.has_interpreter);
  EXPECT_EQ(dynamic.interpreter, "/lib64/ld-linux-x86-64.so.2");
  EXPECT_EQ(dynamic.loads, names{"libc.so.6"});
  EXPECT_FALSE(dynamic.asks_for_audit);

  elf_info fixed = read_file_info(FAKE_CACHE_TOOL);
  EXPECT_EQ(fixed.kind, elf_kind::object);
  EXPECT_FALSE(fixed.has_interpreter);
  EXPECT_EQ(fixed.loads, names{});
}

TEST(ElfInfo, ReadsEveryNameAndPathInOrder) {
  elf_info info = read_bytes_info(elf_bytes({.interpreter = "/lib/ld.so",
                                             .needed = {"liba.so", "libb.so"},
                                             .runpath = "$ORIGIN/../lib",
                                             .rpath = "/opt/lib",
                                             .audit = true}));
  EXPECT_EQ(info.kind, elf_kind::object);
  EXPECT_EQ(info.interpreter, "/lib/ld.so");
  EXPECT_EQ(info.loads, (names{"liba.so", "libb.so"}));
  EXPECT_EQ(info.search_paths, (names{"$ORIGIN/../lib", "/opt/lib"}));
  EXPECT_TRUE(info.asks_for_audit);
}

// Byte offsets in the fixture: the header, then the loadable segment's
// program header (there is no interpreter), then the dynamic one.
constexpr std::size_t DYNAMIC_SEGMENT = sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr);

std::string with_byte(std::string bytes, std::size_t at, char value) {
  bytes[at] = value;
  return bytes;
}

TEST(ElfInfo, TellsForeignFilesFromMalformedOnes) {
  const std::string object = elf_bytes({.needed = {"liba.so"}});
  struct {
    std::string bytes;
    elf_kind kind;
  } cases[] = {
      {"#!/bin/sh\n", elf_kind::foreign},
      {"", elf_kind::foreign},
      {with_byte(object, EI_CLASS, ELFCLASS32), elf_kind::foreign},
      {with_byte(object, offsetof(Elf64_Ehdr, e_machine), EM_AARCH64),
       elf_kind::foreign},
      {with_byte(object, EI_DATA, ELFDATA2MSB), elf_kind::malformed},
      {with_byte(object, offsetof(Elf64_Ehdr, e_type), ET_REL),
       elf_kind::malformed},
      {object.substr(0, sizeof(Elf64_Ehdr) + 8), elf_kind::malformed},
      // The dynamic section's address moved past the loadable segment.
      {with_byte(object, DYNAMIC_SEGMENT + offsetof(Elf64_Phdr, p_vaddr) + 2,
                 1),
       elf_kind::malformed},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(read_bytes_info(c.bytes).kind, c.kind)
        << testing::PrintToString(c.bytes.substr(0, 24));
  }
}

}  // namespace
