// Translated diagnostics come from the system's catalogue, never from the
// root the command works on: a root's owner could plant a catalogue whose
// translations are hostile formats, declaring a character set whose
// conversion module, planted too, would run as root.
//
// The system's catalogue is the compiled German one, placed where the
// command looks for it in a mount namespace of the test's own: the
// machine's catalogue directory is not touched.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <libintl.h>
#include <link.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "message_catalogue.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// The machine need not have a German locale: a locale other than plain "C"
// lets LANGUAGE choose the catalogues, here those of a language "xx", which
// the system lacks, then German. The leak checker of a sanitized build
// needs /proc, which a private root lacks.
const std::vector<std::string> german_env{"LC_ALL=C.UTF-8", "LANGUAGE=xx:de",
                                          "ASAN_OPTIONS=detect_leaks=0"};

const std::string HOSTILE = "%s%s%s%n";
const char *const FOREIGN_CHARSET = "ISO-8859-2";

// Where the C library loads conversion modules from: the directory of the
// module it loads for the foreign character set.
std::string conversion_module_directory() {
  iconv_t conversion = iconv_open("UTF-8", FOREIGN_CHARSET);
  if (conversion == reinterpret_cast<iconv_t>(-1)) {
    return "";
  }
  std::string directory;
  dl_iterate_phdr(
      [](dl_phdr_info *info, std::size_t, void *found) {
        std::string name = info->dlpi_name;
        if (name.ends_with("/ISO8859-2.so")) {
          *static_cast<std::string *>(found) = name.substr(0, name.rfind('/'));
        }
        return 0;
      },
      &directory);
  iconv_close(conversion);
  return directory;
}

// A root whose owner planted catalogues, ours and the C library's, with
// hostile translations: for "xx" some in the output's character set, for
// "de" more in another set, with a conversion module for that set that
// leaves /gconv-marker when loaded.
struct PlantedRoot : TestRoot {
  explicit PlantedRoot(const std::string &modules) {
    write("etc/group", "staff:x:50:ann\n");
    const std::string locale_dir = *this / std::string(MURREL_LOCALEDIR);
    write_catalogue(locale_dir,
                    {{"%s: unsupported crypt method: %s\n", HOSTILE}}, "xx");
    write_catalogue(locale_dir, {{"%s: invalid option -- '%c'\n", HOSTILE}},
                    "xx", "libc");
    const std::string header = std::string("Content-Type: text/plain; ") +
                               "charset=" + FOREIGN_CHARSET + "\n";
    std::map<std::string, std::string> ours{{"", header}};
    for (const char *message :
         {"Usage: %s [options] [FILE]\n\nOptions:\n",
          "configuration error - unknown item '%s' (notify administrator)\n",
          "%s: line %d: group '%s' does not exist\n",
          "%s: error detected, changes ignored\n"}) {
      ours[message] = HOSTILE;
    }
    write_catalogue(locale_dir, ours, "de");
    write_catalogue(locale_dir,
                    {{"", header}, {"No such file or directory", HOSTILE}},
                    "de", "libc");
    std::string gconv = *this / modules.substr(1);
    fs::create_directories(gconv);
    write_file(gconv + "/gconv-modules",
               std::string("module ") + FOREIGN_CHARSET +
                   "// INTERNAL ISO8859-2 1\n" + "module INTERNAL " +
                   FOREIGN_CHARSET + "// ISO8859-2 1\n");
    fs::copy_file(PLANTED_GCONV, gconv + "/ISO8859-2.so");
  }
};

// The deepest directory on the way to the catalogue directory that this
// machine has: the private view is mounted there, since a mount point must
// exist and nothing of the machine may be created for the test.
fs::path existing_ancestor(const fs::path &directory) {
  fs::path ancestor = directory;
  while (!fs::is_directory(ancestor) && ancestor.has_relative_path()) {
    ancestor = ancestor.parent_path();
  }
  return ancestor;
}

