#include "crypt_stand_in.h"

#include <crypt.h>
#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace {

using crypt_r_function = char *(*)(const char *, const char *, crypt_data *);
using crypt_gensalt_rn_function = char *(*)(const char *, unsigned long,
                                            const char *, int, char *, int);

// Under either of its sonames (distributions keep the old one).
void *load_real_library() {
  void *library = dlopen("libcrypt.so.2", RTLD_NOW);
  if (library == nullptr) {
    library = dlopen("libcrypt.so.1", RTLD_NOW);
  }
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load libcrypt: %s\n", dlerror());
    std::abort();
  }
  return library;
}

// On first use, which may come while other files' statics are set up.
template <typename Function>
Function real_function(const char *name) {
  static void *const library = load_real_library();
  return reinterpret_cast<Function>(dlsym(library, name));
}

crypt_r_function real_crypt_r() {
  static const auto function = real_function<crypt_r_function>("crypt_r");
  return function;
}

crypt_gensalt_rn_function real_crypt_gensalt_rn() {
  static const auto function =
      real_function<crypt_gensalt_rn_function>("crypt_gensalt_rn");
  return function;
}

// Looked up at start-up at the latest, before any child chroots away from
// the library.
[[maybe_unused]] const bool looked_up =
    real_crypt_r() != nullptr && real_crypt_gensalt_rn() != nullptr;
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

// Set before any setting is made; never destroyed, like the answers.
std::set<std::string> &refused_prefixes() {
  static auto *refused = new std::set<std::string>;
  return *refused;
}

}  // namespace

void refuse_gensalt(const char *prefix) { refused_prefixes().insert(prefix); }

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
    return real_crypt_r()(phrase, setting, data);
  }
  errno = chosen->second.error;
  return const_cast<char *>(chosen->second.result);
}

extern "C" char *crypt_gensalt_rn(const char *prefix, unsigned long count,
                                  const char *rbytes, int nrbytes, char *output,
                                  int output_size) noexcept {
  if (prefix != nullptr && refused_prefixes().contains(prefix)) {
    errno = EINVAL;
    return nullptr;
  }
  return real_crypt_gensalt_rn()(prefix, count, rbytes, nrbytes, output,
                                 output_size);
}
