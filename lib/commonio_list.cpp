// The entry list of a database: making and freeing entries, linking them,
// and what an entry holds (its name, its record made on first use).
#include "commonio.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "commonio_internal.h"
#include "scoped.h"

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

namespace {

bool memory_left_to_exit = false;

// The new password texts of the spliced entries of every store, in one
// arena for the process, so that the update of each file for one input
// line keeps its text once. Each text is its length, its bytes and a
// terminator.
struct shared_password_texts {
  arena texts;
  int holders = 0;  // stores with a spliced entry
  const char *last = nullptr;

  // The texts hold new passwords: wiped when the last store goes, and
  // given back unless the memory is left to the end of the process.
  void release_holder(text_db_store *store) {
    if (!store->holds_passwords) {
      return;
    }
    store->holds_passwords = false;
    if (--holders > 0) {
      return;
    }
    texts.wipe();
    if (!memory_left_to_exit) {
      texts.release();
    }
    last = nullptr;
  }
};
shared_password_texts password_texts;

std::size_t kept_length(const char *kept) {
  std::uint32_t length;
  std::memcpy(&length, kept - sizeof length, sizeof length);
  return length;
}

}  // namespace

text_db_store::~text_db_store() {
  records.wipe();
  lookups.wipe();
  password_texts.release_holder(this);
}

const char *keep_password_text(text_db_store *store, std::string_view text) {
  const char *last = password_texts.last;
  if (last == nullptr || kept_length(last) != text.size() ||
      std::memcmp(last, text.data(), text.size()) != 0) {
    auto length = static_cast<std::uint32_t>(text.size());
    auto *block = text.size() <= UINT32_MAX
                      ? static_cast<char *>(password_texts.texts.allocate(
                            sizeof length + text.size() + 1))
                      : nullptr;
    if (block == nullptr) {
      errno = ENOMEM;
      return nullptr;
    }
    std::memcpy(block, &length, sizeof length);
    char *copy = block + sizeof length;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    password_texts.last = copy;
  }
  if (!store->holds_passwords) {
    store->holds_passwords = true;
    password_texts.holders++;
  }
  return password_texts.last;
}

bool can_splice(const text_db_ops *ops) {
  return ops->password_field != nullptr && ops->format != nullptr &&
         ops->parse_into != nullptr && ops->pack != nullptr;
}

std::string_view spliced_password(const text_db_entry *entry) {
  return {entry->raw, kept_length(entry->raw)};
}

void end_splice(text_db_entry *entry) {
  if (entry->spliced) {
    entry->spliced = false;
    entry->raw = entry->line;
  }
}

spliced_text splice_of(const text_db *db, const text_db_entry *entry) {
  std::size_t start = 0;
  std::size_t old_length = 0;
  // The line had the field when it was spliced.
  db->ops->password_field(entry->line, entry->raw_length, &start, &old_length);
  std::size_t after = start + old_length;
  return {{entry->line, start},
          spliced_password(entry),
          {entry->line + after, entry->raw_length - after}};
}

