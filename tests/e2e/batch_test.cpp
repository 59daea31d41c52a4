// The batch update through the built command, on private roots.
#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "syslog_capture.h"
#include "test_support.h"

namespace {

const char *const GROUP =
    "root:x:0:\n"
    "staff:x:50:ann,bob\n"
    "dev:!:60:carol\n"
    "web:x:70:dave,erin\n"
    "legacy::80:frank\n";
const char *const GSHADOW =
    "root:*::\n"
    "staff:!:ann:ann,bob\n"
    "dev:!::carol\n";

struct BatchRoot : TestRoot {
  explicit BatchRoot(bool with_gshadow = true, const std::string &defs = "") {
    write("etc/group", GROUP);
    if (with_gshadow) {
      write("etc/gshadow", GSHADOW, 0400);
    }
    if (!defs.empty()) {
      write("etc/login.defs", defs);
    }
    install_cache_tools();
  }
  RunResult run(const std::string &input,
                std::vector<std::string> options = {"-e"}) const {
    options.insert(options.begin(), {"-R", path()});
    return run_murrel(options, input);
  }
  // Neither temporary file nor lock file stays behind a finished run.
  void expect_no_leftovers() const {
    for (const char *leftover :
         {"etc/group+", "etc/gshadow+", "etc/group.lock", "etc/gshadow.lock"}) {
      EXPECT_FALSE(exists(leftover)) << leftover;
    }
  }
};

struct RefusedCase {
  const char *title;
  std::string input;
  std::vector<std::string> options;
  std::string expected_err;
  bool with_gshadow = true;
};

void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.title; }

// A line of the given length whose end, past any buffer, has a colon.
std::string over_long_line(std::size_t length) {
  const std::string tail = "W0rd:x";
  return "staff:" + std::string(length - 6 - tail.size(), 'p') + tail;
}

const std::string LATER_LINES = "\nlegacy:ok\nnosuch:pw\nno colon\n";
const std::string LATER_LINES_REFUSED =
    "murrel: line 1: line too long\n"
    "murrel: line 3: group 'nosuch' does not exist\n"
    "murrel: line 4: missing new password\n"
    "murrel: error detected, changes ignored\n";

class RefusedRun : public ::testing::TestWithParam<RefusedCase> {};

// Every refused run leaves both files, their backups and the directory
// exactly as they were, and reports each refused line by its number.
TEST_P(RefusedRun, ReportsAndChangesNothing) {
  const RefusedCase &c = GetParam();
  BatchRoot root(c.with_gshadow);
  // Two groups whose gid the group file's writer refuses, one of them with
  // a group-shadow entry.
  root.write("etc/group", std::string(GROUP) +
                              "dup:!:90:\ndup:!:91:\nhuge:!:4294967295:\n"
                              "hugesh:!:4294967295:\n");
  if (c.with_gshadow) {
    root.write("etc/gshadow", std::string(GSHADOW) + "hugesh:!::\n", 0400);
  }
  auto before = root.etc_files();
  RunResult result = root.run(c.input, c.options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, c.expected_err);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(root.etc_files(), before);
  EXPECT_EQ(root.cache_log(), "");
}

