// Hashing on threads must not change anything a run shows: the same input
// through the line-by-line path and the threaded path, each in a chrooted
// child with the same random seed, gives the same messages, exit status and
// files, byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "batch.h"
#include "crypt_stand_in.h"
#include "options.h"
#include "test_support.h"
#include "testing.h"

// The leak checker of a sanitized build needs /proc, which the private roots
// the runs exit in lack; the other sanitizer checks stay on.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }

// Two chosen passwords fail the ways a library can; every other one is
// hashed by the real library. The calls off the main thread show which path
// a run took.
namespace {

const char *const CRYPT_FAILS = "crypt-fails";     // null with EINVAL
const char *const CRYPT_IS_SHORT = "crypt-short";  // a short failure text

const bool failures_chosen = [] {
  answer_crypt(CRYPT_FAILS, nullptr, EINVAL);
  answer_crypt(CRYPT_IS_SHORT, "*0", 0);
  return true;
}();

constexpr int GROUP_COUNT = 48;

std::string group_name(int i) { return "g" + std::to_string(i % GROUP_COUNT); }

// Groups in every row of the update rule: shadowed with and without a
// group-shadow entry, and with a password of their own with and without one.
struct GroupFiles : TestRoot {
  explicit GroupFiles(const std::string &defs) {
    std::string group, gshadow;
    for (int i = 0; i < GROUP_COUNT; i++) {
      std::string name = group_name(i), gid = std::to_string(1000 + i);
      const char *passwords[] = {"x", "!", "x", ""};
      group += name + ":" + passwords[i % 4] + ":" + gid + ":ann,bob\n";
      if (i % 4 < 2) {
        gshadow += name + ":!:ann:ann,bob\n";
      }
    }
    write("etc/group", group);
    write("etc/gshadow", gshadow, 0400);
    if (!defs.empty()) {
      write("etc/login.defs", defs);
    }
    install_cache_tools();
  }

