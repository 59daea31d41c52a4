// The login definitions loader on a file made of the input, queried for
// every item the command reads.
#include <unistd.h>

#include <cstdio>

#include "fuzz_support.h"
#include "logindefs.h"
#include "testing.h"

namespace {

// One file for the whole run, rewritten for each input; the reader keeps
// the pointer to its name.
std::string &definitions_path() {
  static std::string path = [] {
    char pattern[] = "/tmp/murrel-fuzz-defs-XXXXXX";
    int fd = mkstemp(pattern);
    FUZZ_CHECK(fd >= 0);
    close(fd);
    return std::string(pattern);
  }();
  return path;
}

void remove_definitions() { unlink(definitions_path().c_str()); }

void write_definitions(const std::string &text) {
  FILE *file = std::fopen(definitions_path().c_str(), "w");
  FUZZ_CHECK(file != nullptr);
  FUZZ_CHECK(std::fwrite(text.data(), 1, text.size(), file) == text.size());
  FUZZ_CHECK(std::fclose(file) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  definitions_path();
  std::atexit(remove_definitions);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  write_definitions(text_of(data, size));
  logindefs_reset_for_testing();
  logindefs_set_path(definitions_path().c_str());

  const char *method = logindefs_get_str("ENCRYPT_METHOD");
  FUZZ_CHECK(method == nullptr || std::strlen(method) < size);
  logindefs_get_bool("MD5_CRYPT_ENAB");
  logindefs_get_bool("FORCE_SHADOW");
  logindefs_get_long("SHA_CRYPT_MIN_ROUNDS", -1);
  logindefs_get_long("SHA_CRYPT_MAX_ROUNDS", -1);
  FUZZ_CHECK(logindefs_get_num("MAX_MEMBERS_PER_GROUP", 0) >= 0);
  return 0;
}
