// The command's front: the root-directory switch, the options and the usage
// text.
#pragma once

#include <cstdint>

// Option values, set during start-up and read by the batch run.
extern const char *opt_crypt_method;
extern bool opt_encrypted;
extern bool opt_md5;
extern bool opt_rounds_given;
extern std::int32_t opt_rounds;

// Acts on "-R DIR" / "--root DIR" (or "-RDIR" / "--root=DIR") before any
// other option: drops set-id privileges and changes the root, or reports and
// exits.
void handle_root_option(const char *short_option, int argc, char **argv);
void enter_root_dir(const char *path);

// Parses and validates the remaining options, exiting on a usage error.
void parse_options(int argc, char **argv);

// Prints the usage text (on standard output for status 0, else on standard
// error) and exits with the status.
[[noreturn]] void exit_with_usage(int status);