bool make_store(text_db *db) {
  drop_store(db);
  db->store = new (std::nothrow) text_db_store;
  if (db->store == nullptr) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

void drop_store(text_db *db) { delete std::exchange(db->store, nullptr); }

text_db_entry *new_loaded_entry(const text_db *db) {
  text_db_store *store = db->store;
  text_db_entry *entry;
  if (store->loaded_count < store->loaded_capacity) {
    entry = &store->loaded[store->loaded_count++];
  } else {
    // More lines than the load counted room for: a read_line slot of its
    // own may cut lines anywhere.
    entry = static_cast<text_db_entry *>(
        store->records.allocate(sizeof(text_db_entry)));
    if (entry == nullptr) {
      errno = ENOMEM;
      return nullptr;
    }
  }
  *entry = text_db_entry{};
  entry->pooled = true;
  return entry;
}

void *copy_record(const text_db *db, const void *record, record_home home,
                  bool *pooled) {
  const text_db_ops *ops = db->ops;
  void *copy;
  *pooled = ops->pack != nullptr;
  if (*pooled) {
    arena &storage =
        home == record_home::lookup ? db->store->lookups : db->store->records;
    void *block = storage.allocate(ops->packed_size(record));
    copy = block != nullptr ? ops->pack(record, block) : nullptr;
  } else {
    copy = ops->copy(record);
    db->store->unpooled_records = true;
  }
  if (copy == nullptr) {
    errno = ENOMEM;
  }
  return copy;
}

void release_record(const text_db *db, text_db_entry *entry) {
  // A record in the store has its password wiped with the store.
  if (entry->eptr != nullptr && !entry->record_pooled) {
    db->ops->release(entry->eptr);
  }
  entry->eptr = nullptr;
  entry->record_pooled = false;
  entry->checked = false;
}

void forget_lookups(const text_db *db) {
  text_db_store *store = db->store;
  if (store == nullptr) {
    return;
  }
  if (std::exchange(store->lookups_hold_passwords, false)) {
    store->lookups.wipe();
  }
  store->lookups.reset();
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
  if (!entry->line_borrowed) {
    std::free(entry->line);
  }
  if (entry->raw_owned) {
    std::free(const_cast<char *>(entry->raw));
  }
  release_record(db, entry);
  if (!entry->pooled) {
    std::free(entry);
  }
}

namespace {

// The stores left to the end of the process, still reachable.
text_db_store *left_stores = nullptr;

// What closing must still do when the memory is left to the end of the
// process: wipe every record that may hold a new password.
void wipe_records(text_db *db) {
  text_db_store *store = db->store;
  if (store == nullptr) {
    return;
  }
  if (store->unpooled_records) {
    for (text_db_entry *entry = db->head; entry != nullptr;
         entry = entry->next) {
      release_record(db, entry);
    }
  }
  store->records.wipe();
  store->lookups.wipe();
  password_texts.release_holder(store);
}

}  // namespace

void text_db_leave_memory_to_exit() { memory_left_to_exit = true; }

void free_entries(text_db *db) {
  if (memory_left_to_exit && db->store != nullptr) {
    wipe_records(db);
    text_db_store *store = std::exchange(db->store, nullptr);
    store->left = {left_stores, db->head, std::exchange(db->index, nullptr)};
    left_stores = store;
    db->loaded_text = nullptr;
    db->loaded_length = 0;
    db->head = nullptr;
    db->tail = nullptr;
    db->cursor = nullptr;
    return;
  }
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
  drop_store(db);
  db->loaded_text = nullptr;
  db->loaded_length = 0;
}

void text_db_unlink_entry(text_db *db, text_db_entry *entry) {
  drop_index(db);
  unlink_entry(db, entry);
}

void text_db_link_after(text_db *db, text_db_entry *entry,
                        text_db_entry *after) {
  drop_index(db);
  if (entry->eptr != nullptr && !entry->record_pooled) {
    db->store->unpooled_records = true;
  }
  link_after(db, entry, after);
}

namespace {

// The bytes an unchanged entry stands for: those it was read from, or the
// line it was made with.
std::string_view raw_text(const text_db_entry *entry) {
  if (entry->raw != nullptr) {
    return {entry->raw, entry->raw_length};
  }
  return entry->line != nullptr ? std::string_view(entry->line)
                                : std::string_view();
}

// The texts one after another, a newline between two; null when memory runs
// out.
template <typename Text>
malloc_ptr<char> joined_with_newlines(std::string_view first,
                                      std::span<text_db_entry *const> later,
                                      Text text_of, std::size_t &length) {
  length = first.size();
  for (const text_db_entry *entry : later) {
    length += 1 + text_of(entry).size();
  }
  malloc_ptr<char> joined(static_cast<char *>(std::malloc(length + 1)));
  if (joined != nullptr) {
    char *end = std::copy(first.begin(), first.end(), joined.get());
    for (const text_db_entry *entry : later) {
      *end++ = '\n';
      std::string_view text = text_of(entry);
      end = std::copy(text.begin(), text.end(), end);
    }
    *end = '\0';
  }
  return joined;
}

// Whether the raw bytes are exactly the logical line, as for a line without
// continuation or NUL byte.
bool raw_is_line(const text_db_entry *entry) {
  return entry->raw == nullptr || raw_text(entry) == entry->line;
}

// Joins lines read as they stand that follow one another in the loaded
// text where they lie, by putting back the newlines their terminators
// replaced; false, changing nothing, for any other lines.
bool joined_in_place(text_db_entry *first,
                     std::span<text_db_entry *const> later) {
  auto in_place = [](const text_db_entry *entry) {
    return entry->line_borrowed && raw_is_line(entry);
  };
  const text_db_entry *previous = first;
  for (const text_db_entry *entry : later) {
    if (!in_place(previous) ||
        entry->raw != previous->raw + previous->raw_length + 1) {
      return false;
    }
    previous = entry;
  }
  if (!in_place(previous)) {
    return false;
  }
  const text_db_entry *before = first;
  for (const text_db_entry *entry : later) {
    before->line[before->raw_length] = '\n';
    before = entry;
  }
  first->raw_length = static_cast<std::size_t>(
      previous->raw + previous->raw_length - first->raw);
  return true;
}

}  // namespace

bool text_db_join_lines(text_db_entry *first,
                        std::span<text_db_entry *const> later) {
  if (joined_in_place(first, later)) {
    return true;
  }
  auto line_of = [](const text_db_entry *entry) {
    return std::string_view(entry->line != nullptr ? entry->line : "");
  };
  std::size_t line_length;
  malloc_ptr<char> line =
      joined_with_newlines(line_of(first), later, line_of, line_length);
  if (line == nullptr) {
    errno = ENOMEM;
    return false;
  }
  // Lines read as they stand need no second copy: their raw bytes joined
  // are the joined line.
  bool plain = raw_is_line(first) &&
               std::all_of(later.begin(), later.end(), raw_is_line);
  std::size_t raw_length = line_length;
  malloc_ptr<char> raw;
  if (!plain) {
    raw = joined_with_newlines(raw_text(first), later, raw_text, raw_length);
    if (raw == nullptr) {
      errno = ENOMEM;
      return false;
    }
  }
  if (!first->line_borrowed) {
    std::free(first->line);
  }
  if (first->raw_owned) {
    std::free(const_cast<char *>(first->raw));
  }
  first->line = line.release();
  first->line_borrowed = false;
  first->raw = plain ? first->line : raw.release();
  first->raw_length = raw_length;
  first->raw_owned = !plain;
  return true;
}

bool write_unchanged_entry(const text_db *db, const text_db_entry *entry) {
  if (entry->raw != nullptr) {
    // Raw bytes may hold NUL bytes, so they are written by length.
    return (entry->raw_length == 0 ||
            std::fwrite(entry->raw, 1, entry->raw_length, db->stream) ==
                entry->raw_length) &&
           putc('\n', db->stream) != EOF;
  }
  if (entry->line != nullptr) {
    return db->ops->write_text(entry->line, db->stream) != -1 &&
           putc('\n', db->stream) != EOF;
  }
  return true;
}

bool text_db_entry_has_record(const text_db_entry *entry) {
  return entry->eptr != nullptr || entry->deferred;
}

namespace {

// The line a deferred entry's record is parsed from: its own, or for a
// spliced entry its line with the new password, put together in the
// storage. Null with ENOMEM.
const char *line_to_parse(const text_db *db, const text_db_entry *entry,
                          arena &storage) {
  if (!entry->spliced) {
    return entry->line;
  }
  if (&storage == &db->store->lookups) {
    db->store->lookups_hold_passwords = true;
  }
  spliced_text splice = splice_of(db, entry);
  auto *text = static_cast<char *>(storage.allocate(splice.size() + 1));
  if (text == nullptr) {
    return nullptr;
  }
  char *end = std::copy(splice.before.begin(), splice.before.end(), text);
  end = std::copy(splice.password.begin(), splice.password.end(), end);
  end = std::copy(splice.after.begin(), splice.after.end(), end);
  *end = '\0';
  return text;
}

}  // namespace

void *record_of_line(const text_db *db, const text_db_entry *entry,
                     record_home home, bool *pooled) {
  const text_db_ops *ops = db->ops;
  if (ops->parse_into != nullptr && ops->pack != nullptr) {
    arena &storage =
        home == record_home::lookup ? db->store->lookups : db->store->records;
    const char *line = line_to_parse(db, entry, storage);
    void *block =
        line != nullptr ? storage.allocate(ops->parsed_size(line)) : nullptr;
    *pooled = true;
    void *record = block != nullptr ? ops->parse_into(line, block) : nullptr;
    if (record == nullptr) {
      errno = ENOMEM;
    }
    return record;
  }
  // The line parsed at load, so only memory can fail the parser now.
  const void *parsed = ops->parse(entry->line);
  if (parsed == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  return copy_record(db, parsed, home, pooled);
}

void *text_db_entry_record(const text_db *db, text_db_entry *entry) {
  if (entry->deferred) {
    bool pooled;
    void *record = record_of_line(db, entry, record_home::entry, &pooled);
    if (record == nullptr) {
      return nullptr;
    }
    entry->eptr = record;
    entry->record_pooled = pooled;
    entry->deferred = false;
    if (entry->spliced) {
      // The record is the one the update checked, and it is written now.
      end_splice(entry);
      entry->checked = true;
    }
  }
  return entry->eptr;
}

void text_db_entry_set_record(const text_db *db, text_db_entry *entry,
                              void *record) {
  release_record(db, entry);
  db->store->unpooled_records = true;
  entry->eptr = record;
  entry->deferred = false;
  end_splice(entry);
}
