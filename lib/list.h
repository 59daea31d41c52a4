// String lists (null-terminated arrays of texts) and allocation that cannot
// fail: exhaustion ends the process with status 13.
#pragma once

#include <cstddef>

void *alloc_or_die(std::size_t size);
char *strdup_or_die(const char *text);

// Each returns either the given array unchanged or a new one; the given array
// is never released, and texts kept from it are shared with the result.
char **add_list(char **list, const char *member);
char **del_list(char **list, const char *member);
// Independent deep copy.
char **dup_list(char *const *list);
int is_on_list(char *const *list, const char *member);
// Number of elements before the terminating null pointer.
std::size_t list_length(char *const *list);
// All items point into one heap copy of the text, which starts at the first.
char **comma_to_list(const char *comma);
