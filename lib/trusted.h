// May a program inside a changed root run as root? Only when only root
// could have put in place the program and everything that would run as
// code when it starts: for a dynamically linked program, its interpreter,
// the loader's /etc/ld.so.preload and /etc/ld.so.cache, every library the
// loader may load for it, and every directory it may search for them.
//
// The loader modelled is the C library's of this machine (its interpreter
// path, default directories and hardware-capability subdirectories); a
// program with another interpreter, or on a machine not modelled here, is
// refused unless it is statically linked. The set of files and directories
// checked is never smaller than the loader's: every candidate for a
// library in every directory is checked, and every one that exists is read
// for what it loads in turn.
#pragma once

#include "scoped.h"

// The program at the absolute path below root (a directory descriptor that
// stands for "/"), opened for reading and fit to execute, when it is a
// trusted regular file reached through trusted directories without
// symbolic links (see rootpath.h) and everything it needs to start is
// trusted as above. Nothing otherwise.
owned_fd open_trusted_program(int root, const char *path);
// The same below this process's root.
owned_fd open_trusted_program(const char *path);
