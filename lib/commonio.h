// The account database engine: loads a line-oriented account file into a
// list of entries, edits entries by name, commits through a backup and a
// temporary file, and locks the file against other account tools.
//
// One run on a database:
//
//   text_db_lock(db)             lock file "NAME.lock" (and, for the first
//                                lock of the process, the system-wide lock)
//   text_db_open(db, O_RDWR)     load every line into the entry list
//   text_db_find_password_site   where a password goes without a record;
//   / _store_password            else:
//   text_db_locate / _update     edit in memory only
//   text_db_close(db)            commit if changed: "NAME-" backup, "NAME+"
//                                written, synced, renamed onto NAME
//   text_db_unlock(db)           remove the lock file; the last unlock of
//                                the process flushes the caches after a
//                                commit and drops the system-wide lock
//
// Paths. A database's file name is a path below the account root
// (rootpath.h): its directory is looked up there once, and the file and
// its companions are reached through that directory's descriptor, never
// through a symbolic link at their own names.
//
// Results. Operations return 1 for success and 0 for failure with errno
// set; lookups return a record or null. The error numbers: EINVAL for a call
// in the wrong state (not loaded, loaded twice, an edit of a read-only load,
// a bad open mode, or an existing lock file without a valid process id),
// ENOENT for a missing name or file, ENOMEM, EACCES for a read-write load
// without the lock, EEXIST for a lock held by a running process; otherwise
// what the failing system call left. text_db_sort and text_db_sort_by return
// 0 or -1. Unlocking a database that holds no lock returns 0 without setting
// errno. The record operations of text_db_ops: put returns 0 for success,
// write_text anything but -1, parse a record or null, the hooks nonzero,
// check 0. update and append refuse a record that check refuses with
// EINVAL, so that a record is refused when it is edited in, not when the
// file is written.
//
// Locking. A database renamed with text_db_set_name does without the
// system-wide lock and tries its lock file 15 times, a second apart. A lock
// file whose process cannot be found (kill fails with ESRCH) is stale and
// replaced. An existing lock file is read only when it is a regular file,
// without following a link or waiting for a writer; anything else is
// reported as a lock file without a process id.
//
// Names. Only entries with a record take part in lookups, matched by exact
// byte comparison of the name; "+"/"-" lines and lines that do not parse
// stay as raw text, are never found, and are written back as read. New
// names go before the first "+"/"-" entry. A name on two or more entries is
// found (first one) but neither updated nor removed: update and remove then
// print "Multiple entries named ..." and return 0 with errno unchanged.
// text_db_append adds without looking for the name.
//
// Cursor. locate, next, rewind and an update that replaces set it; an entry
// taken out of the list moves it to the successor. Null means that next
// starts at the head.
//
// Ownership. From load to close the database owns the entries, their lines
// and their records. Records given to update and append are copied, never
// adopted; where only the password changed, the copy is the new password's
// text, in storage the databases share: an update handed the same text as
// the one before it, in whichever database (an update of each file for one
// input line), keeps no copy of its own. Those texts are wiped and given
// back when the last database holding one closes. Records
// returned by locate and next belong to the database: read them, and neither
// free nor keep them past the next edit, close or reload. A line's record is
// made on first use, so a lookup can fail with ENOMEM; where the binding can
// pack records, a lookup that only reads makes it in storage that the next
// edit, close or reload gives back, instead of keeping it with the entry.
// Closing releases everything, whatever its result; a failed commit leaves the
// database file as it was.
//
// Messages. The engine leaves reporting to its callers except for the lock
// messages (untranslated, on request), "Permission denied.", the duplicate
// message and the "realpath in lrename()" report.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "commonio_entry.h"
#include "rootpath.h"

