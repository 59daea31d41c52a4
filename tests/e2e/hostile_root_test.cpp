// Trees that others control: their cache tools, links that lead out of
// them, directories moved while a run walks them, an ordinary user's own
// tree, and a set-id copy, or one with file capabilities, of the command
// started by such a user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const char *const GROUP = "root:x:0:\nstaff:x:50:ann\n";
const char *const GSHADOW = "root:*::\nstaff:!:ann:ann\n";

const char *const INPUT = "staff:$1$x$new\n";
const char *const NEW_GSHADOW = "root:*::\nstaff:$1$x$new:ann:ann\n";

void write_account_files(const TestRoot &root) {
  root.write("etc/group", GROUP);
  root.write("etc/gshadow", GSHADOW, 0400);
}

// A tree's tools are not this machine's: before, a root-owned static nscd of
// a tree, as an archive unpacked by root leaves it, ran as root and could
// write anywhere.
TEST(ToolsOfATree, NeverRun) {
  TestRoot root;
  write_account_files(root);
  root.install_cache_tools();
  for (const char *tool : {"usr/sbin/nscd", "usr/sbin/sss_cache"}) {
    ASSERT_EQ(chmod((root / tool).c_str(), 0755), 0);
  }
  RunResult result = run_murrel({"-R", root.path(), "-e"}, INPUT);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(root.read("etc/gshadow"), NEW_GSHADOW);
  EXPECT_EQ(root.cache_log(), "");
}

// Every file below the tree belongs to the ordinary user.
void give_tree_to_ordinary_user(const TestRoot &root) {
  give_to_ordinary_user(root.path());
  for (const auto &entry : fs::recursive_directory_iterator(root.path())) {
    give_to_ordinary_user(entry.path());
  }
}

RunResult run_as_ordinary_user(const TestRoot &root,
                               const std::vector<std::string> &args,
                               const std::string &input) {
  std::vector<std::string> command{MURREL_BINARY, "-R", root.path()};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<std::string> env = command_environment();
  return run_program_capture(SETPRIV, as_ordinary_user(command), input, &env);
}

// An image build without root: the user's own tree, the user's own rights,
// for a commit of one file, of both (with its record), and of a
// group-shadow file that is missing and made (the user's own).
TEST(OrdinaryUser, ChangesATreeOfTheirOwn) {
  struct Case {
    const char *title;
    std::string group;
    const char *gshadow;  // none: missing, and made in use
    std::string new_group;
    std::string new_gshadow;
    std::vector<std::string> files;
  };
  const std::string both_group = "root:x:0:\nstaff:!:50:ann\n";
  const Case cases[] = {
      {"GroupShadowFile",
       GROUP,
       GSHADOW,
       GROUP,
       NEW_GSHADOW,
       {".pwd.lock", "group", "gshadow", "gshadow-", "login.defs"}},
      {"BothFiles",
       both_group,
       GSHADOW,
       "root:x:0:\nstaff:$1$x$new:50:ann\n",
       NEW_GSHADOW,
       {".pwd.lock", "group", "group-", "gshadow", "gshadow-", "login.defs"}},
      {"MissingGroupShadowFile",
       GROUP,
       nullptr,
       GROUP,
       "staff:$1$x$new::ann\n",
       {".pwd.lock", "group", "gshadow", "login.defs"}},
  };
  for (const Case &c : cases) {
    TestRoot root;
    root.write("etc/group", c.group);
    root.write("etc/login.defs",
               c.gshadow == nullptr ? "FORCE_SHADOW yes\n" : "");
    if (c.gshadow != nullptr) {
      // As an unprivileged unpacking leaves it: the owner's, readable by
      // the owner's group.
      root.write("etc/gshadow", c.gshadow, 0640);
    }
    give_tree_to_ordinary_user(root);
    RunResult result = run_as_ordinary_user(root, {"-e"}, INPUT);
    EXPECT_EQ(result.status, 0) << c.title << ": " << result.err;
    EXPECT_EQ(result.err, "") << c.title;
    EXPECT_EQ(root.read("etc/group"), c.new_group) << c.title;
    EXPECT_EQ(root.read("etc/gshadow"), c.new_gshadow) << c.title;
    if (c.gshadow != nullptr) {
      EXPECT_EQ(root.read("etc/gshadow-"), c.gshadow) << c.title;
    }
    EXPECT_EQ(list_dir(root / "etc"), c.files) << c.title;
    struct stat status {};
    EXPECT_EQ(lstat((root / "etc/gshadow").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 65534u) << c.title;
    EXPECT_EQ(status.st_gid, 65534u) << c.title;
  }
}

// A file of the tree that only root may change stops the run with a message
// that names it, and changes nothing.
TEST(OrdinaryUser, IsToldWhichFileTheyMayNotChange) {
  TestRoot root;
  write_account_files(root);
  give_tree_to_ordinary_user(root);
  ASSERT_EQ(chown((root / "etc/gshadow").c_str(), 0, 0), 0);
  auto before = root.etc_files();
  RunResult result = run_as_ordinary_user(root, {"-e"}, INPUT);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "murrel: cannot open /etc/gshadow\n");
  EXPECT_EQ(root.etc_files(), before);
}

