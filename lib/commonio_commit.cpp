// Commit on close: a changed database is written back through a backup of
// the previous file and a temporary file that a rename puts in its place.
#include "commonio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "common.h"
#include "commonio_internal.h"
#include "scoped.h"

bool cache_reload_pending = false;

namespace {

// Closes the stream and forgets it; false when the close fails, which
// matters at the end of a write.
bool finish_stream(text_db *db) {
  return std::fclose(std::exchange(db->stream, nullptr)) == 0;
}

// Renames from onto to, both in the directory, and makes the rename survive
// a crash where it can: a failed sync changes nothing that was done, and a
// failed restore is reported anyway.
int rename_in_directory(int dir, const char *from, const char *to) {
  if (renameat(dir, from, dir, to) != 0) {
    return -1;
  }
  errno_guard keep;
  sync_directory(dir);
  return 0;
}

// The new file's bytes gathered in a large buffer of the engine's own and
// handed to the stream a buffer at a time, so that a line costs a copy,
// not a call. The buffer holds the new password fields: it is wiped before
// it goes. Each put is false when writing fails, with errno set.
class file_writer {
 public:
  // 8 KiB took 1.43-1.56 times as long on e-100000 and e-1000000
  // (build/default/bench/murrel_bench --murrel-before BINARY e-100000
  // e-1000000, SIZE changed in BINARY).
  static constexpr std::size_t SIZE = 256 * 1024;

  explicit file_writer(FILE *stream)
      : stream_(stream), buffer_(static_cast<char *>(std::malloc(SIZE))) {}
  ~file_writer() {
    if (buffer_ != nullptr) {
      explicit_bzero(buffer_.get(), high_water_);
    }
  }
  file_writer(const file_writer &) = delete;
  file_writer &operator=(const file_writer &) = delete;

  // Without a buffer of its own every piece goes to the stream at once.
  bool put(const char *data, std::size_t size) {
    if (buffer_ == nullptr || size > SIZE - used_) {
      if (!flush()) {
        return false;
      }
      if (buffer_ == nullptr || size > SIZE) {
        return size == 0 || std::fwrite(data, 1, size, stream_) == size;
      }
    }
    std::memcpy(buffer_.get() + used_, data, size);
    note_used(size);
    return true;
  }

  // A record through the binding's format slot, into the buffer where it
  // fits.
  bool put_formatted(const text_db_ops *ops, const void *record) {
    std::size_t size = ops->format(record, free_room(), room());
    if (size <= room()) {
      note_used(size);
      return true;
    }
    if (!flush()) {
      return false;
    }
    if (size <= room()) {
      ops->format(record, free_room(), room());
      note_used(size);
      return true;
    }
    return put_long_record(ops, record, size);
  }

  bool flush() {
    if (used_ == 0) {
      return true;
    }
    std::size_t size = std::exchange(used_, 0);
    return std::fwrite(buffer_.get(), 1, size, stream_) == size;
  }

 private:
  char *free_room() {
    return buffer_ != nullptr ? buffer_.get() + used_ : nullptr;
  }
  std::size_t room() const { return buffer_ != nullptr ? SIZE - used_ : 0; }
  void note_used(std::size_t size) {
    used_ += size;
    high_water_ = std::max(high_water_, used_);
  }

  // A line longer than the buffer, in a block of its own.
  bool put_long_record(const text_db_ops *ops, const void *record,
                       std::size_t size) {
    malloc_ptr<char> line(static_cast<char *>(std::malloc(size)));
    if (line == nullptr) {
      errno = ENOMEM;
      return false;
    }
    ops->format(record, line.get(), size);
    bool written = std::fwrite(line.get(), 1, size, stream_) == size;
    explicit_bzero(line.get(), size);
    return written;
  }

