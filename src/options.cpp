#include "options.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common.h"
#include "getlong.h"

const char *opt_crypt_method = nullptr;
bool opt_encrypted = false;
bool opt_md5 = false;
bool opt_rounds_given = false;
std::int32_t opt_rounds = 5000;

namespace {

constexpr std::string_view LONG_ROOT_OPTION = "--root";
// Letters of the short options that take no argument: the option parser reads
// on through a cluster past them.
constexpr std::string_view FLAG_LETTERS = "ehm";

// How an argument word names the root option. The separate forms ("-R DIR",
// "--root DIR") take the next word as the directory; the attached forms
// ("-RDIR", "--root=DIR") carry it. Every spelling the option parser accepts
// counts, abbreviations ("--ro DIR") and clusters ("-eR DIR") included, so
// that none can slip past the root switch and leave the tool working on the
// real root.
struct root_word {
  bool is_root_option = false;
  const char *attached_dir = nullptr;
};

// "--r", "--ro", "--roo" or "--root", with or without "=DIR".
root_word classify_long_word(std::string_view word) {
  std::string_view name = word.substr(0, word.find('='));
  if (name.size() < 3 || !LONG_ROOT_OPTION.starts_with(name)) {
    return {};
  }
  if (name.size() == word.size()) {
    return {true, nullptr};
  }
  return {true, word.data() + name.size() + 1};
}

// A cluster of short options such as "-R", "-RDIR", "-eR" or "-emRDIR"; a
// letter that takes an argument ("-cR") ends the cluster.
root_word classify_short_word(std::string_view word, char root_letter) {
  for (std::size_t at = 1; at < word.size(); at++) {
    if (word[at] == root_letter) {
      bool separate = at + 1 == word.size();
      return {true, separate ? nullptr : word.data() + at + 1};
    }
    if (FLAG_LETTERS.find(word[at]) == std::string_view::npos) {
      return {};
    }
  }
  return {};
}

root_word classify_root_word(std::string_view word,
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
  std::fprintf(stderr, message, prog_name, path, std::strerror(errno));
  std::exit(STATUS_BAD_ROOT);
}

void drop_privileges() {
  if (setregid(getgid(), getgid()) != 0 || setreuid(getuid(), getuid()) != 0) {
    std::fprintf(stderr, _("%s: failed to drop privileges (%s)\n"), prog_name,
                 std::strerror(errno));
    std::exit(STATUS_FAILURE);
  }
}

const option long_options[] = {
    {"crypt-method", required_argument, nullptr, 'c'},
    {"encrypted", no_argument, nullptr, 'e'},
    {"help", no_argument, nullptr, 'h'},
    {"md5", no_argument, nullptr, 'm'},
    {"root", required_argument, nullptr, 'R'},
    {"sha-rounds", required_argument, nullptr, 's'},
    {nullptr, 0, nullptr, 0},
};

void set_rounds(const char *argument) {
  opt_rounds_given = true;
  if (!getlong(argument, &opt_rounds)) {
    std::fprintf(stderr, _("%s: invalid numeric argument '%s'\n"), prog_name,
                 argument);
    exit_with_usage(STATUS_USAGE);
  }
}

void apply_option(int option, const char *argument) {
  switch (option) {
    case 'c':
      opt_crypt_method = argument;
      break;
    case 'e':
      opt_encrypted = true;
      break;
    case 'h':
      exit_with_usage(STATUS_SUCCESS);
    case 'm':
      opt_md5 = true;
      break;
    case 'R':
      // Already acted on by handle_root_option.
      break;
    case 's':
      set_rounds(argument);
      break;
    default:
      // The option parser has already said what was wrong.
      exit_with_usage(STATUS_USAGE);
  }
}

bool is_supported_method(std::string_view method) {
  for (std::string_view known :
       {"DES", "MD5", "NONE", "SHA256", "SHA512", "BCRYPT", "YESCRYPT"}) {
    if (method == known) {
      return true;
    }
  }
  return false;
}

[[noreturn]] void exit_exclusive_flags() {
  std::fprintf(stderr, _("%s: the -c, -e, and -m flags are exclusive\n"),
               prog_name);
  exit_with_usage(STATUS_USAGE);
}

void validate_options() {
  if (opt_rounds_given && opt_crypt_method == nullptr) {
    std::fprintf(stderr, _("%s: %s flag is only allowed with the %s flag\n"),
                 prog_name, "-s", "-c");
    exit_with_usage(STATUS_USAGE);
  }
  if (opt_encrypted) {
    if (opt_md5 || opt_crypt_method != nullptr) {
      exit_exclusive_flags();
    }
  } else if (opt_md5) {
    if (opt_crypt_method != nullptr) {
      exit_exclusive_flags();
    }
  } else if (opt_crypt_method != nullptr &&
             !is_supported_method(opt_crypt_method)) {
    std::fprintf(stderr, _("%s: unsupported crypt method: %s\n"), prog_name,
                 opt_crypt_method);
    exit_with_usage(STATUS_USAGE);
  }
}

}  // namespace

