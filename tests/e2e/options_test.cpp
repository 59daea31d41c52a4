// The command line as the administrator meets it: usage text, option errors
// and their statuses, and the root-directory switch.
#include "root_switch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "rootpath.h"
#include "test_support.h"

namespace {

std::string usage_text(const std::string &name) {
  return "Usage: " + name +
         " [options] [FILE]\n"
         "\n"
         "Options:\n"
         "  -c, --crypt-method METHOD     the crypt method (one of\n"
         "                                NONE DES MD5 SHA256 SHA512 BCRYPT "
         "YESCRYPT)\n"
         "  -e, --encrypted               supplied passwords are encrypted\n"
         "  -h, --help                    display this help message and "
         "exit\n"
         "  -m, --md5                     encrypt the clear text password "
         "using\n"
         "                                the MD5 algorithm\n"
         "  -R, --root CHROOT_DIR         work on the system below CHROOT_DIR\n"
         "  -s, --sha-rounds              number of rounds for the SHA, "
         "BCRYPT\n"
         "                                or YESCRYPT crypt algorithms\n"
         "  -V, --version                 display the version and exit\n"
         "\n"
         "With no FILE, or when FILE is -, read standard input.\n"
         "\n";
}

// Works in place from left to right and resumes behind the value just inserted, so a value that
// contains the mark is not expanded again. With mark "@" and value "/a@b", the text "@/x" becomes
// "/a@b/x" and the search goes on at index 4, past the inserted "@". The mark must not be empty:
// an empty one is found at every position and the loop would not end.
void replace_all(std::string &text, const std::string &mark,
                 const std::string &value) {
  for (std::size_t at = text.find(mark); at != std::string::npos;
       at = text.find(mark, at + value.size())) {
    text.replace(at, mark.size(), value);
  }
}

// "@" stands for the private root, "$0" for the program path as started.
std::string expand(std::string text, const std::string &root,
                   const std::string &argv0) {
  // The root goes in first, so an "@" inside the program path is left as it is.
  replace_all(text, "@", root);
  replace_all(text, "$0", argv0);
  return text;
}

// The C locale keeps the option parser's own messages untranslated. The leak
// checker of a sanitized build needs /proc, which a private root lacks; the
// other sanitizer checks stay on.
const std::vector<std::string> command_env{"LC_ALL=C",
                                           "ASAN_OPTIONS=detect_leaks=0"};

// The file executed is the built binary in each case; argv0 sets just the name the program sees as
// its own. Standard input is empty, so a command line that is accepted goes on to a batch without
// lines, which is why the accepted rows expect status 0 and no output.
RunResult run_command(const std::string &argv0,
                      const std::vector<std::string> &args) {
  std::vector<std::string> argv{argv0};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program_capture(MURREL_BINARY, argv, "", &command_env);
}

// A root the command can work in, should it get as far as the batch run.
class PrivateRoot : public ::testing::Test {
 protected:
  // GoogleTest constructs the fixture anew for each row, so whatever one run does to these files
  // cannot reach the next. Both files list the same groups with the same member.
  PrivateRoot() {
    root_.write("etc/group", "root:x:0:\nstaff:x:50:ann\n");
    root_.write("etc/gshadow", "root:*::\nstaff:!::ann\n");
    root_.install_cache_tools();
  }
  std::string path() const { return root_.path(); }

