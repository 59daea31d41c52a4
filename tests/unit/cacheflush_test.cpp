// Starting the name-service cache tools and reading their outcome, inside a
// private root with stand-in tools.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "cacheflush.h"
#include "rootpath.h"
#include "test_support.h"

namespace {

enum class Tools { installed, missing, not_executable };

struct FlushCase {
  const char *label;
  const char *tool;  // "nscd" (table "group") or "sss_cache"
  int flags;         // for sss_cache
  Tools tools;
  const char *control;  // what the tool does: exit code or "signal N"
  int result;
  const char *err;
  const char *log;
};

void PrintTo(const FlushCase &c, std::ostream *os) { *os << c.label; }

class FlushTest : public ::testing::TestWithParam<FlushCase> {};

TEST_P(FlushTest, StartsTheToolAndReadsItsOutcome) {
  const FlushCase &c = GetParam();
  TestRoot root;
  if (c.tools == Tools::installed) {
    root.install_cache_tools();
  } else if (c.tools == Tools::not_executable) {
    // The file exists but has no execute bit, so executing it fails with EACCES even for root.
    // That tells this case apart from a missing tool, which counts as success and prints nothing.
    root.write("usr/sbin/nscd", "#!/bin/sh\n", 0644);
    root.write("usr/sbin/sss_cache", "#!/bin/sh\n", 0644);
  }
  if (c.control != nullptr) {
    root.write(std::string(c.tool) + ".exit", c.control);
  }
  const bool nscd = std::string(c.tool) == "nscd";
  RunResult result = run_in_chroot(root.path(), [&] {
    // The tools must not see any of this.
    setenv("MURREL_TEST_SECRET", "1", 1);
    int flushed = nscd ? flush_nscd_cache("group") : flush_sssd_cache(c.flags);
    std::printf("%d", flushed);
    return 0;
  });
  // This is the body's own 0, which it returns whatever the flush gave; the flush's result is the
  // printed number.
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, std::to_string(c.result));
  EXPECT_EQ(result.err, c.err);
  // The child has at least the variable set above, so env=0 shows that the tool got an empty
  // environment rather than the caller's.
  EXPECT_EQ(root.cache_log(), c.log);
}

