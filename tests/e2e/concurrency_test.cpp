// Many runs at once on one root, each changing its own group, some while
// another tool holds the lock: the runs that report success are all in the
// final files, the failed ones are not, and nothing else changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fault_support.h"
#include "scoped.h"
#include "test_support.h"

namespace {

constexpr int RUNS = 40;
constexpr int ROUNDS = 2;
// In the last round another tool holds the group file's lock until this
// many runs have ended; they all find it held.
constexpr int RUNS_WHILE_HELD = 10;
// Every such run also names a missing group, so it fails on its own.
constexpr int REFUSED_EVERY = 7;

std::string name_of(int i) { return "c" + std::to_string(i); }

std::string password_of(int round, int i) {
  return "$1$round" + std::to_string(round) + "$" + std::to_string(i);
}

// The files as they must be when group i carries password[i] (empty: never
// changed). Odd groups keep their password in the group file too.
struct Files {
  std::string group;
  std::string gshadow;
};

Files files_with(const std::vector<std::string> &password) {
  Files files;
  for (int i = 0; i < RUNS; i++) {
    bool in_group_file = i % 2 == 1;
    std::string members = "m" + std::to_string(i);
    std::string group_password = in_group_file && !password[i].empty()
                                     ? password[i]
                                 : in_group_file ? "!"
                                                 : "x";
    files.group += name_of(i) + ":" + group_password + ":" +
                   std::to_string(2000 + i) + ":" + members + "\n";
    files.gshadow += name_of(i) + ":" +
                     (password[i].empty() ? "!" : password[i]) +
                     "::" + members + "\n";
  }
  return files;
}

TEST(Concurrency, SimultaneousRunsEachChangeOnlyTheirGroup) {
  TestRoot root;
  root.install_cache_tools();
  std::vector<std::string> password(RUNS);
  Files initial = files_with(password);
  root.write("etc/group", initial.group);
  root.write("etc/gshadow", initial.gshadow, 0400);

  int succeeded = 0, refused = 0, lock_busy = 0;
  for (int round = 1; round <= ROUNDS; round++) {
    bool held = round == ROUNDS;
    if (held) {
      std::string own_pid = std::to_string(getpid());
      root.write("etc/group.lock",
                 std::string(own_pid.c_str(), own_pid.size() + 1));
    }
    std::vector<std::unique_ptr<CommandRun>> runs;
    for (int i = 0; i < RUNS; i++) {
      std::string input = name_of(i) + ":" + password_of(round, i) + "\n";
      if (i % REFUSED_EVERY == 0) {
        input += "nosuch:pw\n";
      }
      runs.push_back(std::make_unique<CommandRun>(
          root.path(), std::vector<std::string>{"-e"}, input));
    }
    for (int i = 0; i < RUNS; i++) {
      if (held && i == RUNS_WHILE_HELD) {
        std::remove((root / "etc/group.lock").c_str());
      }
      RunResult result = runs[i]->wait();
      std::string context = "round " + std::to_string(round) + ", run " +
                            std::to_string(i) + ": " + result.err;
      if (i % REFUSED_EVERY == 0) {
        EXPECT_EQ(result.status, 1) << context;
      }
      if (result.status == 0) {
        EXPECT_EQ(result.err, "") << context;
        password[i] = password_of(round, i);
        succeeded++;
      } else {
        ASSERT_EQ(result.status, 1) << context;
        bool busy = result.err.find("try again later.\n") != std::string::npos;
        bool own_error = result.err.find("error detected, changes ignored") !=
                         std::string::npos;
        EXPECT_TRUE(busy || (own_error && i % REFUSED_EVERY == 0)) << context;
        EXPECT_TRUE(busy || !held || i >= RUNS_WHILE_HELD) << context;
        (busy ? lock_busy : refused)++;
      }
    }
    Files expected = files_with(password);
    ASSERT_EQ(root.read("etc/group"), expected.group) << "round " << round;
    ASSERT_EQ(root.read("etc/gshadow"), expected.gshadow) << "round " << round;
    EXPECT_FALSE(root.exists("etc/group.lock"));
    EXPECT_FALSE(root.exists("etc/gshadow.lock"));
  }
  std::printf(
      "[ figures  ] %d runs: %d succeeded, %d refused their input, "
      "%d found a lock held\n",
      RUNS * ROUNDS, succeeded, refused, lock_busy);
}

}  // namespace

namespace {

// Locks are taken only once the input has ended: a run waiting for input
// keeps no lock file and not the system-wide lock, so another tool can
// lock meanwhile.
TEST(Concurrency, NoLockIsHeldWhileTheInputIsOpen) {
  constexpr int SECONDS = 60;  // reached only when something hangs
  TestRoot root;
  root.write("etc/group", "staff:x:50:\n");
  root.write("etc/gshadow", "staff:!::\n", 0400);
  root.write("etc/.pwd.lock", "", 0600);
  root.install_cache_tools();
  PipedChild run(exec_murrel({"-R", root.path(), "-e"}));
  run.write_input("staff:$1$salt$staff\n");
  ASSERT_TRUE(run.wait_until_input_taken(SECONDS));
  EXPECT_EQ(list_dir(root / "etc"),
            (std::vector<std::string>{".pwd.lock", "group", "gshadow"}));
  owned_fd system_lock(open((root / "etc/.pwd.lock").c_str(), O_RDWR));
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  EXPECT_EQ(fcntl(system_lock.get(), F_SETLK, &whole), 0) << errno;
  whole.l_type = F_UNLCK;
  fcntl(system_lock.get(), F_SETLK, &whole);
  run.close_input();
  ASSERT_TRUE(run.wait(SECONDS));
  EXPECT_EQ(run.result().status, 0) << run.result().err;
  EXPECT_EQ(root.read("etc/gshadow"), "staff:$1$salt$staff::\n");
}

}  // namespace
