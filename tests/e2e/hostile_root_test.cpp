// Trees that others control: cache tools planted in a root that an ordinary
// user owns, and a set-id copy, or one with file capabilities, of the
// command started by such a user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const char *const GROUP = "root:x:0:\nstaff:x:50:ann\n";
const char *const GSHADOW = "root:*::\nstaff:!:ann:ann\n";

struct ToolCase {
  const char *title;
  bool owned_by_user;
  bool tools_run;
};

void PrintTo(const ToolCase &c, std::ostream *os) { *os << c.title; }

class PlantedTools : public ::testing::TestWithParam<ToolCase> {};

// Every tool run of a successful run that commits.
const char *const ALL_TOOL_RUNS =
    "nscd -i passwd env=0\n"
    "nscd -i group env=0\n"
    "sss_cache -UG env=0\n"
    "nscd -i group env=0\n"
    "sss_cache -G env=0\n";

void write_account_files(const TestRoot &root) {
  root.write("etc/group", GROUP);
  root.write("etc/gshadow", GSHADOW, 0400);
}

// Whichever tools run, the change is committed and the run is silent.
void expect_committed_run(const TestRoot &root, bool tools_run) {
  RunResult result = run_murrel({"-R", root.path(), "-e"}, "staff:$1$x$new\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(root.read("etc/gshadow"), "root:*::\nstaff:$1$x$new:ann:ann\n");
  EXPECT_EQ(root.cache_log(), tools_run ? ALL_TOOL_RUNS : "");
}

// The tools would run with root's rights, and a chroot does not hold root:
// before, those of a user's tree ran five times and could write anywhere.
TEST_P(PlantedTools, RunOnlyInARootThatOnlyRootControls) {
  const ToolCase &c = GetParam();
  TestRoot root;
  write_account_files(root);
  root.install_cache_tools();
  if (c.owned_by_user) {
    give_to_ordinary_user(root.path());
  }
  expect_committed_run(root, c.tools_run);
}

INSTANTIATE_TEST_SUITE_P(
    Roots, PlantedTools,
    ::testing::Values(ToolCase{"OwnedByAUser", true, false},
                      ToolCase{"OwnedByRoot", false, true}),
    [](const auto &info) { return std::string(info.param.title); });

// A dynamically linked tool runs its loader, the libraries the loader's
// files name and those it finds, all from the root: before, a user who
// owned etc/ (or a library or a directory the loader searches) had root's
// tools run their code, although the tools themselves were root's.
struct LoaderCase {
  const char *title;
  std::function<void(const TestRoot &)> plant;
  bool tools_run;
};

void PrintTo(const LoaderCase &c, std::ostream *os) { *os << c.title; }

class DynamicTools : public ::testing::TestWithParam<LoaderCase> {};

const char *const LOADER = "lib64/ld-linux-x86-64.so.2";
const char *const LIBC = "lib/x86_64-linux-gnu/libc.so.6";

// The planted library, and the preload file naming it.
void plant_preload(const TestRoot &root, const std::string &library) {
  fs::create_directories(fs::path(root / library).parent_path());
  fs::copy_file(PLANTED_LIBRARY, root / library);
  root.write("etc/ld.so.preload", "/" + library + "\n");
}

// The loader moved beside the C library, reached through a link in lib64.
void link_loader(const TestRoot &root) {
  fs::rename(root / LOADER, root / "lib/x86_64-linux-gnu/ld-linux-x86-64.so.2");
  fs::create_symlink("/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2",
                     root / LOADER);
}

TEST_P(DynamicTools, RunOnlyWhenAllTheyLoadIsRoots) {
  const LoaderCase &c = GetParam();
  TestRoot root;
  write_account_files(root);
  root.install_dynamic_cache_tools();
  ASSERT_TRUE(root.exists(LOADER) && root.exists(LIBC));
  c.plant(root);
  expect_committed_run(root, c.tools_run);
  EXPECT_EQ(root.exists("preload-marker"),
            c.tools_run && root.exists("etc/ld.so.preload"));
}

INSTANTIATE_TEST_SUITE_P(
    Roots, DynamicTools,
    ::testing::Values(
        LoaderCase{"AllRootOwned", [](const TestRoot &) {}, true},
        // The loader does load what its preload file names: the tools run
        // with the library, which leaves its marker.
        LoaderCase{"PreloadOfARootLibrary",
                   [](const TestRoot &r) {
                     plant_preload(r, "usr/lib/libplanted.so");
                   },
                   true},
        LoaderCase{"EtcOwnedByAUserWithAPreload",
                   [](const TestRoot &r) {
                     give_to_ordinary_user(r / "etc");
                     plant_preload(r, "etc/libplanted.so");
                     give_to_ordinary_user(r / "etc/ld.so.preload");
                     give_to_ordinary_user(r / "etc/libplanted.so");
                   },
                   false},
        LoaderCase{"PreloadOfAUsersLibrary",
                   [](const TestRoot &r) {
                     plant_preload(r, "usr/lib/libplanted.so");
                     give_to_ordinary_user(r / "usr/lib/libplanted.so");
                   },
                   false},
        LoaderCase{"PreloadOfALibraryInAUsersDirectory",
                   [](const TestRoot &r) {
                     plant_preload(r, "home/user/libplanted.so");
                     give_to_ordinary_user(r / "home/user");
                   },
                   false},
        // Searched before the C library's own directory on most processors.
        LoaderCase{"LibraryDirectoryOfAUser",
                   [](const TestRoot &r) {
                     fs::create_directories(
                         r / "lib/x86_64-linux-gnu/glibc-hwcaps/x86-64-v2");
                     give_to_ordinary_user(
                         r / "lib/x86_64-linux-gnu/glibc-hwcaps/x86-64-v2");
                   },
                   false},
        LoaderCase{"LibraryWritableByOthers",
                   [](const TestRoot &r) {
                     ASSERT_EQ(chmod((r / LIBC).c_str(), 0757), 0);
                   },
                   false},
        LoaderCase{"LoaderThroughALinkInARootDirectory", link_loader, true},
        LoaderCase{"LoaderThroughALinkInAUsersDirectory",
                   [](const TestRoot &r) {
                     link_loader(r);
                     ASSERT_EQ(chmod((r / "lib64").c_str(), 0777), 0);
                   },
                   false}),
    [](const auto &info) { return std::string(info.param.title); });

struct CopyCase {
  const char *title;
  // Gives the copy its rights; empty when the tool for that is missing.
  std::function<std::string(const std::string &copy)> grant;
};

void PrintTo(const CopyCase &c, std::ostream *os) { *os << c.title; }

class PrivilegedCopy : public ::testing::TestWithParam<CopyCase> {};

// Before, either copy ran with root's rights for any caller and set the
// password of any group.
TEST_P(PrivilegedCopy, IsRefusedBeforeAnythingIsRead) {
  TestRoot root;
  root.write("etc/group", GROUP);
  root.write("etc/gshadow", GSHADOW, 0400);
  TempDir bin;
  ASSERT_EQ(chmod(bin.path().c_str(), 0755), 0);
  const std::string copy = bin / "murrel";
  fs::copy_file(MURREL_BINARY, copy);
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  const std::string skipped = GetParam().grant(copy);
  if (!skipped.empty()) {
    GTEST_SKIP() << skipped;
  }
  if (HasFailure()) {
    return;
  }
  auto before = root.etc_files();

  // The input is the password a caller would set.
  RunResult result = run_in_child_with_input("staff:$1$x$chosen\n", [&] {
    return in_private_etc(root, [&] {
      std::vector<std::string> env = command_environment();
      return exec_program(SETPRIV, as_ordinary_user({copy, "-e"}), &env);
    });
  });
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(result.err,
            "murrel: refusing to run set-user-id or set-group-id; run it as "
            "root\n");
  EXPECT_EQ(root.etc_files(), before);
}

std::string make_set_user_id(const std::string &copy) {
  EXPECT_EQ(chmod(copy.c_str(), 04755), 0) << std::strerror(errno);
  return "";
}

// The rights to read and write every file, own it and change the root:
// enough to change a tree that only root may.
std::string give_capabilities(const std::string &copy) {
  const std::string setcap = setcap_path();
  if (setcap.empty()) {
    return "setcap (package libcap2-bin) is not installed";
  }
  RunResult result = run_program_capture(
      setcap,
      {"setcap", "cap_dac_override,cap_chown,cap_fowner,cap_sys_chroot+ep",
       copy},
      "");
  if (result.status != 0 &&
      result.err.find(std::strerror(EOPNOTSUPP)) != std::string::npos) {
    return "the file system of " + scratch_directory() +
           " keeps no file capabilities: " + result.err;
  }
  EXPECT_EQ(result.status, 0) << result.err;
  return "";
}

INSTANTIATE_TEST_SUITE_P(
    Copies, PrivilegedCopy,
    ::testing::Values(CopyCase{"SetUserId", make_set_user_id},
                      CopyCase{"FileCapabilities", give_capabilities}),
    [](const auto &info) { return std::string(info.param.title); });

}  // namespace