  FILE *stream_;
  malloc_ptr<char> buffer_;
  std::size_t used_ = 0;
  std::size_t high_water_ = 0;
};

// An entry of the new file: a changed record as the binding writes it, an
// unchanged line as it was read.
bool write_entry(text_db *db, file_writer &out, const text_db_entry *entry) {
  if (entry->is_spliced()) {
    spliced_text splice = splice_of(db, entry);
    return out.put(splice.before.data(), splice.before.size()) &&
           out.put(splice.password.data(), splice.password.size()) &&
           out.put(splice.after.data(), splice.after.size()) &&
           out.put("\n", 1);
  }
  if (entry->is_changed()) {
    // Named so that the assertion reads with its fixed text.
    const void *eptr = kept_record(db, entry);
    MODULE_ASSERT("commonio", NULL != eptr);
    if (db->ops->format != nullptr) {
      // put would refuse what check refuses.
      if (!entry->record_is_checked() && db->ops->check != nullptr &&
          db->ops->check(eptr) != 0) {
        errno = EINVAL;
        return false;
      }
      return out.put_formatted(db->ops, eptr);
    }
    return out.flush() && db->ops->put(eptr, db->stream) == 0;
  }
  std::string_view raw = text_db_entry_raw(db, entry);
  if (raw.data() == nullptr) {
    return out.flush() && write_unchanged_entry(db, entry);
  }
  last_backslash_line last = ends_file_in_backslash(db, entry);
  if (last != last_backslash_line::no && entry->next != nullptr) {
    // The next line would be read as part of this one.
    errno = EINVAL;
    return false;
  }
  // Raw bytes may hold NUL bytes, so they are written by length.
  return out.put(raw.data(), raw.size()) &&
         (last == last_backslash_line::without_newline || out.put("\n", 1));
}

bool write_all(text_db *db) {
  file_writer out(db->stream);
  for (text_db_entry *entry = db->head; entry != nullptr; entry = entry->next) {
    if (!write_entry(db, out, entry)) {
      return false;
    }
  }
  return out.flush();
}

// The names a commit writes beside the database file.
struct companion_names {
  std::string backup;          // "NAME-"
  std::string pending_backup;  // "NAME-+": the backup until it is complete
  std::string temporary;       // "NAME+": the new contents
};

bool name_companions(const text_db *db, companion_names *names) {
  try {
    const std::string &name = db->dir.name;
    names->backup = name + "-";
    names->pending_backup = name + "-+";
    names->temporary = name + "+";
    return true;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return false;
  }
}

// Whether the file at the database's name is still the one that was loaded
// (or still absent, for a database loaded from a missing file): a program
// that ignores the locks may have changed it, and replacing it would lose
// that change. False with errno set, EBUSY for another file or other
// contents.
bool unchanged_since_load(const text_db *db, bool loaded_from_file) {
  struct stat now;
  if (fstatat(db->dir.dir.get(), db->dir.name.c_str(), &now,
              AT_SYMLINK_NOFOLLOW) != 0) {
    return !loaded_from_file && errno == ENOENT;
  }
  const struct stat &loaded = db->loaded_status;
  if (loaded_from_file && now.st_dev == loaded.st_dev &&
      now.st_ino == loaded.st_ino && now.st_size == loaded.st_size &&
      now.st_mtim.tv_sec == loaded.st_mtim.tv_sec &&
      now.st_mtim.tv_nsec == loaded.st_mtim.tv_nsec) {
    return true;
  }
  errno = EBUSY;
  return false;
}

// Copies the file open at `from`, from its offset to its end, into the new
// file `copy`, which gets the metadata and its times; flushed and synced.
// False with errno set; a file that was never made is no longer `copy`'s
// to remove.
bool write_copy(int from, temporary_file &copy, const file_metadata &metadata) {
  owned_stream out(create_owned_file(copy.dir(), copy.c_str(), metadata));
  if (out == nullptr) {
    copy.release();
    return false;
  }
  // Large pieces, straight from the descriptor to the copy's own writes.
  std::setvbuf(out.get(), nullptr, _IONBF, 0);
  // 8 KiB took 1.00-1.07 times as long on e-100000 and e-1000000
  // (build/default/bench/murrel_bench --murrel-before BINARY e-100000
  // e-1000000, CHUNK changed in BINARY).
  constexpr std::size_t CHUNK = 256 * 1024;
  malloc_ptr<char> chunk(static_cast<char *>(std::malloc(CHUNK)));
  if (chunk == nullptr) {
    errno = ENOMEM;
    return false;
  }
  for (;;) {
    ssize_t count = read(from, chunk.get(), CHUNK);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return false;
    }
    if (count == 0) {
      break;
    }
    auto size = static_cast<std::size_t>(count);
    if (std::fwrite(chunk.get(), 1, size, out.get()) != size) {
      return false;
    }
  }
  if (std::fflush(out.get()) != 0) {
    return false;
  }
  // A copy with times of its own would be no worse.
  const struct timespec times[2] = {metadata.status.st_atim,
                                    metadata.status.st_mtim};
  futimens(fileno(out.get()), times);
  return fsync(fileno(out.get())) == 0 && std::fclose(out.release()) == 0;
}

// Copies the loaded file into a new backup with the file's metadata and
// times, which then replaces the old backup whole, durably.
bool make_backup(text_db *db, companion_names *names,
                 const file_metadata &metadata) {
  if (std::fseek(db->stream, 0, SEEK_SET) != 0) {
    return false;
  }
  int dir = db->dir.dir.get();
  temporary_file pending(dir, std::move(names->pending_backup));
  if (!write_copy(fileno(db->stream), pending, metadata) ||
      renameat(dir, pending.c_str(), dir, names->backup.c_str()) != 0) {
    return false;
  }
  pending.release();
  // The backup's name must be on disk before the file it copies is
  // replaced: the record's sync or the rename's own does it, once.
  db->prepared.backup_unsynced = true;
  return true;
}

