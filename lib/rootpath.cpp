#include "rootpath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

// As many as the kernel follows in one lookup.
constexpr int MAX_LINKS = 40;
// A rename anywhere on the system makes an in-root lookup give up with
// EAGAIN; after this many the walk of our own, which needs no retry, goes
// on.
constexpr int MAX_KERNEL_ATTEMPTS = 64;

owned_fd &root_slot() {
  static owned_fd root;
  return root;
}

bool root_changed = false;
// Set once openat2 turned out to be missing.
bool kernel_lacks_openat2 = false;

int account_root() {
  owned_fd &root = root_slot();
  if (!root) {
    root.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  return root.get();
}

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

// The target of the symbolic link name in dir; false with errno set (EINVAL
// when it is no link).
bool read_link_at(int dir, const std::string &name, std::string *target) {
  target->resize(256);
  for (;;) {
    ssize_t length =
        readlinkat(dir, name.c_str(), target->data(), target->size());
    if (length < 0) {
      return false;
    }
    if (static_cast<std::size_t>(length) < target->size()) {
      target->resize(static_cast<std::size_t>(length));
      return true;
    }
    target->resize(target->size() * 2);
  }
}

// The walk's directories, the root first: ".." goes back to the one before,
// and never above the root.
class walk {
 public:
  explicit walk(int root) {
    dirs_.emplace_back(openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }

  owned_fd open(std::string_view path, int flags, mode_t mode) {
    if (!dirs_.back()) {
      return owned_fd();
    }
    push_components(pending_, path);
    while (!pending_.empty()) {
      std::string name = std::move(pending_.back());
      pending_.pop_back();
      if (name == "..") {
        if (dirs_.size() > 1) {
          dirs_.pop_back();
        }
        continue;
      }
      if (!pending_.empty()) {
        if (!enter(name)) {
          return owned_fd();
        }
        continue;
      }
      if ((flags & O_NOFOLLOW) == 0) {
        std::string target;
        if (read_link_at(here(), name, &target)) {
          if (!follow(target)) {
            return owned_fd();
          }
          continue;
        }
        if (errno != EINVAL && errno != ENOENT) {
          return owned_fd();
        }
      }
      return owned_fd(
          openat(here(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    }
    // The path ends at a directory of the walk.
    return owned_fd(openat(here(), ".", flags | O_CLOEXEC, mode));
  }

 private:
  int here() const { return dirs_.back().get(); }

  // Into the directory name, or where the link name leads.
  bool enter(const std::string &name) {
    owned_fd next(openat(here(), name.c_str(),
                         O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (next) {
      dirs_.push_back(std::move(next));
      return true;
    }
    std::string target;
    if (errno != ENOTDIR || !read_link_at(here(), name, &target)) {
      if (errno == EINVAL) {
        errno = ENOTDIR;
      }
      return false;
    }
    return follow(target);
  }

  bool follow(std::string_view target) {
    if (++links_ > MAX_LINKS) {
      errno = ELOOP;
      return false;
    }
    if (target.empty()) {
      errno = ENOENT;
      return false;
    }
    if (target.starts_with('/')) {
      dirs_.resize(1);
    }
    push_components(pending_, target);
    return true;
  }

  std::vector<owned_fd> dirs_;
  std::vector<std::string> pending_;
  int links_ = 0;
};

// openat2's answer, -1 with ENOSYS where the kernel lacks it or EAGAIN
// where renames kept racing it.
int open_with_kernel(int root, const std::string &path, int flags,
                     mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<unsigned>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0; attempt < MAX_KERNEL_ATTEMPTS; attempt++) {
    long fd = syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) {
      return static_cast<int>(fd);
    }
  }
  return -1;
}

}  // namespace

void set_account_root(owned_fd root) {
  root_slot() = std::move(root);
  root_changed = true;
}

bool account_root_is_changed() { return root_changed; }

owned_fd open_in_root(std::string_view path, int flags, mode_t mode) {
  int root = account_root();
  if (root < 0) {
    return owned_fd();
  }
  try {
    if (!kernel_lacks_openat2) {
      owned_fd fd(open_with_kernel(root, std::string(path), flags, mode));
      if (fd || (errno != ENOSYS && errno != EAGAIN)) {
        return fd;
      }
      kernel_lacks_openat2 = errno == ENOSYS;
    }
    return walk(root).open(path, flags, mode);
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return owned_fd();
  }
}

bool open_parent_in_root(std::string_view path, parent_directory *out) {
  while (path.size() > 1 && path.ends_with('/')) {
    path.remove_suffix(1);
  }
  std::size_t slash = path.rfind('/');
  std::string_view name =
      slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    errno = EINVAL;
    return false;
  }
  std::string_view directory = slash == std::string_view::npos
                                   ? std::string_view("/")
                                   : path.substr(0, slash + 1);
  try {
    out->dir = open_in_root(directory, O_RDONLY | O_DIRECTORY);
    if (!out->dir) {
      return false;
    }
    out->name = name;
    return true;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return false;
  }
}