void handle_root_option(const char *short_option, int argc, char **argv) {
  if (argc <= 0) {
    return;
  }
  const char *root_dir = nullptr;
  // The directory word after a separate root option is looked at as well, so
  // "-R -R" counts as two root options.
  for (int k = 0; k < argc; k++) {
    root_word word = classify_root_word(argv[k], short_option);
    if (!word.is_root_option) {
      continue;
    }
    if (root_dir != nullptr) {
      exit_multiple_roots();
    }
    if (word.attached_dir != nullptr) {
      root_dir = word.attached_dir;
    } else if (k == argc - 1) {
      std::fprintf(stderr, _("%s: option '%s' requires an argument\n"),
                   prog_name, argv[k]);
      std::exit(STATUS_BAD_ROOT);
    } else {
      root_dir = argv[k + 1];
    }
  }
  if (root_dir != nullptr) {
    enter_root_dir(root_dir);
  }
}

void enter_root_dir(const char *path) {
  // The new root is looked up with the caller's own rights, not with those of
  // a set-id install.
  drop_privileges();
  if (path[0] != '/') {
    std::fprintf(stderr, _("%s: invalid chroot path '%s'\n"), prog_name, path);
    std::exit(STATUS_BAD_ROOT);
  }
  if (access(path, F_OK) != 0) {
    exit_bad_root_dir(_("%s: cannot access chroot directory %s: %s\n"), path);
  }
  if (chdir(path) != 0) {
    exit_bad_root_dir(_("%s: cannot chdir to chroot directory %s: %s\n"), path);
  }
  if (chroot(path) != 0) {
    exit_bad_root_dir(_("%s: unable to chroot to directory %s: %s\n"), path);
  }
}

void parse_options(int argc, char **argv) {
  int option;
  while ((option = getopt_long(argc, argv, "c:ehmR:s:", long_options,
                               nullptr)) != -1) {
    apply_option(option, optarg);
  }
  validate_options();
}

void exit_with_usage(int status) {
  FILE *stream = status == STATUS_SUCCESS ? stdout : stderr;
  std::fprintf(stream, _("Usage: %s [options]\n\nOptions:\n"), prog_name);
  std::fprintf(stream,
               _("  -c, --crypt-method METHOD     the crypt method (one of\n"
                 "                                %s)\n"),
               "NONE DES MD5 SHA256 SHA512 BCRYPT YESCRYPT");
  std::fputs(_("  -e, --encrypted               supplied passwords are "
               "encrypted\n"),
             stream);
  std::fputs(_("  -h, --help                    display this help message "
               "and exit\n"),
             stream);
  std::fputs(_("  -m, --md5                     encrypt the clear text "
               "password using\n"
               "                                the MD5 algorithm\n"),
             stream);
  std::fputs(_("  -R, --root CHROOT_DIR         directory to chroot into\n"),
             stream);
  std::fputs(
      _("  -s, --sha-rounds              number of rounds for the SHA, "
        "BCRYPT\n"
        "                                or YESCRYPT crypt algorithms\n"),
      stream);
  std::fputc('\n', stream);
  std::exit(status);
}
