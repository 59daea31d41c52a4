// The -R root switch: the search for the root option, which runs before the
// option parser, and the choice of the directory below which every account
// file is then reached. The process itself keeps the machine's root: its
// messages, locales and libraries never come from the tree.
#pragma once

// Acts on "-R DIR" / "--root DIR" (or "-RDIR" / "--root=DIR") before any
// other option: drops set-id privileges and makes DIR the account root, or
// reports and exits. Only the words the option parser reads as a root option
// count: not the argument of -c or -s, nor a word after "--".
void handle_root_option(const char *short_option, int argc, char **argv);

// Drops set-id privileges and opens the directory once, as the account root
// (set_account_root, rootpath.h). Reports and exits on failure.
void enter_root_dir(const char *path);

// The directory given with -R, as given; null without one.
const char *root_dir_given();