// One line of a database (commonio_entry.h), small: a load makes one per
// line of the file. The entries of a load live in the database's own
// storage and go with it; entries made with text_db_new_entry come from
// malloc, and the bindings' hooks make and free them with text_db_new_entry
// and text_db_free_entry.
//
// An entry read from the file keeps two views of it: its logical line
// (text_db_entry_line: the line the read_line slot made of it,
// continuations joined, cut at a NUL byte), which is parsed, and its raw
// bytes (text_db_entry_raw: every physical line, backslash-newline and
// byte after a NUL included, without the final newline), which an
// unchanged entry is written back from. For a plain line the two are the
// same bytes of the loaded text; a line that needs more (a line or raw
// bytes of its own, a record) has an extra record of those.
//
// A loaded line that parses gets its record only when it is first used
// (text_db_entry_record): most lines of a big file are written back as they
// were read, and a copy of each would double the memory of a load. An
// update that changes only the password of a plain line keeps no record
// either: the entry is spliced, written as its line with the new password
// in place of the password field.
// Record operations of one database instance.
struct text_db_ops {
  void *(*copy)(const void *record);
  void (*release)(void *record);
  const char *(*key)(const void *record);
  void *(*parse)(const char *line);
  int (*put)(const void *record, FILE *stream);
  char *(*read_line)(char *buffer, int size, FILE *stream);
  int (*write_text)(const char *text, FILE *stream);
  int (*open_hook)();
  int (*close_hook)();
  // The checks of put without its output: 0 when put would write the
  // record, -1 when it would refuse it. Null for a format whose writer
  // refuses nothing.
  int (*check)(const void *record);
  // The faster paths below are optional; without them the engine parses,
  // copies and puts.
  //
  // The length of the name parse would give the line (its first bytes), or
  // -1 when parse would refuse it; a load then need not parse every line.
  // The line is length bytes long, without a newline or a NUL byte.
  // takes_password is told, in the same pass, whether the record of the
  // line, given any password that password_writable accepts in place of
  // its own, passes check and is written as the line with its password
  // field (password_field) replaced by that password: such a password is
  // then stored without the record.
  long (*name_length)(const char *line, std::size_t length,
                      bool *takes_password) = nullptr;
  // A copy of the record in one block: the size the block needs, and the
  // copy made into such a block, which the database then owns.
  std::size_t (*packed_size)(const void *record) = nullptr;
  void *(*pack)(const void *record, void *block) = nullptr;
  // parse into one block, the record's own (with packed_size and pack):
  // the size the block needs for a line, and the record parse would give,
  // laid out in such a block.
  std::size_t (*parsed_size)(const char *line) = nullptr;
  void *(*parse_into)(const char *line, void *block) = nullptr;
  // put into memory, for a record that check accepts: the number of bytes
  // put would write (the line and its newline), stored into the buffer
  // when they fit in its size.
  std::size_t (*format)(const void *record, char *buffer,
                        std::size_t size) = nullptr;
  // Where a line (without its newline) keeps the password: the offset and
  // length of that field, false for a line without one. The line's name,
  // as name_length gave it, is its first name_length bytes. With format,
  // parse_into and pack, it lets an update that changes nothing but the
  // password keep the line and the new password text instead of a record.
  bool (*password_field)(const char *line, std::size_t length,
                         std::size_t name_length, std::size_t *start,
                         std::size_t *field_length) = nullptr;
  // Whether a password may go into the password field of a line that takes
  // one (name_length's takes_password).
  bool (*password_writable)(std::string_view password) = nullptr;
};

// The untyped record slots of a database, made from its typed record
// operations.
template <typename Record, Record *(*copy)(const Record *),
          void (*release)(Record *), const char *(*key)(const Record *),
          Record *(*parse)(const char *), int (*put)(const Record *, FILE *),
          int (*check)(const Record *)>
struct typed_record_slots {
  static void *copy_slot(const void *record) {
    return copy(static_cast<const Record *>(record));
  }
  static void release_slot(void *record) {
    release(static_cast<Record *>(record));
  }
  static const char *key_slot(const void *record) {
    return key(static_cast<const Record *>(record));
  }
  static void *parse_slot(const char *line) { return parse(line); }
  static int put_slot(const void *record, FILE *stream) {
    return put(static_cast<const Record *>(record), stream);
  }
  static int check_slot(const void *record) {
    return check(static_cast<const Record *>(record));
  }
};

// The untyped fast paths of a database, made from its typed ones.
template <typename Record,
          long (*name_length)(const char *, std::size_t, bool *),
          std::size_t (*packed_size)(const Record *),
          Record *(*pack)(const Record *, void *),
          Record *(*parse_into)(const char *, void *),
          std::size_t (*format)(const Record *, char *, std::size_t)>