// Writes the list into the temporary file, synced, and keeps it for the
// rename as the database's prepared commit; the temporary file is gone
// unless it was kept.
bool write_temporary(text_db *db, std::string temporary_name,
                     const file_metadata &metadata) {
  int dir = db->dir.dir.get();
  temporary_file temporary(dir, std::move(temporary_name));
  db->stream = create_owned_file(dir, temporary.c_str(), metadata);
  if (db->stream == nullptr) {
    // Never made, or already removed: not ours to remove.
    temporary.release();
    return false;
  }
  // The engine buffers what it writes; a buffer of the stream's would keep
  // a copy of the new password fields.
  std::setvbuf(db->stream, nullptr, _IONBF, 0);
  first_error failure;
  if (!write_all(db)) {
    failure.note();
  }
  if (std::fflush(db->stream) != 0) {
    failure.note();
  }
  if (fsync(fileno(db->stream)) != 0 ||
      fstat(fileno(db->stream), &db->prepared.written) != 0) {
    failure.note();
  }
  if (!finish_stream(db)) {
    failure.note();
  }
  if (failure.noted()) {
    failure.restore();
    return false;
  }
  db->prepared.temporary = temporary.name();
  temporary.release();
  return true;
}

// Backup and temporary file, both synced: everything but the rename. The
// stream is closed in every case.
bool prepare(text_db *db) {
  bool loaded_from_file = db->stream != nullptr;
  companion_names names;
  file_metadata metadata;
  if (!name_companions(db, &names) ||
      !unchanged_since_load(db, loaded_from_file)) {
    close_stream(db);
    return false;
  }
  db->prepared.replaces_file = loaded_from_file;
  if (!loaded_from_file) {
    metadata.status.st_mode = db->create_mode;
    bool by_root = geteuid() == 0;
    metadata.status.st_uid = by_root ? db->create_uid : geteuid();
    metadata.status.st_gid = by_root ? db->create_gid : getegid();
  } else {
    if (!read_file_metadata(fileno(db->stream), &metadata) ||
        !make_backup(db, &names, metadata)) {
      close_stream(db);
      return false;
    }
    if (!finish_stream(db)) {
      return false;
    }
  }
  return write_temporary(db, std::move(names.temporary), metadata);
}

// The close hook, then prepare; failed is set when either fails.
bool prepare_once(text_db *db) {
  bool hooked = db->ops->close_hook == nullptr || db->ops->close_hook() != 0;
  if (!hooked) {
    close_stream(db);
  }
  if (!hooked || !prepare(db)) {
    db->prepared.failed = true;
    return false;
  }
  return true;
}

// Renames the prepared file into place and syncs the directory, unless a
// record of the commit stands for that sync; a failed sync is kept in
// unsynced_error, since the file is replaced all the same.
// The prepared file is gone unless the rename put it in place.
bool rename_prepared(text_db *db) {
  int dir = db->dir.dir.get();
  temporary_file temporary(dir, std::exchange(db->prepared.temporary, {}));
  // A crash after the rename would leave neither the old file nor its
  // backup. Checked again: writing a large file takes a while.
  if ((db->prepared.backup_unsynced && !sync_directory(dir)) ||
      !unchanged_since_load(db, db->prepared.replaces_file) ||
      renameat(dir, temporary.c_str(), dir, db->dir.name.c_str()) != 0) {
    return false;
  }
  temporary.release();
  if (!db->prepared.recorded && !sync_directory(dir)) {
    db->unsynced_error = errno;
  }
  return true;
}

// Forgets a prepared commit, removing its file.
void discard_prepared(text_db *db) {
  temporary_file temporary(db->dir.dir.get(),
                           std::exchange(db->prepared.temporary, {}));
  db->prepared = {};
}

// Renames a copy of the backup open at `backup` onto the name; the copy is
// gone unless it was renamed.
bool put_copy_back(int dir, const std::string &name, int backup,
                   const file_metadata &metadata) {
  temporary_file copy(dir, name + "+");
  if (!write_copy(backup, copy, metadata) ||
      rename_in_directory(dir, copy.c_str(), name.c_str()) != 0) {
    return false;
  }
  copy.release();
  return true;
}