 private:
  TestRoot root_;
};

// One row of either command table. OptionCase passes args on unexpanded and appends the usage text
// where a flag asks for it. RootCase expands args and ignores both usage flags, so there err is
// the whole of standard error and standard output must be empty.
struct CommandCase {
  const char *name;
  std::vector<std::string> args;
  int status;
  std::string err;  // the message before any usage text
  bool usage_on_stderr = false;
  bool usage_on_stdout = false;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter; without
// it, a failing row would be shown as the raw bytes of the struct.
void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.name; }

// The parameter comes through WithParamInterface because PrivateRoot already derives from Test;
// TestWithParam would bring in a second Test base.
class OptionCase : public PrivateRoot,
                   public ::testing::WithParamInterface<CommandCase> {};

// Each row runs below a private root, so a wrongly accepted line can never
// reach the real account files.
TEST_P(OptionCase, ReportsAndExits) {
  const CommandCase &c = GetParam();
  // The root option stands in front so that a "--" in the row cannot turn it into an operand. A
  // row must not name a root itself: the command would then stop with status 3 for multiple root
  // options.
  std::vector<std::string> args{"-R", path()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  RunResult result = run_command(MURREL_BINARY, args);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.out, c.usage_on_stdout ? usage_text("murrel") : "");
  // Two names occur in the expected messages. The option parser prints the program path as
  // started, written "$0" in the rows, while the command's own messages and the usage text use the
  // last path component, "murrel".
  EXPECT_EQ(result.err, expand(c.err, path(), MURREL_BINARY) +
                            (c.usage_on_stderr ? usage_text("murrel") : ""));
}

const CommandCase option_cases[] = {
    {"Help", {"-h"}, 0, "", false, true},
    {"HelpLong", {"--help"}, 0, "", false, true},
    {"HelpBeforeValidationErrors", {"-e", "-m", "-h"}, 0, "", false, true},
    {"HelpBeforeBadOption", {"-h", "-x"}, 0, "", false, true},
    {"BadOptionBeforeHelp",
     {"-x", "-h"},
     2,
     "$0: invalid option -- 'x'\n",
     true,
     false},
    {"BadRoundsBeforeHelp",
     {"-c", "SHA512", "-s", "12abc", "-h"},
     2,
     "murrel: invalid numeric argument '12abc'\n",
     true,
     false},
    {"EmptyRounds",
     {"-c", "SHA512", "-s", ""},
     2,
     "murrel: invalid numeric argument ''\n",
     true,
     false},
    {"UnknownLongOption",
     {"--bogus"},
     2,
     "$0: unrecognized option '--bogus'\n",
     true,
     false},
    {"MissingArgument",
     {"-c"},
     2,
     "$0: option requires an argument -- 'c'\n",
     true,
     false},
    {"MissingLongArgument",
     {"--sha-rounds"},
     2,
     "$0: option '--sha-rounds' requires an argument\n",
     true,
     false},
    {"RoundsWithoutMethod",
     {"-s", "5000"},
     2,
     "murrel: -s flag is only allowed with the -c flag\n",
     true,
     false},
    {"RoundsWithoutMethodCheckedFirst",
     {"-e", "-m", "-s", "5000"},
     2,
     "murrel: -s flag is only allowed with the -c flag\n",
     true,
     false},
    {"EncryptedAndMd5",
     {"-e", "-m"},
     2,
     "murrel: the -c, -e, and -m flags are exclusive\n",
     true,
     false},
    {"EncryptedAndMethod",
     {"--encrypted", "--crypt-method", "MD5"},
     2,
     "murrel: the -c, -e, and -m flags are exclusive\n",
     true,
     false},
    {"Md5AndMethod",
     {"-m", "-c", "MD5"},
     2,
     "murrel: the -c, -e, and -m flags are exclusive\n",
     true,
     false},
    {"ExclusiveBeforeUnsupported",
     {"-e", "-c", "bogus"},
     2,
     "murrel: the -c, -e, and -m flags are exclusive\n",
     true,
     false},
    {"MethodNamesAreCaseSensitive",
     {"-c", "sha512"},
     2,
     "murrel: unsupported crypt method: sha512\n",
     true,
     false},
    {"LowerCaseYescrypt",
     {"-c", "yescrypt"},
     2,
     "murrel: unsupported crypt method: yescrypt\n",
     true,
     false},
    {"LowerCaseBcrypt",
     {"-c", "bcrypt", "-s", "5"},
     2,
     "murrel: unsupported crypt method: bcrypt\n",
     true,
     false},
    {"LaterMethodReplacesEarlier",
     {"-c", "SHA512", "-c", "bogus"},
     2,
     "murrel: unsupported crypt method: bogus\n",
     true,
     false},
    {"LaterMethodAccepted",
     {"-c", "bogus", "-c", "SHA512"},
     0,
     "",
     false,
     false},
    {"NoOptions", {}, 0, "", false, false},
    {"Des", {"-c", "DES"}, 0, "", false, false},
    {"Md5Method", {"-c", "MD5"}, 0, "", false, false},
    {"NoneWithRounds", {"-c", "NONE", "-s", "10"}, 0, "", false, false},
    {"DesWithRounds", {"-c", "DES", "-s", "10"}, 0, "", false, false},
    {"Sha256HexRounds", {"-c", "SHA256", "-s", "0x10"}, 0, "", false, false},
    {"Yescrypt", {"-c", "YESCRYPT"}, 0, "", false, false},
    {"BcryptWithCost", {"-c", "BCRYPT", "-s", "4"}, 0, "", false, false},
    {"Sha512NegativeRounds",
     {"--crypt-method", "SHA512", "--sha-rounds", "-5"},
     0,
     "",
     false,
     false},
    {"Encrypted", {"-e"}, 0, "", false, false},
    {"Md5", {"--md5"}, 0, "", false, false},
    {"SecondOperand",
     {"stray-file", "-e", "other"},
     2,
     "murrel: unexpected argument 'other'\n",
     true,
     false},
    {"OptionsAfterDashDashAreOperands",
     {"--", "-x"},
     1,
     "murrel: cannot open -x: No such file or directory\n",
     false,
     false},
    // The argument of -c or -s is never a root option, however spelled.
    {"MethodLikeRootOption",
     {"-c", "--ro"},
     2,
     "murrel: unsupported crypt method: --ro\n",
     true,
     false},
    {"MethodLikeShortRootOption",
     {"--crypt-method", "-R"},
     2,
     "murrel: unsupported crypt method: -R\n",
     true,
     false},
    {"MethodInClusterLikeRootOption",
     {"-mc", "--root"},
     2,
     "murrel: the -c, -e, and -m flags are exclusive\n",
     true,
     false},
    {"AbbreviatedMethodLikeRootOption",
     {"--cr", "-Rx"},
     2,
     "murrel: unsupported crypt method: -Rx\n",
     true,
     false},
    {"RoundsLikeRootOption",
     {"-c", "SHA512", "-s", "--root"},
     2,
     "murrel: invalid numeric argument '--root'\n",
     true,
     false},
};

// The row's name becomes the end of the test's name, as in
// Options/OptionCase.ReportsAndExits/Help, so names must be unique within a table and consist of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Options, OptionCase, ::testing::ValuesIn(option_cases),
                         [](const auto &info) { return info.param.name; });