INSTANTIATE_TEST_SUITE_P(
    FailureTable, RefusedRun,
    ::testing::Values(
        RefusedCase{"NoNewlineAtEnd",
                    "staff:a\nstaff:b",
                    {"-e"},
                    "murrel: line 2: no newline at the end of the input\n"
                    "murrel: error detected, changes ignored\n"},
        // A line too long is one refused line: the rest of it is skipped,
        // never read as lines of its own, so no piece of it (of a password)
        // reaches a message, and later lines keep their numbers.
        RefusedCase{"OneCharacterTooLong",
                    over_long_line(8191) + LATER_LINES,
                    {"-e"},
                    LATER_LINES_REFUSED},
        RefusedCase{"LongerThanABuffer",
                    over_long_line(9000) + LATER_LINES,
                    {"-e"},
                    LATER_LINES_REFUSED},
        RefusedCase{"LongerThanManyReads",
                    over_long_line(200000) + LATER_LINES,
                    {"-e"},
                    LATER_LINES_REFUSED},
        // A NUL byte ends what the checks see of its line, which then has
        // no newline; the next line is a line of its own.
        RefusedCase{"NulByte",
                    std::string("legacy:a\0b\nnosuch:pw\n", 21),
                    {"-c", "NONE"},
                    "murrel: line 1: NUL byte in the line\n"
                    "murrel: line 2: group 'nosuch' does not exist\n"
                    "murrel: error detected, changes ignored\n"},
        // A Windows line end, or a name that ends in a carriage return, is
        // part of no password meant: hashed or given, it is refused.
        RefusedCase{"WindowsLineEnd",
                    "staff:s3cret\r\nlegacy:ok\n",
                    {"-c", "SHA512"},
                    "murrel: line 1: carriage return at the end of the line\n"
                    "murrel: error detected, changes ignored\n"},
        RefusedCase{"WindowsLineEndOfAHash",
                    "legacy:ok\nstaff:$1$salt$staff\r\n",
                    {"-e"},
                    "murrel: line 2: carriage return at the end of the line\n"
                    "murrel: error detected, changes ignored\n"},
        RefusedCase{"NameEndingInACarriageReturn",
                    "staff\r:pw\n",
                    {"-e"},
                    "murrel: line 1: carriage return at the end of the line\n"
                    "murrel: error detected, changes ignored\n"},
        // Input is echoed with its control characters and stray bytes
        // escaped, printable UTF-8 as it is.
        RefusedCase{"EscapedName",
                    "st\x1b]0;owned\x07"
                    "a\xff\xc3\xa4"
                    "ff:pw\n",
                    {"-e"},
                    "murrel: line 1: group 'st\\x1b]0;owned\\x07a\\xff\xc3\xa4"
                    "ff' "
                    "does not exist\n"
                    "murrel: error detected, changes ignored\n"},
        RefusedCase{"MissingColon",
                    "staff\n\nstaff:ok\n",
                    {"-e"},
                    "murrel: line 1: missing new password\n"
                    "murrel: line 2: missing new password\n"
                    "murrel: error detected, changes ignored\n"},
        RefusedCase{"UnknownGroup",
                    "nosuch:pw\nstaff:pw\nother:pw\n",
                    {"-e"},
                    "murrel: line 1: group 'nosuch' does not exist\n"
                    "murrel: line 3: group 'other' does not exist\n"
                    "murrel: error detected, changes ignored\n"},
        RefusedCase{"ShadowEntryAloneIsNotAGroup",
                    "ghost:pw\n",
                    {"-e"},
                    "murrel: line 1: group 'ghost' does not exist\n"
                    "murrel: error detected, changes ignored\n"},
        RefusedCase{"DuplicateGroup",
                    "dup:pw\n",
                    {"-e"},
                    "Multiple entries named 'dup' in /etc/group. Please fix "
                    "this with acctvet or crewvet.\n"
                    "murrel: line 1: failed to prepare the new /etc/group "
                    "entry 'dup'\n"
                    "murrel: error detected, changes ignored\n"},
        // Records the writers would refuse are refused at their lines,
        // before anything is written; each rule of where a password goes
        // names the file whose writer refuses.
        RefusedCase{"ColonInPasswordAfterAGoodLine",
                    "staff:good\nlegacy:a:b\n",
                    {"-e"},
                    "murrel: line 2: failed to prepare the new /etc/group "
                    "entry 'legacy'\n"
                    "murrel: error detected, changes ignored\n"},
        RefusedCase{"ColonInPasswordByEveryRule",
                    "staff:a:b\nweb:a:b\ndev:a:b\nlegacy:a:b\n",
                    {"-e"},
                    "murrel: line 1: failed to prepare the new /etc/gshadow "
                    "entry 'staff'\n"
                    "murrel: line 2: failed to prepare the new /etc/gshadow "
                    "entry 'web'\n"
                    "murrel: line 3: failed to prepare the new /etc/gshadow "
                    "entry 'dev'\n"
                    "murrel: line 4: failed to prepare the new /etc/group "
                    "entry 'legacy'\n"
                    "murrel: error detected, changes ignored\n"},
        RefusedCase{"ColonInPasswordWithoutGshadow",
                    "staff:a:b\n",
                    {"-e"},
                    "murrel: line 1: failed to prepare the new /etc/group "
                    "entry 'staff'\n"
                    "murrel: error detected, changes ignored\n",
                    false},
        RefusedCase{"GidTheWriterRefuses",
                    "staff:good\nhuge:pw\nhugesh:pw\n",
                    {"-e"},
                    "murrel: line 2: failed to prepare the new /etc/group "
                    "entry 'huge'\n"
                    "murrel: line 3: failed to prepare the new /etc/group "
                    "entry 'hugesh'\n"
                    "murrel: error detected, changes ignored\n"},
        RefusedCase{"GidTheWriterRefusesWithoutGshadow",
                    "huge:pw\n",
                    {"-e"},
                    "murrel: line 1: failed to prepare the new /etc/group "
                    "entry 'huge'\n"
                    "murrel: error detected, changes ignored\n",
                    false}),
    [](const auto &info) { return info.param.title; });

