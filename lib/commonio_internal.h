// What the files of the account database engine share with one another and
// with nothing else: the entry helpers and raw links, the name index, and
// the stream of a loaded database.
#pragma once

#include <string_view>

#include "commonio.h"

// Entries and links (commonio_list.cpp). The raw links leave the name index
// alone; their callers keep it current or drop it.

// Whether a text begins with "+" or "-".
bool is_marker_text(const char *text);
// Whether the entry is a "+"/"-" entry: by its record's name, or by its line
// when it has no record.
bool is_marker_entry(const text_db *db, const text_db_entry *entry);
// The name of an entry that has a record, made or deferred.
std::string_view entry_key(const text_db_ops *ops, const text_db_entry *entry);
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
void link_at_tail(text_db *db, text_db_entry *entry);
void link_at_head(text_db *db, text_db_entry *entry);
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