// Nothing is put in front of these rows, as the root option is what they test. A row that expects
// status 0 must therefore name the private root with "@"; otherwise the batch would work on the
// machine's own account files.
class RootCase : public PrivateRoot,
                 public ::testing::WithParamInterface<CommandCase> {};

TEST_P(RootCase, ReportsAndExits) {
  const CommandCase &c = GetParam();
  std::vector<std::string> args;
  for (const std::string &arg : c.args) {
    args.push_back(expand(arg, path(), MURREL_BINARY));
  }
  RunResult result = run_command(MURREL_BINARY, args);
  EXPECT_EQ(result.status, c.status);
  // Errors of the root option come without usage text, unlike the option errors with status 2.
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, expand(c.err, path(), MURREL_BINARY));
}

const CommandCase root_cases[] = {
    {"GivenTwice",
     {"-R", "@", "--root", "@"},
     3,
     "murrel: multiple --root options\n"},
    {"DirectorySpelledAsOption",
     {"-R", "-R"},
     3,
     "murrel: multiple --root options\n"},
    {"DirectorySpelledAsLongOption",
     {"-R", "--root"},
     3,
     "murrel: multiple --root options\n"},
    {"Last", {"-e", "-R"}, 3, "murrel: option '-R' requires an argument\n"},
    {"LongLast",
     {"--root"},
     3,
     "murrel: option '--root' requires an argument\n"},
    {"HandledBeforeOtherOptions",
     {"-x", "-R"},
     3,
     "murrel: option '-R' requires an argument\n"},
    {"Relative",
     {"-R", "rel/dir"},
     3,
     "murrel: invalid chroot path 'rel/dir': must be an absolute path\n"},
    {"Empty",
     {"-R", ""},
     3,
     "murrel: invalid chroot path '': must be an absolute path\n"},
    {"Missing",
     {"-R", "@/missing"},
     3,
     "murrel: cannot access chroot directory @/missing: No such file or "
     "directory\n"},
    {"NotADirectory",
     {"--root", "@/etc/group"},
     3,
     "murrel: cannot chdir to chroot directory @/etc/group: Not a directory\n"},
    {"Existing", {"-R", "@"}, 0, ""},
    {"ExistingLong", {"-e", "--root", "@"}, 0, ""},
    {"Attached", {"-R@"}, 0, ""},
    {"AttachedLong", {"--root=@", "-e"}, 0, ""},
    {"AttachedTakesNoFurtherWord",
     {"--root=@", "@/missing"},
     1,
     "murrel: cannot open @/missing: No such file or directory\n"},
    {"AttachedMissing",
     {"-R@/missing"},
     3,
     "murrel: cannot access chroot directory @/missing: No such file or "
     "directory\n"},
    {"AttachedLongNotADirectory",
     {"--root=@/etc/group"},
     3,
     "murrel: cannot chdir to chroot directory @/etc/group: Not a directory\n"},
    {"AttachedRelative",
     {"-Rrel"},
     3,
     "murrel: invalid chroot path 'rel': must be an absolute path\n"},
    {"AttachedEmpty",
     {"--root="},
     3,
     "murrel: invalid chroot path '': must be an absolute path\n"},
    {"AttachedTwice",
     {"-R@", "--root=@"},
     3,
     "murrel: multiple --root options\n"},
    {"AttachedAfterSeparate",
     {"-R", "@", "-R@"},
     3,
     "murrel: multiple --root options\n"},
    {"DirectorySpelledAsAttachedOption",
     {"-R", "--root=@"},
     3,
     "murrel: multiple --root options\n"},
    {"SeparateLastAfterAttached",
     {"--root=@", "-R"},
     3,
     "murrel: multiple --root options\n"},
    {"OperandsAfterDashDash",
     {"-R", "@", "--", "-R", "rel", "-Rx", "--root=rel"},
     2,
     "murrel: unexpected argument 'rel'\n" + usage_text("murrel")},
    {"AfterArgumentOfMethod",
     {"-c", "X", "-R", "rel"},
     3,
     "murrel: invalid chroot path 'rel': must be an absolute path\n"},
    {"AfterAttachedArgumentOfMethod",
     {"-cX", "--root", "rel"},
     3,
     "murrel: invalid chroot path 'rel': must be an absolute path\n"},
    {"AfterDashDashAsArgumentOfMethod",
     {"-c", "--", "-R", "rel"},
     3,
     "murrel: invalid chroot path 'rel': must be an absolute path\n"},
    {"AfterArgumentOfLongRounds",
     {"--sha-rounds=-R", "--s", "-R", "-R", "rel"},
     3,
     "murrel: invalid chroot path 'rel': must be an absolute path\n"},
    {"DirectorySpelledAsDashDash",
     {"-R", "--", "-R", "rel"},
     3,
     "murrel: multiple --root options\n"},
    {"Abbreviated",
     {"--ro", "rel"},
     3,
     "murrel: invalid chroot path 'rel': must be an absolute path\n"},
    {"InCluster",
     {"-eR", "rel"},
     3,
     "murrel: invalid chroot path 'rel': must be an absolute path\n"},
    {"AttachedInCluster",
     {"-mRrel"},
     3,
     "murrel: invalid chroot path 'rel': must be an absolute path\n"},
    {"AbbreviatedTwice",
     {"--r=@", "-eR@"},
     3,
     "murrel: multiple --root options\n"},
    {"ArgumentOfAnotherOptionInCluster",
     {"-cR", "-R"},
     3,
     "murrel: option '-R' requires an argument\n"},
};

