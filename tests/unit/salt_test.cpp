/*
 * Tests the settings that crypt_make_salt builds for each hashing method, along with the rounds or
 * cost choice, the random draws behind them and the memory one hash takes. Most tests are tables
 * of cases checked in a loop, with a regular expression giving the exact shape of a setting. Where
 * login definitions or a fresh generator matter, the program starts itself again with environment
 * variables set; a static initializer sees them, prints one setting and exits before a test can
 * run. The parent then compares the captured output, messages and status. Tests that stay in this
 * process share its generator and the single buffer that crypt_make_salt returns.
 */
#include "salt.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "crypt_stand_in.h"
#include "logindefs.h"
#include "message_catalogue.h"
#include "test_support.h"
#include "testing.h"

// The l64a alphabet.
#define SALT "[./0-9A-Za-z]"

namespace {

// A login definitions path that never exists, so that this process reads
// no definitions at all.
constexpr const char *NO_DEFINITIONS = "/proc/self/no-login-defs";

// Started with the first of these variables set, the program is a fresh
// process (no definitions loaded, no generator seeded): it prints the setting
// made with that definitions file and the method and rounds count of the
// next two (null when unset), and ends. With the last one set too, it first
// prints a line of what the salt module says ahead of the call: the method
// it will use, and "silent" or "reports". With the libc seed set, the
// generator is seeded as the command seeds it and then reseeded with that
// value, so two processes draw alike from it.
constexpr const char *DEFINITIONS_VARIABLE = "SALT_TEST_DEFINITIONS";
constexpr const char *METHOD_VARIABLE = "SALT_TEST_METHOD";
constexpr const char *ROUNDS_VARIABLE = "SALT_TEST_ROUNDS";
constexpr const char *FORECAST_VARIABLE = "SALT_TEST_FORECAST";
constexpr const char *LIBC_SEED_VARIABLE = "SALT_TEST_LIBC_SEED";

// Runs during static initialization, so ahead of main. In an ordinary run it only points the
// module at a path with no definitions, which keeps the machine's own login.defs from changing
// results. In a child started by make_salt_in_fresh_process it does the whole job and never
// returns.
const bool fresh_process_probe = [] {
  const char *definitions = std::getenv(DEFINITIONS_VARIABLE);
  if (definitions == nullptr) {
    logindefs_set_path(NO_DEFINITIONS);
    return false;
  }
  // The path has to be set before the first call into the salt module, because the forecast and
  // the setting both depend on the definitions.
  logindefs_set_path(definitions);
  const char *rounds_text = std::getenv(ROUNDS_VARIABLE);
  const std::int32_t rounds =
      rounds_text != nullptr ? std::atoi(rounds_text) : 0;
  // An unset variable becomes a null pointer and "0" becomes a pointer to zero. The two must stay
  // apart: for BCRYPT no count gives cost 12, while a count of 0 gives cost 05.
  const std::int32_t *preferred = rounds_text != nullptr ? &rounds : nullptr;
  const char *method = std::getenv(METHOD_VARIABLE);
  // The order matters: seed_random seeds only once per process, so calling it first means a later
  // call cannot replace the fixed seed. The other way round, it would overwrite the value given to
  // srandom.
  if (const char *seed = std::getenv(LIBC_SEED_VARIABLE)) {
    seed_random();
    srandom(static_cast<unsigned>(std::atoi(seed)));
  }
  if (std::getenv(FORECAST_VARIABLE) != nullptr) {
    std::printf(
        "%s %s\n", crypt_salt_method(method),
        crypt_make_salt_is_silent(method, preferred) ? "silent" : "reports");
  }
  std::fputs(crypt_make_salt(method, preferred), stdout);
  // Exit flushes stdout, which the parent captures. The setting has no newline after it, so the
  // parent can match the output against a pattern anchored at both ends.
  std::exit(0);
}();

// Builds the complete expected message, final newline included, because the tests compare the
// error output for equality and not for a part of it.
const std::string invalid_method(const std::string &method) {
  return "Invalid ENCRYPT_METHOD value: '" + method +
         "'.\nDefaulting to YESCRYPT.\n";
}

// An empty optional with a name, so that table rows show plainly that no count is passed, as
// distinct from a count of 0.
std::optional<std::int32_t> no_rounds;

// The pointer leads into the argument itself, so the optional must outlive its use. The tables
// meet this, since their rows live until the test ends.
const std::int32_t *pointer_to(const std::optional<std::int32_t> &rounds) {
  return rounds.has_value() ? &*rounds : nullptr;
}

// Starts this same executable again with the variables that the static initializer reads. A null
// method or an empty rounds leaves its variable out, which the child turns back into a null
// pointer; an empty method string is still passed on as an empty string. The definitions variable
// is set on every call, even for a path that does not exist, because its presence is what makes
// the child print a setting instead of running the tests.
RunResult make_salt_in_fresh_process(const std::string &definitions,
                                     const char *method,
                                     std::optional<std::int32_t> rounds,
                                     bool forecast = false,
                                     const char *libc_seed = nullptr) {
  std::vector<std::string> env{std::string(DEFINITIONS_VARIABLE) + "=" +
                               definitions};
  if (libc_seed != nullptr) {
    env.push_back(std::string(LIBC_SEED_VARIABLE) + "=" + libc_seed);
  }
  if (forecast) {
    // The child only checks that this variable exists, so the value 1 carries no meaning.
    env.push_back(std::string(FORECAST_VARIABLE) + "=1");
  }
  if (method != nullptr) {
    env.push_back(std::string(METHOD_VARIABLE) + "=" + method);
  }
  if (rounds.has_value()) {
    env.push_back(std::string(ROUNDS_VARIABLE) + "=" + std::to_string(*rounds));
  }
  return run_program_capture("/proc/self/exe", {"salt_test"}, "", &env);
}

// Writes the contents to a login.defs of its own and has a child read it. The directory object
// stays in scope until the child's result is in, so the file is there for as long as it is needed.
RunResult make_salt_with_definitions(const std::string &contents,
                                     const char *method,
                                     std::optional<std::int32_t> rounds,
                                     bool forecast = false) {
  TempDir dir;
  const std::string path = dir / "login.defs";
  write_file(path, contents);
  return make_salt_in_fresh_process(path, method, rounds, forecast);
}

// Labels a table row in failure output. The null check is needed because appending a null char
// pointer to a string is undefined.
std::string describe(const std::string &contents, const char *method) {
  return contents + " with method " + (method != nullptr ? method : "unset");
}

// One call and the pattern its result must match in full. An empty rounds stands for a null
// pointer in the call.
struct ShapeCase {
  const char *method;
  std::optional<std::int32_t> rounds;
  const char *pattern;
};

// Covers the limits of the preferred count. SHA counts are held to 1000..999999999, so 999 and -5
// both give rounds=1000, and 0 leaves the rounds field out. BCRYPT costs are held to 4..31, so 3
// gives 04 and 32 gives 31, yet 0 gives 05. YESCRYPT takes 0 as its default cost, negative counts
// as 1 and large ones as 11.
TEST(CryptMakeSalt, SettingsHaveTheShapeOfTheirMethod) {
  const ShapeCase cases[] = {
      {"DES", no_rounds, "^" SALT "{8}$"},
      {"DES", 5000, "^" SALT "{8}$"},
      {"MD5", no_rounds, "^\\$1\\$" SALT "{8}$"},
      {"MD5", 5000, "^\\$1\\$" SALT "{8}$"},
      {"SHA256", no_rounds, "^\\$5\\$" SALT "{8,16}$"},
      {"SHA512", no_rounds, "^\\$6\\$" SALT "{8,16}$"},
      {"SHA256", 0, "^\\$5\\$" SALT "{8,16}$"},
      {"SHA512", 5000, "^\\$6\\$rounds=5000\\$" SALT "{8,16}$"},
      {"SHA256", 1000, "^\\$5\\$rounds=1000\\$" SALT "{8,16}$"},
      {"SHA256", 999, "^\\$5\\$rounds=1000\\$" SALT "{8,16}$"},
      {"SHA512", -5, "^\\$6\\$rounds=1000\\$" SALT "{8,16}$"},
      {"SHA512", INT32_MIN, "^\\$6\\$rounds=1000\\$" SALT "{8,16}$"},
      {"SHA256", 999999999, "^\\$5\\$rounds=999999999\\$" SALT "{8,16}$"},
      {"SHA512", 1000000000, "^\\$6\\$rounds=999999999\\$" SALT "{8,16}$"},
      {"SHA512", INT32_MAX, "^\\$6\\$rounds=999999999\\$" SALT "{8,16}$"},
      // libxcrypt's default cost, 5 (j9T), and the costs 3 (j7T), 1 (j75)
      // and 11 (jFT); its 16 salt bytes as 22 characters.
      {"YESCRYPT", no_rounds, "^\\$y\\$j9T\\$" SALT "{22}$"},
      {"YESCRYPT", 0, "^\\$y\\$j9T\\$" SALT "{22}$"},
      {"YESCRYPT", 3, "^\\$y\\$j7T\\$" SALT "{22}$"},
      {"YESCRYPT", 1, "^\\$y\\$j75\\$" SALT "{22}$"},
      {"YESCRYPT", -5, "^\\$y\\$j75\\$" SALT "{22}$"},
      {"YESCRYPT", 12, "^\\$y\\$jFT\\$" SALT "{22}$"},
      {"YESCRYPT", INT32_MAX, "^\\$y\\$jFT\\$" SALT "{22}$"},
      {"BCRYPT", no_rounds, "^\\$2b\\$12\\$" SALT "{22}$"},
      {"BCRYPT", 0, "^\\$2b\\$05\\$" SALT "{22}$"},
      {"BCRYPT", 5, "^\\$2b\\$05\\$" SALT "{22}$"},
      {"BCRYPT", 3, "^\\$2b\\$04\\$" SALT "{22}$"},
      {"BCRYPT", INT32_MIN, "^\\$2b\\$04\\$" SALT "{22}$"},
      {"BCRYPT", 31, "^\\$2b\\$31\\$" SALT "{22}$"},
      {"BCRYPT", 32, "^\\$2b\\$31\\$" SALT "{22}$"},
  };
  // Gathers salt lengths over all SHA rows together. Eleven rows with 200 draws each make 2200
  // settings, enough for each of the nine lengths from 8 to 16 to turn up.
  std::set<std::size_t> sha_salt_lengths;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " +
                 (c.rounds ? std::to_string(*c.rounds) : "no rounds"));
    const std::regex shape(c.pattern);
    for (int draw = 0; draw < 200; draw++) {
      // Copied into a string at once, because the next call writes over the returned buffer. Only
      // settings are made here and nothing is hashed, so even cost 31 is quick.
      const std::string setting =
          crypt_make_salt(c.method, pointer_to(c.rounds));
      ASSERT_TRUE(std::regex_match(setting, shape)) << setting;
      if (setting.starts_with("$5$") || setting.starts_with("$6$")) {
        // The salt alphabet has no dollar sign, so the last one ends the prefix. For "$5$qr68uvdc"
        // the size is 11 and the last dollar sign is at 2, which leaves 11 - 2 - 1 = 8.
        sha_salt_lengths.insert(setting.size() - setting.rfind('$') - 1);
      }
    }
  }
  EXPECT_EQ(sha_salt_lengths,
            (std::set<std::size_t>{8, 9, 10, 11, 12, 13, 14, 15, 16}));
}

