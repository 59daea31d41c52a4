// The group-shadow line codec and the exported readers of /etc/gshadow.
#pragma once

#include <cstddef>

#include "murrel/gshadow.h"

// Splits one comma-separated field (may be null) into the list's reusable
// array; null when memory runs out.
char **split_name_list(char *text, char ***array, std::size_t *count);
