// The command's options and the usage text.
#pragma once

#include <cstdint>

// Option values, set during start-up and read by the batch run.
extern const char *opt_crypt_method;
// The file to read the lines from; null: standard input.
extern const char *opt_input_file;
extern bool opt_encrypted;
extern bool opt_md5;
extern bool opt_rounds_given;
extern std::int32_t opt_rounds;

// Parses and validates the remaining options, exiting on a usage error.
void parse_options(int argc, char **argv);

// Prints the usage text (on standard output for status 0, else on standard
// error) and exits with the status.
[[noreturn]] void exit_with_usage(int status);