// One definitions file and call, with the expected setting and the exact error output. An err left
// out means that nothing may be reported.
struct DefinitionsCase {
  std::string contents;
  const char *method;
  std::optional<std::int32_t> rounds;
  const char *pattern;
  std::string err = "";
};

// Shows what takes precedence: a method passed in beats ENCRYPT_METHOD, which beats
// MD5_CRYPT_ENAB, and a preferred count beats the items. A limit of -1 counts as unset, while -7
// is raised to the lowest count. When the minimum exceeds the maximum the minimum is used, so 5000
// and 1000 give 5000. A cost factor of 0 gives cost 1, unlike a preferred count of 0, and 0x14 is
// read as 20 and then lowered to 11.
TEST(CryptMakeSalt, MethodAndRoundsFollowTheLoginDefinitions) {
  const DefinitionsCase cases[] = {
      // Nothing chosen: the library's preferred method at its default cost,
      // whatever the cost items say.
      {"", nullptr, no_rounds, "^\\$y\\$j9T\\$" SALT "{22}$"},
      {"YESCRYPT_COST_FACTOR 3\n", nullptr, no_rounds,
       "^\\$y\\$j9T\\$" SALT "{22}$"},
      {"MD5_CRYPT_ENAB no\n", nullptr, no_rounds, "^" SALT "{8}$"},
      {"MD5_CRYPT_ENAB yes\n", nullptr, no_rounds, "^\\$1\\$" SALT "{8}$"},
      {"ENCRYPT_METHOD SHA256\nMD5_CRYPT_ENAB yes\n", nullptr, no_rounds,
       "^\\$5\\$" SALT "{8,16}$"},
      {"ENCRYPT_METHOD MD5\n", "SHA512", no_rounds, "^\\$6\\$" SALT "{8,16}$"},
      {"ENCRYPT_METHOD BOGUS\nMD5_CRYPT_ENAB yes\n", nullptr, no_rounds,
       "^\\$y\\$j9T\\$" SALT "{22}$", invalid_method("BOGUS")},
      {"ENCRYPT_METHOD \"\"\nMD5_CRYPT_ENAB yes\n", nullptr, no_rounds,
       "^\\$y\\$j9T\\$" SALT "{22}$", invalid_method("")},
      {"SHA_CRYPT_MIN_ROUNDS 5000\nSHA_CRYPT_MAX_ROUNDS 1000\n", "SHA512",
       no_rounds, "^\\$6\\$rounds=5000\\$" SALT "{8,16}$"},
      {"SHA_CRYPT_MAX_ROUNDS 5000\n", "SHA512", no_rounds,
       "^\\$6\\$rounds=5000\\$" SALT "{8,16}$"},
      {"SHA_CRYPT_MIN_ROUNDS 2000\n", "SHA256", no_rounds,
       "^\\$5\\$rounds=2000\\$" SALT "{8,16}$"},
      {"SHA_CRYPT_MIN_ROUNDS 2000\nSHA_CRYPT_MAX_ROUNDS 2000\n", "SHA256",
       no_rounds, "^\\$5\\$rounds=2000\\$" SALT "{8,16}$"},
      {"SHA_CRYPT_MIN_ROUNDS 1000\nSHA_CRYPT_MAX_ROUNDS 1009\n", "SHA256",
       no_rounds, "^\\$5\\$rounds=100[0-9]\\$" SALT "{8,16}$"},
      {"SHA_CRYPT_MIN_ROUNDS 10\n", "SHA512", no_rounds,
       "^\\$6\\$rounds=1000\\$" SALT "{8,16}$"},
      {"SHA_CRYPT_MAX_ROUNDS 2000000000\n", "SHA512", no_rounds,
       "^\\$6\\$rounds=999999999\\$" SALT "{8,16}$"},
      {"SHA_CRYPT_MIN_ROUNDS -1\nSHA_CRYPT_MAX_ROUNDS -1\n", "SHA512",
       no_rounds, "^\\$6\\$" SALT "{8,16}$"},
      {"SHA_CRYPT_MIN_ROUNDS -7\n", "SHA512", no_rounds,
       "^\\$6\\$rounds=1000\\$" SALT "{8,16}$"},
      {"SHA_CRYPT_MIN_ROUNDS abc\n", "SHA512", no_rounds,
       "^\\$6\\$" SALT "{8,16}$",
       "configuration error - cannot parse SHA_CRYPT_MIN_ROUNDS value: 'abc'"},
      // A preferred count wins, and only SHA methods read the rounds items.
      {"SHA_CRYPT_MIN_ROUNDS 5000\n", "SHA512", 7000,
       "^\\$6\\$rounds=7000\\$" SALT "{8,16}$"},
      {"SHA_CRYPT_MIN_ROUNDS abc\n", "MD5", no_rounds, "^\\$1\\$" SALT "{8}$"},
      {"ENCRYPT_METHOD DES\nMD5_CRYPT_ENAB yes\n", nullptr, no_rounds,
       "^" SALT "{8}$"},
      {"ENCRYPT_METHOD YESCRYPT\n", nullptr, no_rounds,
       "^\\$y\\$j9T\\$" SALT "{22}$"},
      {"ENCRYPT_METHOD YESCRYPT\nYESCRYPT_COST_FACTOR 3\n", nullptr, no_rounds,
       "^\\$y\\$j7T\\$" SALT "{22}$"},
      {"YESCRYPT_COST_FACTOR 0x14\n", "YESCRYPT", no_rounds,
       "^\\$y\\$jFT\\$" SALT "{22}$"},
      {"YESCRYPT_COST_FACTOR 0\n", "YESCRYPT", no_rounds,
       "^\\$y\\$j75\\$" SALT "{22}$"},
      {"YESCRYPT_COST_FACTOR -1\n", "YESCRYPT", no_rounds,
       "^\\$y\\$j9T\\$" SALT "{22}$"},
      {"YESCRYPT_COST_FACTOR 3\n", "YESCRYPT", 4,
       "^\\$y\\$j8T\\$" SALT "{22}$"},
      {"YESCRYPT_COST_FACTOR x\n", "YESCRYPT", no_rounds,
       "^\\$y\\$j9T\\$" SALT "{22}$",
       "configuration error - cannot parse YESCRYPT_COST_FACTOR value: 'x'"},
      {"ENCRYPT_METHOD BCRYPT\n", nullptr, no_rounds,
       "^\\$2b\\$12\\$" SALT "{22}$"},
      {"BCRYPT_MIN_ROUNDS 5\nBCRYPT_MAX_ROUNDS 7\n", "BCRYPT", no_rounds,
       "^\\$2b\\$0[5-7]\\$" SALT "{22}$"},
      {"BCRYPT_MIN_ROUNDS 9\nBCRYPT_MAX_ROUNDS 6\n", "BCRYPT", no_rounds,
       "^\\$2b\\$09\\$" SALT "{22}$"},
      {"BCRYPT_MAX_ROUNDS 8\n", "BCRYPT", no_rounds,
       "^\\$2b\\$08\\$" SALT "{22}$"},
      {"BCRYPT_MIN_ROUNDS 2\n", "BCRYPT", no_rounds,
       "^\\$2b\\$04\\$" SALT "{22}$"},
      {"BCRYPT_MAX_ROUNDS 40\n", "BCRYPT", no_rounds,
       "^\\$2b\\$31\\$" SALT "{22}$"},
      {"BCRYPT_MIN_ROUNDS -1\nBCRYPT_MAX_ROUNDS -1\n", "BCRYPT", no_rounds,
       "^\\$2b\\$12\\$" SALT "{22}$"},
      {"BCRYPT_MIN_ROUNDS abc\nBCRYPT_MAX_ROUNDS 6\n", "BCRYPT", no_rounds,
       "^\\$2b\\$06\\$" SALT "{22}$",
       "configuration error - cannot parse BCRYPT_MIN_ROUNDS value: 'abc'"},
      {"BCRYPT_MIN_ROUNDS 9\n", "BCRYPT", 5, "^\\$2b\\$05\\$" SALT "{22}$"},
      // Each family reads its own items only.
      {"SHA_CRYPT_MIN_ROUNDS 5000\nYESCRYPT_COST_FACTOR 3\n", "BCRYPT",
       no_rounds, "^\\$2b\\$12\\$" SALT "{22}$"},
      {"BCRYPT_MIN_ROUNDS 9\n", "YESCRYPT", no_rounds,
       "^\\$y\\$j9T\\$" SALT "{22}$"},
      {"BCRYPT_MIN_ROUNDS abc\nYESCRYPT_COST_FACTOR x\n", "SHA512", no_rounds,
       "^\\$6\\$" SALT "{8,16}$"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(describe(c.contents, c.method));
    // Each row gets its own process, so definitions read for one row cannot carry over into the
    // next.
    RunResult run = make_salt_with_definitions(c.contents, c.method, c.rounds);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(std::regex_match(run.out, std::regex(c.pattern))) << run.out;
    EXPECT_EQ(run.err, c.err);
  }
}

// What the child should say ahead of the call. The silent flag is used twice: for the word in the
// forecast line and for whether error output must be empty.
struct ForecastCase {
  std::string contents;
  const char *method;
  std::optional<std::int32_t> rounds;
  const char *method_used;
  bool silent;
};

// What the module says ahead of a call is what the call then does: the
// method's setting, and a message exactly when it said it would report.
TEST(CryptMakeSalt, SaysAheadWhichMethodItUsesAndWhetherItReports) {
  // The rows turn on whether a bad item is actually read. SHA_CRYPT_MIN_ROUNDS abc is reported for
  // SHA512 without a count, but not with a count of 7000 and not for MD5. A value such as 1e3 does
  // not parse, while 0x400 does.
  const ForecastCase cases[] = {
      {"", nullptr, no_rounds, "YESCRYPT", true},
      {"MD5_CRYPT_ENAB no\n", nullptr, no_rounds, "DES", true},
      {"MD5_CRYPT_ENAB yes\n", nullptr, no_rounds, "MD5", true},
      {"ENCRYPT_METHOD SHA256\nMD5_CRYPT_ENAB yes\n", nullptr, no_rounds,
       "SHA256", true},
      {"ENCRYPT_METHOD MD5\n", "SHA512", no_rounds, "SHA512", true},
      {"ENCRYPT_METHOD DES\nMD5_CRYPT_ENAB yes\n", nullptr, no_rounds, "DES",
       true},
      {"ENCRYPT_METHOD BOGUS\nMD5_CRYPT_ENAB yes\n", nullptr, no_rounds,
       "YESCRYPT", false},
      {"ENCRYPT_METHOD \"\"\n", nullptr, no_rounds, "YESCRYPT", false},
      {"", "sha512", no_rounds, "YESCRYPT", false},
      {"SHA_CRYPT_MIN_ROUNDS abc\n", "SHA512", no_rounds, "SHA512", false},
      {"SHA_CRYPT_MAX_ROUNDS 1e3\n", "SHA256", no_rounds, "SHA256", false},
      {"SHA_CRYPT_MIN_ROUNDS -7\nSHA_CRYPT_MAX_ROUNDS 0x400\n", "SHA256",
       no_rounds, "SHA256", true},
      // Only the SHA methods without a preferred count read the items.
      {"SHA_CRYPT_MIN_ROUNDS abc\n", "SHA512", 7000, "SHA512", true},
      {"SHA_CRYPT_MIN_ROUNDS abc\n", "MD5", no_rounds, "MD5", true},
      {"ENCRYPT_METHOD YESCRYPT\n", nullptr, no_rounds, "YESCRYPT", true},
      {"ENCRYPT_METHOD BCRYPT\nBCRYPT_MIN_ROUNDS 4\nBCRYPT_MAX_ROUNDS 6\n",
       nullptr, no_rounds, "BCRYPT", true},
      {"BCRYPT_MIN_ROUNDS abc\n", "BCRYPT", no_rounds, "BCRYPT", false},
      {"BCRYPT_MAX_ROUNDS 1e3\n", "BCRYPT", no_rounds, "BCRYPT", false},
      {"BCRYPT_MIN_ROUNDS abc\n", "BCRYPT", 5, "BCRYPT", true},
      {"YESCRYPT_COST_FACTOR x\n", "YESCRYPT", no_rounds, "YESCRYPT", false},
      {"YESCRYPT_COST_FACTOR x\n", "YESCRYPT", 3, "YESCRYPT", true},
      {"BCRYPT_MIN_ROUNDS abc\nYESCRYPT_COST_FACTOR x\n", "SHA512", no_rounds,
       "SHA512", true},
      {"", "yescrypt", no_rounds, "YESCRYPT", false},
  };
  // The start of a setting for each method. DES settings have no prefix, which is why they need
  // the separate check for dollar signs below.
  const std::map<std::string, std::string> prefixes{
      {"DES", ""},       {"MD5", "$1$"},     {"SHA256", "$5$"},
      {"SHA512", "$6$"}, {"BCRYPT", "$2b$"}, {"YESCRYPT", "$y$"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(describe(c.contents, c.method));
    RunResult run =
        make_salt_with_definitions(c.contents, c.method, c.rounds, true);
    ASSERT_EQ(run.status, 0);
    const std::string forecast = std::string(c.method_used) + " " +
                                 (c.silent ? "silent" : "reports") + "\n";
    // This has to stop the test on failure: with output shorter than the forecast line, the substr
    // that follows would throw.
    ASSERT_TRUE(run.out.starts_with(forecast)) << run.out;
    const std::string setting = run.out.substr(forecast.size());
    auto prefix = prefixes.find(c.method_used);
    const std::string expected_prefix =
        prefix != prefixes.end() ? prefix->second : "";
    EXPECT_TRUE(setting.starts_with(expected_prefix)) << setting;
    // Every string starts with an empty prefix, so the check above proves nothing for DES. This
    // one requires that a dollar sign is absent exactly when no prefix is expected.
    EXPECT_EQ(setting.find('$') == std::string::npos, expected_prefix.empty())
        << setting;
    EXPECT_EQ(run.err.empty(), c.silent) << run.err;
  }
}

// Method names must match exactly: lower case, a trailing space and the empty string all count as
// unknown. Each gives a YESCRYPT setting at the default cost and one message that quotes the name
// as it was passed.
TEST(CryptMakeSalt, UnknownMethodsAreReportedAndGiveThePreferredMethod) {
  for (const char *method :
       {"sha512", "md5", "yescrypt", "bcrypt", "", "SHA512 ", "BCRYPT "}) {
    SCOPED_TRACE(method);
    RunResult run = run_in_child([&] {
      std::fputs(crypt_make_salt(method, nullptr), stdout);
      return 0;
    });
    EXPECT_TRUE(
        std::regex_match(run.out, std::regex("^\\$y\\$j9T\\$" SALT "{22}$")))
        << run.out;
    EXPECT_EQ(run.err, invalid_method(method));
  }
}

TEST(CryptMakeSalt, UnknownMethodReportIsTranslated) {
  const std::string format =
      "Invalid ENCRYPT_METHOD value: '%s'.\nDefaulting to %s.\n";
  TempDir dir;
  // The catalogue is keyed by the format with its %s still in place. The test therefore holds only
  // if the module looks up the translation first and fills in the method names afterwards.
  write_catalogue(dir.path(), {{format, "xx " + format}});
  RunResult run = run_in_child([&] {
    if (!use_catalogue(dir.path())) {
      // A status of its own, so that a catalogue that could not be used is told apart from a
      // message that came out untranslated.
      return 2;
    }
    // The returned setting is dropped, since only the message is under test.
    crypt_make_salt("BOGUS", nullptr);
    return 0;
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "xx " + invalid_method("BOGUS"));
}

// Both bounds are inclusive, so {5, 5} has exactly one possible value.
struct RangeCase {
  std::int32_t min, max;
};

// Includes ranges at both ends of int32 and the full range, where computing the width in 32 bits
// would overflow.
TEST(RandomInRange, StaysWithinTheBoundsAndReachesEveryValue) {
  const RangeCase cases[] = {
      {8, 16},
      {5, 5},
      {0, 1},
      {-3, 3},
      {INT32_MAX - 2, INT32_MAX},
      {INT32_MIN, INT32_MIN + 2},
      {INT32_MIN, INT32_MAX},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.min) + ".." + std::to_string(c.max));
    std::set<std::int32_t> seen;
    for (int draw = 0; draw < 2000; draw++) {
      std::int32_t value = random_in_range(c.min, c.max);
      ASSERT_GE(value, c.min);
      ASSERT_LE(value, c.max);
      seen.insert(value);
    }
    // Truncation toward zero folds (-1, 1) into 0, so only ranges of
    // non-negative numbers are evenly covered.
    const long long width = static_cast<long long>(c.max) - c.min + 1;
    // The full int32 range holds 4294967296 values, hence the long long width above. Only narrow
    // ranges are checked for completeness: with at most 16 values, 2000 draws all but surely reach
    // each one. Since the bounds were already checked, a count equal to the width means that no
    // value was missed.
    if (c.min >= 0 && width <= 16) {
      EXPECT_EQ(static_cast<long long>(seen.size()), width);
    }
  }
}

// Makes a fixed series of settings and one number, each copied out before the next call reuses the
// buffer. The order is part of the result, because each draw moves the generator on. In the loop,
// even steps ask for 5000 rounds and odd steps pass no count.
std::vector<std::string> draws() {
  std::vector<std::string> made;
  const std::int32_t rounds = 5000;
  for (int i = 0; i < 4; i++) {
    made.push_back(crypt_make_salt("SHA512", i % 2 == 0 ? &rounds : nullptr));
  }
  made.push_back(crypt_make_salt("YESCRYPT", nullptr));
  made.push_back(crypt_make_salt("BCRYPT", nullptr));
  made.push_back(std::to_string(random_in_range(0, 1000000)));
  return made;
}

// The draws of the generator's methods, in their order (rounds, salt size,
// salt characters), from a fixed seed.
TEST(SeedRandom, FixedSeedGivesKnownSettings) {
  // Pins exact results, so a change in the number or order of draws makes this fail even if every
  // setting still has the right shape.
  seed_random_with(20261222);
  const std::int32_t rounds = 5000, zero = 0;
  // Elements of a braced list are evaluated from left to right, so the calls draw in the order
  // written. Ordinary function arguments would not guarantee that.
  std::vector<std::string> made{
      crypt_make_salt("SHA512", &rounds), crypt_make_salt("SHA256", nullptr),
      crypt_make_salt("SHA256", &zero), crypt_make_salt("MD5", nullptr),
      crypt_make_salt("DES", nullptr)};
  // Drawn last, so that a change in how much the settings before it took from the generator can
  // show up here as well.
  made.push_back(std::to_string(random_in_range(0, 1000000)));
  EXPECT_EQ(made, (std::vector<std::string>{
                      "$6$rounds=5000$1x5LmSUtWe/PH", "$5$qr68uvdc",
                      "$5$AAR6KXhYWd/V", "$1$tguZQYNa", "k7Asr4B4", "469266"}));
}

// seed_random_with restarts the sequence each time it is called, even in a process already seeded,
// whereas seed_random then leaves the sequence alone.
TEST(SeedRandom, SeedsOncePerProcess) {
  seed_random_with(7);
  const std::vector<std::string> first = draws();
  seed_random_with(7);
  seed_random();  // already seeded: the sequence goes on unchanged
  EXPECT_EQ(draws(), first);
  // A second seed is needed, because draws that ignored the seed altogether would also pass the
  // equality check above.
  seed_random_with(8);
  EXPECT_NE(draws(), first);
}

// No seed is passed to these children, so whatever differs between their salts comes from the
// module's own seeding. Three distinct settings are required from three runs.
TEST(SeedRandom, FreshProcessesMakeDifferentSalts) {
  std::set<std::string> settings;
  for (int run = 0; run < 3; run++) {
    RunResult result = make_salt_in_fresh_process(NO_DEFINITIONS, "MD5", {});
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_TRUE(
        std::regex_match(result.out, std::regex("^\\$1\\$" SALT "{8}$")))
        << result.out;
    settings.insert(result.out);
  }
  EXPECT_EQ(settings.size(), 3U);
}

// The C library's generator is predictable once its seed is known; the
// libxcrypt methods' salts do not come from it.
TEST(SeedRandom, LibrarySaltBytesComeFromTheKernel) {
  // MD5 serves as the control: its salt comes from the C library's generator, so two processes
  // with seed 7 must print the same setting. That shows the seed took effect, and only then does a
  // difference for the other two methods mean that their bytes come from elsewhere.
  for (const char *method : {"MD5", "YESCRYPT", "BCRYPT"}) {
    SCOPED_TRACE(method);
    std::set<std::string> settings;
    for (int run = 0; run < 2; run++) {
      RunResult result =
          make_salt_in_fresh_process(NO_DEFINITIONS, method, {}, false, "7");
      ASSERT_EQ(result.status, 0) << result.err;
      settings.insert(result.out);
    }
    // One distinct setting means both runs agreed, two means they differed.
    EXPECT_EQ(settings.size(), std::string(method) == "MD5" ? 1U : 2U);
  }
}

// A library without the method leaves the bare prefix, which hashing then
// reports as unsupported.
TEST(CryptMakeSalt, SettingTheLibraryCannotMakeIsTheBarePrefix) {
  // The refusals are set up inside the child, which keeps them away from the other tests. MD5
  // comes last to show that a method whose prefix is not refused still gets its salt, and the
  // empty error output shows that the module itself reports nothing.
  RunResult run = run_in_child([] {
    refuse_gensalt("$y$");
    refuse_gensalt("$2b$");
    const std::int32_t cost = 5;
    for (const char *method : {"YESCRYPT", "BCRYPT", "MD5"}) {
      std::printf("%s\n", crypt_make_salt(method, &cost));
    }
    return 0;
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(std::regex_match(
      run.out, std::regex("^\\$y\\$\n\\$2b\\$\n\\$1\\$" SALT "{8}\n$")))
      << run.out;
  EXPECT_EQ(run.err, "");
}

// The expected bytes for one hash. Zero is expected for the methods whose cost lies in time and
// not in a large memory area.
struct MemoryCase {
  const char *method;
  std::optional<std::int32_t> rounds;
  std::size_t bytes;
};

// What threads may take: the memory one hash needs at the method's cost,
// which for yescrypt is what the library then takes while it hashes.
TEST(CryptHashMemory, IsWhatTheLibraryTakesForOneHash) {
  // The YESCRYPT rows follow 2^(cost - 1) MiB: the default cost 5 gives 16, cost 6 gives 32, and
  // 40 is lowered to 11, which gives 1024.
  constexpr std::size_t MiB = 1 << 20;
  const MemoryCase cases[] = {
      {"YESCRYPT", no_rounds, 16 * MiB},
      {"YESCRYPT", 0, 16 * MiB},
      {"YESCRYPT", 1, MiB},
      {"YESCRYPT", 6, 32 * MiB},
      {"YESCRYPT", 40, 1024 * MiB},
      {"BCRYPT", 31, 0},
      {"SHA512", 5000, 0},
      {"MD5", no_rounds, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " +
                 (c.rounds ? std::to_string(*c.rounds) : "no rounds"));
    EXPECT_EQ(crypt_hash_memory(c.method, pointer_to(c.rounds)), c.bytes);
  }
  for (std::int32_t cost : {2, 6}) {
    SCOPED_TRACE(cost);
    const std::size_t expected = crypt_hash_memory("YESCRYPT", &cost);
    // Measured in a child because ru_maxrss is a peak that never falls: after a larger hash in the
    // same process, a smaller one would not move it.
    RunResult run = run_in_child([&] {
      const std::string setting = crypt_make_salt("YESCRYPT", &cost);
      // Allocated before the first reading, so that it is not counted as part of the hash.
      // make_unique also zeroes the structure, which crypt_r needs before its first use.
      auto area = std::make_unique<crypt_data>();
      rusage before{}, after{};
      getrusage(RUSAGE_SELF, &before);
      crypt_r("pw", setting.c_str(), area.get());
      getrusage(RUSAGE_SELF, &after);
      std::printf("%ld", after.ru_maxrss - before.ru_maxrss);
      return 0;
    });
    // Linux gives ru_maxrss in KiB, so it is turned into bytes to match crypt_hash_memory. At cost
    // 2 the expected 2 MiB would read as 2048.
    const double taken = std::stod(run.out) * 1024;
    EXPECT_GE(taken, static_cast<double>(expected));
    // Leaves a quarter on top for other pages touched while hashing, so at cost 6 anything from 32
    // to 40 MiB passes. There is no slack below, since a figure higher than the real use would be
    // wrong.
    EXPECT_LE(taken, static_cast<double>(expected) * 1.25);
  }
}

// Callers must copy a setting before they ask for another. Here the first text is saved in a
// string, because after the second call the first pointer shows the DES setting.
TEST(CryptMakeSalt, EveryCallOverwritesTheSameBuffer) {
  const char *first = crypt_make_salt("MD5", nullptr);
  const std::string first_text = first;
  const char *second = crypt_make_salt("DES", nullptr);
  // With two char pointers this compares addresses, not text, which is the point of the test.
  EXPECT_EQ(first, second);
  // Compares text, as one side is a string. The two cannot match by chance, because the MD5
  // setting starts with a dollar sign and a DES one never contains it.
  EXPECT_NE(first_text, second);
}

}  // namespace
