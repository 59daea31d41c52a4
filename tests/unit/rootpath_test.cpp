// Resolving paths below a root with descriptors: where links lead, what
// ".." reaches, and when a missing file is only root's to make.
#include "rootpath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

struct WalkCase {
  // Also becomes part of the test's name through the generator at the end of the table, so it has
  // to be unique and made of letters, digits or underscores.
  const char *label;
  // Alters the common tree, which already holds usr/lib/libx.so, before the walk starts.
  std::function<void(const TempDir &)> plant;
  const char *path;
  path_state state;
};

void PrintTo(const WalkCase &c, std::ostream *os) { *os << c.label; }

class RootWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(RootWalk, FindsWhatOnlyRootCouldHavePutThere) {
  const WalkCase &c = GetParam();
  TempDir root;
  fs::create_directories(root / "usr/lib");
  write_file(root / "usr/lib/libx.so", "x");
  c.plant(root);
  // O_PATH gives a descriptor that serves as the starting point for lookups without opening the
  // directory for reading.
  owned_fd root_fd(open(root.path().c_str(), O_PATH | O_DIRECTORY));
  found_path found = root_walker(root_fd.get()).file(c.path);
  EXPECT_EQ(found.state, c.state);
  // A descriptor comes back only with trusted; absent and untrusted carry none.
  EXPECT_EQ(static_cast<bool>(found.fd), c.state == path_state::trusted);
}

// A chain of count links in usr/lib, the last naming libx.so.
void chain_links(const TempDir &root, int count) {
  // With count 3 the links are l1 to l2, l2 to l3 and l3 to libx.so, so a walk from l1 follows
  // exactly count links.
  for (int i = 1; i <= count; i++) {
    std::string target = i == count ? "libx.so" : "l" + std::to_string(i + 1);
    fs::create_symlink(target, root / ("usr/lib/l" + std::to_string(i)));
  }
}

// A name missing from root's directory is absent; one missing from an ordinary user's directory is
// untrusted, since that user could create it at any time. A wrong type also differs by place: a
// file in the middle of the path gives absent, a directory or FIFO at its end gives untrusted.
// Forty links are followed, a forty-first is refused.
INSTANTIATE_TEST_SUITE_P(
    Paths, RootWalk,
    ::testing::Values(
        WalkCase{"RootFile", [](const TempDir &) {}, "/usr/lib/libx.so",
                 path_state::trusted},
        WalkCase{"DotDotStaysAtTheRoot", [](const TempDir &) {},
                 "/../../usr/./lib/../lib/libx.so", path_state::trusted},
        WalkCase{"MissingInARootDirectory", [](const TempDir &) {},
                 "/usr/lib/liby.so", path_state::absent},
        WalkCase{"FileInPlaceOfADirectory", [](const TempDir &) {},
                 "/usr/lib/libx.so/liby.so", path_state::absent},
        WalkCase{"DirectoryInPlaceOfAFile", [](const TempDir &) {}, "/usr/lib",
                 path_state::untrusted},
        WalkCase{"MissingInAUsersDirectory",
                 [](const TempDir &r) { give_to_ordinary_user(r / "usr/lib"); },
                 "/usr/lib/liby.so", path_state::untrusted},
        WalkCase{"RootDirectoryOfAUser",
                 [](const TempDir &r) { give_to_ordinary_user(r.path()); },
                 "/usr/lib/libx.so", path_state::untrusted},
        WalkCase{"RelativeLinkFollowed",
                 [](const TempDir &r) {
                   fs::create_directory_symlink("usr/lib", r / "lib");
                 },
                 "/lib/libx.so", path_state::trusted},
        // The link's target is walked from the root, not from the real one.
        WalkCase{"AbsoluteLinkStaysBelowTheRoot",
                 [](const TempDir &r) {
                   fs::create_symlink("/usr/lib/libx.so", r / "usr/liby.so");
                 },
                 "/usr/liby.so", path_state::trusted},
        WalkCase{"DanglingLinkIntoAUsersDirectory",
                 [](const TempDir &r) {
                   fs::create_directories(r / "home/user");
                   give_to_ordinary_user(r / "home/user");
                   // The link sits in usr/lib, but the missing file is judged by home/user, where
                   // the target would be created.
                   fs::create_symlink("/home/user/libx.so",
                                      r / "usr/lib/liby.so");
                 },
                 "/usr/lib/liby.so", path_state::untrusted},
        WalkCase{"FortyLinks", [](const TempDir &r) { chain_links(r, 40); },
                 "/usr/lib/l1", path_state::trusted},
        WalkCase{"FortyOneLinks", [](const TempDir &r) { chain_links(r, 41); },
                 "/usr/lib/l1", path_state::untrusted},
        WalkCase{"FileOfAUser",
                 [](const TempDir &r) {
                   give_to_ordinary_user(r / "usr/lib/libx.so");
                 },
                 "/usr/lib/libx.so", path_state::untrusted},
        WalkCase{"FileWritableByItsGroup",
                 [](const TempDir &r) {
                   // The owner stays the same; the group's write bit alone is enough to lose
                   // trust.
                   ASSERT_EQ(chmod((r / "usr/lib/libx.so").c_str(), 0664), 0);
                 },
                 "/usr/lib/libx.so", path_state::untrusted},
        WalkCase{"FifoInPlaceOfAFile",
                 [](const TempDir &r) {
                   ASSERT_EQ(mkfifo((r / "usr/lib/fifo").c_str(), 0644), 0);
                 },
                 "/usr/lib/fifo", path_state::untrusted}),
    [](const auto &info) { return std::string(info.param.label); });

// With false as second argument, file refuses the link lib even as a directory on the way, while a
// path without links still passes. directory, called without that argument, follows the same link,
// and a regular file at the end of its path counts as absent.
TEST(RootWalkLinks, RefusedWhereLinksAreNotFollowed) {
  TempDir root;
  fs::create_directories(root / "usr/lib");
  write_file(root / "usr/lib/libx.so", "x");
  fs::create_directory_symlink("usr/lib", root / "lib");
  owned_fd root_fd(open(root.path().c_str(), O_PATH | O_DIRECTORY));
  root_walker walker(root_fd.get());
  EXPECT_EQ(walker.file("/lib/libx.so", false).state, path_state::untrusted);
  EXPECT_EQ(walker.file("/usr/lib/libx.so", false).state, path_state::trusted);
  EXPECT_EQ(walker.directory("/lib").state, path_state::trusted);
  EXPECT_EQ(walker.directory("/usr/lib/libx.so").state, path_state::absent);
}

}  // namespace
