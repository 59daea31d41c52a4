#include "crypt_stand_in.h"

#include <crypt.h>
#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

namespace {

using crypt_r_function = char *(*)(const char *, const char *, crypt_data *);

// Looked up before any child chroots away from the library, under either of
// its sonames (distributions keep the old one).
crypt_r_function load_real_crypt_r() {
  void *library = dlopen("libcrypt.so.2", RTLD_NOW);
  if (library == nullptr) {
    library = dlopen("libcrypt.so.1", RTLD_NOW);
  }
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load libcrypt: %s\n", dlerror());
    std::abort();
  }
  return reinterpret_cast<crypt_r_function>(dlsym(library, "crypt_r"));
}

const crypt_r_function real_crypt_r = load_real_crypt_r();
const std::thread::id main_thread = std::this_thread::get_id();
std::atomic<int> calls_off_main_thread{0};

struct answer {
  const char *result;
  int error;
};

// Written before the threads start, only read by them. Never destroyed:
// a run may exit while its threads still hash.
std::map<std::string, answer> &answers() {
  static auto *chosen = new std::map<std::string, answer>;
  return *chosen;
}

}  // namespace

void answer_crypt(const char *phrase, const char *result, int error) {
  answers()[phrase] = {result, error};
}

int crypt_calls_off_main_thread() { return calls_off_main_thread.load(); }

extern "C" char *crypt_r(const char *phrase, const char *setting,
                         struct crypt_data *data) noexcept {
  if (std::this_thread::get_id() != main_thread) {
    calls_off_main_thread++;
  }
  auto chosen = answers().find(phrase);
  if (chosen == answers().end()) {
    return real_crypt_r(phrase, setting, data);
  }
  errno = chosen->second.error;
  return const_cast<char *>(chosen->second.result);
}
