// Strict decimal parsers for group ids and process ids.
#pragma once

#include <sys/types.h>

// 1 and the value stored, or 0 with the out-argument untouched.
int parse_gid_text(const char *text, gid_t *gid);
int parse_pid_text(const char *text, pid_t *pid);
// parse_gid_text on the text from begin to end, which need not be
// terminated there; errno stays as it was.
int parse_gid_field(const char *begin, const char *end, gid_t *gid);