struct typed_fast_slots {
  static void *parse_into_slot(const char *line, void *block) {
    return parse_into(line, block);
  }
  static std::size_t packed_size_slot(const void *record) {
    return packed_size(static_cast<const Record *>(record));
  }
  static void *pack_slot(const void *record, void *block) {
    return pack(static_cast<const Record *>(record), block);
  }
  static std::size_t format_slot(const void *record, char *buffer,
                                 std::size_t size) {
    return format(static_cast<const Record *>(record), buffer, size);
  }
  static constexpr long (*name_length_slot)(const char *, std::size_t,
                                            bool *) = name_length;
};

// Name index kept beside the list so that lookups do not grow with the file.
struct text_db_index;
// The memory of a loaded database: its entries, the records it made, and
// the records of the lookups since the last edit.
struct text_db_store;

// One database; instances are statically initialised and live for the whole
// process.
struct text_db {
  char file_name[1024];
  const text_db_ops *ops;
  FILE *stream = nullptr;
  mode_t create_mode;
  // The owner of a file a run as root creates; any other run gives it its
  // own user and group, the only ones it may.
  uid_t create_uid;
  gid_t create_gid;
  text_db_entry *head = nullptr;
  text_db_entry *tail = nullptr;
  text_db_entry *cursor = nullptr;
  bool changed : 1 = false;
  bool is_open : 1 = false;
  bool locked : 1 = false;
  bool read_only : 1 = false;
  bool alt_name : 1 = false;
  // The last close wrote the file, and created it (it was missing when
  // loaded): what text_db_restore_backup undoes.
  bool committed : 1 = false;
  bool created : 1 = false;
  text_db_index *index = nullptr;
  text_db_store *store = nullptr;
  // The file as loaded, one byte longer for a terminator; the entries'
  // lines and raw bytes point into it. The newline after a plain line is
  // overwritten by its terminator, so it differs from the file there.
  char *loaded_text = nullptr;
  std::size_t loaded_length = 0;
  // The status of the file at load (zero when it was missing); commit
  // compares it with the file then at the name.
  struct stat loaded_status {};
  // Updates and insertions since the load that changed an entry's bytes (an
  // update that leaves an entry as it was is none), which the command's
  // audit reads; close itself writes when `changed` is set.
  std::size_t changes = 0;
  // A commit written up to its rename by text_db_prepare: the new file,
  // complete and synced, under temporary in dir (empty when none), and its
  // status; whether it replaces a file that was there at load; whether
  // preparing failed, which leaves close nothing to write; whether the
  // backup's name still waits for a directory sync, which the rename then
  // does first; and whether a record of the commit stands for the sync
  // after the rename, which text_db_end_commit then does.
  struct prepared_commit {
    std::string temporary;
    struct stat written {};
    bool replaces_file = false;
    bool failed = false;
    bool backup_unsynced = false;
    bool recorded = false;
  } prepared{};
  // The error of the directory sync after the last close's rename, 0 when
  // it had none: the file is replaced, but a crash may still undo that.
  int unsynced_error = 0;
  // The directory of file_name, resolved below the account root by the
  // first lock or load and held while the database is locked or loaded:
  // the file and its companions are reached through it alone.
  parent_directory dir{};
};

// Loading. mode is O_RDONLY, O_CREAT, O_RDWR or O_RDWR | O_CREAT; with
// O_CREAT a missing file loads as an empty database that commit creates
// with create_mode, create_uid and create_gid. The whole file is read into
// loaded_text (to its end, should it grow meanwhile) and cut into lines as
// the read_line slot cuts them (by the engine's own splitter where the slot
// is read_continued_line). Only a regular file is read: a directory fails with
// EISDIR, any other kind (a FIFO, device or socket) with EINVAL, before a
// byte is read. A logical line too long for the slot's int size fails with
// EOVERFLOW.
int text_db_open(text_db *db, int mode);
// Another file name (at most 1023 bytes kept), before locking and loading.
int text_db_set_name(text_db *db, const char *name);
// Whether anything has the name: a file, or a symbolic link even when it
// leads nowhere; also a name that cannot be looked at for another reason
// than its absence.
bool text_db_present(const char *path);
// Releases the whole list: the engine's own cleanup, offered to callers too.
void free_entries(text_db *db);
// For a process that ends soon after its last close: from now on closing
// and unlocking still wipe every record that may hold a new password, but
// leave the memory of the entries, lines and records to the end of the
// process, which takes it back at once instead of piece by piece.
void text_db_leave_memory_to_exit();

