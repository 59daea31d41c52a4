/*
 * Walks a path one name at a time, holding a descriptor on the directory reached so far and a
 * stack of the names still to come. Each name is opened without following links and examined
 * through its descriptor. A link puts the names of its target on the stack, a directory becomes
 * the new position if only root can change it, and a file ends the walk.
 */
#include "rootpath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

// As many as the kernel follows in one lookup.
constexpr int MAX_LINKS = 40;

// Pushes the components of path onto a stack of those still to walk, the
// first on top; empty ones and "." change nothing.
void push_components(std::vector<std::string> &pending, std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    path = slash == std::string_view::npos ? std::string_view()
                                           : path.substr(slash + 1);
  }
  // Pushed in reverse because the walk takes names from the back: "/a//./b" pushes b, then a, so a
  // is walked first.
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    pending.emplace_back(*part);
  }
}

bool read_link(int link, const struct stat &status, std::string &target) {
  target.resize(static_cast<std::size_t>(status.st_size) + 1);
  for (;;) {
    ssize_t length = readlinkat(link, "", target.data(), target.size());
    if (length < 0) {
      return false;
    }
    // A length equal to the buffer size may mean a cut-off target, so only a shorter one is
    // accepted; otherwise the buffer doubles and the link is read again.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return true;
    }
    target.resize(target.size() * 2);
  }
}

// Gives the walk a descriptor of its own, so that closing it leaves the borrowed one open.
owned_fd reopen_directory(int dir) {
  return owned_fd(openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

found_path untrusted() { return {}; }
found_path absent() { return {path_state::absent, {}}; }

// The regular file at name in the trusted directory dir, found as status,
// now opened for reading; no blocking open, no terminal taken.
found_path open_for_reading(int dir, const std::string &name,
                            const struct stat &status) {
  owned_fd file(
      openat(dir, name.c_str(),
             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened;
  // The name is looked up a second time here, so device and inode must match the file examined
  // before; one swapped in between is refused.
  if (!file || fstat(file.get(), &opened) != 0 ||
      opened.st_dev != status.st_dev || opened.st_ino != status.st_ino) {
    return untrusted();
  }
  return {path_state::trusted, std::move(file)};
}

}  // namespace

bool only_root_can_change(const struct stat &status) {
  mode_t written_by_others = S_IWGRP | S_IWOTH;
  if (S_ISDIR(status.st_mode)) {
    written_by_others |= S_ISVTX;
  }
  return status.st_uid == 0 && (status.st_mode & written_by_others) == 0;
}

// When root cannot be examined or is no directory, root_trusted_ stays false and every walk ends
// as untrusted.
root_walker::root_walker(int root) : root_(root) {
  struct stat status;
  if (fstat(root, &status) == 0 && S_ISDIR(status.st_mode)) {
    root_trusted_ = only_root_can_change(status);
    root_device_ = status.st_dev;
    root_inode_ = status.st_ino;
  }
}

found_path root_walker::file(std::string_view path, bool follow_links,
                             int at) const {
  return walk(path, at, follow_links, wanted::file);
}

found_path root_walker::directory(std::string_view path) const {
  return walk(path, -1, true, wanted::directory);
}

bool root_walker::is_root(int dir) const {
  struct stat status;
  return fstat(dir, &status) == 0 && status.st_dev == root_device_ &&
         status.st_ino == root_inode_;
}

found_path root_walker::walk(std::string_view path, int at, bool follow_links,
                             wanted kind) const {
  if (!root_trusted_) {
    return untrusted();
  }
  std::vector<std::string> pending;
  push_components(pending, path);
  owned_fd dir = reopen_directory(path.starts_with('/') || at < 0 ? root_ : at);
  int links = 0;
  while (dir && !pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    // Opening ".." here would leave the changed root, so at the root it is skipped and "/../a"
    // means "/a".
    if (name == ".." && is_root(dir.get())) {
      continue;
    }
    owned_fd part(
        openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status;
    if (!part) {
      // Only ENOENT counts as missing; another error, such as EACCES, leaves open what the name
      // stands for.
      return errno == ENOENT ? absent() : untrusted();
    }
    if (fstat(part.get(), &status) != 0) {
      return untrusted();
    }
    if (S_ISLNK(status.st_mode)) {
      std::string target;
      if (!follow_links || ++links > MAX_LINKS ||
          !read_link(part.get(), status, target)) {
        return untrusted();
      }
      if (target.empty()) {
        return absent();
      }
      // For a relative target, dir is still the directory that holds the link.
      if (target.starts_with('/')) {
        dir = reopen_directory(root_);
      }
      // The target goes on top of what remains: for "link/c" with the target "x/y" the walk goes
      // on with x, y, c.
      push_components(pending, target);
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      if (!only_root_can_change(status)) {
        return untrusted();
      }
      dir = std::move(part);
      continue;
    }
    // Nothing can lie below a file, nor can it become a directory: its
    // directory is trusted.
    if (!pending.empty() || kind == wanted::directory) {
      return absent();
    }
    if (!S_ISREG(status.st_mode) || !only_root_can_change(status)) {
      return untrusted();
    }
    return open_for_reading(dir.get(), name, status);
  }
  // The path ends at a trusted directory (or a reopen failed).
  if (!dir || kind == wanted::file) {
    return untrusted();
  }
  // A path without names, such as "/", skips the loop and yields the starting directory itself.
  return {path_state::trusted, std::move(dir)};
}
