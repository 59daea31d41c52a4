/*
 * Checks how the login definitions file is read, converted, changed and reported, each time from a
 * child process, because the table is loaded on first use and then kept for the life of the
 * process. A test writes a file, the child points the reader at it and prints what the getters
 * return, and the parent compares exit status, standard output and standard error. The path must
 * therefore be set before the first getter or setter runs in the child. Tests that also look at
 * the system log run the child in a private root, with the capture set up beforehand and read
 * after the child has ended.
 */
#include "logindefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "message_catalogue.h"
#include "syslog_capture.h"
#include "test_support.h"

namespace {

// A definitions file and fresh processes that read it: the table is loaded
// once per process, so every case gets its own.
struct Definitions {
  // Declared before path, whose initialiser uses it; members are initialised in this order.
  TempDir dir;
  std::string path = dir / "login.defs";

  explicit Definitions(const std::string &contents) {
    write_file(path, contents);
  }
  // The child prints what query returns.
  RunResult query(const std::function<std::string()> &query) const {
    // The path set and the table loaded here live in the child's memory alone, so the test process
    // stays unloaded for the next case. Inside the lambda, query names the parameter, not this
    // method. A Definitions made as a temporary lasts until the full expression ends, so the file
    // is there for the whole run.
    return run_in_child([&] {
      logindefs_set_path(path.c_str());
      std::fputs(query().c_str(), stdout);
      return 0;
    });
  }
};

// Quotes a value so that an empty one, shown as '', differs from a null one, shown as unset
// without quotes.
std::string shown(const char *value) {
  return value != nullptr ? "'" + std::string(value) + "'" : "unset";
}

// The text expected on standard error for a name in neither item list. It ends in a newline,
// unlike the one for a value that does not parse, so expected texts can be joined without adding
// separators.
std::string unknown_item(const std::string &name) {
  return "configuration error - unknown item '" + name +
         "' (notify administrator)\n";
}

// No newline at the end: a report that follows continues on the same line.
std::string cannot_parse(const std::string &name, const std::string &value) {
  return "configuration error - cannot parse " + name + " value: '" + value +
         "'";
}

// One file and what a single lookup of ENCRYPT_METHOD must give. An err left empty demands silence
// on standard error.
struct LineCase {
  std::string contents;
  // Not owned: it points at a literal or at a string that must outlive the table of cases.
  const char *encrypt_method;  // the value read, null when unset
  std::string err = "";
};

TEST(LogindefsLoad, LinesGiveTheirValues) {
  const std::string long_value(1100, 'x');
  // The name and the blank after it take 15 characters, which leaves 1023 - 15 = 1008 of the 1100
  // for the value in the first piece. The other 92 come as a second piece with no value after the
  // name.
  const std::string first_piece = long_value.substr(0, 1023 - 15);
  // Blanks, tabs and quotes before the value are skipped together and the next quote ends it: from
  // " "two words" rest the value is two words, and from "" it is empty yet set. A # starts a
  // comment only as the first character after leading blanks; later it belongs to the value. Of
  // two definitions the last one counts.
  const LineCase cases[] = {
      {"ENCRYPT_METHOD SHA512\n", "SHA512"},
      {"ENCRYPT_METHOD \"SHA512\"\n", "SHA512"},
      {" \t ENCRYPT_METHOD\t \tSHA512  \t\r\n", "SHA512"},
      {"ENCRYPT_METHOD SHA512 # strongest\n", "SHA512 # strongest"},
      {"ENCRYPT_METHOD #SHA512\n", "#SHA512"},
      {"# ENCRYPT_METHOD SHA512\n", nullptr},
      {" \t# ENCRYPT_METHOD SHA512\n", nullptr},
      {"ENCRYPT_METHOD\n", nullptr},
      {"ENCRYPT_METHOD \t \n", nullptr},
      {"ENCRYPT_METHOD \" \"two words\" rest\n", "two words"},
      {"ENCRYPT_METHOD a\"b\n", "a"},
      {"ENCRYPT_METHOD \"\"\n", ""},
      {"ENCRYPT_METHOD MD5\nENCRYPT_METHOD SHA256\n", "SHA256"},
      {"", nullptr},
      // Only blanks and tabs lead a line.
      {"\fENCRYPT_METHOD SHA512\n", nullptr, unknown_item("\fENCRYPT_METHOD")},
      {"encrypt_method SHA512\n", nullptr, unknown_item("encrypt_method")},
      {"CHFN_AUTH yes\nENCRYPT_METHOD MD5\n", "MD5"},
      {"NO_SUCH_ITEM 1\nENCRYPT_METHOD MD5\n", "MD5",
       unknown_item("NO_SUCH_ITEM")},
      // A long line is read in 1023-character pieces, each a line of its
      // own: here the second piece is a definition...
      {"MAIL_DIR " + std::string(1014, 'x') + "ENCRYPT_METHOD SHA512\n",
       "SHA512"},
      // ...and here a lone name, skipped.
      {"ENCRYPT_METHOD " + long_value + "\n", first_piece.c_str()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.contents);
    RunResult run = Definitions(c.contents).query([] {
      return shown(logindefs_get_str("ENCRYPT_METHOD"));
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, shown(c.encrypt_method));
    // Compared for accepted lines too, so a stray report fails the case.
    EXPECT_EQ(run.err, c.err);
  }
}

// Selects the getter that run_getter calls.
enum class Query { Bool, Num, Long };

// The result is kept as text, since it is what the child prints whichever getter ran.
struct GetterCase {
  std::string contents;
  Query query;
  const char *item;
  // Wide enough for both numeric getters and narrowed at the call; the Bool query ignores it.
  long long fallback;
  std::string result;
  std::string err = "";
};

std::string run_getter(const GetterCase &c) {
  switch (c.query) {
    case Query::Bool:
      return std::to_string(logindefs_get_bool(c.item));
    case Query::Num:
      return std::to_string(
          logindefs_get_num(c.item, static_cast<int>(c.fallback)));
    case Query::Long:
      return std::to_string(
          logindefs_get_long(c.item, static_cast<std::int32_t>(c.fallback)));
  }
  // Reached only if query holds none of the enumerators, as each case above returns.
  return "";
}

TEST(LogindefsGetters, ConvertValuesOrFallBack) {
  const char *members = "MAX_MEMBERS_PER_GROUP";
  const char *rounds = "SHA_CRYPT_MIN_ROUNDS";
  // The fallbacks differ from the results where the two could be confused: a plain 0 with fallback
  // 4 must give 0, and -1 read as Long with fallback 5 must give -1. The same -1 is refused by
  // Num. Numbers follow C prefixes, so 010 is 8 and 0x10 is 16, and trailing text as in 5000x
  // refuses the whole value. 2147483648 is one more than a 32-bit int holds, so it gives the
  // fallback 3 and a report.
  const GetterCase cases[] = {
      {"MD5_CRYPT_ENAB yes\n", Query::Bool, "MD5_CRYPT_ENAB", 0, "1"},
      {"MD5_CRYPT_ENAB YES\n", Query::Bool, "MD5_CRYPT_ENAB", 0, "1"},
      {"MD5_CRYPT_ENAB Yes\n", Query::Bool, "MD5_CRYPT_ENAB", 0, "1"},
      {"MD5_CRYPT_ENAB y\n", Query::Bool, "MD5_CRYPT_ENAB", 0, "0"},
      {"MD5_CRYPT_ENAB 1\n", Query::Bool, "MD5_CRYPT_ENAB", 0, "0"},
      {"MD5_CRYPT_ENAB true\n", Query::Bool, "MD5_CRYPT_ENAB", 0, "0"},
      {"MD5_CRYPT_ENAB \"\"\n", Query::Bool, "MD5_CRYPT_ENAB", 0, "0"},
      {"", Query::Bool, "MD5_CRYPT_ENAB", 0, "0"},

      {"MAX_MEMBERS_PER_GROUP 25\n", Query::Num, members, 0, "25"},
      {"MAX_MEMBERS_PER_GROUP 0\n", Query::Num, members, 4, "0"},
      {"MAX_MEMBERS_PER_GROUP 0x10\n", Query::Num, members, 0, "16"},
      {"MAX_MEMBERS_PER_GROUP -1\n", Query::Num, members, 0, "0",
       cannot_parse(members, "-1")},
      {"MAX_MEMBERS_PER_GROUP abc\n", Query::Num, members, 0, "0",
       cannot_parse(members, "abc")},
      {"MAX_MEMBERS_PER_GROUP \"\"\n", Query::Num, members, 0, "0",
       cannot_parse(members, "")},
      {"MAX_MEMBERS_PER_GROUP 2147483648\n", Query::Num, members, 3, "3",
       cannot_parse(members, "2147483648")},
      {"", Query::Num, members, 7, "7"},

      {"SHA_CRYPT_MIN_ROUNDS 010\n", Query::Long, rounds, -1, "8"},
      {"SHA_CRYPT_MIN_ROUNDS 0x10\n", Query::Long, rounds, -1, "16"},
      {"SHA_CRYPT_MIN_ROUNDS -1\n", Query::Long, rounds, 5, "-1"},
      {"SHA_CRYPT_MIN_ROUNDS -2147483648\n", Query::Long, rounds, -1,
       "-2147483648"},
      {"SHA_CRYPT_MIN_ROUNDS 5000x\n", Query::Long, rounds, -1, "-1",
       cannot_parse(rounds, "5000x")},
      {"", Query::Long, rounds, -1, "-1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.contents + " as " + c.item);
    RunResult run =
        Definitions(c.contents).query([&] { return run_getter(c); });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.result);
    EXPECT_EQ(run.err, c.err);
  }
}

// clang-format off
const char *const known_items[] = {
    "BCRYPT_MAX_ROUNDS", "BCRYPT_MIN_ROUNDS", "CHFN_RESTRICT", "CONSOLE_GROUPS", "CONSOLE", "CREATE_HOME",
    "DEFAULT_HOME", "ENCRYPT_METHOD", "ENV_PATH", "ENV_SUPATH", "ERASECHAR",
    "FAIL_DELAY", "FAKE_SHELL", "GID_MAX", "GID_MIN", "HOME_MODE",
    "HUSHLOGIN_FILE", "KILLCHAR", "LASTLOG_UID_MAX", "LOGIN_RETRIES",
    "LOGIN_TIMEOUT", "LOG_OK_LOGINS", "LOG_UNKFAIL_ENAB", "MAIL_DIR",
    "MAIL_FILE", "MAX_MEMBERS_PER_GROUP", "MD5_CRYPT_ENAB", "PASS_MAX_DAYS",
    "PASS_MIN_DAYS", "PASS_WARN_AGE", "SHA_CRYPT_MAX_ROUNDS",
    "SHA_CRYPT_MIN_ROUNDS", "SUB_GID_COUNT", "SUB_GID_MAX", "SUB_GID_MIN",
    "SUB_UID_COUNT", "SUB_UID_MAX", "SUB_UID_MIN", "SULOG_FILE", "SU_NAME",
    "SYS_GID_MAX", "SYS_GID_MIN", "SYS_UID_MAX", "SYS_UID_MIN", "TTYGROUP",
    "TTYPERM", "TTYTYPE_FILE", "UID_MAX", "UID_MIN", "UMASK", "USERDEL_CMD",
    "USERGROUPS_ENAB", "YESCRYPT_COST_FACTOR", "SYSLOG_SG_ENAB", "SYSLOG_SU_ENAB", "FORCE_SHADOW",
};

// Names accepted without a report but not stored: looking one up gives null, and putting a value
// fails.
const char *const ignored_items[] = {
    "CHFN_AUTH", "CHSH_AUTH", "CRACKLIB_DICTPATH", "ENV_HZ", "ENVIRON_FILE",
    "ENV_TZ", "FAILLOG_ENAB", "FTMP_FILE", "ISSUE_FILE", "LASTLOG_ENAB",
    "LOGIN_STRING", "MAIL_CHECK_ENAB", "MOTD_FILE", "NOLOGINS_FILE",
    "OBSCURE_CHECKS_ENAB", "PASS_ALWAYS_WARN", "PASS_CHANGE_TRIES",
    "PASS_MAX_LEN", "PASS_MIN_LEN", "PORTTIME_CHECKS_ENAB", "QUOTAS_ENAB",
    "SU_WHEEL_ONLY", "ULIMIT",
};
// clang-format on

TEST(LogindefsLoad, EveryKnownItemIsStoredAndEveryIgnoredOneIsSilent) {
  // The expected text is built in the order the child queries, known items first. Each value
  // contains its own item's name, so a value stored under another item would show.
  std::string contents, expected;
  for (const char *name : known_items) {
    contents += std::string(name) + " value-of-" + name + "\n";
    expected += std::string(name) + "='value-of-" + name + "'\n";
  }
  for (const char *name : ignored_items) {
    contents += std::string(name) + " yes\n";
    expected += std::string(name) + "=unset\n";
  }
  RunResult run = Definitions(contents).query([] {
    std::string values;
    // The two arrays differ in length and so in type; spans let one loop walk both.
    const std::span<const char *const> lists[] = {known_items, ignored_items};
    for (auto list : lists) {
      for (const char *name : list) {
        values +=
            std::string(name) + "=" + shown(logindefs_get_str(name)) + "\n";
      }
    }
    return values;
  });
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.err, "");
}

TEST(LogindefsPut, StoresReplacesAndRefusesNamesWithoutRecord) {
  // The first lookup gives MD5 from the file. Then a longer value and a shorter one replace what
  // is stored, each put returning 0. The ignored name and the unknown one both give -1, but only
  // the unknown one is reported, once by the put and once by the getter that falls back to 7.
  RunResult run = Definitions("ENCRYPT_METHOD MD5\n").query([] {
    std::string out = shown(logindefs_get_str("ENCRYPT_METHOD"));
    for (const char *value : {"SHA256", "DES"}) {
      out += " " + std::to_string(logindefs_put("ENCRYPT_METHOD", value));
      out += " " + shown(logindefs_get_str("ENCRYPT_METHOD"));
    }
    out += " " + std::to_string(logindefs_put("CHFN_AUTH", "yes"));
    out += " " + std::to_string(logindefs_put("NO_SUCH_ITEM", "yes"));
    out += " " + std::to_string(logindefs_get_num("NO_SUCH_ITEM", 7));
    return out;
  });
  EXPECT_EQ(run.out, "'MD5' 0 'SHA256' 0 'DES' -1 -1 7");
  EXPECT_EQ(run.err,
            unknown_item("NO_SUCH_ITEM") + unknown_item("NO_SUCH_ITEM"));
}

TEST(LogindefsLoad, FileIsReadOnlyOnceEvenWhenMissing) {
  TempDir dir;
  const std::string missing = dir / "login.defs";
  const std::string other = dir / "other.defs";
  write_file(other, "ENCRYPT_METHOD SHA512\n");
  RunResult run = run_in_child([&] {
    logindefs_set_path(missing.c_str());
    std::string out = shown(logindefs_get_str("ENCRYPT_METHOD"));
    // The lookup above has already used up the one load, with no file there. Neither a file that
    // now appears at the old path nor a new path to a readable file may change the answers, so the
    // getters below still give unset, 0 and the fallback -1.
    write_file(missing, "ENCRYPT_METHOD MD5\n");
    logindefs_set_path(other.c_str());
    out += " " + shown(logindefs_get_str("ENCRYPT_METHOD"));
    out += " " + std::to_string(logindefs_get_bool("MD5_CRYPT_ENAB"));
    out += " " + std::to_string(logindefs_get_long("SHA_CRYPT_MIN_ROUNDS", -1));
    std::fputs(out.c_str(), stdout);
    return 0;
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "unset unset 0 -1");
  EXPECT_EQ(run.err, "");
}

// The leak checker of a sanitized build runs at exit and needs /proc, which
// a private root lacks: a child there ends at once with the status that exit
// was given.
void skip_exit_handlers() {
  // Handlers run in reverse order of registration, so this one comes before those registered
  // earlier, and _exit then drops them. It also drops the usual flush of stdio, which is why the
  // output is flushed first. Call it in the child only, before anything there can exit.
  on_exit(
      [](int status, void *) {
        std::fflush(nullptr);
        _exit(status);
      },
      nullptr);
}

// What make puts into the root decides how opening or reading path fails. An empty log means the
// failure is tolerated: the process goes on and the item is unset.
struct UnreadableCase {
  const char *what;
  std::function<void(const TestRoot &)> make;
  // As the child sees it, from inside the private root.
  const char *path;
  std::vector<LogMessage> log;
};

TEST(LogindefsLoad, UnreadableFileIsLoggedAndEndsTheProcess) {
  const UnreadableCase cases[] = {
      {"missing", [](const TestRoot &) {}, "/etc/login.defs", {}},
      {"directory",
       [](const TestRoot &root) {
         std::filesystem::create_directory(root / "etc/login.defs");
       },
       "/etc/login.defs",
       {{LOG_CRIT,
         "cannot read login definitions /etc/login.defs [Is a directory]"}}},
      // Neither is read: a FIFO would wait for a writer, the zero device
      // would never end.
      {"fifo",
       [](const TestRoot &root) {
         // The ASSERT macros return from the enclosing function without a value, so make has to
         // return void.
         ASSERT_EQ(mkfifo((root / "etc/login.defs").c_str(), 0644), 0);
       },
       "/etc/login.defs",
       {{LOG_CRIT,
         "cannot read login definitions /etc/login.defs [Invalid argument]"}}},
      {"zero device",
       [](const TestRoot &root) {
         ASSERT_EQ(mknod((root / "etc/login.defs").c_str(), S_IFCHR | 0644,
                         makedev(1, 5)),
                   0);
       },
       "/etc/login.defs",
       {{LOG_CRIT,
         "cannot read login definitions /etc/login.defs [Invalid argument]"}}},
      {"below a regular file",
       [](const TestRoot &root) {
         // The file itself is readable, but the path goes through it as if it were a directory.
         // That fails at the open with a different error from a missing file, so it is fatal where
         // a missing file is not.
         root.write("etc/login.defs", "ENCRYPT_METHOD MD5\n");
       },
       "/etc/login.defs/x",
       {{LOG_CRIT,
         "cannot open login definitions /etc/login.defs/x [Not a directory]"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TestRoot root;
    c.make(root);
    SyslogCapture log(root);
    RunResult run = run_in_chroot(root.path(), [&] {
      skip_exit_handlers();
      logindefs_set_path(c.path);
      std::fputs(shown(logindefs_get_str("ENCRYPT_METHOD")).c_str(), stdout);
      return 0;
    });
    // A logged failure ends the process with status 1 inside the getter, before fputs is reached,
    // so nothing is printed either.
    EXPECT_EQ(run.status, c.log.empty() ? 0 : 1);
    EXPECT_EQ(run.out, c.log.empty() ? "unset" : "");
    // The reason is on standard error too, not only in the log.
    std::string err;
    // The groups are the failed action, the path and the error's text. From "cannot read login
    // definitions /etc/login.defs [Is a directory]" the loop builds "login definitions
    // /etc/login.defs cannot be read: Is a directory" and a newline.
    const std::regex logged(
        "cannot (open|read) login definitions (.*) \\[(.*)\\]");
    for (const auto &entry : c.log) {
      std::smatch parts;
      ASSERT_TRUE(std::regex_match(entry.text, parts, logged));
      err += "login definitions " + parts[2].str() + " cannot be " +
             (parts[1] == "open" ? "opened" : "read") + ": " + parts[3].str() +
             "\n";
    }
    EXPECT_EQ(run.err, err);
    EXPECT_EQ(log.take(), c.log);
  }
}

// The catalogue translates the log's format as well, so a log text without the xx prefix shows
// that the translation was passed over, not that it was lacking.
TEST(LogindefsReports, StandardErrorIsTranslatedAndTheLogIsNot) {
  const std::string unknown_format =
      "configuration error - unknown item '%s' (notify administrator)\n";
  const std::string parse_format =
      "configuration error - cannot parse %s value: '%s'";
  const std::string log_format = "unknown configuration item `%s'";
  TestRoot root;
  install_utf8_locale(root);
  write_catalogue(root / "locale", {{unknown_format, "xx " + unknown_format},
                                    {parse_format, "xx " + parse_format},
                                    {log_format, "xx " + log_format}});
  root.write("etc/login.defs", "NO_SUCH_ITEM 1\nMAX_MEMBERS_PER_GROUP many\n");
  SyslogCapture log(root);
  RunResult run = run_in_chroot(root.path(), [] {
    // Status 2 tells a failed setup from the 1 with which the reader ends the process.
    if (!use_catalogue("/locale")) {
      return 2;
    }
    logindefs_set_path("/etc/login.defs");
    // This call loads the file, so the unknown item in it is reported before the value that does
    // not parse. The catalogue has to be in use by then. The parse failure goes to standard error
    // alone, which is why the log holds two entries for three reports.
    logindefs_get_num("MAX_MEMBERS_PER_GROUP", 0);
    logindefs_get_str("ALSO_UNKNOWN");
    return 0;
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "xx " + unknown_item("NO_SUCH_ITEM") + "xx " +
                         cannot_parse("MAX_MEMBERS_PER_GROUP", "many") + "xx " +
                         unknown_item("ALSO_UNKNOWN"));
  EXPECT_EQ(log.take(),
            (std::vector<LogMessage>{
                {LOG_CRIT, "unknown configuration item `NO_SUCH_ITEM'"},
                {LOG_CRIT, "unknown configuration item `ALSO_UNKNOWN'"}}));
}

}  // namespace