// Entries and links, for the bindings' hooks, which merge and split the
// lines of a group on the list itself. An entry taken out of the list, or not
// linked yet, belongs to the caller. Relinking drops the name index, which is
// rebuilt on the next lookup.

// A new, unlinked entry owning the line and the record (either may be null);
// null when memory runs out.
text_db_entry *text_db_new_entry(char *line, void *record, bool changed);
// Frees an entry that is not on the list, with its line and its record.
void text_db_free_entry(const text_db *db, text_db_entry *entry);
// Takes the entry out of the list without marking the database changed; the
// cursor moves to its successor if it was on it.
void text_db_unlink_entry(text_db *db, text_db_entry *entry);
// Links an unlinked entry directly after another entry of the list.
void text_db_link_after(text_db *db, text_db_entry *entry,
                        text_db_entry *after);
// Gives the first entry the lines of the later ones, each after a newline,
// both its logical line and its raw bytes; false with ENOMEM and the entry
// unchanged. The later entries are left as they are.
bool text_db_join_lines(const text_db *db, text_db_entry *first,
                        std::span<text_db_entry *const> later);

// The entry's logical line, null for one made in memory without a line.
char *text_db_entry_line(const text_db *db, const text_db_entry *entry);
// The bytes the entry was read from; null data for one made in memory.
// Not for a changed entry, which is written from its record.
std::string_view text_db_entry_raw(const text_db *db,
                                   const text_db_entry *entry);
// Whether the entry has a record, made or still deferred.
bool text_db_entry_has_record(const text_db_entry *entry);
// The entry's record, made from its line on first use and kept with it;
// null for a line without one, or with ENOMEM when the record cannot be
// made.
void *text_db_entry_record(const text_db *db, text_db_entry *entry);
// The record the entry keeps, null while it has none made.
const void *text_db_entry_kept_record(const text_db *db,
                                      const text_db_entry *entry);
// Gives the entry another record, one from the binding's copy slot, which
// the entry then owns; the old one is released. False with ENOMEM, the
// record still the caller's and the entry unchanged.
bool text_db_entry_set_record(const text_db *db, text_db_entry *entry,
                              void *record);

// Entry operations. The command uses locate and update; the others complete
// the engine's documented operations, and no caller in this program uses
// them but through the bindings' wrappers, which none calls. del_entry takes an
// entry out and marks the database changed; the caller owns the entry
// afterwards. sort orders the entries before the first "+"/"-" line with a
// qsort comparison over entry pointers; sort_by puts the entries in the order
// of the names of another database, the others after them.
const void *text_db_locate(text_db *db, const char *name);
// The hash every database's index takes of a name. A caller that prefetches
// a name and then looks it up, or looks it up in several databases, hashes
// it once and hands the hash to the calls that take one.
std::uint32_t text_db_name_hash(std::string_view name);
// Tells the database which names, by their hashes, will be looked up next
// (at most 32 count), so that it fetches what finding them reads all at
// once, instead of one miss after another; changes nothing else. A caller
// that knows the names ahead makes its lookups that much faster.
void text_db_prefetch_hashes(text_db *db, const std::uint32_t *hashes,
                             std::size_t count);
int text_db_update(text_db *db, const void *record);
// Where a password goes without a record: the only entry of its name, a
// line as loaded whose record takes any password that
// text_db_takes_password allows as it stands (name_length's
// takes_password), and the password the entry has now.
struct text_db_password_site {
  text_db_entry *entry;
  std::string_view password;
};
// Finds the site of the name, whose text_db_name_hash is hash, in a
// database open for writing; false, errno untouched, where only locate and
// update can store a password there (no such entry, a duplicated name, a
// changed record, a line that is not written back as its record would be).
bool text_db_find_password_site(text_db *db, std::string_view name,
                                std::uint32_t hash,
                                text_db_password_site *site);
// Whether a site of the database takes the password as it stands: short
// enough, and refused by no check of its password field (password_writable).
// A caller asks it of every database it stores the password in.
bool text_db_takes_password(const text_db *db, std::string_view password);
// Stores the password at the site found for it, nothing changed since, as
// update stores the entry's record with that password, and as quickly as
// the line allows; the site takes the password. A password the site holds
// already changes nothing. 0 with ENOMEM.
int text_db_store_password(text_db *db, const text_db_password_site &site,
                           std::string_view password);
