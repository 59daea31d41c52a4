// Companion files: each is created anew under its name in the database's
// directory, so that no link planted there is followed, and given the
// owner, mode and extended attributes of the file it stands beside before
// anything is written. Also the directory itself, resolved below the
// account root, and the opening of the files the engine reads there: the
// account file and, to put it back, its backup.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include "commonio_internal.h"
#include "scoped.h"

namespace {

constexpr const char *ACCESS_ACL = "system.posix_acl_access";

// ENOTSUP is the same number; a file system without extended attributes
// answers with it.
static_assert(ENOTSUP == EOPNOTSUPP);
bool unsupported(int error) { return error == EOPNOTSUPP; }

// The attributes that travel with the file: its ACL, its security labels
// and its user attributes. The integrity measurements of the old contents
// are not among them: the kernel keeps its own for the new ones.
bool carried_attribute(std::string_view name) {
  if (name == "security.ima" || name == "security.evm") {
    return false;
  }
  return name == ACCESS_ACL || name.starts_with("security.") ||
         name.starts_with("user.");
}

// Reads a value whose size is asked for first; asked again when it grew in
// between. False with errno set.
template <typename Reader>
bool read_sized(std::string *out, Reader read) {
  for (;;) {
    ssize_t size = read(nullptr, 0);
    if (size < 0) {
      return false;
    }
    out->resize(static_cast<std::size_t>(size));
    if (size == 0) {
      return true;
    }
    ssize_t got = read(out->data(), out->size());
    if (got >= 0) {
      out->resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) {
      return false;
    }
  }
}

// The carried attributes of the open file. An attribute that goes away
// while it is read is not carried.
bool read_attributes(int fd, std::vector<file_attribute> *attributes) {
  std::string names;
  if (!read_sized(&names, [fd](char *buffer, std::size_t size) {
        return flistxattr(fd, buffer, size);
      })) {
    return unsupported(errno);
  }
  for (std::size_t at = 0; at < names.size();) {
    std::string name(names.c_str() + at);
    at += name.size() + 1;
    if (!carried_attribute(name)) {
      continue;
    }
    std::string value;
    if (!read_sized(&value, [fd, &name](char *buffer, std::size_t size) {
          return fgetxattr(fd, name.c_str(), buffer, size);
        })) {
      if (errno == ENODATA || unsupported(errno)) {
        continue;
      }
      return false;
    }
    attributes->push_back({std::move(name), std::move(value)});
  }
  return true;
}

bool carries_access_acl(const std::vector<file_attribute> &attributes) {
  for (const file_attribute &attribute : attributes) {
    if (attribute.name == ACCESS_ACL) {
      return true;
    }
  }
  return false;
}

// Sets the attributes on the new file. An ACL it inherited from the
// directory's default ACL goes unless the original carries one of its own,
// which replaces it: the mode set afterwards would otherwise open the
// inherited entries up.
bool write_attributes(int fd, const std::vector<file_attribute> &attributes) {
  if (!carries_access_acl(attributes) && fremovexattr(fd, ACCESS_ACL) != 0 &&
      errno != ENODATA && !unsupported(errno)) {
    return false;
  }
  for (const file_attribute &attribute : attributes) {
    if (fsetxattr(fd, attribute.name.c_str(), attribute.value.data(),
                  attribute.value.size(), 0) != 0 &&
        !unsupported(errno)) {
      return false;
    }
  }
  return true;
}

}  // namespace

int database_directory(text_db *db) {
  if (!db->dir.dir && !open_parent_in_root(db->file_name, &db->dir)) {
    return -1;
  }
  return db->dir.dir.get();
}

void release_database_directory(text_db *db) {
  if (!db->locked && !db->is_open) {
    db->dir = parent_directory();
  }
}

owned_fd open_regular_file(int dir, const char *name, int access,
                           struct stat *status) {
  // Without blocking, so that a FIFO planted there is not waited on.
  owned_fd fd(openat(dir, name,
                     access | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || fstat(fd.get(), status) != 0) {
    return owned_fd();
  }
  if (!S_ISREG(status->st_mode)) {
    errno = S_ISDIR(status->st_mode) ? EISDIR : EINVAL;
    return owned_fd();
  }
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags == -1 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == -1) {
    return owned_fd();
  }
  return fd;
}

owned_fd create_companion_file(int dir, const char *name) {
  if (unlinkat(dir, name, 0) != 0 && errno != ENOENT) {
    return owned_fd();
  }
  return owned_fd(openat(
      dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0));
}

bool sync_directory(int dir) { return fsync(dir) == 0; }

bool read_file_metadata(int fd, file_metadata *metadata) {
  if (fstat(fd, &metadata->status) != 0) {
    return false;
  }
  try {
    return read_attributes(fd, &metadata->attributes);
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return false;
  }
}

FILE *create_owned_file(int dir, const char *name,
                        const file_metadata &metadata) {
  temporary_file created;
  try {
    created = temporary_file(dir, name);
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return nullptr;
  }
  owned_fd fd = create_companion_file(dir, name);
  if (!fd) {
    created.release();
    return nullptr;
  }
  // The mode comes last, once no inherited ACL entry is left for it to
  // widen.
  const struct stat &status = metadata.status;
  if (fchown(fd.get(), status.st_uid, status.st_gid) != 0 ||
      !write_attributes(fd.get(), metadata.attributes) ||
      fchmod(fd.get(), status.st_mode & 0664) != 0) {
    return nullptr;
  }
  FILE *stream = fdopen(fd.get(), "w");
  if (stream == nullptr) {
    return nullptr;
  }
  fd.release();
  created.release();
  return stream;
}
