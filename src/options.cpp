#include "options.h"

#include <cstdio>
#include <cstdlib>

const char *opt_crypt_method = nullptr;
bool opt_encrypted = false;
bool opt_md5 = false;
bool opt_rounds_given = false;
std::int32_t opt_rounds = 5000;

void handle_root_option(const char *, int, char **) {}
void enter_root_dir(const char *) {}
void parse_options(int, char **) {}
void show_usage(int status) { std::exit(status); }