// Exit status 1 separates the two tools: nscd's counts as success without a message, sss_cache's
// as a failure. A tool ended by a signal gives one message, while a bad exit status gives two, the
// status and then the failed flush.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, FlushTest,
    ::testing::Values(
        FlushCase{"NscdTable", "nscd", 0, Tools::installed, nullptr, 0, "",
                  "nscd -i group env=0\n"},
        FlushCase{"SssdUsersAndGroups", "sss_cache", CACHE_USERS | CACHE_GROUPS,
                  Tools::installed, nullptr, 0, "", "sss_cache -UG env=0\n"},
        FlushCase{"SssdGroups", "sss_cache", CACHE_GROUPS, Tools::installed,
                  nullptr, 0, "", "sss_cache -G env=0\n"},
        FlushCase{"SssdUsers", "sss_cache", CACHE_USERS, Tools::installed,
                  nullptr, 0, "", "sss_cache -U env=0\n"},
        FlushCase{"SssdNoFlags", "sss_cache", 0, Tools::installed, nullptr, 0,
                  "", ""},
        FlushCase{"NscdExitsOne", "nscd", 0, Tools::installed, "1", 0, "",
                  "nscd -i group env=0\n"},
        FlushCase{"SssdExitsOne", "sss_cache", CACHE_GROUPS, Tools::installed,
                  "1", -1,
                  "murrel: sss_cache exited with status 1\n"
                  "murrel: Failed to flush the sssd cache.\n",
                  "sss_cache -G env=0\n"},
        FlushCase{"NscdExitsThree", "nscd", 0, Tools::installed, "3", -1,
                  "murrel: nscd exited with status 3\n"
                  "murrel: Failed to flush the nscd cache.\n",
                  "nscd -i group env=0\n"},
        FlushCase{"SssdExitsThree", "sss_cache", CACHE_GROUPS, Tools::installed,
                  "3", -1,
                  "murrel: sss_cache exited with status 3\n"
                  "murrel: Failed to flush the sssd cache.\n",
                  "sss_cache -G env=0\n"},
        FlushCase{"NscdKilled", "nscd", 0, Tools::installed, "signal 9", -1,
                  "murrel: nscd did not terminate normally (signal 9)\n",
                  "nscd -i group env=0\n"},
        FlushCase{"SssdKilled", "sss_cache", CACHE_USERS, Tools::installed,
                  "signal 15", -1,
                  "murrel: sss_cache did not terminate normally (signal 15)\n",
                  "sss_cache -U env=0\n"},
        FlushCase{"NscdMissing", "nscd", 0, Tools::missing, nullptr, 0, "", ""},
        FlushCase{"SssdMissing", "sss_cache", CACHE_GROUPS, Tools::missing,
                  nullptr, 0, "", ""},
        FlushCase{"NscdNotExecutable", "nscd", 0, Tools::not_executable,
                  nullptr, -1,
                  "murrel: cannot execute /usr/sbin/nscd: Permission denied\n"
                  "murrel: nscd exited with status 126\n"
                  "murrel: Failed to flush the nscd cache.\n",
                  ""},
        FlushCase{"SssdNotExecutable", "sss_cache", CACHE_GROUPS,
                  Tools::not_executable, nullptr, -1,
                  "murrel: cannot execute /usr/sbin/sss_cache: Permission "
                  "denied\n"
                  "murrel: sss_cache exited with status 126\n"
                  "murrel: Failed to flush the sssd cache.\n",
                  ""}),
    [](const auto &info) { return std::string(info.param.label); });

// Below another root the tools are that tree's, not this machine's cache:
// none is started, and the flushes succeed silently.
TEST(ChangedRoot, StartsNoTool) {
  TestRoot root;
  root.install_cache_tools();
  RunResult result = run_in_chroot(root.path(), [] {
    // The descriptor refers to the child's own "/", where both tools are installed, so the empty
    // log comes from an account root being set and not from tools that could not be found.
    set_account_root(owned_fd(open("/", O_PATH | O_DIRECTORY)));
    std::printf("%d %d", flush_nscd_cache("group"),
                flush_sssd_cache(CACHE_USERS | CACHE_GROUPS));
    return 0;
  });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "0 0");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(root.cache_log(), "");
}

TEST(RunProgramTest, PassesThisEnvironmentWhenGivenNone) {
  TestRoot root;
  root.install_cache_tools();
  RunResult result = run_in_chroot(root.path(), [] {
    setenv("MURREL_TEST_SECRET", "1", 1);
    int count = 0;
    // Counted after setenv, so the number is at least 1 and differs from the env=0 of a cleared
    // environment.
    while (environ[count] != nullptr) {
      count++;
    }
    char *const argv[] = {const_cast<char *>("nscd"), const_cast<char *>("x"),
                          nullptr};
    // Starts at -1 so that a printed 0 must have been stored by run_program.
    int status = -1;
    int ran = run_program("/usr/sbin/nscd", argv, nullptr, &status);
    std::printf("%d %d %d", ran, status, count);
    return 0;
  });
  int ran = -2;
  int status = -2;
  int count = 0;
  // Fewer than three numbers means the child ended early; stopping here keeps the -2 placeholders
  // out of the comparisons below.
  ASSERT_EQ(std::sscanf(result.out.c_str(), "%d %d %d", &ran, &status, &count),
            3);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(status, 0);
  EXPECT_GT(count, 0);
  // The tool's own count must equal the child's, so with 20 variables the line reads "nscd x
  // env=20".
  EXPECT_EQ(root.cache_log(), "nscd x env=" + std::to_string(count) + "\n");
}

}  // namespace
