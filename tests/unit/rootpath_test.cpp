// Paths below the account root: what "..", links and the name at the end
// reach, with the kernel's in-root lookup and with the walk that stands in
// for it on a kernel without one.
#include "rootpath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

struct Case {
  const char *path;
  int flags;
  const char *expected;  // the file's contents, or the error's text
};

// The tree below base/tree, and a file outside it that no path reaches.
void plant(const TempDir &base) {
  write_file(base / "outside", "outside");
  const std::string tree = base / "tree";
  fs::create_directories(tree + "/etc");
  fs::create_directories(tree + "/deep/er");
  write_file(tree + "/etc/group", "inside");
  fs::create_symlink("/etc", tree + "/absolute");
  fs::create_symlink("../../../../outside", tree + "/deep/er/up");
  fs::create_symlink("/../outside", tree + "/rooted");
  fs::create_symlink("group", tree + "/etc/final");
  fs::create_symlink("loop-b", tree + "/loop-a");
  fs::create_symlink("loop-a", tree + "/loop-b");
  fs::create_symlink("/proc/self/root/etc/group", tree + "/magic");
}

const Case cases[] = {
    {"/etc/group", 0, "inside"},
    {"etc/group", 0, "inside"},
    {"/../../etc/./group", 0, "inside"},
    {"/deep/../etc/group", 0, "inside"},
    {"/absolute/group", 0, "inside"},
    {"/deep/er/up", 0, "No such file or directory"},
    {"/rooted", 0, "No such file or directory"},
    {"/etc/final", 0, "inside"},
    {"/etc/final", O_NOFOLLOW, "Too many levels of symbolic links"},
    {"/loop-a", 0, "Too many levels of symbolic links"},
    {"/etc/group/x", 0, "Not a directory"},
};

// What each case opens, one line each, in a child whose account root is
// base/tree.
std::string open_every_case(const TempDir &base, bool kernel) {
  RunResult result = run_in_child([&] {
    if (!kernel && !hide_openat2()) {
      return 125;
    }
    set_account_root(owned_fd(open((base / "tree").c_str(), O_PATH)));
    for (const Case &c : cases) {
      owned_fd fd = open_in_root(c.path, O_RDONLY | c.flags);
      char text[64] = "";
      if (!fd) {
        std::snprintf(text, sizeof text, "%s", std::strerror(errno));
      } else if (read(fd.get(), text, sizeof text - 1) < 0) {
        return 126;
      }
      std::printf("%s\n", text);
    }
    return 0;
  });
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

std::string expected_lines() {
  std::string lines;
  for (const Case &c : cases) {
    lines += std::string(c.expected) + "\n";
  }
  return lines;
}

TEST(OpenInRoot, StaysBelowTheRootWithTheKernelsLookup) {
  TempDir base;
  plant(base);
  EXPECT_EQ(open_every_case(base, true), expected_lines());
}

TEST(OpenInRoot, StaysBelowTheRootWithItsOwnWalk) {
  TempDir base;
  plant(base);
  EXPECT_EQ(open_every_case(base, false), expected_lines());
}

// A magic link of /proc is refused by the kernel's lookup; the walk reads
// it as the text it shows, which leads below the root again. Neither
// reaches the machine's own files.
TEST(OpenInRoot, NeverPassesThroughAMagicLink) {
  TempDir base;
  plant(base);
  fs::create_directories(base / "tree/proc");
  for (bool kernel : {true, false}) {
    RunResult result = run_in_child([&] {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount("proc", (base / "tree/proc").c_str(), "proc", 0, nullptr) !=
              0 ||
          (!kernel && !hide_openat2())) {
        return 125;
      }
      set_account_root(owned_fd(open((base / "tree").c_str(), O_PATH)));
      owned_fd fd = open_in_root("/magic", O_RDONLY);
      char text[64] = "";
      if (fd && read(fd.get(), text, sizeof text - 1) < 0) {
        return 126;
      }
      std::printf("%s", fd ? text : std::strerror(errno));
      return 0;
    });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              kernel ? "Too many levels of symbolic links" : "inside");
  }
}

TEST(OpenParentInRoot, GivesTheDirectoryAndTheName) {
  TempDir base;
  plant(base);
  RunResult result = run_in_child([&] {
    set_account_root(owned_fd(open((base / "tree").c_str(), O_PATH)));
    parent_directory parent;
    if (!open_parent_in_root("/absolute/group", &parent)) {
      return 1;
    }
    owned_fd fd(openat(parent.dir.get(), parent.name.c_str(), O_RDONLY));
    char text[64] = "";
    if (!fd || read(fd.get(), text, sizeof text - 1) < 0) {
      return 2;
    }
    std::printf("%s %s %d", parent.name.c_str(), text,
                open_parent_in_root("/etc/..", &parent) ? 0 : errno);
    return 0;
  });
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "group inside " + std::to_string(EINVAL));
}

}  // namespace