// The input comes from the file named, a path of this system (none such is
// below the root), or from standard input for "-".
TEST(BatchRun, ReadsTheInputFileOrStandardInputForADash) {
  TempDir outside;
  write_file(outside / "passwords", "dev:FROM-FILE\n");
  for (const std::string &operand : {outside / "passwords", std::string("-")}) {
    BatchRoot root;
    RunResult run =
        run_murrel({"-R", root.path(), "-e", operand}, "dev:FROM-STDIN\n");
    ASSERT_EQ(run.status, 0) << run.err;
    std::string expected = operand == "-" ? "FROM-STDIN" : "FROM-FILE";
    EXPECT_NE(root.read("etc/gshadow").find("dev:" + expected + ":"),
              std::string::npos)
        << operand;
  }
}

// A password over the library's length limit is refused at its line, and
// the lines after it are still checked; the longest it takes is hashed.
TEST(BatchRun, PasswordTheLibraryCannotTakeIsRefusedAtItsLine) {
  for (const char *method : {"DES", "SHA512"}) {
    SCOPED_TRACE(method);
    BatchRoot root;
    auto before = root.etc_files();
    RunResult result =
        root.run("staff:ok\nlegacy:" + std::string(600, 'p') + "\nnosuch:ok\n",
                 {"-c", method});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "murrel: line 2: password too long\n"
              "murrel: line 3: group 'nosuch' does not exist\n"
              "murrel: error detected, changes ignored\n");
    EXPECT_EQ(root.etc_files(), before);
    RunResult longest =
        root.run("legacy:" + std::string(511, 'p') + "\n", {"-c", method});
    EXPECT_EQ(longest.status, 0) << longest.err;
  }
}

// A read error ends the run instead of committing the lines read so far.
TEST(BatchRun, UnreadableInputChangesNothing) {
  BatchRoot root;
  auto before = root.etc_files();
  std::vector<std::string> env = command_environment();
  RunResult result = run_program_capture(
      "/bin/sh",
      {"sh", "-c", std::string("exec \"$0\" -R \"$1\" -e < \"$1\""),
       MURREL_BINARY, root.path()},
      "", &env);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "murrel: cannot read the input: Is a directory\n");
  EXPECT_EQ(root.etc_files(), before);
  EXPECT_EQ(root.cache_log(), "");
}

TEST(BatchRun, LockHeldByRunningProcessIsRefused) {
  BatchRoot root;
  root.write("etc/group.lock", std::string("1", 2));
  auto before = root.etc_files();
  RunResult result = root.run("staff:pw\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "murrel: lock /etc/group.lock already used by PID 1\n"
            "murrel: cannot lock /etc/group; try again later.\n");
  EXPECT_EQ(root.etc_files(), before);
}

