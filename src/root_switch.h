// The -R root switch: the search for the root option, which runs before the
// option parser, and the change of root, after which the process reads
// nothing it could have loaded from the real system from inside the new
// root.
#pragma once

// Acts on "-R DIR" / "--root DIR" (or "-RDIR" / "--root=DIR") before any
// other option: drops set-id privileges and changes the root, or reports and
// exits. Only the words the option parser reads as a root option count: not
// the argument of -c or -s, nor a word after "--".
void handle_root_option(const char *short_option, int argc, char **argv);

// Drops set-id privileges, readies what the C library would otherwise load
// on first use (message catalogues, character-set conversions, the time
// zone), changes the root to the directory it resolved once, and from then
// on trusts only root-owned cache tools. Reports and exits on failure.
void enter_root_dir(const char *path);

// The directory given with -R, as given; null without one.
const char *root_dir_given();
