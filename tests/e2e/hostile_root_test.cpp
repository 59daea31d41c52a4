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
  const char *tools_run;
};

void PrintTo(const ToolCase &c, std::ostream *os) { *os << c.title; }

class PlantedTools : public ::testing::TestWithParam<ToolCase> {};

// The tools would run with root's rights, and a chroot does not hold root:
// before, those of a user's tree ran five times and could write anywhere.
TEST_P(PlantedTools, RunOnlyInARootThatOnlyRootControls) {
  const ToolCase &c = GetParam();
  TestRoot root;
  root.write("etc/group", GROUP);
  root.write("etc/gshadow", GSHADOW, 0400);
  root.install_cache_tools();
  if (c.owned_by_user) {
    ASSERT_EQ(chown(root.path().c_str(), ORDINARY_USER, ORDINARY_USER), 0);
  }
  RunResult result = run_murrel({"-R", root.path(), "-e"}, "staff:$1$x$new\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(root.read("etc/gshadow"), "root:*::\nstaff:$1$x$new:ann:ann\n");
  EXPECT_EQ(root.cache_log(), c.tools_run);
}

INSTANTIATE_TEST_SUITE_P(Roots, PlantedTools,
                         ::testing::Values(ToolCase{"OwnedByAUser", true, ""},
                                           ToolCase{"OwnedByRoot", false,
                                                    "nscd -i passwd env=0\n"
                                                    "nscd -i group env=0\n"
                                                    "sss_cache -UG env=0\n"
                                                    "nscd -i group env=0\n"
                                                    "sss_cache -G env=0\n"}),
                         [](const auto &info) {
                           return std::string(info.param.title);
                         });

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
  EXPECT_EQ(result.status, 0) << result.err;
  return "";
}

INSTANTIATE_TEST_SUITE_P(
    Copies, PrivilegedCopy,
    ::testing::Values(CopyCase{"SetUserId", make_set_user_id},
                      CopyCase{"FileCapabilities", give_capabilities}),
    [](const auto &info) { return std::string(info.param.title); });

}  // namespace
