// The record of a commit that spans several databases: written before the
// first rename, removed after the last, and acted on by the next run when a
// crash or a kill came in between.
//
// "DIR/.murrel-commit" is text: a first line "murrel commit 1", one line
// per prepared database
//   NAME TEMPORARY WRITTEN_INODE WRITTEN_SIZE REPLACED
// where REPLACED is "-" for a file the commit creates, or
// "DEV:INODE:SIZE:SECONDS:NANOSECONDS" of the file it replaces (its
// modification time), and a last line "end" and the FNV-1a hash of all
// before it, in hexadecimal. A record that does not read so was never
// complete: no rename had begun, and it is removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "commonio.h"
#include "commonio_internal.h"
#include "scoped.h"

namespace {

constexpr const char *RECORD_NAME = ".murrel-commit";
constexpr const char *RECORD_HEADER = "murrel commit 1";
// More than any record of a few databases takes.
constexpr std::size_t LONGEST_RECORD = 64 * 1024;

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325;
  for (unsigned char byte : text) {
    hash = (hash ^ byte) * 0x100000001b3;
  }
  return hash;
}

// What a file at a name is, for a record and for the check against one.
struct identity {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified {};
};

identity identity_of(const struct stat &status) {
  return {true, status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

// The file a commit replaces is known by its size and modification time,
// not its inode: a copy put back from its backup keeps both, and is the
// same file to every reader.
bool same_contents(const identity &a, const identity &b) {
  return a.present == b.present &&
         (!a.present ||
          (a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
           a.modified.tv_nsec == b.modified.tv_nsec));
}

// The new file is known by its inode and size: it was synced before the
// record was written, so a file that has both is the one written.
bool is_written_file(const identity &now, ino_t inode, off_t size) {
  return now.present && now.inode == inode && now.size == size;
}

// What stands at the name now; absent when nothing does. False with errno
// set when it cannot be looked at.
bool look_at(int dir, const std::string &name, identity *out) {
  struct stat status;
  if (fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    *out = identity_of(status);
    return true;
  }
  *out = {};
  return errno == ENOENT;
}

struct record_entry {
  std::string name;
  std::string temporary;
  ino_t written_inode = 0;
  off_t written_size = 0;
  identity replaced;
};

std::string entry_line(const record_entry &entry) {
  std::ostringstream line;
  line << entry.name << ' ' << entry.temporary << ' ' << entry.written_inode
       << ' ' << entry.written_size << ' ';
  const identity &old = entry.replaced;
  if (!old.present) {
    line << '-';
  } else {
    line << old.device << ':' << old.inode << ':' << old.size << ':'
         << old.modified.tv_sec << ':' << old.modified.tv_nsec;
  }
  return line.str();
}

bool parse_entry(const std::string &line, record_entry *entry) {
  std::istringstream in(line);
  std::string replaced;
  if (!(in >> entry->name >> entry->temporary >> entry->written_inode >>
        entry->written_size >> replaced) ||
      !(in >> std::ws).eof()) {
    return false;
  }
  if (replaced == "-") {
    entry->replaced = {};
    return true;
  }
  identity &old = entry->replaced;
  old.present = true;
  char colon[4];
  std::istringstream fields(replaced);
  return (fields >> old.device >> colon[0] >> old.inode >> colon[1] >>
          old.size >> colon[2] >> old.modified.tv_sec >> colon[3] >>
          old.modified.tv_nsec) &&
         (fields >> std::ws).eof() && std::string_view(colon, 4) == "::::";
}

// A name that stays one word of the record, and a name in the directory.
bool recordable_name(std::string_view name) {
  return !name.empty() && name.find_first_of(" \t\n/") == std::string::npos;
}

std::string record_text(const std::vector<record_entry> &entries) {
  std::string text = std::string(RECORD_HEADER) + "\n";
  for (const record_entry &entry : entries) {
    text += entry_line(entry) + "\n";
  }
  char end[32];
  std::snprintf(end, sizeof end, "end %016" PRIx64 "\n", fnv1a(text));
  return text + end;
}

// The entries of a complete record; false for one that is not.
bool parse_record(std::string_view text, std::vector<record_entry> *entries) {
  std::size_t end = text.rfind("end ");
  if (end == std::string_view::npos || (end > 0 && text[end - 1] != '\n')) {
    return false;
  }
  char expected[32];
  std::snprintf(expected, sizeof expected, "end %016" PRIx64 "\n",
                fnv1a(text.substr(0, end)));
  if (text.substr(end) != expected) {
    return false;
  }
  std::istringstream lines{std::string(text.substr(0, end))};
  std::string line;
  if (!std::getline(lines, line) || line != RECORD_HEADER) {
    return false;
  }
  while (std::getline(lines, line)) {
    record_entry entry;
    if (!parse_entry(line, &entry) || !recordable_name(entry.name) ||
        !recordable_name(entry.temporary)) {
      return false;
    }
    entries->push_back(std::move(entry));
  }
  return !entries->empty();
}

// Whether the databases' directories are one.
bool share_directory(text_db *const dbs[], std::size_t count) {
  struct stat first;
  if (database_directory(dbs[0]) < 0 ||
      fstat(dbs[0]->dir.dir.get(), &first) != 0) {
    return false;
  }
  for (std::size_t i = 1; i < count; i++) {
    struct stat other;
    if (database_directory(dbs[i]) < 0 ||
        fstat(dbs[i]->dir.dir.get(), &other) != 0 ||
        other.st_dev != first.st_dev || other.st_ino != first.st_ino) {
      return false;
    }
  }
  return true;
}

bool write_record(int dir, const std::string &text) {
  temporary_file made(dir, RECORD_NAME);
  owned_fd fd = create_companion_file(dir, RECORD_NAME);
  if (!fd) {
    made.release();
    return false;
  }
  if (fchmod(fd.get(), 0600) != 0 ||
      write(fd.get(), text.data(), text.size()) !=
          static_cast<ssize_t>(text.size()) ||
      fsync(fd.get()) != 0 || !sync_directory(dir)) {
    return false;
  }
  made.release();
  return true;
}

bool remove_record(int dir) {
  return (unlinkat(dir, RECORD_NAME, 0) == 0 || errno == ENOENT) &&
         sync_directory(dir);
}

// The text of the record in dir; empty when there is none. False with
// errno set when it cannot be read.
bool read_record(int dir, std::string *text) {
  struct stat status;
  owned_fd fd = open_regular_file(dir, RECORD_NAME, O_RDONLY, &status);
  if (!fd) {
    return errno == ENOENT;
  }
  if (static_cast<std::size_t>(status.st_size) > LONGEST_RECORD) {
    *text = "\n";  // no record of ours: there, and incomplete
    return true;
  }
  text->resize(static_cast<std::size_t>(status.st_size));
  ssize_t got = read(fd.get(), text->data(), text->size());
  if (got < 0) {
    return false;
  }
  text->resize(static_cast<std::size_t>(got));
  if (text->empty()) {
    *text = "\n";  // there, and incomplete
  }
  return true;
}

// Where each entry stands now.
enum class entry_state { replaced, waiting, other };

struct entry_view {
  entry_state state;
  bool written_ready;  // the new file is still under its temporary name
};

bool view_entry(int dir, const record_entry &entry, entry_view *view) {
  identity now;
  identity temporary;
  if (!look_at(dir, entry.name, &now) ||
      !look_at(dir, entry.temporary, &temporary)) {
    return false;
  }
  view->written_ready =
      is_written_file(temporary, entry.written_inode, entry.written_size);
  if (is_written_file(now, entry.written_inode, entry.written_size)) {
    view->state = entry_state::replaced;
  } else if (same_contents(now, entry.replaced)) {
    view->state = entry_state::waiting;
  } else {
    view->state = entry_state::other;
  }
  return true;
}

// Renames every waiting new file into place.
bool finish(int dir, const std::vector<record_entry> &entries,
            const std::vector<entry_view> &views) {
  for (std::size_t i = 0; i < entries.size(); i++) {
    if (views[i].state == entry_state::waiting &&
        renameat(dir, entries[i].temporary.c_str(), dir,
                 entries[i].name.c_str()) != 0) {
      return false;
    }
  }
  return sync_directory(dir);
}

// The backup of a replaced file must still be the file it replaced: its
// copy keeps the size and the modification time.
bool backup_matches(int dir, const record_entry &entry) {
  identity backup;
  return look_at(dir, entry.name + "-", &backup) &&
         same_contents(backup, entry.replaced);
}

// Puts back what was replaced and removes the new files not yet renamed.
bool undo(int dir, const std::vector<record_entry> &entries,
          const std::vector<entry_view> &views) {
  for (std::size_t i = 0; i < entries.size(); i++) {
    const record_entry &entry = entries[i];
    if (views[i].written_ready &&
        unlinkat(dir, entry.temporary.c_str(), 0) != 0 && errno != ENOENT) {
      return false;
    }
    if (views[i].state != entry_state::replaced) {
      continue;
    }
    bool put_back = entry.replaced.present
                        ? put_backup_in_place(dir, entry.name)
                        : unlinkat(dir, entry.name.c_str(), 0) == 0;
    if (!put_back) {
      return false;
    }
  }
  return sync_directory(dir);
}

text_db_recovery recover(int dir, const std::vector<record_entry> &entries) {
  std::vector<entry_view> views(entries.size());
  bool complete = true;
  for (std::size_t i = 0; i < entries.size(); i++) {
    if (!view_entry(dir, entries[i], &views[i])) {
      return text_db_recovery::failed;
    }
    const entry_view &view = views[i];
    if (view.state == entry_state::other ||
        (view.state == entry_state::replaced && entries[i].replaced.present &&
         !backup_matches(dir, entries[i]))) {
      return text_db_recovery::disagrees;
    }
    complete =
        complete && (view.state == entry_state::replaced || view.written_ready);
  }
  if (complete ? !finish(dir, entries, views) : !undo(dir, entries, views)) {
    return text_db_recovery::failed;
  }
  if (!remove_record(dir)) {
    return text_db_recovery::failed;
  }
  return complete ? text_db_recovery::finished : text_db_recovery::undone;
}

}  // namespace

int text_db_record_commit(text_db *const dbs[], std::size_t count) {
  if (count == 0 || !share_directory(dbs, count)) {
    return 1;
  }
  try {
    std::vector<record_entry> entries;
    for (std::size_t i = 0; i < count; i++) {
      const text_db *db = dbs[i];
      if (db->prepared.temporary.empty()) {
        continue;
      }
      if (!recordable_name(db->dir.name)) {
        errno = EINVAL;
        return 0;
      }
      record_entry entry{db->dir.name, db->prepared.temporary,
                         db->prepared.written.st_ino,
                         db->prepared.written.st_size, identity{}};
      if (db->prepared.replaces_file) {
        entry.replaced = identity_of(db->loaded_status);
      }
      entries.push_back(std::move(entry));
    }
    if (entries.size() < 2) {
      return 1;
    }
    if (!write_record(dbs[0]->dir.dir.get(), record_text(entries))) {
      return 0;
    }
    // The record's sync made the backups' names durable, and a crash
    // between the renames is the next run's to finish.
    for (std::size_t i = 0; i < count; i++) {
      if (!dbs[i]->prepared.temporary.empty()) {
        dbs[i]->prepared.backup_unsynced = false;
        dbs[i]->prepared.recorded = true;
      }
    }
    return 1;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return 0;
  }
}

int text_db_end_commit(const text_db *db) {
  int dir = db->dir.dir.get();
  struct stat status;
  if (fstatat(dir, RECORD_NAME, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    // Nothing was recorded: each rename was synced on its own.
    return errno == ENOENT ? 1 : 0;
  }
  // The renames go to disk before the record that could finish them goes.
  return sync_directory(dir) && remove_record(dir) ? 1 : 0;
}

text_db_recovery text_db_recover_commit(text_db *const dbs[],
                                        std::size_t count) {
  if (count == 0 || database_directory(dbs[0]) < 0) {
    return text_db_recovery::failed;
  }
  int dir = dbs[0]->dir.dir.get();
  try {
    std::string text;
    if (!read_record(dir, &text)) {
      return text_db_recovery::failed;
    }
    if (text.empty()) {
      return text_db_recovery::nothing;
    }
    std::vector<record_entry> entries;
    if (!parse_record(text, &entries)) {
      return remove_record(dir) ? text_db_recovery::nothing
                                : text_db_recovery::failed;
    }
    return recover(dir, entries);
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return text_db_recovery::failed;
  }
}
