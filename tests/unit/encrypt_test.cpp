#include "encrypt.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "crypt_stand_in.h"
#include "logindefs.h"
#include "message_catalogue.h"
#include "salt.h"
#include "test_support.h"

namespace {

// This process reads no login definitions (a path that never exists).
const bool no_definitions = [] {
  // This runs while the program's static objects are set up, before any test, so no result depends
  // on the login definitions of the machine.
  logindefs_set_path("/proc/self/no-login-defs");
  return true;
}();

std::string not_supported(const std::string &method) {
  return "crypt method not supported by libcrypt? (" + method + ")\n";
}

// The command's two steps in one, through the real library.
std::optional<std::string> encrypt(const char *clear, const char *salt) {
  crypt_data area{};
  const char *hashed =
      accept_password_hash(hash_password(clear, salt, &area), salt);
  if (hashed == nullptr) {
    return std::nullopt;
  }
  return std::string(hashed);
}

// An absent round count differs from a count of 0: the first is passed on as a null pointer, the
// second as a pointer to 0.
struct MethodCase {
  const char *method;
  std::optional<std::int32_t> rounds;
};

TEST(EncryptPassword, HashesOfEveryMadeSettingVerify) {
  const MethodCase cases[] = {
      {"DES", {}},      {"MD5", {}},      {"SHA256", {}},  {"SHA256", 0},
      {"SHA256", 1000}, {"SHA256", 5000}, {"SHA512", {}},  {"SHA512", 999},
      {"SHA512", 5000}, {"YESCRYPT", {}}, {"YESCRYPT", 1}, {"BCRYPT", 0},
      {"BCRYPT", 4},
  };
  const char *password = "correct horse";
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " +
                 (c.rounds ? std::to_string(*c.rounds) : "no rounds"));
    for (int draw = 0; draw < 20; draw++) {
      const std::string setting = crypt_make_salt(
          c.method, c.rounds.has_value() ? &*c.rounds : nullptr);
      const std::optional<std::string> hashed =
          encrypt(password, setting.c_str());
      ASSERT_TRUE(hashed.has_value()) << setting;
      const std::string &hash = *hashed;
      if (setting.starts_with("$")) {
        // bcrypt's hash follows its salt without a "$".
        const std::string start =
            setting.starts_with("$2b$") ? setting : setting + "$";
        EXPECT_TRUE(hash.starts_with(start)) << setting << " " << hash;
      } else {
        EXPECT_EQ(hash.size(), 13U);
        EXPECT_EQ(hash.substr(0, 2), setting.substr(0, 2));
      }
      EXPECT_EQ(crypt(password, hash.c_str()), hash);
      EXPECT_NE(crypt("Correct horse", hash.c_str()), hash);
    }
  }
}

TEST(EncryptPassword, OtherResultsAreTheLibrarysTextUnchanged) {
  for (const char *salt : {"$1$abcdefgh", "$6$rounds=1000$abcdefgh"}) {
    SCOPED_TRACE(salt);
    EXPECT_EQ(encrypt("pw", salt), crypt("pw", salt));
  }
}

// The phrase the stand-in answers with each case's result.
const char *const CHOSEN = "chosen phrase";

struct ResultCase {
  const char *result;
  const char *salt;
  int library_errno;
  bool hashed;  // else failed
};

