// The entry list of a database: making and freeing entries, linking them,
// and what an entry holds (its name, its record made on first use).
#include "commonio.h"

#include <cerrno>
#include <cstdlib>

#include "commonio_internal.h"

bool is_marker_text(const char *text) {
  return text[0] == '+' || text[0] == '-';
}

// A deferred entry has no record yet, but its name begins its line, so the
// line shows the same first character.
bool is_marker_entry(const text_db *db, const text_db_entry *entry) {
  return is_marker_text(entry->eptr != nullptr ? db->ops->key(entry->eptr)
                                               : entry->line);
}

std::string_view entry_key(const text_db_ops *ops, const text_db_entry *entry) {
  if (entry->deferred) {
    return {entry->line, entry->key_length};
  }
  return ops->key(entry->eptr);
}

bool entry_matches(const text_db *db, const text_db_entry *entry,
                   std::string_view name) {
  return text_db_entry_has_record(entry) && entry_key(db->ops, entry) == name;
}

text_db_entry *scan_for_match(const text_db *db, text_db_entry *from,
                              std::string_view name) {
  for (text_db_entry *entry = from; entry != nullptr; entry = entry->next) {
    if (entry_matches(db, entry, name)) {
      return entry;
    }
  }
  return nullptr;
}

void unlink_entry(text_db *db, text_db_entry *entry) {
  if (db->cursor == entry) {
    db->cursor = entry->next;
  }
  if (entry->prev != nullptr) {
    entry->prev->next = entry->next;
  } else {
    db->head = entry->next;
  }
  if (entry->next != nullptr) {
    entry->next->prev = entry->prev;
  } else {
    db->tail = entry->prev;
  }
}

void link_before(text_db *db, text_db_entry *entry, text_db_entry *before) {
  entry->next = before;
  entry->prev = before->prev;
  if (before->prev != nullptr) {
    before->prev->next = entry;
  } else {
    db->head = entry;
  }
  before->prev = entry;
}

void link_after(text_db *db, text_db_entry *entry, text_db_entry *after) {
  entry->prev = after;
  entry->next = after->next;
  if (after->next != nullptr) {
    after->next->prev = entry;
  } else {
    db->tail = entry;
  }
  after->next = entry;
}

void link_at_tail(text_db *db, text_db_entry *entry) {
  if (db->tail != nullptr) {
    link_after(db, entry, db->tail);
  } else {
    entry->prev = nullptr;
    entry->next = nullptr;
    db->head = entry;
    db->tail = entry;
  }
}

void link_at_head(text_db *db, text_db_entry *entry) {
  if (db->head != nullptr) {
    link_before(db, entry, db->head);
  } else {
    link_at_tail(db, entry);
  }
}

text_db_entry *text_db_new_entry(char *line, void *record, bool changed) {
  auto *entry =
      static_cast<text_db_entry *>(std::calloc(1, sizeof(text_db_entry)));
  if (entry != nullptr) {
    entry->line = line;
    entry->eptr = record;
    entry->changed = changed;
  }
  return entry;
}

void text_db_free_entry(const text_db *db, text_db_entry *entry) {
  std::free(entry->line);
  if (entry->eptr != nullptr) {
    db->ops->release(entry->eptr);
  }
  std::free(entry);
}

void free_entries(text_db *db) {
  drop_index(db);
  text_db_entry *entry = db->head;
  while (entry != nullptr) {
    text_db_entry *next = entry->next;
    text_db_free_entry(db, entry);
    entry = next;
  }
  db->head = nullptr;
  db->tail = nullptr;
  db->cursor = nullptr;
}

void text_db_unlink_entry(text_db *db, text_db_entry *entry) {
  drop_index(db);
  unlink_entry(db, entry);
}

void text_db_link_after(text_db *db, text_db_entry *entry,
                        text_db_entry *after) {
  drop_index(db);
  link_after(db, entry, after);
}

bool text_db_entry_has_record(const text_db_entry *entry) {
  return entry->eptr != nullptr || entry->deferred;
}

void *text_db_entry_record(const text_db *db, text_db_entry *entry) {
  if (entry->deferred) {
    // The line parsed at load, so only memory can fail the parser now.
    const void *parsed = db->ops->parse(entry->line);
    void *record = parsed != nullptr ? db->ops->copy(parsed) : nullptr;
    if (record == nullptr) {
      errno = ENOMEM;
      return nullptr;
    }
    entry->eptr = record;
    entry->deferred = false;
  }
  return entry->eptr;
}
