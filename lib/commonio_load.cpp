// Loading a database: the file is read line by line into the entry list.
#include "commonio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "commonio_internal.h"
#include "lineio.h"
#include "scoped.h"

namespace {

// Reads one whole line into the growing buffer. False at end of input, and
// also on failure, which sets failed and errno. A line longer than the
// buffer is continued in 4096-byte steps; end of file while continuing
// simply ends the last line.
bool read_whole_line(text_db *db, malloc_ptr<char> &buffer, int &size,
                     bool &failed) {
  if (db->ops->read_line(buffer.get(), size, db->stream) != buffer.get()) {
    return false;
  }
  while (line_goes_on(buffer.get(), size, db->stream)) {
    int grown_size = size + 4096;
    auto *grown = static_cast<char *>(std::realloc(buffer.get(), grown_size));
    if (grown == nullptr) {
      failed = true;
      errno = ENOMEM;
      return false;
    }
    buffer.release();
    buffer.reset(grown);
    size = grown_size;
    int length = static_cast<int>(std::strlen(grown));
    if (db->ops->read_line(grown + length, size - length, db->stream) ==
        nullptr) {
      if (std::ferror(db->stream)) {
        failed = true;
        return false;
      }
      break;
    }
  }
  return true;
}

// The length of the parsed record's name when the line begins with it, so
// that the record can be made later from the line; nothing otherwise.
std::optional<std::size_t> prefix_key_length(const text_db *db,
                                             const void *parsed,
                                             const char *text) {
  const char *key = db->ops->key(parsed);
  std::size_t length = std::strlen(key);
  if (length > UINT_MAX || std::strncmp(text, key, length) != 0) {
    return std::nullopt;
  }
  return length;
}

// Turns one line of text (newline already removed) into an entry at the
// tail; false with ENOMEM.
bool append_loaded_line(text_db *db, const char *text) {
  malloc_ptr<char> line(strdup(text));
  if (line == nullptr) {
    errno = ENOMEM;
    return false;
  }
  void *eptr = nullptr;
  std::optional<std::size_t> key_length;
  if (!is_marker_text(text)) {
    const void *parsed = db->ops->parse(text);
    if (parsed != nullptr) {
      key_length = prefix_key_length(db, parsed, text);
      if (!key_length) {
        eptr = db->ops->copy(parsed);
        if (eptr == nullptr) {
          errno = ENOMEM;
          return false;
        }
      }
    }
  }
  text_db_entry *entry = text_db_new_entry(line.get(), eptr, false);
  if (entry == nullptr) {
    if (eptr != nullptr) {
      db->ops->release(eptr);
    }
    errno = ENOMEM;
    return false;
  }
  line.release();
  if (key_length) {
    entry->deferred = true;
    entry->key_length = static_cast<unsigned>(*key_length);
  }
  link_at_tail(db, entry);
  return true;
}

// Reads the whole stream into the list and runs the open hook; false with
// errno set on failure.
bool load_entries(text_db *db) {
  int size = 4096;
  malloc_ptr<char> buffer(static_cast<char *>(std::malloc(size)));
  if (buffer == nullptr) {
    errno = ENOMEM;
    return false;
  }
  bool failed = false;
  while (read_whole_line(db, buffer, size, failed)) {
    char *newline = std::strrchr(buffer.get(), '\n');
    if (newline != nullptr) {
      *newline = '\0';
    }
    if (!append_loaded_line(db, buffer.get())) {
      return false;
    }
  }
  if (failed || std::ferror(db->stream)) {
    return false;
  }
  return db->ops->open_hook == nullptr || db->ops->open_hook() != 0;
}

// The stream of the database file, or null with errno set. The file is
// never created here, and a symbolic link is refused.
FILE *open_database_file(const text_db *db) {
  owned_fd fd(open(db->file_name, (db->read_only ? O_RDONLY : O_RDWR) |
                                      O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) {
    return nullptr;
  }
  FILE *stream = fdopen(fd.get(), db->read_only ? "r" : "r+");
  if (stream == nullptr) {
    return nullptr;
  }
  fcntl(fd.release(), F_SETFD, FD_CLOEXEC);
  return stream;
}

}  // namespace

// A symbolic link counts, dangling or not: whatever it is, the name is
// taken.
bool text_db_present(const char *path) {
  struct stat status;
  return lstat(path, &status) == 0;
}

int text_db_set_name(text_db *db, const char *name) {
  std::snprintf(db->file_name, sizeof db->file_name, "%s", name);
  db->alt_name = true;
  return 1;
}

int text_db_open(text_db *db, int mode) {
  if (db->is_open || (mode & ~(O_CREAT | O_RDWR)) != 0) {
    errno = EINVAL;
    return 0;
  }
  db->read_only = (mode & ~O_CREAT) == O_RDONLY;
  if (!db->read_only && !db->locked) {
    errno = EACCES;
    return 0;
  }
  db->head = nullptr;
  db->tail = nullptr;
  db->cursor = nullptr;
  db->changed = false;

  db->stream = open_database_file(db);
  if (db->stream == nullptr) {
    if ((mode & O_CREAT) != 0 && errno == ENOENT) {
      db->is_open = true;
      return 1;
    }
    return 0;
  }
  if (fstat(fileno(db->stream), &db->loaded_status) != 0) {
    close_stream(db);
    return 0;
  }
  if (!load_entries(db)) {
    errno_guard keep;
    free_entries(db);
    close_stream(db);
    return 0;
  }
  db->is_open = true;
  return 1;
}
