#include "root_switch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "common.h"
#include "rootpath.h"
#include "scoped.h"

namespace {

constexpr std::string_view LONG_ROOT_OPTION = "root";
// Long options whose argument may be the next word.
constexpr std::string_view LONG_OPTIONS_WITH_ARGUMENT[] = {"crypt-method",
                                                           "sha-rounds"};
// Letters of the short options that take no argument: the option parser reads
// on through a cluster past them.
constexpr std::string_view FLAG_LETTERS = "ehmV";
// Letters of the other short options that take an argument.
constexpr std::string_view ARGUMENT_LETTERS = "cs";

// What an argument word is to the option parser, as far as the search for
// the root option needs to know. Every spelling the parser accepts counts,
// abbreviations ("--ro DIR", "--cr X") and clusters ("-eR DIR", "-ec X")
// included, so that no root option can slip past the root switch and leave
// the tool working on the real root, and no argument of another option is
// taken for one.
enum class word_role {
  other,  // an operand, flags alone, or an option the parser refuses
  root_option,
  other_option_with_argument,  // -c or -s, however spelled
  end_of_options,              // "--"
};

struct option_word {
  word_role role = word_role::other;
  // The argument within the word ("-RDIR", "--root=DIR", "-cX"); null when
  // the next word is the argument.
  const char *attached = nullptr;
};

// A long option's name may be shortened to any prefix: the options' names
// all begin with different letters.
bool names_long_option(std::string_view name, std::string_view option) {
  return !name.empty() && option.starts_with(name);
}

option_word classify_long_word(std::string_view word) {
  if (word.size() == 2) {
    return {word_role::end_of_options, nullptr};
  }
  std::size_t equals = word.find('=');
  std::string_view name =
      word.substr(2, equals == std::string_view::npos ? std::string_view::npos
                                                      : equals - 2);
  const char *attached =
      equals == std::string_view::npos ? nullptr : word.data() + equals + 1;
  if (names_long_option(name, LONG_ROOT_OPTION)) {
    return {word_role::root_option, attached};
  }
  for (std::string_view option : LONG_OPTIONS_WITH_ARGUMENT) {
    if (names_long_option(name, option)) {
      return {word_role::other_option_with_argument, attached};
    }
  }
  return {};
}

// A cluster of short options such as "-R", "-RDIR", "-eR", "-emRDIR" or
// "-ec"; a letter that takes an argument takes the rest of the cluster.
option_word classify_short_word(std::string_view word, char root_letter) {
  for (std::size_t at = 1; at < word.size(); at++) {
    const char *rest = at + 1 < word.size() ? word.data() + at + 1 : nullptr;
    if (word[at] == root_letter) {
      return {word_role::root_option, rest};
    }
    if (ARGUMENT_LETTERS.find(word[at]) != std::string_view::npos) {
      return {word_role::other_option_with_argument, rest};
    }
    if (FLAG_LETTERS.find(word[at]) == std::string_view::npos) {
      return {};
    }
  }
  return {};
}

option_word classify_word(std::string_view word,
                          std::string_view short_option) {
  if (word.starts_with("--")) {
    return classify_long_word(word);
  }
  if (word.size() > 1 && word[0] == '-') {
    return classify_short_word(word, short_option[1]);
  }
  return {};
}

[[noreturn]] void exit_multiple_roots() {
  std::fprintf(stderr, _("%s: multiple --root options\n"), prog_name);
  std::exit(STATUS_BAD_ROOT);
}

// The gettext functions leave errno alone, so the error text is still the
// failed call's.
[[noreturn]] void exit_bad_root_dir(const char *message, const char *path) {
  int error = errno;
  std::fprintf(stderr, message, prog_name, shown_text(path).c_str(),
               std::strerror(error));
  std::exit(STATUS_BAD_ROOT);
}

void drop_privileges() {
  if (setregid(getgid(), getgid()) != 0 || setreuid(getuid(), getuid()) != 0) {
    std::fprintf(stderr, _("%s: failed to drop privileges (%s)\n"), prog_name,
                 std::strerror(errno));
    std::exit(STATUS_FAILURE);
  }
}

}  // namespace

void handle_root_option(const char *short_option, int argc, char **argv) {
  if (argc <= 0) {
    return;
  }
  const char *root_dir = nullptr;
  // The program name, and the directory after a separate root option, are
  // looked at as root options only (so "-R -R" counts as two).
  bool root_option_only = true;
  bool argument_next = false;
  for (int k = 0; k < argc; k++) {
    if (std::exchange(argument_next, false)) {
      continue;
    }
    bool as_root_option_only = std::exchange(root_option_only, false);
    option_word word = classify_word(argv[k], short_option);
    if (!as_root_option_only && word.role == word_role::end_of_options) {
      break;
    }
    if (!as_root_option_only &&
        word.role == word_role::other_option_with_argument) {
      argument_next = word.attached == nullptr;
      continue;
    }
    if (word.role != word_role::root_option) {
      continue;
    }
    if (root_dir != nullptr) {
      exit_multiple_roots();
    }
    if (word.attached != nullptr) {
      root_dir = word.attached;
    } else if (k == argc - 1) {
      std::fprintf(stderr, _("%s: option '%s' requires an argument\n"),
                   prog_name, shown_text(argv[k]).c_str());
      std::exit(STATUS_BAD_ROOT);
    } else {
      root_dir = argv[k + 1];
      root_option_only = true;
    }
  }
  if (root_dir != nullptr) {
    enter_root_dir(root_dir);
  }
}

namespace {
const char *given_root_dir = nullptr;
}  // namespace

const char *root_dir_given() { return given_root_dir; }

void enter_root_dir(const char *path) {
  given_root_dir = path;
  // The new root is looked up with the caller's own rights, not with those of
  // a set-id install.
  drop_privileges();
  if (path[0] != '/') {
    std::fprintf(stderr,
                 _("%s: invalid chroot path '%s': must be an absolute path\n"),
                 prog_name, shown_text(path).c_str());
    std::exit(STATUS_BAD_ROOT);
  }
  // Resolved once: every account file is reached below the directory opened
  // here, even if a component of the path is replaced meanwhile.
  owned_fd root(open(path, O_PATH | O_CLOEXEC));
  struct stat status;
  if (!root || fstat(root.get(), &status) != 0) {
    exit_bad_root_dir(_("%s: cannot access chroot directory %s: %s\n"), path);
  }
  if (!S_ISDIR(status.st_mode)) {
    errno = ENOTDIR;
    exit_bad_root_dir(_("%s: cannot chdir to chroot directory %s: %s\n"), path);
  }
  set_account_root(std::move(root));
}
