// What the files of the account database engine share with one another and
// with nothing else: the entry helpers and raw links, the name index, the
// stream of a loaded database, and the companion files.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "arena.h"
#include "commonio.h"
#include "scoped.h"

// What an entry holds beyond a plain loaded line (commonio_list.cpp).
struct entry_extra {
  char *line = nullptr;       // the logical line; null if none
  const char *raw = nullptr;  // the raw bytes; null if made in memory
  void *record = nullptr;     // the record the entry keeps, if any
  bool line_owned = false;    // line is a block of the entry's own
  bool raw_owned = false;     // so is raw
};

// The memory of a loaded database (commonio_list.cpp).
struct text_db_store {
  text_db_store() = default;
  text_db_store(const text_db_store &) = delete;
  text_db_store &operator=(const text_db_store &) = delete;
  // The records may hold new passwords: they are wiped before they go.
  ~text_db_store();

  // The loaded text (loaded_text points into it).
  big_block text;
  // The entries of the loaded lines, in file order, in one block with room
  // for at most loaded_capacity of them.
  big_block entries;
  text_db_entry *loaded = nullptr;
  std::size_t loaded_capacity = 0;
  std::size_t loaded_count = 0;
  // The extras of loaded entries, named by their place.
  std::deque<entry_extra> extras;
  // Records made on first use and by edits, which the entries keep.
  arena records;
  // Records that lookups handed out since the last edit.
  arena lookups;
  // Whether an entry may own a record from the binding's copy slot, which
  // is released on its own.
  bool unpooled_records = false;
  // Whether a spliced entry holds one of the shared password texts.
  bool holds_passwords = false;
  // Whether a lookup handed out a spliced entry's record, which holds its
  // new password, since the lookups were last forgotten.
  bool lookups_hold_passwords = false;
  // A store left to the end of the process keeps what its database held,
  // reachable from a list of such stores.
  struct left_behind {
    text_db_store *next = nullptr;
    text_db_entry *head = nullptr;
    text_db_index *index = nullptr;
  } left;

  bool holds(const text_db_entry *entry) const {
    return entry >= loaded && entry < loaded + loaded_capacity;
  }
};

// Gives the database a store of its own for a load; false with ENOMEM.
bool make_store(text_db *db);
// Gives the store and everything in it back.
void drop_store(text_db *db);
// A new entry of the loaded lines, raw bytes raw_length long from line_at
// in the loaded text, unlinked, from the store; null with ENOMEM.
text_db_entry *new_loaded_entry(const text_db *db, std::uint32_t line_at,
                                std::uint32_t raw_length);
// Where a copy of a record goes.
enum class record_home {
  entry,   // kept with an entry until it is replaced or the database closes
  lookup,  // handed out by a lookup, until the next edit
};
// A copy of the record kept by the database: packed into its store where
// the binding can pack, from the binding's copy slot otherwise (and then
// owned by an entry whatever the home). Null with ENOMEM; pooled tells
// whether the copy is in the store.
void *copy_record(const text_db *db, const void *record, record_home home,
                  bool *pooled);
// The record of a deferred entry's line, made anew; null with ENOMEM.
void *record_of_line(const text_db *db, const text_db_entry *entry,
                     record_home home, bool *pooled);
// Gives up the entry's record, if any.
void release_record(const text_db *db, text_db_entry *entry);
// Gives the entry the record in place of the one it had, if any, and in
// place of its splice; checked tells whether the record passed the check
// slot. False with ENOMEM, the record not taken.
bool keep_record(const text_db *db, text_db_entry *entry, void *record,
                 bool pooled, bool checked);

// An entry made in memory holds its extra itself.
struct made_entry {
  text_db_entry entry;
  entry_extra extra;
};

// The entry's extra, or null when it has none.
inline entry_extra *extra_of(const text_db *db, const text_db_entry *entry) {
  if (!entry->has_extra()) {
    return nullptr;
  }
  if (!entry->is_pooled()) {
    return &reinterpret_cast<made_entry *>(const_cast<text_db_entry *>(entry))
                ->extra;
  }
  return &db->store->extras[entry->extra_index()];
}
// The entry's logical line, as text_db_entry_line.
inline char *entry_line(const text_db *db, const text_db_entry *entry) {
  return entry->has_extra() ? extra_of(db, entry)->line
                            : db->loaded_text + entry->line_at();
}
// The record the entry keeps, or null.
inline void *kept_record(const text_db *db, const text_db_entry *entry) {
  return entry->keeps_record() ? extra_of(db, entry)->record : nullptr;
}
// The entry's extra, made for an entry that has none yet (a plain loaded
// line, its line and raw bytes in the loaded text); null with ENOMEM. Not
// for a spliced entry, whose splice only a record ends (keep_record).
entry_extra *extend_entry(const text_db *db, text_db_entry *entry);

