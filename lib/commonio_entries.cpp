// Entry operations: finding, replacing, adding and removing records by
// name, iterating with the cursor, and reordering the list. They change
// memory only; commit writes the file.
#include "commonio.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common.h"
#include "commonio_internal.h"
#include "scoped.h"

namespace {

// The text, with the names of two checking tools that are not part of this
// package, is fixed on purpose: the catalogues translate it as it stands.
void report_duplicate(const text_db *db, const char *name) {
  errno_guard keep;
  std::fprintf(stderr,
               _("Multiple entries named '%s' in %s. Please fix this with "
                 "acctvet or crewvet.\n"),
               name, db->file_name);
}

// A new changed entry holding the record, added to the index if there is
// one, and not linked yet; null with ENOMEM, the record released.
text_db_entry *new_indexed_entry(text_db *db, void *record, bool pooled) {
  text_db_entry *entry = text_db_new_entry(nullptr, record, true);
  if (entry == nullptr) {
    if (!pooled) {
      db->ops->release(record);
    }
    errno = ENOMEM;
    return nullptr;
  }
  entry->keep_record(pooled, true);
  if (!index_add(db, entry)) {
    text_db_free_entry(db, entry);
    return nullptr;
  }
  return entry;
}

// Links a new entry holding the record where update puts new names: before
// the first "+"/"-" entry, or before a last line that ends in a backslash
// (a line after it would be read as its continuation), or at the end.
int insert_new_record(text_db *db, void *record, bool pooled) {
  text_db_entry *entry = new_indexed_entry(db, record, pooled);
  if (entry == nullptr) {
    return 0;
  }
  text_db_entry *marker = first_marker(db);
  if (marker != nullptr) {
    link_before(db, entry, marker);
  } else if (db->tail != nullptr &&
             ends_file_in_backslash(db, db->tail) != last_backslash_line::no) {
    link_before(db, entry, db->tail);
  } else {
    link_at_tail(db, entry);
  }
  index_note_insertion(db, entry);
  db->changed = true;
  db->changes++;
  return 1;
}

// Whether update and append may store the record: the database is open
// for writing and its writer would write the record; EINVAL otherwise.
bool editable(const text_db *db, const void *record) {
  if (!db->is_open || db->read_only ||
      (db->ops->check != nullptr && db->ops->check(record) != 0)) {
    errno = EINVAL;
    return false;
  }
  return true;
}

// The copy of a record that update and append store, once it is known to
// be editable; null with ENOMEM. The copy is made before the records that
// lookups handed out go, since the record may be one of them.
void *copy_for_edit(text_db *db, const void *record, bool *pooled) {
  void *copy = copy_record(db, record, record_home::entry, pooled);
  forget_lookups(db);
  return copy;
}

// Marks the entry changed by an update, its new record or splice stored.
void note_update(text_db *db, text_db_entry *entry) {
  entry->mark_changed();
  db->changed = true;
  db->changes++;
  db->cursor = entry;
}

// The record a lookup hands out for the entry: the one it keeps, or, for a
// line not used yet whose binding can pack, one made for the lookup alone.
const void *record_for_lookup(text_db *db, text_db_entry *entry) {
  if (entry->is_deferred() && db->ops->pack != nullptr) {
    bool pooled;
    return record_of_line(db, entry, record_home::lookup, &pooled);
  }
  return text_db_entry_record(db, entry);
}

// The entries of a database that have not been moved yet, by name: the
// first of them in list order and how many there are.
struct unmoved_entries {
  struct slot {
    text_db_entry *first;
    std::size_t count;
  };
  std::unordered_map<std::string_view, slot> by_name;
  std::size_t total = 0;

  explicit unmoved_entries(const text_db *db) {
    for (text_db_entry *entry = db->head; entry != nullptr;
         entry = entry->next) {
      if (text_db_entry_has_record(entry)) {
        auto [found, added] =
            by_name.try_emplace(entry_key(db, entry), slot{entry, 0});
        found->second.count++;
        total++;
      }
    }
  }

