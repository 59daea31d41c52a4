/*
 * Turns the command line into a handful of globals and ends the process on a usage error. The
 * parse loop hands each option to one switch, which stores its value or exits at once; only after
 * the loop are combinations checked, so the order of the options doesn't matter to those checks.
 * Operands come last. The root switch must have run before, as the root option is accepted here
 * but has no effect.
 */
#include "options.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "common.h"
#include "getlong.h"
#include "scoped.h"

// Points into argv, as does the input file name; null means the option was not given.
const char *opt_crypt_method = nullptr;
const char *opt_input_file = nullptr;
bool opt_encrypted = false;
bool opt_md5 = false;
bool opt_rounds_given = false;
std::int32_t opt_rounds = 5000;

namespace {

constexpr const char *SHORT_OPTIONS = "c:ehmR:s:V";

// With a null flag field getopt_long returns the short letter, so both spellings reach the same
// case. A new option must also be entered in the letter and name lists of root_switch.cpp:
// otherwise the word after an unlisted argument-taking option could be taken there for a root
// option.
const option long_options[] = {
    {"crypt-method", required_argument, nullptr, 'c'},
    {"encrypted", no_argument, nullptr, 'e'},
    {"help", no_argument, nullptr, 'h'},
    {"md5", no_argument, nullptr, 'm'},
    {"root", required_argument, nullptr, 'R'},
    {"sha-rounds", required_argument, nullptr, 's'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

void set_rounds(const char *argument) {
  // Kept apart from the value, so that an explicit "-s 5000" still counts as given although it
  // equals the default.
  opt_rounds_given = true;
  if (!getlong(argument, &opt_rounds)) {
    std::fprintf(stderr, _("%s: invalid numeric argument '%s'\n"), prog_name,
                 shown_text(argument).c_str());
    exit_with_usage(STATUS_USAGE);
  }
}

void apply_option(int option, const char *argument) {
  switch (option) {
    case 'c':
      // A repeated option overwrites the earlier one: "-c DES -c MD5" leaves MD5.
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
    // Must stay in the option tables, so that the parser consumes the directory and it isn't
    // counted as an operand.
    case 'R':
      // Already acted on by handle_root_option.
      break;
    case 's':
      set_rounds(argument);
      break;
    case 'V':
      std::printf("murrel %s\n", MURREL_VERSION);
      std::exit(STATUS_SUCCESS);
    default:
      // The option parser has already said what was wrong.
      exit_with_usage(STATUS_USAGE);
  }
}

bool is_supported_method(std::string_view method) {
  // The match is exact and case-sensitive: "sha512" is refused. The usage text holds its own copy
  // of this list, to be changed along with it.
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
  // The two branches cover all three pairs of -c, -e and -m. The method's name is checked only
  // when -c stands alone, so "-e -c FOO" is reported as exclusive flags, not as an unsupported
  // method.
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
                 shown_text(opt_crypt_method).c_str());
    exit_with_usage(STATUS_USAGE);
  }
}

// At most one operand, the file to read; "-" is standard input.
void take_input_operand(int count, char **operands) {
  if (count > 1) {
    std::fprintf(stderr, _("%s: unexpected argument '%s'\n"), prog_name,
                 shown_text(operands[1]).c_str());
    exit_with_usage(STATUS_USAGE);
  }
  // For "-" the pointer stays null, just as with no operand.
  if (count == 1 && std::strcmp(operands[0], "-") != 0) {
    opt_input_file = operands[0];
  }
}

}  // namespace

void parse_options(int argc, char **argv) {
  int option;
  while ((option = getopt_long(argc, argv, SHORT_OPTIONS, long_options,
                               nullptr)) != -1) {
    apply_option(option, optarg);
  }
  validate_options();
  // After the loop optind is the index of the first operand.
  take_input_operand(argc - optind, argv + optind);
}

void exit_with_usage(int status) {
  FILE *stream = status == STATUS_SUCCESS ? stdout : stderr;
  std::fprintf(stream, _("Usage: %s [options] [FILE]\n\nOptions:\n"),
               prog_name);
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
  std::fputs(_("  -R, --root CHROOT_DIR         work on the system below "
               "CHROOT_DIR\n"),
             stream);
  std::fputs(
      _("  -s, --sha-rounds              number of rounds for the SHA, "
        "BCRYPT\n"
        "                                or YESCRYPT crypt algorithms\n"),
      stream);
  std::fputs(
      _("  -V, --version                 display the version and exit\n"),
      stream);
  std::fputs(_("\nWith no FILE, or when FILE is -, read standard input.\n"),
             stream);
  std::fputc('\n', stream);
  std::exit(status);
}