// A null result fails for any setting. For a "$" setting, 14 characters, as in "$6$abcdefghijk",
// are enough to count as a hash. Without the "$", results of 12 and 14 characters pass as well as
// the usual 13, but "*0" fails.
TEST(HashPassword, PassesTheResultOrFailsWithTheLibrarysErrno) {
  const ResultCase cases[] = {
      {nullptr, "$6$abcdefgh", EINVAL, false},
      {nullptr, "abcdefgh", EINVAL, false},
      {"$6$abcdefghijk", "$6$abcdefgh", 0, true},
      {"abcdefghijklm", "ab", 0, true},
      {"abcdefghijkl", "ab", 0, true},
      {"abcdefghijklmn", "ab", 0, true},
      {"_J9..abcdefghijklmno", "_J9..abcd", 0, true},
      // The library's failure text is a failure, not a hash to store.
      {"*0", "ab", EINVAL, false},
      {"*0", "ab", ERANGE, false},
      {"*0", "$6$abcdefgh", ERANGE, false},
  };
  crypt_data area{};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.salt) + " " + (c.result ? c.result : "null"));
    answer_crypt(CHOSEN, c.result, c.library_errno);
    const password_hash hash = hash_password(CHOSEN, c.salt, &area);
    // Clearing errno after hashing shows that accept_password_hash sets it from the stored result
    // and does not rely on what the library call left behind.
    errno = 0;
    const char *accepted = accept_password_hash(hash, c.salt);
    if (c.hashed) {
      EXPECT_EQ(hash.status, hash_status::hashed);
      EXPECT_EQ(accepted, c.result);
    } else {
      EXPECT_EQ(hash.status, hash_status::failed);
      EXPECT_EQ(accepted, nullptr);
      EXPECT_EQ(errno, c.library_errno);
    }
  }
}

struct UnsupportedCase {
  const char *result;
  const char *salt;
  const char *method;
};

TEST(HashPassword, ShortResultForADollarSettingEndsTheProcessWhenAccepted) {
  // The longest result here, "$6$abcdefghij", has 13 characters, one fewer than the shortest
  // accepted for a "$" setting above. Prefixes without a method name are reported as they stand,
  // such as "$y$".
  const UnsupportedCase cases[] = {
      {"*0", "$1$abcdefgh", "MD5"},
      {"*0", "$2b$05$abcdefghijklmnopqrstuv", "BCRYPT"},
      {"*0", "$5$abcdefgh", "SHA256"},
      {"*0", "$6$abcdefgh", "SHA512"},
      {"$6$abcdefghij", "$6$abcdefgh", "SHA512"},
      {"", "$6$abcdefgh", "SHA512"},
      {"*0", "$y$j9T$abcdefgh", "$y$"},
      {"*0", "$q$abcdefgh", "$q$"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.salt) + " " + c.result);
    answer_crypt(CHOSEN, c.result, EINVAL);
    RunResult run = run_in_child([&] {
      crypt_data area{};
      // Exit status 2 means a wrong status from hashing, and 0 means that accepting returned. Only
      // 1, together with the message, passes.
      const password_hash hash = hash_password(CHOSEN, c.salt, &area);
      // Nothing is reported until the hash is accepted.
      if (hash.status != hash_status::method_unsupported) {
        return 2;
      }
      accept_password_hash(hash, c.salt);
      return 0;
    });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, not_supported(c.method));
  }
}

// The real library: a method it lacks, and the bare prefixes that stand in
// for settings it could not make.
TEST(EncryptPassword, MethodUnknownToTheLibraryEndsTheProcess) {
  struct SettingCase {
    const char *salt;
    const char *method;
  };
  const SettingCase cases[] = {
      {"$q$abcdefgh", "$q$"},
      {"$y$", "$y$"},
      {"$2b$", "BCRYPT"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.salt);
    RunResult run = run_in_child([&] {
      encrypt("pw", c.salt);
      return 0;
    });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, not_supported(c.method));
  }
}

TEST(EncryptPassword, UnsupportedMethodReportIsTranslated) {
  const std::string format = "crypt method not supported by libcrypt? (%s)\n";
  TempDir dir;
  write_catalogue(dir.path(), {{format, "xx " + format}});
  RunResult run = run_in_child([&] {
    if (!use_catalogue(dir.path())) {
      return 2;
    }
    encrypt("pw", "$q$abcdefgh");
    return 0;
  });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "xx " + not_supported("$q$"));
}

}  // namespace