  // Takes the first entry of the name out of the list, or returns null.
  text_db_entry *take(text_db *db, std::string_view name) {
    auto found = by_name.find(name);
    if (found == by_name.end()) {
      return nullptr;
    }
    text_db_entry *entry = found->second.first;
    text_db_entry *successor = entry->next;
    unlink_entry(db, entry);
    if (--found->second.count == 0) {
      by_name.erase(found);
    } else {
      found->second.first = scan_for_match(db, successor, name);
    }
    return entry;
  }
};

}  // namespace

const void *text_db_locate(text_db *db, const char *name) {
  if (!db->is_open) {
    errno = EINVAL;
    return nullptr;
  }
  if (!ensure_index(db)) {
    return nullptr;
  }
  text_db_entry *entry = match_name(db, name).first;
  if (entry == nullptr) {
    errno = ENOENT;
    return nullptr;
  }
  const void *record = record_for_lookup(db, entry);
  if (record != nullptr) {
    db->cursor = entry;
  }
  return record;
}

int text_db_update(text_db *db, const void *record) {
  if (!editable(db, record) || !ensure_index(db)) {
    return 0;
  }
  const char *name = db->ops->key(record);
  auto [entry, duplicated] = match_name(db, name);
  if (duplicated) {
    report_duplicate(db, name);
    forget_lookups(db);
    return 0;
  }
  if (entry != nullptr) {
    splice_result spliced = splice_password(db, entry, record);
    if (spliced != splice_result::not_spliceable) {
      forget_lookups(db);
      if (spliced == splice_result::failed) {
        return 0;
      }
      if (spliced == splice_result::unchanged) {
        db->cursor = entry;
        return 1;
      }
      note_update(db, entry);
      return 1;
    }
  }
  bool pooled;
  void *copy = copy_for_edit(db, record, &pooled);
  if (copy == nullptr) {
    return 0;
  }
  if (entry == nullptr) {
    return insert_new_record(db, copy, pooled);
  }
  if (!keep_record(db, entry, copy, pooled, true)) {
    if (!pooled) {
      db->ops->release(copy);
    }
    return 0;
  }
  note_update(db, entry);
  return 1;
}

bool text_db_find_password_site(text_db *db, std::string_view name,
                                std::uint32_t hash,
                                text_db_password_site *site) {
  const text_db_ops *ops = db->ops;
  if (!db->is_open || db->read_only || ops->password_writable == nullptr ||
      ops->password_field == nullptr) {
    return false;
  }
  if (db->index == nullptr) {
    // Nothing else here sets errno.
    errno_guard keep;
    if (!ensure_index(db)) {
      return false;
    }
  }
  auto [entry, duplicated] = match_name_afresh(db, name, hash);
  if (entry == nullptr || duplicated || !entry->takes_password()) {
    return false;
  }
  const char *line = entry_line(db, entry);
  std::size_t start;
  std::size_t length;
  if (!ops->password_field(line, entry->raw_length(), entry->key_length(),
                           &start, &length)) {
    return false;
  }
  site->entry = entry;
  site->password = entry->is_spliced() ? spliced_password(entry)
                                       : std::string_view(line + start, length);
  return true;
}

bool text_db_takes_password(const text_db *db, std::string_view password) {
  return db->ops->password_writable != nullptr &&
         password.size() <= LONGEST_SPLICED_PASSWORD &&
         db->ops->password_writable(password);
}

int text_db_store_password(text_db *db, const text_db_password_site &site,
                           std::string_view password) {
  if (site.password == password) {
    return 1;
  }
  std::uint32_t ref;
  bool kept = keep_password_text(db->store, password, &ref);
  forget_lookups(db);
  if (!kept) {
    return 0;
  }
  site.entry->splice(ref);
  note_update(db, site.entry);
  return 1;
}