int text_db_append(text_db *db, const void *record);
int text_db_remove(text_db *db, const char *name);
void text_db_del_entry(text_db *db, text_db_entry *entry);
int text_db_rewind(text_db *db);
const void *text_db_next(text_db *db);
int text_db_sort(text_db *db, int (*comparison)(const void *, const void *));
int text_db_sort_by(text_db *db, text_db *other);

// Commit on close. Set by every commit, acted on by the last unlock.
extern bool cache_reload_pending;
// A changed database is written to "NAME+" and renamed onto NAME, after its
// previous contents were written to "NAME-+" and renamed onto "NAME-". Each
// companion file is made anew (a link planted at its name is replaced, never
// followed) with the previous file's owner, mode masked by 0664 and
// extended attributes. The commit fails with EBUSY, replacing nothing, when
// the file at NAME is no longer the one loaded (another inode, size or
// modification time): another program changed it. A commit that fails
// leaves no "NAME+" behind.
int text_db_close(text_db *db);
// The commit of close up to its rename: the backup and "NAME+" are written
// and synced (the backup's name with the directory before the rename, or
// with the record), so that the close that follows only renames. 1 also when
// nothing is to be written; 0 with errno set, and then the close fails and
// a later unlock removes what was written.
int text_db_prepare(text_db *db);
// Commits that span several databases of one directory, as one step across
// a crash. Once each is prepared, text_db_record_commit writes
// "DIR/.murrel-commit": for each prepared database its name, its new
// file's name and status, and the status of the file it replaces; synced
// with the directory, which also makes the backups' names durable. The
// caller then closes each, which renames without a sync of its own (the
// record covers a crash between them), and text_db_end_commit syncs the
// directory once for all renames, then removes the record, durably; a
// failed sync keeps the record, for the next run to finish; without a
// record it does nothing. Databases in different directories are committed
// without a record. 0 with errno set.
int text_db_record_commit(text_db *const dbs[], std::size_t count);
int text_db_end_commit(const text_db *db);
// Run with the databases locked and not loaded: a record left by a run
// that stopped between its renames is finished when every file not yet
// renamed is still the one it replaces and its new file is complete, and
// undone otherwise (what was renamed is put back from its backup, as
// text_db_restore_backup does, and the new files removed); either way the
// record goes. When a file is neither the one recorded nor its
// replacement (another program changed it), nothing is touched.
enum class text_db_recovery { nothing, finished, undone, disagrees, failed };
text_db_recovery text_db_recover_commit(text_db *const dbs[],
                                        std::size_t count);
// Undoes the commit of the last close, for a caller whose change spans
// several files and that could not commit them all: a copy of the backup
// "NAME-", with its owner, mode, extended attributes and times, is written
// to "NAME+" and renamed onto NAME, and the backup stays as it is; where
// there is no room for the copy (ENOSPC, EDQUOT), the backup itself is
// renamed onto NAME. A file the commit created is removed. Clears
// cache_reload_pending, since nothing has changed. 1 when done or when the
// last close wrote nothing, 0 with errno set (EINVAL while loaded).
int text_db_restore_backup(text_db *db);
// rename onto `to`, or onto the target when `to` is a symbolic link; both
// paths, and the target, are looked up below the account root. Completes the
// engine's documented operations; no caller in this program uses it.
int lrename(const char *from, const char *to);

// Lock files and the system-wide account-file lock. held_lock_count is the
// number of lock files this process holds.
extern int held_lock_count;
// 0 on failure; EACCES for a caller without the rights to take the
// system-wide lock, whom the caller tells so.
int text_db_lock(text_db *db);
// One attempt at the lock file, without the system-wide lock. Completes the
// engine's documented operations; no caller in this program uses it.
int text_db_lock_nowait(text_db *db, bool show_errors);
// Closes a loaded database without writing, then releases its lock.
int text_db_unlock(text_db *db);
// One run of the lock-file protocol, and the release of one held lock: the
// engine's own steps, offered to callers too.
int take_lock_file(text_db *db, bool show_errors);
void release_lock_count();