  // Lock files left behind hold the process id, which differs between runs.
  std::map<std::string, std::string> files_to_compare() const {
    std::map<std::string, std::string> files;
    for (const auto &name : list_dir(*this / "etc")) {
      files[name] = name.ends_with(".lock") ? "" : read("etc/" + name);
    }
    return files;
  }
};

// Lines setting a password for lines first..last - 1, cycling the groups.
std::string lines(int first, int last) {
  std::string text;
  for (int i = first; i < last; i++) {
    text += group_name(i) + ":pw" + std::to_string(i) + "\n";
  }
  return text;
}

std::string line(const std::string &name, const char *password) {
  return name + ":" + password + "\n";
}

struct Options {
  const char *method = nullptr;
  bool md5 = false;
  std::int32_t rounds = 0;  // given with -s when not 0
};

const Options SHA512_FAST{"SHA512", false, 1000};

struct ParallelCase {
  const char *title;
  Options options;
  const char *defs;
  std::string input;
  int read_ahead;  // lines; 0: the default
  int status;
  const char *err_end;  // how standard error ends
  bool threaded;        // whether the threaded run may use threads
  // A setting prefix the library cannot make settings for, as when it
  // lacks the method.
  const char *refused_prefix = nullptr;
};

void report_threaded_calls() {
  std::printf("hashed off the main thread: %d\n",
              crypt_calls_off_main_thread());
}

RunResult run(const ParallelCase &c, int threads) {
  GroupFiles root(c.defs);
  RunResult result = run_in_chroot_with_input(root.path(), c.input, [&] {
    opt_crypt_method = c.options.method;
    opt_md5 = c.options.md5;
    opt_rounds_given = c.options.rounds != 0;
    opt_rounds = c.options.rounds;
    set_hashing_window_for_tests(threads, c.read_ahead);
    if (c.refused_prefix != nullptr) {
      refuse_gensalt(c.refused_prefix);
    }
    seed_random_with(20261222);
    std::atexit(report_threaded_calls);
    std::exit(run_batch());
    return 0;
  });
  for (const auto &[name, contents] : root.files_to_compare()) {
    result.out += "== " + name + "\n" + contents;
  }
  return result;
}

void PrintTo(const ParallelCase &c, std::ostream *out) { *out << c.title; }

class ParallelHashing : public ::testing::TestWithParam<ParallelCase> {};

TEST_P(ParallelHashing, MatchesTheLineByLineRun) {
  const ParallelCase &c = GetParam();
  RunResult single = run(c, 1);
  RunResult threaded = run(c, 4);
  EXPECT_EQ(single.status, c.status) << single.err;
  EXPECT_TRUE(single.err.ends_with(c.err_end)) << single.err;
  if (c.status == 0) {
    EXPECT_EQ(single.err, "");
  }
  EXPECT_EQ(threaded.status, single.status);
  EXPECT_EQ(threaded.err, single.err);
  const std::string not_threaded = "hashed off the main thread: 0\n";
  ASSERT_TRUE(single.out.starts_with(not_threaded)) << single.out;
  EXPECT_EQ(!threaded.out.starts_with(not_threaded), c.threaded);
  EXPECT_EQ(threaded.out.substr(threaded.out.find('\n')),
            single.out.substr(single.out.find('\n')));
}

const std::string LONG_PIECE(8191, 'p');

INSTANTIATE_TEST_SUITE_P(
    Inputs, ParallelHashing,
    ::testing::Values(
        ParallelCase{"EveryLineAccepted", SHA512_FAST, "",
                     lines(0, GROUP_COUNT), 4, 0, "", true},
        ParallelCase{"RefusedLinesAmongHashedOnes", SHA512_FAST, "",
                     lines(0, 10) + "no colon\n" + lines(10, 21) +
                         line("ghost", "pw") + "\n" +
                         // two lines too long, each refused once
                         "g1:" + LONG_PIECE + "\n" + LONG_PIECE + ":pw\n" +
                         lines(21, 30),
                     4, 1, "murrel: error detected, changes ignored\n", true},
        ParallelCase{"CryptFailsBetweenRefusedLines", SHA512_FAST, "",
                     lines(0, 5) + "no colon\n" + line("g6", CRYPT_FAILS) +
                         line("ghost", "pw") + lines(8, 20),
                     4, 1, "': Invalid argument\n", true},
        ParallelCase{"CryptFailsAfterARefusedLine", SHA512_FAST, "",
                     line("ghost", "pw") + lines(1, 8) +
                         line("g8", CRYPT_FAILS) + lines(9, 20),
                     4, 1, "': Invalid argument\n", true},
        ParallelCase{"ShortResultBetweenRefusedLines", SHA512_FAST, "",
                     lines(0, 6) + "\n" + line("g7", CRYPT_IS_SHORT) +
                         "no colon\n" + lines(9, 20),
                     4, 1, "crypt method not supported by libcrypt? (SHA512)\n",
                     true},
        ParallelCase{
            "Md5Option", {nullptr, true, 0}, "", lines(0, 30), 4, 0, "", true},
        ParallelCase{"MethodAndRoundsRangeFromLoginDefs",
                     {},
                     "ENCRYPT_METHOD SHA256\nSHA_CRYPT_MIN_ROUNDS 1000\n"
                     "SHA_CRYPT_MAX_ROUNDS 1200\n",
                     lines(0, 30),
                     4,
                     0,
                     "",
                     true},
        ParallelCase{"DefaultReadAhead",
                     {},
                     "MD5_CRYPT_ENAB yes\n",
                     lines(0, 2100),
                     0,
                     0,
                     "",
                     true},
        // Salts that come with a message per line keep the line-by-line
        // path, so each message stays with its line.
        ParallelCase{"UnparsableRoundsItem",
                     {"SHA512", false, 0},
                     "SHA_CRYPT_MIN_ROUNDS abc\nSHA_CRYPT_MAX_ROUNDS 1000\n",
                     lines(0, 2) + "no colon\n" + lines(2, 4),
                     2,
                     1,
                     "murrel: error detected, changes ignored\n",
                     false},
        ParallelCase{"Yescrypt",
                     {"YESCRYPT", false, 1},
                     "",
                     lines(0, 20),
                     4,
                     0,
                     "",
                     true},
        ParallelCase{"YescryptCostFromLoginDefs",
                     {},
                     "ENCRYPT_METHOD YESCRYPT\nYESCRYPT_COST_FACTOR 1\n",
                     lines(0, 20),
                     4,
                     0,
                     "",
                     true},
        ParallelCase{"BcryptRoundsRangeFromLoginDefs",
                     {},
                     "ENCRYPT_METHOD BCRYPT\nBCRYPT_MIN_ROUNDS 4\n"
                     "BCRYPT_MAX_ROUNDS 6\n",
                     lines(0, 20),
                     4,
                     0,
                     "",
                     true},
        ParallelCase{
            "CryptFailsAmongBcryptLines",
            {"BCRYPT", false, 4},
            "",
            lines(0, 5) + "no colon\n" + line("g6", CRYPT_FAILS) + lines(7, 20),
            4,
            1,
            "': Invalid argument\n",
            true},
        ParallelCase{"LibraryLacksYescrypt",
                     {"YESCRYPT", false, 1},
                     "",
                     "no colon\n" + lines(1, 10),
                     4,
                     1,
                     "crypt method not supported by libcrypt? ($y$)\n",
                     true,
                     "$y$"},
        ParallelCase{"LibraryLacksBcrypt",
                     {},
                     "ENCRYPT_METHOD BCRYPT\n",
                     line("ghost", "pw") + lines(1, 10),
                     4,
                     1,
                     "crypt method not supported by libcrypt? (BCRYPT)\n",
                     true,
                     "$2b$"},
        ParallelCase{"UnparsableBcryptRoundsItem",
                     {"BCRYPT", false, 0},
                     "BCRYPT_MIN_ROUNDS abc\nBCRYPT_MAX_ROUNDS 4\n",
                     lines(0, 2) + "no colon\n" + lines(2, 4),
                     2,
                     1,
                     "murrel: error detected, changes ignored\n",
                     false},
        ParallelCase{"UnparsableYescryptCostItem",
                     {"YESCRYPT", false, 0},
                     "YESCRYPT_COST_FACTOR x\n",
                     lines(0, 2) + "no colon\n" + lines(2, 4),
                     2,
                     1,
                     "murrel: error detected, changes ignored\n",
                     false},
        ParallelCase{"UnknownMethodFromLoginDefs",
                     {},
                     "ENCRYPT_METHOD yescrypt\n",
                     lines(0, 2) + "no colon\n" + lines(2, 4),
                     2,
                     1,
                     "murrel: error detected, changes ignored\n",
                     false},
        ParallelCase{
            "Des", {"DES", false, 0}, "", lines(0, 10), 4, 0, "", false}),
    [](const auto &info) { return info.param.title; });

// A failing hash at the first line ends the run while the producer still
// holds the input open: no line that could be applied waits for more input.
TEST(AnswerAtOnce, FailedHashEndsTheRunWhileTheInputIsOpen) {
  constexpr int SECONDS = 60;  // reached only when the run waits for input
  for (const char *password : {CRYPT_FAILS, CRYPT_IS_SHORT}) {
    SCOPED_TRACE(password);
    GroupFiles root("");
    PipedChild run([&] {
      if (chroot(root.path().c_str()) != 0 || chdir("/") != 0) {
        return 125;
      }
      opt_crypt_method = SHA512_FAST.method;
      opt_rounds_given = true;
      opt_rounds = SHA512_FAST.rounds;
      set_hashing_window_for_tests(4, 0);
      std::atexit(report_threaded_calls);
      std::exit(run_batch());
      return 0;
    });
    run.write_input(line("g1", password));
    ASSERT_TRUE(run.wait(SECONDS)) << "the run waits for more input";
    EXPECT_EQ(run.result().status, 1);
    EXPECT_EQ(run.result().out, "hashed off the main thread: 1\n");
  }
}

}  // namespace