INSTANTIATE_TEST_SUITE_P(Root, RootCase, ::testing::ValuesIn(root_cases),
                         [](const auto &info) { return info.param.name; });

// Started under another name, the command names itself after the last path
// component in its own messages and in the usage text.
TEST(ProgramName, IsLastPathComponent) {
  TempDir dir;
  std::string x = dir / "x";
  ASSERT_EQ(symlink(MURREL_BINARY, x.c_str()), 0);

  RunResult flags = run_program_capture(x, {x, "-R", dir.path(), "-e", "-m"},
                                        "", &command_env);
  EXPECT_EQ(flags.status, 2);
  EXPECT_EQ(flags.err,
            "x: the -c, -e, and -m flags are exclusive\n" + usage_text("x"));

  RunResult root = run_program_capture(x, {x, "-R", "rel"}, "", &command_env);
  EXPECT_EQ(root.status, 3);
  EXPECT_EQ(root.err,
            "x: invalid chroot path 'rel': must be an absolute path\n");
}

// The root switch in-process: which ids it runs under, and where it leaves
// the process.
std::vector<char *> argument_vector(std::vector<std::string> &words) {
  // The pointers refer to the characters held in words, which must outlive the result and stay
  // unchanged in size while it is used. That is why words is taken by reference.
  std::vector<char *> argv;
  for (std::string &word : words) {
    argv.push_back(word.data());
  }
  // By the convention for argv a null pointer follows the last argument; it is not part of the
  // count, which callers take from words.
  argv.push_back(nullptr);
  return argv;
}

// Takes the words by value, so the pointers handed on refer to storage of its own that lasts for
// the call. It returns 0 when there is no root option or the root was entered; on an error the
// switch ends the process with status 3, so this belongs in a child.
int run_root_switch(std::vector<std::string> words) {
  std::vector<char *> argv = argument_vector(words);
  handle_root_option("-R", static_cast<int>(words.size()), argv.data());
  return 0;
}

// Has the signature atexit requires. As an exit handler it reports the ids both when the switch
// returns and when it ends the process itself, and exit flushes the output after the handlers have
// run.
void print_effective_ids() {
  std::printf("euid=%u egid=%u\n", static_cast<unsigned>(geteuid()),
              static_cast<unsigned>(getegid()));
}

