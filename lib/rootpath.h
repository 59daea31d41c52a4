// Paths below a changed root, resolved one component at a time with
// descriptors, and whether only root could have put what they name there.
//
// Trusted: owned by root and writable by neither group nor others; for a
// directory, not sticky either (a sticky directory is one that others may
// write). A walk passes only through trusted directories, so each symbolic
// link it meets lies in one and is honoured (at most 40 in a walk), its
// target walked from the root or from the link's directory. ".." never
// leads above the root.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "scoped.h"

bool only_root_can_change(const struct stat &status);

enum class path_state {
  absent,     // no such file, and only root could make one
  trusted,    // there, and only root could have put it there
  untrusted,  // someone else could change what the path names
};

struct found_path {
  path_state state = path_state::untrusted;
  // When trusted: a regular file opened for reading, or a directory opened
  // with O_PATH.
  owned_fd fd;
};

class root_walker {
 public:
  // root: a directory descriptor that stands for "/"; borrowed.
  explicit root_walker(int root);

  // A regular file: absent, trusted, or untrusted (anything that is not
  // a trusted regular file). Relative paths start at the directory at, a
  // trusted one. With follow_links false, any link on the way makes the
  // path untrusted.
  found_path file(std::string_view path, bool follow_links = true,
                  int at = -1) const;
  // A directory; a path that cannot name one (a file on the way or at its
  // end, in a trusted directory) is absent.
  found_path directory(std::string_view path) const;

 private:
  enum class wanted { file, directory };
  found_path walk(std::string_view path, int at, bool follow_links,
                  wanted kind) const;
  bool is_root(int dir) const;

  int root_;
  bool root_trusted_ = false;
  dev_t root_device_ = 0;
  ino_t root_inode_ = 0;
};
