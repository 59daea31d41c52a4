// Translated diagnostics: the compiled German catalogue, placed where the
// command looks it up, and a German locale setting turn an option error and
// the usage text that follows it into German.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

const std::string catalogue_path = "de/LC_MESSAGES/lantern.mo";

// The machine need not have a German locale: a locale other than plain "C"
// lets LANGUAGE choose the catalogue. The leak checker of a sanitized build
// needs /proc, which a private root lacks.
const std::vector<std::string> german_env{"LC_ALL=C.UTF-8", "LANGUAGE=de",
                                          "ASAN_OPTIONS=detect_leaks=0"};

// The catalogue is read after the change of root, so it must be inside the
// root at the path the command was built to look in.
TEST(Locale, DiagnosticAndUsageComeFromTheCatalogueInTheRoot) {
  TestRoot root;
  root.write("etc/group", "staff:x:50:ann\n");
  root.write(
      std::string(MURREL_LOCALEDIR).substr(1) + "/" + catalogue_path,
      read_file(std::string(MURREL_BUILD_LOCALEDIR) + "/" + catalogue_path));

  RunResult result = run_program_capture(
      MURREL_BINARY, {"murrel", "-R", root.path(), "-c", "bogus"}, "",
      &german_env);

  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1),
            "murrel: nicht unterstützte Verschlüsselungsmethode: bogus\n");
  EXPECT_NE(result.err.find("Aufruf: murrel [Optionen]\n\nOptionen:\n"),
            std::string::npos)
      << result.err;
}

}  // namespace