// The expected "euid=1000 egid=1000" in the privilege rows spells this number out, so the two must
// change together.
constexpr unsigned CALLER_ID = 1000;

// As a set-id install started by an ordinary user: real ids are the user's,
// effective ids root's. The ids are printed on the way out.
RunResult run_as_set_id(const std::vector<std::string> &words) {
  return run_in_child([&] {
    // The saved ids are 0 as well, as they are after a set-id program is executed. Setting these
    // ids takes privilege, so without it the child returns 125, a status no row expects.
    if (setresgid(CALLER_ID, 0, 0) != 0 || setresuid(CALLER_ID, 0, 0) != 0) {
      std::perror("setres[ug]id");
      return 125;
    }
    // Registered before the switch is called, since the switch may not come back.
    std::atexit(print_effective_ids);
    std::exit(run_root_switch(words));
  });
}

// One command line for the switch under set-id conditions. The field ids is the whole of standard
// output, the line written at exit; err is the whole of standard error, with "@" for the root.
struct PrivilegeCase {
  const char *name;
  std::vector<std::string> args;
  int status;
  std::string ids;
  std::string err;
};

void PrintTo(const PrivilegeCase &c, std::ostream *os) { *os << c.name; }

class PrivilegeDrop : public ::testing::TestWithParam<PrivilegeCase> {};

TEST_P(PrivilegeDrop, HappensOnlyForARootAndBeforeItIsChecked) {
  // Only root may pass through the directory to "sub".
  TempDir root;
  ASSERT_EQ(chmod(root.path().c_str(), 0700), 0);
  std::filesystem::create_directory(root / "sub");
  const PrivilegeCase &c = GetParam();
  std::vector<std::string> words{"murrel"};
  for (const std::string &arg : c.args) {
    words.push_back(expand(arg, root.path(), "murrel"));
  }
  RunResult result = run_as_set_id(words);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.out, c.ids);
  EXPECT_EQ(result.err, expand(c.err, root.path(), "murrel"));
}

// Once the ids are dropped, a root that only root may reach is refused;
// that shows the drop came first.
const PrivilegeCase privilege_cases[] = {
    {"NoRootOption", {"-e", "x"}, 0, "euid=0 egid=0\n", ""},
    {"RelativeRoot",
     {"-R", "rel/dir"},
     3,
     "euid=1000 egid=1000\n",
     "murrel: invalid chroot path 'rel/dir': must be an absolute path\n"},
    {"Root",
     {"-R", "@/sub"},
     3,
     "euid=1000 egid=1000\n",
     "murrel: cannot access chroot directory @/sub: Permission denied\n"},
    {"AttachedRoot",
     {"--root=@/sub"},
     3,
     "euid=1000 egid=1000\n",
     "murrel: cannot access chroot directory @/sub: Permission denied\n"},
};

INSTANTIATE_TEST_SUITE_P(RootSwitch, PrivilegeDrop,
                         ::testing::ValuesIn(privilege_cases),
                         [](const auto &info) { return info.param.name; });

class RootChange : public ::testing::TestWithParam<std::vector<std::string>> {};

// Every spelling of the root option makes the directory the one the account
// files are found below.
TEST_P(RootChange, MakesTheDirectoryTheAccountRoot) {
  TestRoot root;
  root.write("marker", "");
  std::vector<std::string> words{"murrel"};
  for (const std::string &arg : GetParam()) {
    words.push_back(expand(arg, root.path(), "murrel"));
  }
  RunResult result = run_in_child([&] {
    run_root_switch(words);
    owned_fd marker = open_in_root("/marker", O_RDONLY);
    return account_root_is_changed() && marker ? 0 : 1;
  });
  EXPECT_EQ(result.status, 0) << result.err;
}

// Without a name function the cases are numbered from 0 in this order, so a failure of
// EntersTheDirectory/3 means "-m --root=@". New spellings are best added at the end, which keeps
// the numbers stable.
INSTANTIATE_TEST_SUITE_P(
    RootSwitch, RootChange,
    ::testing::Values(std::vector<std::string>{"-R", "@"},
                      std::vector<std::string>{"--root", "@", "-e"},
                      std::vector<std::string>{"-R@"},
                      std::vector<std::string>{"-m", "--root=@"},
                      std::vector<std::string>{"--ro", "@"},
                      std::vector<std::string>{"--roo=@"},
                      std::vector<std::string>{"-eR", "@"},
                      std::vector<std::string>{"-emR@"}));

}  // namespace