// Account files of the machine, as a directory outside the tree stands for
// them: root's, and never to be touched by a run on the tree.
class OutsideFiles {
 public:
  explicit OutsideFiles(const std::string &etc) : etc_(etc) {
    fs::create_directories(etc_);
    write_file(etc_ + "/group", GROUP);
    write_file(etc_ + "/gshadow", GSHADOW, 0400);
    write_file(etc_ + "/login.defs", "ENCRYPT_METHOD MD5\n");
    before_ = snapshot();
  }
  void expect_untouched() const { EXPECT_EQ(snapshot(), before_); }

 private:
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const std::string &name : list_dir(etc_)) {
      files[name] = read_file(etc_ + "/" + name);
    }
    return files;
  }
  std::string etc_;
  std::map<std::string, std::string> before_;
};

// A link in the tree's etc that names a file outside is a file of the tree:
// it is not followed, and the run ends without changing anything.
TEST(LinksOutOfTheTree, AreNotFollowed) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string input;
  };
  const Case cases[] = {
      {".pwd.lock", {"-e"}, INPUT},
      // Read for the hashing method of a clear-text password.
      {"login.defs", {}, "staff:secret\n"},
  };
  for (const Case &c : cases) {
    TempDir base;
    OutsideFiles outside(base / "outside");
    TestRoot root;
    write_account_files(root);
    fs::create_symlink(base / ("outside/" + std::string(c.name)),
                       root / ("etc/" + std::string(c.name)));
    auto before = root.etc_files();
    RunResult result = run_murrel(
        [&] {
          std::vector<std::string> args{"-R", root.path()};
          args.insert(args.end(), c.args.begin(), c.args.end());
          return args;
        }(),
        c.input);
    EXPECT_EQ(result.status, 1) << c.name << ": " << result.err;
    EXPECT_EQ(root.etc_files(), before) << c.name;
    outside.expect_untouched();
  }
}

// etc -> /proc/PID/root/etc, with a proc file system mounted in the tree as
// build chroots have it, names the real root's etc through the kernel's
// magic link: before, the outside files were changed and the run exited 0.
// In a mount namespace of its own, with a scratch directory as /etc.
TEST(LinksOutOfTheTree, DoNotPassThroughProc) {
  TestRoot scratch;
  OutsideFiles outside(scratch / "etc");
  TestRoot root;
  fs::create_directories(root / "proc");
  RunResult result = run_in_child([&] {
    return in_private_etc(scratch, [&] {
      if (mount("proc", (root / "proc").c_str(), "proc", 0, nullptr) != 0) {
        return 125;
      }
      // A process whose root is the machine's own.
      pid_t holder = fork();
      if (holder == 0) {
        pause();
        _exit(0);
      }
      fs::remove(root / "etc");
      fs::create_symlink("/proc/" + std::to_string(holder) + "/root/etc",
                         root / "etc");
      RunResult run = run_murrel({"-R", root.path(), "-e"}, INPUT);
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
      std::fputs(run.err.c_str(), stderr);
      return run.status;
    });
  });
  EXPECT_EQ(result.status, 1) << result.err;
  outside.expect_untouched();
}

// The tree's owner swaps a directory that a link in the tree leads through
// with one of their own outside the tree, again and again, while the runs
// walk the link: a walk by name would follow ".." out of the tree from the
// moved directory. Before, the outside files were replaced within a few
// dozen runs. With the kernel's in-root lookup and, on a kernel without
// it, with the command's own walk.
class SwappedDirectories : public ::testing::TestWithParam<bool> {};

TEST_P(SwappedDirectories, DoNotLeadOutOfTheTree) {
  const bool kernel_lookup = GetParam();
  constexpr int RUNS = 300;
  TempDir base;
  ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
  OutsideFiles outside(base / "outside/etc");
  // Not swapped, the link leads to the tree's own outside/etc.
  TestRoot root;
  fs::create_directories(root / "x/y");
  fs::remove(root / "etc");
  root.write("outside/etc/group", GROUP);
  root.write("outside/etc/gshadow", GSHADOW, 0400);
  fs::create_symlink("x/y/../../../outside/etc", root / "etc");
  fs::create_directories(base / "user/swap/y");
  give_tree_to_ordinary_user(root);
  give_to_ordinary_user(base / "user");
  give_to_ordinary_user(base / "user/swap");
  give_to_ordinary_user(base / "user/swap/y");

  pid_t swapper = fork();
  if (swapper == 0) {
    if (setgid(ORDINARY_USER) != 0 || setuid(ORDINARY_USER) != 0) {
      _exit(125);
    }
    const std::string ours = root / "x";
    const std::string theirs = base / "user/swap";
    for (;;) {
      syscall(SYS_renameat2, AT_FDCWD, ours.c_str(), AT_FDCWD, theirs.c_str(),
              RENAME_EXCHANGE);
    }
  }
  ASSERT_GT(swapper, 0);
  for (int run = 0; run < RUNS && !HasFailure(); run++) {
    run_in_child_with_input(INPUT, [&] {
      if (!kernel_lookup && !hide_openat2()) {
        return 125;
      }
      return exec_murrel({"-R", root.path(), "-e"})();
    });
    outside.expect_untouched();
  }
  kill(swapper, SIGKILL);
  waitpid(swapper, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Lookups, SwappedDirectories, ::testing::Bool(),
                         [](const auto &info) {
                           return info.param ? "Kernel" : "OwnWalk";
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