int text_db_append(text_db *db, const void *record) {
  if (!editable(db, record)) {
    return 0;
  }
  bool pooled;
  void *copy = copy_for_edit(db, record, &pooled);
  if (copy == nullptr) {
    return 0;
  }
  text_db_entry *entry = new_indexed_entry(db, copy, pooled);
  if (entry == nullptr) {
    return 0;
  }
  index_note_append(db, entry);
  link_at_tail(db, entry);
  db->changed = true;
  return 1;
}

int text_db_remove(text_db *db, const char *name) {
  if (!db->is_open || db->read_only) {
    errno = EINVAL;
    return 0;
  }
  if (!ensure_index(db)) {
    return 0;
  }
  auto [entry, duplicated] = match_name(db, name);
  if (entry == nullptr) {
    errno = ENOENT;
    return 0;
  }
  if (duplicated) {
    report_duplicate(db, name);
    return 0;
  }
  index_forget(db, entry);
  unlink_entry(db, entry);
  db->changed = true;
  text_db_free_entry(db, entry);
  forget_lookups(db);
  return 1;
}

void text_db_del_entry(text_db *db, text_db_entry *entry) {
  index_forget(db, entry);
  unlink_entry(db, entry);
  db->changed = true;
}

int text_db_rewind(text_db *db) {
  if (!db->is_open) {
    errno = EINVAL;
    return 0;
  }
  db->cursor = nullptr;
  return 1;
}

const void *text_db_next(text_db *db) {
  if (!db->is_open) {
    errno = EINVAL;
    return nullptr;
  }
  db->cursor = db->cursor != nullptr ? db->cursor->next : db->head;
  while (db->cursor != nullptr && !text_db_entry_has_record(db->cursor)) {
    db->cursor = db->cursor->next;
  }
  return db->cursor != nullptr ? text_db_entry_record(db, db->cursor) : nullptr;
}

int text_db_sort(text_db *db, int (*comparison)(const void *, const void *)) {
  std::size_t count = 0;
  text_db_entry *stop = db->head;
  while (stop != nullptr && (entry_line(db, stop) == nullptr ||
                             !is_marker_text(entry_line(db, stop)))) {
    count++;
    stop = stop->next;
  }
  if (count < 2) {
    return 0;
  }
  malloc_ptr<text_db_entry *[]> entries(static_cast<text_db_entry **>(
      std::malloc(count * sizeof(text_db_entry *))));
  if (entries == nullptr) {
    return -1;
  }
  text_db_entry *entry = db->head;
  for (std::size_t i = 0; i < count; i++, entry = entry->next) {
    // The comparison reads the records.
    if (text_db_entry_has_record(entry) &&
        text_db_entry_record(db, entry) == nullptr) {
      return -1;
    }
    entries[i] = entry;
  }
  std::qsort(entries.get(), count, sizeof(text_db_entry *), comparison);

  db->head = entries[0];
  entries[0]->prev = nullptr;
  for (std::size_t i = 1; i < count; i++) {
    entries[i - 1]->next = entries[i];
    entries[i]->prev = entries[i - 1];
  }
  entries[count - 1]->next = stop;
  if (stop != nullptr) {
    stop->prev = entries[count - 1];
  } else {
    db->tail = entries[count - 1];
  }
  drop_index(db);
  db->changed = true;
  return 0;
}

int text_db_sort_by(text_db *db, text_db *other) {
  if (db->head == nullptr) {
    return 0;
  }
  std::optional<unmoved_entries> unmoved;
  std::vector<text_db_entry *> moved;
  try {
    unmoved.emplace(db);
    moved.reserve(unmoved->total);
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return -1;
  }
  for (text_db_entry *entry = other->head; entry != nullptr;
       entry = entry->next) {
    if (text_db_entry_has_record(entry)) {
      text_db_entry *taken = unmoved->take(db, entry_key(other, entry));
      if (taken != nullptr) {
        moved.push_back(taken);
      }
    }
  }
  for (auto taken = moved.rbegin(); taken != moved.rend(); ++taken) {
    link_at_head(db, *taken);
  }
  drop_index(db);
  db->changed = true;
  return 0;
}