TEST(BatchRun, GroupFileBehindSymbolicLinkIsNotOpened) {
  BatchRoot root;
  root.write("etc/real-group", GROUP);
  std::remove((root / "etc/group").c_str());
  ASSERT_EQ(symlink("real-group", (root / "etc/group").c_str()), 0);
  RunResult result = root.run("staff:pw\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "murrel: cannot open /etc/group\n");
  EXPECT_FALSE(root.exists("etc/group.lock"));
}

// One run exercises every row of the update rule.
TEST(BatchRun, StoresEachPasswordWhereTheGroupKeepsIt) {
  BatchRoot root;
  RunResult result = root.run(
      "staff:S\n"     // shadow entry, group says x: shadow only
      "dev:D\n"       // shadow entry, group password not x: both
      "web:W\n"       // no shadow entry, group says x: new shadow entry
      "legacy:L\n");  // no shadow entry, group password not x: group only
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(root.read("etc/group"),
            "root:x:0:\n"
            "staff:x:50:ann,bob\n"
            "dev:D:60:carol\n"
            "web:x:70:dave,erin\n"
            "legacy:L:80:frank\n");
  EXPECT_EQ(root.read("etc/gshadow"),
            "root:*::\n"
            "staff:S:ann:ann,bob\n"
            "dev:D::carol\n"
            "web:W::dave,erin\n");
  EXPECT_EQ(root.read("etc/group-"), GROUP);
  EXPECT_EQ(root.read("etc/gshadow-"), GSHADOW);
  root.expect_no_leftovers();
}

TEST(BatchRun, WithoutShadowFileOnlyTheGroupFileChanges) {
  BatchRoot root(false);
  RunResult result = root.run("staff:S\nweb:W\n");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(root.read("etc/group"),
            "root:x:0:\n"
            "staff:S:50:ann,bob\n"
            "dev:!:60:carol\n"
            "web:W:70:dave,erin\n"
            "legacy::80:frank\n");
  auto names = list_dir(root / "etc");
  EXPECT_EQ(names, (std::vector<std::string>{".pwd.lock", "group", "group-"}));
}

TEST(BatchRun, ForcedShadowFileIsCreated) {
  BatchRoot root(false, "FORCE_SHADOW yes\n");
  RunResult result = root.run("web:W\n");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(root.read("etc/gshadow"), "web:W::dave,erin\n");
  EXPECT_EQ(root.read("etc/group"), GROUP);
  struct stat status;
  ASSERT_EQ(stat((root / "etc/gshadow").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0400u);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_FALSE(root.exists("etc/gshadow-"));
}

// A changed line that would not be written back as it was read is written
// as its record, whether the other file's entry of the group could take the
// password in place or not; the lines that can take it keep every other byte.
TEST(BatchRun, ChangedLineNotWrittenAsReadIsWrittenAsItsRecord) {
  BatchRoot root;
  root.write("etc/group",
             "lead:x:010:ann,\n"
             "trail:!:20:bob,\n"
             "dev:!:60:carol\n");
  root.write("etc/gshadow",
             "lead:!:adm,:ann\n"
             "trail:!::bob\n"
             "dev:!::carol\n",
             0400);
  RunResult result = root.run("lead:L\ntrail:T\ndev:D\ntrail:U\n");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(root.read("etc/group"),
            "lead:x:010:ann,\n"
            "trail:U:20:bob\n"
            "dev:D:60:carol\n");
  EXPECT_EQ(root.read("etc/gshadow"),
            "lead:L:adm:ann\n"
            "trail:U::bob\n"
            "dev:D::carol\n");
}

TEST(BatchRun, LaterLineForTheSameGroupWins) {
  BatchRoot root;
  ASSERT_EQ(root.run("legacy:first\nlegacy:second\n").status, 0);
  EXPECT_NE(root.read("etc/group").find("legacy:second:80:frank\n"),
            std::string::npos);
}

TEST(BatchRun, EmptyPasswordAndBlanksAreKept) {
  BatchRoot root;
  ASSERT_EQ(root.run("legacy:\ndev: a\rb \n").status, 0);
  EXPECT_NE(root.read("etc/group").find("legacy::80:frank\n"),
            std::string::npos);
  EXPECT_NE(root.read("etc/gshadow").find("dev: a\rb ::carol\n"),
            std::string::npos);
}

TEST(BatchRun, LongestLineFits) {
  BatchRoot root;
  std::string fits = "legacy:" + std::string(8190 - 7, 'p');
  ASSERT_EQ(fits.size(), 8190u);
  RunResult accepted = root.run(fits + "\n", {"-c", "NONE"});
  ASSERT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_NE(root.read("etc/group").find(fits + ":80:frank\n"),
            std::string::npos);
}

TEST(BatchRun, EmptyInputChangesNothingAndRunsNoCacheTool) {
  BatchRoot root;
  auto before = root.etc_files();
  RunResult result = run_murrel_on_private_system(root, {"-e"}, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(root.etc_files(), before);
  EXPECT_EQ(root.cache_log(), "");
}

TEST(BatchRun, CommitFlushesFromTheLastUnlockThenFromTheBatch) {
  BatchRoot root;
  ASSERT_EQ(run_murrel_on_private_system(root, {"-e"}, "staff:S\n").status, 0);
  EXPECT_EQ(root.cache_log(),
            "nscd -i passwd env=0\n"
            "nscd -i group env=0\n"
            "sss_cache -UG env=0\n"
            "nscd -i group env=0\n"
            "sss_cache -G env=0\n");
}

// The stored text of the group-file password of "legacy" after a run.
std::string legacy_password(const TestRoot &root) {
  std::string group = root.read("etc/group");
  auto start = group.find("\nlegacy:") + 8;
  return group.substr(start, group.find(':', start) - start);
}

struct HashCase {
  const char *title;
  std::vector<std::string> options;
  const char *defs;
  const char *prefix;
};

void PrintTo(const HashCase &c, std::ostream *os) { *os << c.title; }

class StoredHash : public ::testing::TestWithParam<HashCase> {};

TEST_P(StoredHash, VerifiesWithCrypt) {
  const HashCase &c = GetParam();
  BatchRoot root(true, c.defs);
  RunResult result = root.run("legacy:pass word\n", c.options);
  ASSERT_EQ(result.status, 0) << result.err;
  std::string stored = legacy_password(root);
  EXPECT_EQ(stored.rfind(c.prefix, 0), 0u) << stored;
  const char *again = crypt("pass word", stored.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(stored, again);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, StoredHash,
    ::testing::Values(
        HashCase{"Des", {"-c", "DES"}, "", ""},
        HashCase{"Md5Option", {"-m"}, "", "$1$"},
        HashCase{"Md5", {"-c", "MD5"}, "", "$1$"},
        HashCase{"Sha256", {"-c", "SHA256"}, "", "$5$"},
        HashCase{"Sha512Rounds",
                 {"-c", "SHA512", "-s", "1234"},
                 "",
                 "$6$rounds=1234$"},
        HashCase{"LoginDefsMethod", {}, "ENCRYPT_METHOD SHA512\n", "$6$"},
        HashCase{"LoginDefsRounds",
                 {},
                 "ENCRYPT_METHOD SHA256\nSHA_CRYPT_MIN_ROUNDS 2000\n",
                 "$5$rounds=2000$"},
        HashCase{"LoginDefsMd5", {}, "MD5_CRYPT_ENAB yes\n", "$1$"},
        // yescrypt's cost 5 is "j9T", 3 "j7T", 4 "j8T".
        HashCase{"Yescrypt", {"-c", "YESCRYPT"}, "", "$y$j9T$"},
        HashCase{"YescryptCost", {"-c", "YESCRYPT", "-s", "3"}, "", "$y$j7T$"},
        HashCase{"YescryptLibraryCost",
                 {"-c", "YESCRYPT", "-s", "0"},
                 "YESCRYPT_COST_FACTOR 3\n",
                 "$y$j9T$"},
        HashCase{"Bcrypt", {"-c", "BCRYPT"}, "", "$2b$12$"},
        HashCase{"BcryptCost", {"-c", "BCRYPT", "-s", "5"}, "", "$2b$05$"},
        HashCase{
            "BcryptLibraryCost", {"-c", "BCRYPT", "-s", "0"}, "", "$2b$05$"},
        HashCase{
            "LoginDefsYescrypt", {}, "ENCRYPT_METHOD YESCRYPT\n", "$y$j9T$"},
        HashCase{"LoginDefsYescryptCost",
                 {},
                 "ENCRYPT_METHOD YESCRYPT\nYESCRYPT_COST_FACTOR 4\n",
                 "$y$j8T$"},
        HashCase{"LoginDefsBcryptRange",
                 {},
                 "ENCRYPT_METHOD BCRYPT\nBCRYPT_MIN_ROUNDS 5\n"
                 "BCRYPT_MAX_ROUNDS 5\n",
                 "$2b$05$"},
        HashCase{"LoginDefsBcryptMinAboveMax",
                 {},
                 "ENCRYPT_METHOD BCRYPT\nBCRYPT_MIN_ROUNDS 6\n"
                 "BCRYPT_MAX_ROUNDS 4\n",
                 "$2b$06$"},
        HashCase{"LoginDefsBcryptMinClamped",
                 {},
                 "ENCRYPT_METHOD BCRYPT\nBCRYPT_MIN_ROUNDS 1\n",
                 "$2b$04$"}),
    [](const auto &info) { return info.param.title; });

// Where nothing chooses a method the library's preferred one hashes, at
// its default cost; DES only where it is asked for.
TEST(BatchRun, UnchosenMethodIsThePreferredOneAndDesOnlyWhenAsked) {
  struct Case {
    std::vector<std::string> options;
    const char *defs;  // null: no login.defs
    const char *prefix;
  };
  const Case cases[] = {
      {{}, nullptr, "$y$j9T$"},
      {{}, "SHA_CRYPT_MIN_ROUNDS 5000\nYESCRYPT_COST_FACTOR 3\n", "$y$j9T$"},
      {{}, "MD5_CRYPT_ENAB no\n", ""},
      {{"-c", "DES"}, nullptr, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.defs != nullptr ? c.defs : "no login.defs");
    BatchRoot root(true, c.defs != nullptr ? c.defs : "");
    RunResult result = root.run("legacy:pw\n", c.options);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string stored = legacy_password(root);
    EXPECT_TRUE(stored.starts_with(c.prefix)) << stored;
    if (*c.prefix == '\0') {
      EXPECT_EQ(stored.size(), 13u) << stored;
    }
    EXPECT_EQ(crypt("pw", stored.c_str()), stored);
  }
}

TEST(BatchRun, EveryLineGetsAFreshSalt) {
  const std::vector<std::string> options[] = {{"-c", "MD5"},
                                              {"-c", "YESCRYPT", "-s", "1"},
                                              {"-c", "BCRYPT", "-s", "4"}};
  for (const auto &method : options) {
    SCOPED_TRACE(method[1]);
    BatchRoot root;
    ASSERT_EQ(root.run("dev:same\nlegacy:same\n", method).status, 0);
    std::string group = root.read("etc/group");
    auto dev = group.find("\ndev:") + 5;
    EXPECT_NE(group.substr(dev, group.find(':', dev) - dev),
              legacy_password(root));
  }
}

// Only the exact upper-case names choose the libxcrypt methods.
TEST(BatchRun, LowerCaseMethodFromLoginDefsFallsBackToThePreferredMethod) {
  for (const char *method : {"yescrypt", "bcrypt"}) {
    SCOPED_TRACE(method);
    BatchRoot root(true, std::string("ENCRYPT_METHOD ") + method + "\n");
    RunResult result = root.run("legacy:pw\n", {});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, std::string("Invalid ENCRYPT_METHOD value: '") +
                              method + "'.\nDefaulting to YESCRYPT.\n");
    const std::string stored = legacy_password(root);
    EXPECT_TRUE(stored.starts_with("$y$j9T$")) << stored;
    EXPECT_EQ(crypt("pw", stored.c_str()), stored);
  }
}

// Other programs read the new files with the C library's own readers.
TEST(BatchRun, TheCLibraryReadsTheNewFiles) {
  BatchRoot root;
  ASSERT_EQ(root.run("staff:S\ndev:D\nweb:W\nlegacy:L\n").status, 0);
  RunResult read = run_program_capture(
      LIBC_GROUP_READER,
      {LIBC_GROUP_READER, root / "etc/group", root / "etc/gshadow"}, "");
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out,
            "group root x 0 \n"
            "group staff x 50 ann,bob\n"
            "group dev D 60 carol\n"
            "group web x 70 dave,erin\n"
            "group legacy L 80 frank\n"
            "gshadow root *  \n"
            "gshadow staff S ann ann,bob\n"
            "gshadow dev D  carol\n"
            "gshadow web W  dave,erin\n");
}

// A run that changes one group leaves every other line as it was, byte for
// byte: lines continued with a backslash, bytes after a NUL, and a last line
// without newline, which only gains one. The C library's readers, which
// know no continuations, see the same records before and after.
TEST(BatchRun, LeavesEveryOtherLineByteForByte) {
  using namespace std::string_literals;
  const std::string group_before =
      "root:x:0:\n"
      "t5:x:105:a,\\\n"
      "t6:x:106:b\n"
      "nul:x:107:c\0hidden\\\n"
      "x:1\n"s;
  const std::string group_after = "last:x:108:\\\nd";
  const std::string gshadow_before =
      "root:*::\n"
      "t5:!::a,\\\n"
      "t6:!::b\n"
      "nul:!::c\0hidden\\\n"
      "x:1\n"s;
  const std::string gshadow_after = "last:!::\\\nd";
  BatchRoot root;
  root.write("etc/group", group_before + "dev:!:60:carol\n" + group_after);
  root.write("etc/gshadow", gshadow_before + "dev:!::carol\n" + gshadow_after,
             0400);
  auto read_with_the_c_library = [&] {
    RunResult read = run_program_capture(
        LIBC_GROUP_READER,
        {LIBC_GROUP_READER, root / "etc/group", root / "etc/gshadow"}, "");
    EXPECT_EQ(read.status, 0) << read.err;
    return read.out;
  };
  std::string records = read_with_the_c_library();

  RunResult run = root.run("dev:D\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(root.read("etc/group"),
            group_before + "dev:D:60:carol\n" + group_after + "\n");
  EXPECT_EQ(root.read("etc/gshadow"),
            gshadow_before + "dev:D::carol\n" + gshadow_after + "\n");
  for (const std::string changed : {"group dev ", "gshadow dev "}) {
    std::size_t at = records.find(changed + "! ");
    ASSERT_NE(at, std::string::npos) << records;
    records.replace(at + changed.size(), 1, "D");
  }
  EXPECT_EQ(read_with_the_c_library(), records);
}

// A group whose line would end in a backslash, which readers take for a
// continuation, is refused, whether it ends the file or not.
TEST(BatchRun, MemberEndingInABackslashIsRefused) {
  for (const char *group :
       {"root:x:0:\nstaff:!:50:al\\", "staff:!:50:al\\,bob\nroot:x:0:\n"}) {
    SCOPED_TRACE(group);
    BatchRoot root(false);
    root.write("etc/group", group);
    auto before = root.etc_files();
    RunResult result = root.run("staff:S\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "murrel: line 1: failed to prepare the new /etc/group entry "
              "'staff'\n"
              "murrel: error detected, changes ignored\n");
    EXPECT_EQ(root.etc_files(), before);
  }
}

// A last line that ends in a backslash keeps its bytes, newline or none,
// and stays last: a new entry goes before it, where the engine and the C
// library both read it, and the next run finds it there.
TEST(BatchRun, LastLineEndingInABackslashStaysLast) {
  for (const std::string end : {"", "\n"}) {
    SCOPED_TRACE(end.empty() ? "without newline" : "with newline");
    BatchRoot root;
    root.write("etc/gshadow", std::string(GSHADOW) + "odd:!::al\\" + end, 0400);
    ASSERT_EQ(root.run("web:W\n").status, 0);
    const std::string expected =
        std::string(GSHADOW) + "web:W::dave,erin\nodd:!::al\\" + end;
    EXPECT_EQ(root.read("etc/gshadow"), expected);
    RunResult again = root.run("web:V\n");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(root.read("etc/gshadow"),
              std::string(GSHADOW) + "web:V::dave,erin\nodd:!::al\\" + end);
    RunResult read = run_program_capture(
        LIBC_GROUP_READER,
        {LIBC_GROUP_READER, root / "etc/group", root / "etc/gshadow"}, "");
    EXPECT_NE(read.out.find("gshadow web V  dave,erin\n"), std::string::npos)
        << read.out;
  }
}

// A line whose NUL byte hides the rest of it is no line its record would be
// written as: a new password there goes through the record, which drops
// the hidden bytes, never into the line as it stands.
TEST(BatchRun, WritesALineCutAtANulByteFromItsRecord) {
  using namespace std::string_literals;
  BatchRoot root;
  root.write("etc/group", "root:x:0:\nnul:!:107:c\0hidden\nz:x:9:\n"s);
  root.write("etc/gshadow", "root:*::\nnul:!::c\0hidden\nz:!::\n"s, 0400);
  RunResult run = root.run("nul:N\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(root.read("etc/group"), "root:x:0:\nnul:N:107:c\nz:x:9:\n");
  EXPECT_EQ(root.read("etc/gshadow"), "root:*::\nnul:N::c\nz:!::\n");
}

// A run's audit: the entries it sent to the system's own log (a listener
// there, in a mount namespace of the run's own), and whatever reached a
// listener inside the tree, where nothing ever should.
struct AuditedRun {
  int status = -1;
  std::vector<std::string> entries;  // LOG_AUTHPRIV, LOG_INFO
  std::vector<std::string> others;   // every other message
};

// Under -R on the root, or without it on the root's files in a private
// mount namespace, where the cache tools run.
AuditedRun audited_run(const BatchRoot &root, const std::string &input,
                       bool below_root = true) {
  RunResult child = run_in_child([&] {
    return in_private_system_log([&](SyslogCapture &system_log) {
      SyslogCapture tree_log(root);
      RunResult run = below_root
                          ? root.run(input)
                          : run_murrel_on_private_system(root, {"-e"}, input);
      std::fputs(run.err.c_str(), stderr);
      std::printf("%d\n", run.status);
      for (const LogMessage &m : system_log.take()) {
        bool audit = m.facility == LOG_AUTHPRIV && m.priority == LOG_INFO;
        std::printf("%s%s\n", audit ? "" : "other: ", m.text.c_str());
      }
      for (const LogMessage &m : tree_log.take()) {
        std::printf("in the tree: %s\n", m.text.c_str());
      }
      return 0;
    });
  });
  EXPECT_EQ(child.status, 0) << child.err;
  AuditedRun audited;
  std::istringstream lines(child.out);
  std::string line;
  if (std::getline(lines, line)) {
    audited.status = std::stoi(line);
  }
  while (std::getline(lines, line)) {
    (line.starts_with("other: ") || line.starts_with("in the tree: ")
         ? audited.others
         : audited.entries)
        .push_back(line);
  }
  return audited;
}

struct AuditCase {
  const char *title;
  std::string group;
  std::string gshadow;
  std::string input;
  int status;
  std::vector<std::string> entries;  // "@" stands for " below ROOT"
};

void PrintTo(const AuditCase &c, std::ostream *os) { *os << c.title; }

class AuditLog : public ::testing::TestWithParam<AuditCase> {};

// One entry names the groups changed in the same files, each once, in the
// order the input first named them; never a password or hash.
TEST_P(AuditLog, NamesTheChangedGroupsByTheFilesTheyChangedIn) {
  const AuditCase &c = GetParam();
  BatchRoot root;
  root.write("etc/group", c.group);
  root.write("etc/gshadow", c.gshadow, 0400);
  AuditedRun run = audited_run(root, c.input);
  EXPECT_EQ(run.status, c.status);
  std::vector<std::string> expected;
  for (std::string entry : c.entries) {
    expected.push_back(
        entry.replace(entry.find('@'), 1, " below " + root.path()));
  }
  EXPECT_EQ(run.entries, expected);
  EXPECT_EQ(run.others, std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AuditLog,
    ::testing::Values(
        AuditCase{"ByFiles",
                  GROUP,
                  GSHADOW,
                  "web:W\nlegacy:L\nstaff:S\nstaff:T\ndev:D\n",
                  0,
                  {"password of group 'dev' changed in /etc/group and "
                   "/etc/gshadow@",
                   "passwords of groups 'web', 'staff' changed in "
                   "/etc/gshadow@",
                   "password of group 'legacy' changed in /etc/group@"}},
        // No name reads as several, nor acts on a terminal.
        AuditCase{"EscapedNames",
                  "q', 'x:x:90:\nb\\s:x:91:\ne\x1b[0m:x:92:\n",
                  "q', 'x:!::\nb\\s:!::\ne\x1b[0m:!::\n",
                  "q', 'x:P\nb\\s:P\ne\x1b[0m:P\n",
                  0,
                  {"passwords of groups 'q\\', \\'x', 'b\\\\s', "
                   "'e\\x1b[0m' changed in /etc/gshadow@"}},
        AuditCase{"RefusedRun", GROUP, GSHADOW, "staff:S\nnosuch:N\n", 1, {}}),
    [](const auto &info) { return info.param.title; });

// Entries stay short enough for any log daemon, and so more than one names
// the groups of a large run: every group once, in order, each entry as full
// as the bound allows.
TEST(AuditLog, GroupsOfALargeRunFillSeveralBoundedEntries) {
  BatchRoot root;
  std::string group = "root:x:0:\n";
  std::string gshadow = "root:*::\n";
  std::string input;
  std::vector<std::string> names;
  for (int i = 0; i < 300; i++) {
    names.push_back("a-group-with-a-long-name-" + std::to_string(1000 + i));
    group += names.back() + ":x:" + std::to_string(1000 + i) + ":\n";
    gshadow += names.back() + ":!::\n";
    input += names.back() + ":P\n";
  }
  root.write("etc/group", group);
  root.write("etc/gshadow", gshadow, 0400);
  AuditedRun run = audited_run(root, input);
  ASSERT_EQ(run.status, 0);
  ASSERT_GT(run.entries.size(), 1u);
  const std::string head = "passwords of groups ";
  const std::string tail = " changed in /etc/gshadow below " + root.path();
  std::vector<std::string> listed;
  for (const std::string &entry : run.entries) {
    EXPECT_LE(entry.size(), 1024u);
    ASSERT_TRUE(entry.starts_with(head) && entry.ends_with(tail)) << entry;
    listed.push_back(
        entry.substr(head.size(), entry.size() - head.size() - tail.size()));
  }
  std::string all = listed[0];
  for (std::size_t i = 1; i < listed.size(); i++) {
    std::string first_name = listed[i].substr(0, listed[i].find(", "));
    EXPECT_GT(run.entries[i - 1].size() + 2 + first_name.size(), 1024u)
        << run.entries[i - 1];
    all += ", " + listed[i];
  }
  std::string expected;
  for (const std::string &name : names) {
    expected += (expected.empty() ? "'" : ", '") + name + "'";
  }
  EXPECT_EQ(all, expected);
}

// Configuration tools run the same input on every pass: the second run finds
// every entry as it would leave it, so it writes nothing, replaces no backup,
// runs no cache tool and logs that no group changed.
TEST(AuditLog, RepeatedRunWritesNothing) {
  BatchRoot root;
  const std::string input = "staff:$1$s$staff\ndev:D\nlegacy:L\n";
  ASSERT_EQ(run_murrel_on_private_system(root, {"-e"}, input).status, 0);
  ASSERT_NE(root.cache_log(), "");
  auto times = [&] {
    std::vector<long long> stamps;
    for (const char *name :
         {"etc/group", "etc/gshadow", "etc/group-", "etc/gshadow-"}) {
      struct stat status {};
      EXPECT_EQ(stat((root / name).c_str(), &status), 0) << name;
      stamps.push_back(status.st_mtim.tv_sec * 1000000000LL +
                       status.st_mtim.tv_nsec);
      stamps.push_back(status.st_ctim.tv_sec * 1000000000LL +
                       status.st_ctim.tv_nsec);
    }
    return stamps;
  };
  auto files = root.etc_files();
  auto stamps = times();
  root.write("usr/sbin/cache-tools.log", "");
  AuditedRun again = audited_run(root, input, false);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.entries, std::vector<std::string>{"no group changed"});
  EXPECT_EQ(root.etc_files(), files);
  EXPECT_EQ(times(), stamps);
  EXPECT_EQ(root.cache_log(), "");
}

}  // namespace