// Whether closing leaves the memory of the databases to the end of the
// process.
bool memory_is_left_to_exit();

// Spliced entries (commonio_splice.cpp).

// Whether the binding lets updates splice.
bool can_splice(const text_db_ops *ops);
// The longest text a spliced entry may keep as its password.
constexpr std::size_t LONGEST_SPLICED_PASSWORD = 0xFFFF;
// Keeps a copy of the new password text for a spliced entry of the store,
// and gives its reference: the copy the last call made when it was handed
// the same bytes (an update of each file for the same input line), a new
// one otherwise; false with ENOMEM. Every copy is one of the process's
// shared texts: wiped, and given back, once no store holds one.
bool keep_password_text(text_db_store *store, std::string_view text,
                        std::uint32_t *ref);
// The store holds no shared text any more: it goes, or is left to the exit.
void release_password_texts(text_db_store *store);
// The text a spliced entry keeps as its new password.
std::string_view spliced_password(const text_db_entry *entry);
// A spliced entry's line with its new password: the bytes before the
// password field, the password, the bytes after it.
struct spliced_text {
  std::string_view before, password, after;
  std::size_t size() const {
    return before.size() + password.size() + after.size();
  }
};
spliced_text splice_of(const text_db *db, const text_db_entry *entry);
// Where the record is the entry's line with another password field, the
// entry keeps its line and the new password's text instead of a copy of
// the record: the record as its writer writes it is compared with the line
// around the field, so that the bytes written are the same either way.
// failed means ENOMEM; the record has passed the check slot.
// unchanged: the entry already holds that password, and keeps its bytes.
enum class splice_result { spliced, unchanged, not_spliceable, failed };
splice_result splice_password(text_db *db, text_db_entry *entry,
                              const void *record);
// Edits end the life of the records lookups handed out.
void forget_lookups(const text_db *db);

// Entries and links (commonio_list.cpp). The raw links leave the name index
// alone; their callers keep it current or drop it.

// Whether a text begins with "+" or "-".
inline bool is_marker_text(const char *text) {
  return text[0] == '+' || text[0] == '-';
}
// Whether the entry is a "+"/"-" entry: by its record's name, or by its line
// when it has no record.
bool is_marker_entry(const text_db *db, const text_db_entry *entry);
// The name of an entry that has a record, made or deferred.
inline std::string_view entry_key(const text_db *db,
                                  const text_db_entry *entry) {
  if (entry->is_deferred()) {
    return {entry_line(db, entry), entry->key_length()};
  }
  return db->ops->key(kept_record(db, entry));
}
bool entry_matches(const text_db *db, const text_db_entry *entry,
                   std::string_view name);
// The first entry from `from` on whose record has the name, or null.
text_db_entry *scan_for_match(const text_db *db, text_db_entry *from,
                              std::string_view name);
// Takes an entry out of the list, moving the cursor off it; its own links are
// left as they were.
void unlink_entry(text_db *db, text_db_entry *entry);
void link_before(text_db *db, text_db_entry *entry, text_db_entry *before);
void link_after(text_db *db, text_db_entry *entry, text_db_entry *after);
// Inline: the load links every line at the tail.
inline void link_at_tail(text_db *db, text_db_entry *entry) {
  entry->prev = db->tail;
  entry->next = nullptr;
  if (db->tail != nullptr) {
    db->tail->next = entry;
  } else {
    db->head = entry;
  }
  db->tail = entry;
}
void link_at_head(text_db *db, text_db_entry *entry);
// Where an unchanged entry is the file's last line as loaded and ends in a
// backslash (with or without a newline after it), and so reads back as it
// was read only while no line follows it.
enum class last_backslash_line { no, without_newline, with_newline };
last_backslash_line ends_file_in_backslash(const text_db *db,
                                           const text_db_entry *entry);
