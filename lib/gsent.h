// The group-shadow line codec and the exported readers of /etc/gshadow.
#pragma once

#include <cstddef>

#include "murrel/gshadow.h"

// Splits one comma-separated field (may be null) into the list's reusable
// array; null when memory runs out.
char **split_name_list(char *text, char ***array, std::size_t *count);

// The one writer of group-shadow lines, into memory: the number of bytes of
// the line (name, password, administrators and members joined by commas,
// separated by colons, a newline; a null password or list written empty),
// stored into the buffer when they fit in its size. putsgent writes it
// after its checks; the engine, after the database's.
std::size_t sgent_format(const struct sgrp *sg, char *buffer, std::size_t size);
