// Paths below the root the account files live in: "/", or the directory
// of the -R option, which may be a tree someone else made.
//
// Every path is resolved inside the root as if the root were "/": ".." at
// the root stays there, an absolute symbolic link starts again at the root,
// and the magic links of /proc (a process's root or an open file) are never
// followed, so nothing the tree holds leads out of it. The kernel does that
// (openat2 with RESOLVE_IN_ROOT); where it cannot, a walk of our own opens
// one component at a time without following links, resolves each link
// itself (at most 40 in a walk) and takes ".." back to the directory it
// came from, never to the kernel's parent, which a rename may have moved.
//
// Calling sequence: set_account_root once at start-up, before any account
// file is reached (without it the root is "/"); then open_in_root for a
// file and open_parent_in_root for the directory of a file, whose
// companion files are reached with *at() calls on that descriptor.
#pragma once

#include <string>
#include <string_view>

#include "scoped.h"

// The root from now on: a directory descriptor, which the process keeps.
void set_account_root(owned_fd root);

// Whether set_account_root chose a root other than the machine's own.
bool account_root_is_changed();

// The path opened below the root with openat's flags and mode; O_NOFOLLOW
// applies to the last component, as for openat. Holds nothing on failure,
// with errno set (ELOOP for a magic link or too many links, EXDEV where
// a path could only be followed out of the root).
owned_fd open_in_root(std::string_view path, int flags, mode_t mode = 0);

// The directory holding the last component of a path, opened for reading
// (so that it can be synced), and that component's name.
struct parent_directory {
  owned_fd dir;
  std::string name;
};
// False with errno set; EINVAL for a path whose last component is empty,
// "." or "..".
bool open_parent_in_root(std::string_view path, parent_directory *out);