// Writes an unchanged entry to the stream: the bytes it was read from, or
// the line it was made with, and a newline; nothing for an entry with
// neither. False when writing fails.
bool write_unchanged_entry(const text_db *db, const text_db_entry *entry);

// Name index (commonio_index.cpp): the names of the entries that have a
// record, and the first "+"/"-" entry, where update inserts. Built on first
// use after a load or a wholesale relink; dropped when the list is relinked
// wholesale or released.

void drop_index(text_db *db);
// False with ENOMEM when the index cannot be had.
bool ensure_index(text_db *db);

// The first entry of the list whose record has the name (null if none), and
// whether a later one has it too. Needs the index.
struct name_match {
  text_db_entry *first;
  bool duplicated;
};
name_match match_name(text_db *db, std::string_view name);
// The same, the name's hash (text_db_name_hash) given.
name_match match_name(text_db *db, std::string_view name, std::uint32_t hash);
// The same without trying the last match first, for a caller whose names
// seldom come twice in a row (the password sites); still remembered as the
// last match. The check of the last match cost 2.4 % more instructions with
// 100,000 lines (valgrind --tool=callgrind on murrel -e, match_name in its
// place).
name_match match_name_afresh(text_db *db, std::string_view name,
                             std::uint32_t hash);
// The first "+"/"-" entry, or null. Needs the index.
text_db_entry *first_marker(text_db *db);

// Adds a new entry with a record that is about to be linked; true without an
// index, false with ENOMEM when the index cannot grow.
bool index_add(text_db *db, text_db_entry *entry);
// A new entry was linked where update puts new names: before the first
// "+"/"-" entry, or at the end. Needs the index.
void index_note_insertion(text_db *db, text_db_entry *entry);
// A new entry was linked at the tail.
void index_note_append(text_db *db, text_db_entry *entry);
// Called while the entry is still on the list, with its record.
void index_forget(text_db *db, const text_db_entry *entry);

// The stream of the loaded file, or of the file being written.

// Closes the stream, if any, and forgets it; errno survives.
void close_stream(text_db *db);

// Companion files (commonio_files.cpp): the backup, the temporary file, the
// per-process lock file, each a name in the database's directory.

// The database's directory (db->dir), resolved now if it is not held; -1
// with errno set.
int database_directory(text_db *db);
// Lets the directory go unless the database is still locked or loaded.
void release_database_directory(text_db *db);

// Opens an account file or its backup, name in dir, with the access mode
// (O_RDONLY or O_RDWR), never through a symbolic link, and only when it is
// a regular file (EISDIR for a directory, EINVAL for anything else): a FIFO
// or a device could keep a read waiting or never end it. The descriptor
// blocks as usual; its status is stored. Holds nothing on failure, with
// errno set.
owned_fd open_regular_file(int dir, const char *name, int access,
                           struct stat *status);

// A new file name in dir, open for writing, with no permission bits. A
// leftover of the name is removed first, so that nothing planted there, a
// symbolic or a hard link, is followed or written through. Holds nothing
// on failure, with errno set.
owned_fd create_companion_file(int dir, const char *name);

// Makes the renames and removals done in the directory survive a crash;
// false with errno set.
bool sync_directory(int dir);

// Puts a copy of the backup "NAME-" in dir in place of NAME, with the
// backup's owner, mode, attributes and times (the backup itself where
// there is no room for a copy); false with errno set (commonio_commit.cpp).
bool put_backup_in_place(int dir, const std::string &name);

// One extended attribute.
struct file_attribute {
  std::string name;
  std::string value;
};

// What a committed file and its backup take over from the file they
// replace: owner, group, mode and times, and the extended attributes that
// travel with the file (its ACL, its security labels, its user
// attributes).
struct file_metadata {
  struct stat status {};
  std::vector<file_attribute> attributes;
};

// The metadata of an open file; false with errno set. A file system
// without extended attributes gives none.
bool read_file_metadata(int fd, file_metadata *metadata);

// Creates a companion file with the metadata's owner and group, its mode
// masked with 0664 and its attributes, and no ACL but the one it carries
// (a default ACL of the directory is not inherited). Null with errno set;
// a file made but not given all of that is removed again.
FILE *create_owned_file(int dir, const char *name,
                        const file_metadata &metadata);