// Removes a file that the last commit created.
bool remove_created_file(const text_db *db) {
  int dir = db->dir.dir.get();
  if (unlinkat(dir, db->dir.name.c_str(), 0) != 0) {
    return false;
  }
  sync_directory(dir);
  return true;
}

// As many as the kernel follows in one lookup.
constexpr int MAX_LINKS = 40;

// The directory and name a rename onto path replaces: where a symbolic
// link at path leads, below the root, so that the link stays; the link
// itself when its target is missing. A relative target is read from the
// link's path as written.
bool open_to_link_target(const char *path, parent_directory *out) {
  std::string current(path);
  std::string target;
  for (int links = 0;; links++) {
    if (!open_parent_in_root(current, out)) {
      return false;
    }
    ssize_t length;
    target.resize(4096);
    length = readlinkat(out->dir.get(), out->name.c_str(), target.data(),
                        target.size());
    if (length < 0) {
      return errno == EINVAL || errno == ENOENT;
    }
    if (links == MAX_LINKS) {
      errno = ELOOP;
      return false;
    }
    target.resize(static_cast<std::size_t>(length));
    if (!target.starts_with('/')) {
      target.insert(0, current, 0, current.rfind('/') + 1);
    }
    parent_directory next;
    struct stat status;
    if (!open_parent_in_root(target, &next) ||
        fstatat(next.dir.get(), next.name.c_str(), &status,
                AT_SYMLINK_NOFOLLOW) != 0) {
      std::perror("realpath in lrename()");
      return open_parent_in_root(current, out);
    }
    current = std::move(target);
  }
}

}  // namespace

// A copy of the backup goes under the name. The backup stays as it is, a
// file of its own: whatever is later done to the one does not reach the
// other. Where there is no room for a copy, the backup itself is renamed
// back, which needs none: the file is as it was, without backup.
bool put_backup_in_place(int dir, const std::string &name) {
  file_metadata metadata;
  try {
    std::string backup_name = name + "-";
    owned_fd backup =
        open_regular_file(dir, backup_name.c_str(), O_RDONLY, &metadata.status);
    if (!backup || !read_file_metadata(backup.get(), &metadata)) {
      return false;
    }
    if (put_copy_back(dir, name, backup.get(), metadata)) {
      return true;
    }
    if (errno != ENOSPC && errno != EDQUOT) {
      return false;
    }
    return rename_in_directory(dir, backup_name.c_str(), name.c_str()) == 0;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return false;
  }
}

void close_stream(text_db *db) {
  owned_stream closing(std::exchange(db->stream, nullptr));
}

int lrename(const char *from, const char *to) {
  parent_directory source;
  parent_directory target;
  try {
    if (!open_parent_in_root(from, &source) ||
        !open_to_link_target(to, &target)) {
      return -1;
    }
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return -1;
  }
  return renameat(source.dir.get(), source.name.c_str(), target.dir.get(),
                  target.name.c_str());
}

namespace {

// Everything of close but the directory, which an unlocked database then
// lets go.
int close_database(text_db *db) {
  db->is_open = false;
  db->committed = false;
  db->unsynced_error = 0;
  // The close hook may relink the list on its own; the index is not needed
  // for writing.
  drop_index(db);
  if (!db->changed || db->read_only) {
    discard_prepared(db);
    close_stream(db);
    free_entries(db);
    return 1;
  }
  bool committed = !db->prepared.failed &&
                   (!db->prepared.temporary.empty() || prepare_once(db)) &&
                   rename_prepared(db);
  if (committed) {
    cache_reload_pending = true;
    db->committed = true;
    db->created = !db->prepared.replaces_file;
  }
  errno_guard keep;
  discard_prepared(db);
  free_entries(db);
  return committed ? 1 : 0;
}

}  // namespace

int text_db_close(text_db *db) {
  if (!db->is_open) {
    errno = EINVAL;
    return 0;
  }
  int result = close_database(db);
  release_database_directory(db);
  return result;
}

int text_db_prepare(text_db *db) {
  if (!db->is_open) {
    errno = EINVAL;
    return 0;
  }
  if (!db->changed || db->read_only || !db->prepared.temporary.empty()) {
    return 1;
  }
  drop_index(db);
  return prepare_once(db) ? 1 : 0;
}

int text_db_restore_backup(text_db *db) {
  if (db->is_open) {
    errno = EINVAL;
    return 0;
  }
  if (!db->committed) {
    return 1;
  }
  if (database_directory(db) < 0) {
    return 0;
  }
  if (!(db->created ? remove_created_file(db)
                    : put_backup_in_place(db->dir.dir.get(), db->dir.name))) {
    return 0;
  }
  db->committed = false;
  // The file is as it was: there is nothing for the caches to forget.
  cache_reload_pending = false;
  return 1;
}
