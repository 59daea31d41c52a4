// The entry list of a database: making and freeing entries, linking them,
// and what an entry holds (its name, its record made on first use).
#include "commonio.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "commonio_internal.h"
#include "scoped.h"

// A deferred entry has no record yet, but its name begins its line, so the
// line shows the same first character.
bool is_marker_entry(const text_db *db, const text_db_entry *entry) {
  return is_marker_text(entry->keeps_record()
                            ? db->ops->key(kept_record(db, entry))
                            : entry_line(db, entry));
}

bool entry_matches(const text_db *db, const text_db_entry *entry,
                   std::string_view name) {
  return text_db_entry_has_record(entry) && entry_key(db, entry) == name;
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

void link_at_head(text_db *db, text_db_entry *entry) {
  if (db->head != nullptr) {
    link_before(db, entry, db->head);
  } else {
    link_at_tail(db, entry);
  }
}

namespace {

bool memory_left_to_exit = false;

}  // namespace

bool memory_is_left_to_exit() { return memory_left_to_exit; }

text_db_store::~text_db_store() {
  records.wipe();
  lookups.wipe();
  release_password_texts(this);
}

bool make_store(text_db *db) {
  drop_store(db);
  // The store's containers may allocate as they are made.
  try {
    db->store = new text_db_store;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

void drop_store(text_db *db) { delete std::exchange(db->store, nullptr); }

text_db_entry *new_loaded_entry(const text_db *db, std::uint32_t line_at,
                                std::uint32_t raw_length) {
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
  *entry = text_db_entry::loaded(line_at, raw_length);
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
  entry_extra *extra = extra_of(db, entry);
  // A record in the store has its password wiped with the store.
  if (entry->keeps_record() && extra->record != nullptr &&
      !entry->record_is_pooled()) {
    db->ops->release(extra->record);
  }
  if (extra != nullptr) {
    extra->record = nullptr;
  }
  entry->release_record();
}

namespace {

// A new extra at the end of the store's, its line and raw bytes the
// entry's loaded line; its place, or nothing with ENOMEM.
std::optional<std::uint32_t> add_extra(const text_db *db,
                                       const text_db_entry *entry) {
  std::deque<entry_extra> &extras = db->store->extras;
  if (extras.size() > UINT32_MAX) {
    errno = ENOMEM;
    return std::nullopt;
  }
  try {
    extras.emplace_back();
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return std::nullopt;
  }
  entry_extra &extra = extras.back();
  extra.line = db->loaded_text + entry->line_at();
  extra.raw = extra.line;
  return static_cast<std::uint32_t>(extras.size() - 1);
}

}  // namespace

entry_extra *extend_entry(const text_db *db, text_db_entry *entry) {
  if (entry->has_extra()) {
    return extra_of(db, entry);
  }
  std::optional<std::uint32_t> extra = add_extra(db, entry);
  if (!extra) {
    return nullptr;
  }
  entry->move_to_extra(*extra);
  return extra_of(db, entry);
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
  auto *made = static_cast<made_entry *>(std::malloc(sizeof(made_entry)));
  if (made == nullptr) {
    return nullptr;
  }
  new (made) made_entry{
      text_db_entry::made(record != nullptr, changed),
      {.line = line, .record = record, .line_owned = line != nullptr}};
  return &made->entry;
}

void text_db_free_entry(const text_db *db, text_db_entry *entry) {
  release_record(db, entry);
  if (entry_extra *extra = extra_of(db, entry)) {
    if (extra->line_owned) {
      std::free(extra->line);
    }
    if (extra->raw_owned) {
      std::free(const_cast<char *>(extra->raw));
    }
    *extra = entry_extra{};
  }
  if (!entry->is_pooled()) {
    std::free(reinterpret_cast<made_entry *>(entry));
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
  release_password_texts(store);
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
  if (entry->keeps_record() && !entry->record_is_pooled()) {
    db->store->unpooled_records = true;
  }
  link_after(db, entry, after);
}

namespace {

// The bytes an unchanged entry stands for: those it was read from, or the
// line it was made with.
std::string_view raw_text(const text_db *db, const text_db_entry *entry) {
  std::string_view raw = text_db_entry_raw(db, entry);
  if (raw.data() != nullptr) {
    return raw;
  }
  const char *line = entry_line(db, entry);
  return line != nullptr ? std::string_view(line) : std::string_view();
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
bool raw_is_line(const text_db *db, const text_db_entry *entry) {
  std::string_view raw = text_db_entry_raw(db, entry);
  return raw.data() == nullptr || raw == entry_line(db, entry);
}

// Whether the entry's line is the text it was read from, in the loaded text.
bool line_in_loaded_text(const text_db *db, const text_db_entry *entry) {
  const entry_extra *extra = extra_of(db, entry);
  return extra == nullptr || (extra->line != nullptr && !extra->line_owned &&
                              extra->line == extra->raw);
}

// Joins lines read as they stand that follow one another in the loaded
// text where they lie, by putting back the newlines their terminators
// replaced; false, changing nothing, for any other lines.
bool joined_in_place(const text_db *db, text_db_entry *first,
                     std::span<text_db_entry *const> later) {
  auto in_place = [db](const text_db_entry *entry) {
    return line_in_loaded_text(db, entry) && raw_is_line(db, entry);
  };
  auto raw_start = [db](const text_db_entry *entry) {
    return text_db_entry_raw(db, entry).data();
  };
  const text_db_entry *previous = first;
  for (const text_db_entry *entry : later) {
    if (!in_place(previous) ||
        raw_start(entry) != raw_start(previous) + previous->raw_length() + 1) {
      return false;
    }
    previous = entry;
  }
  if (!in_place(previous)) {
    return false;
  }
  const text_db_entry *before = first;
  for (const text_db_entry *entry : later) {
    entry_line(db, before)[before->raw_length()] = '\n';
    before = entry;
  }
  first->set_raw_length(static_cast<std::uint32_t>(
      raw_start(previous) + previous->raw_length() - raw_start(first)));
  return true;
}

}  // namespace

bool text_db_join_lines(const text_db *db, text_db_entry *first,
                        std::span<text_db_entry *const> later) {
  // The new password of a spliced entry is in its splice, which a line of
  // its own ends: it becomes the entry's record first.
  if (first->is_spliced() && text_db_entry_record(db, first) == nullptr) {
    return false;
  }
  if (joined_in_place(db, first, later)) {
    return true;
  }
  auto line_of = [db](const text_db_entry *entry) {
    const char *line = entry_line(db, entry);
    return std::string_view(line != nullptr ? line : "");
  };
  auto raw_of = [db](const text_db_entry *entry) {
    return raw_text(db, entry);
  };
  auto plain_line = [db](const text_db_entry *entry) {
    return raw_is_line(db, entry);
  };
  std::size_t line_length;
  malloc_ptr<char> line =
      joined_with_newlines(line_of(first), later, line_of, line_length);
  if (line == nullptr || line_length > UINT32_MAX) {
    errno = ENOMEM;
    return false;
  }
  // Lines read as they stand need no second copy: their raw bytes joined
  // are the joined line.
  bool plain =
      plain_line(first) && std::all_of(later.begin(), later.end(), plain_line);
  std::size_t raw_length = line_length;
  malloc_ptr<char> raw;
  if (!plain) {
    raw = joined_with_newlines(raw_of(first), later, raw_of, raw_length);
    if (raw == nullptr || raw_length > UINT32_MAX) {
      errno = ENOMEM;
      return false;
    }
  }
  entry_extra *extra = extend_entry(db, first);
  if (extra == nullptr) {
    return false;
  }
  if (extra->line_owned) {
    std::free(extra->line);
  }
  if (extra->raw_owned) {
    std::free(const_cast<char *>(extra->raw));
  }
  extra->line = line.release();
  extra->line_owned = true;
  extra->raw = plain ? extra->line : raw.release();
  extra->raw_owned = !plain;
  first->set_raw_length(static_cast<std::uint32_t>(raw_length));
  return true;
}

last_backslash_line ends_file_in_backslash(const text_db *db,
                                           const text_db_entry *entry) {
  std::string_view raw = text_db_entry_raw(db, entry);
  if (entry->is_changed() || raw.empty() || raw.back() != '\\' ||
      std::less<const char *>()(raw.data(), db->loaded_text) ||
      std::greater<const char *>()(raw.data(),
                                   db->loaded_text + db->loaded_length)) {
    return last_backslash_line::no;
  }
  // The raw bytes leave out the newline that ends them.
  std::size_t after = db->loaded_length -
                      static_cast<std::size_t>(raw.data() - db->loaded_text) -
                      raw.size();
  return after == 0   ? last_backslash_line::without_newline
         : after == 1 ? last_backslash_line::with_newline
                      : last_backslash_line::no;
}

bool write_unchanged_entry(const text_db *db, const text_db_entry *entry) {
  std::string_view raw = text_db_entry_raw(db, entry);
  if (raw.data() != nullptr) {
    // Raw bytes may hold NUL bytes, so they are written by length.
    return (raw.empty() ||
            std::fwrite(raw.data(), 1, raw.size(), db->stream) == raw.size()) &&
           putc('\n', db->stream) != EOF;
  }
  const char *line = entry_line(db, entry);
  if (line != nullptr) {
    return db->ops->write_text(line, db->stream) != -1 &&
           putc('\n', db->stream) != EOF;
  }
  return true;
}

char *text_db_entry_line(const text_db *db, const text_db_entry *entry) {
  return entry_line(db, entry);
}

std::string_view text_db_entry_raw(const text_db *db,
                                   const text_db_entry *entry) {
  const char *raw = entry->has_extra() ? extra_of(db, entry)->raw
                                       : db->loaded_text + entry->line_at();
  return raw != nullptr ? std::string_view(raw, entry->raw_length())
                        : std::string_view();
}

const void *text_db_entry_kept_record(const text_db *db,
                                      const text_db_entry *entry) {
  return kept_record(db, entry);
}

bool text_db_entry_has_record(const text_db_entry *entry) {
  return entry->has_record();
}

namespace {

// The line a deferred entry's record is parsed from: its own, or for a
// spliced entry its line with the new password, put together in the
// storage. Null with ENOMEM.
const char *line_to_parse(const text_db *db, const text_db_entry *entry,
                          arena &storage) {
  if (!entry->is_spliced()) {
    return entry_line(db, entry);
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

// Gives up a record that no entry took.
void drop_record(const text_db *db, void *record, bool pooled) {
  if (!pooled) {
    db->ops->release(record);
  }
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
  const void *parsed = ops->parse(entry_line(db, entry));
  if (parsed == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  return copy_record(db, parsed, home, pooled);
}

bool keep_record(const text_db *db, text_db_entry *entry, void *record,
                 bool pooled, bool checked) {
  if (entry->has_extra()) {
    release_record(db, entry);
    entry->keep_record(pooled, checked);
  } else {
    // A spliced entry's reference names its password text until the
    // record takes its place.
    std::optional<std::uint32_t> extra = add_extra(db, entry);
    if (!extra) {
      return false;
    }
    entry->keep_record_in_new_extra(*extra, pooled, checked);
  }
  extra_of(db, entry)->record = record;
  if (!pooled) {
    db->store->unpooled_records = true;
  }
  return true;
}

void *text_db_entry_record(const text_db *db, text_db_entry *entry) {
  if (entry->is_deferred()) {
    bool pooled;
    void *record = record_of_line(db, entry, record_home::entry, &pooled);
    if (record == nullptr) {
      return nullptr;
    }
    // A spliced entry's record is the one its update checked.
    if (!keep_record(db, entry, record, pooled, entry->is_spliced())) {
      drop_record(db, record, pooled);
      return nullptr;
    }
  }
  return kept_record(db, entry);
}

bool text_db_entry_set_record(const text_db *db, text_db_entry *entry,
                              void *record) {
  return keep_record(db, entry, record, false, false);
}