// Runs the command in a child that sees the compiled catalogues where the
// command looks for the system's.
RunResult run_with_system_catalogue(const std::vector<std::string> &args,
                                    const std::string &input) {
  const fs::path mount_point = existing_ancestor(MURREL_LOCALEDIR);
  TempDir view;
  const fs::path catalogues =
      view.path() / fs::path(MURREL_LOCALEDIR).lexically_relative(mount_point);
  fs::create_directories(catalogues);
  fs::copy(MURREL_BUILD_LOCALEDIR, catalogues, fs::copy_options::recursive);
  return run_in_child_with_input(input, [&] {
    if (mount_point == "/" || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(view.path().c_str(), mount_point.c_str(), nullptr, MS_BIND,
              nullptr) != 0) {
      std::fprintf(stderr, "private catalogues: %s\n", std::strerror(errno));
      return 125;
    }
    std::vector<std::string> argv{MURREL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return exec_program(MURREL_BINARY, argv, &german_env);
  });
}

class Locale : public ::testing::Test {
 protected:
  void SetUp() override {
    modules_ = conversion_module_directory();
    if (modules_.empty()) {
      GTEST_SKIP() << "no conversion module for " << FOREIGN_CHARSET;
    }
  }
  std::string modules_;
};

// The option parser's message as the machine's own C library catalogue
// gives it under the test's language settings: untranslated where the
// machine has no German catalogue for the C library.
std::string system_option_message(char option) {
  RunResult result = run_in_child([option] {
    for (const std::string &setting : german_env) {
      putenv(const_cast<char *>(setting.c_str()));
    }
    std::setlocale(LC_ALL, "");
    std::printf(dcgettext("libc", "%s: invalid option -- '%c'\n", LC_MESSAGES),
                MURREL_BINARY, option);
    return 0;
  });
  return result.out;
}

std::string first_line(const std::string &text) {
  return text.substr(0, text.find('\n') + 1);
}

TEST_F(Locale, DiagnosticsComeFromTheSystemCatalogueNotTheRoot) {
  PlantedRoot root(modules_);
  RunResult bad_method =
      run_with_system_catalogue({"-R", root.path(), "-c", "bogus"}, "");
  EXPECT_EQ(bad_method.status, 2);
  EXPECT_EQ(first_line(bad_method.err),
            "murrel: nicht unterstützte Verschlüsselungsmethode: bogus\n");
  EXPECT_NE(
      bad_method.err.find("Aufruf: murrel [Optionen] [DATEI]\n\nOptionen:\n"),
      std::string::npos)
      << bad_method.err;

  // The option parser's own message comes from the machine's C library
  // catalogue, never from the root's.
  RunResult bad_option =
      run_with_system_catalogue({"-R", root.path(), "-x"}, "");
  EXPECT_EQ(bad_option.status, 2);
  EXPECT_EQ(first_line(bad_option.err), system_option_message('x'));
  EXPECT_FALSE(root.exists("gconv-marker"));
}

// Each message logged switches the locale to "C" and back; coming back
// reads nothing from the root either, so the messages after it are still
// the system catalogue's.
TEST_F(Locale, LoggingKeepsTheSystemCatalogue) {
  PlantedRoot root(modules_);
  root.write("etc/login.defs", "BOGUS_ONE 1\nBOGUS_TWO 2\n");
  RunResult result =
      run_with_system_catalogue({"-R", root.path(), "-e"}, "nosuch:pw\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "Konfigurationsfehler - unbekannter Eintrag »BOGUS_ONE« (bitte den "
            "Administrator benachrichtigen)\n"
            "Konfigurationsfehler - unbekannter Eintrag »BOGUS_TWO« (bitte den "
            "Administrator benachrichtigen)\n"
            "murrel: Zeile 1: Gruppe »nosuch« existiert nicht\n"
            "murrel: Fehler festgestellt, Änderungen werden verworfen\n");
  EXPECT_FALSE(root.exists("gconv-marker"));
}

}  // namespace
