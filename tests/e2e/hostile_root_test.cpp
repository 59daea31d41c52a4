// Trees that others control: a set-id copy of the command started by an
// ordinary user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const char *const GROUP = "root:x:0:\nstaff:x:50:ann\n";
const char *const GSHADOW = "root:*::\nstaff:!:ann:ann\n";

// Before, the copy ran with root's rights for any caller and set the
// password of any group.
TEST(HostileCaller, SetUserIdCopyIsRefusedBeforeAnythingIsRead) {
  TestRoot root;
  root.write("etc/group", GROUP);
  root.write("etc/gshadow", GSHADOW, 0400);
  TempDir bin;
  ASSERT_EQ(chmod(bin.path().c_str(), 0755), 0);
  const std::string copy = bin / "murrel";
  fs::copy_file(MURREL_BINARY, copy);
  ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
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

}  // namespace
