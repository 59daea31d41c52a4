#include "commonio.h"

#include <fcntl.h>
#include <shadow.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cacheflush.h"
#include "common.h"
#include "numparse.h"

bool cache_reload_pending = false;
int held_lock_count = 0;

namespace {

struct free_deleter {
  void operator()(void *block) const { std::free(block); }
};

// Closes a stream on scope exit without disturbing the error number of the
// failure that made the caller give up on it.
struct stream_closer {
  void operator()(FILE *stream) const {
    int saved = errno;
    std::fclose(stream);
    errno = saved;
  }
};
using owned_stream = std::unique_ptr<FILE, stream_closer>;

void remove_keeping_errno(const char *path) {
  int saved = errno;
  unlink(path);
  errno = saved;
}

void close_stream(text_db *db) {
  if (db->stream != nullptr) {
    owned_stream closing(db->stream);
    db->stream = nullptr;
  }
}

bool is_marker_text(const char *text) {
  return text[0] == '+' || text[0] == '-';
}

// What the insertion point of update looks at: the record's name, or the
// raw line of an entry that was not parsed.
const char *entry_text(const text_db *db, const text_db_entry *entry) {
  return entry->eptr != nullptr ? db->ops->key(entry->eptr) : entry->line;
}

// The name of an entry that has a record, made or deferred.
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

// Takes an entry out of the list; its own links are left as they were.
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

void link_at_tail(text_db *db, text_db_entry *entry) {
  entry->next = nullptr;
  entry->prev = db->tail;
  if (db->tail != nullptr) {
    db->tail->next = entry;
  } else {
    db->head = entry;
  }
  db->tail = entry;
}

// Entries and their lines come from malloc: the database bindings' hooks
// create and unlink entries of their own on the same list.
text_db_entry *new_entry(char *line, void *eptr, bool changed) {
  auto *entry =
      static_cast<text_db_entry *>(std::calloc(1, sizeof(text_db_entry)));
  if (entry != nullptr) {
    entry->line = line;
    entry->eptr = eptr;
    entry->changed = changed;
  }
  return entry;
}

void free_entry(const text_db *db, text_db_entry *entry) {
  std::free(entry->line);
  if (entry->eptr != nullptr) {
    db->ops->release(entry->eptr);
  }
  std::free(entry);
}

// Large tables are placed in transparent huge pages where the system offers
// them: lookups land on random slots, and with small pages nearly every one
// of them would miss the TLB and the first touch of every page would fault.
template <typename T>
struct huge_page_allocator {
  using value_type = T;
  static constexpr std::size_t huge_page = std::size_t{2} << 20;

  huge_page_allocator() = default;
  template <typename U>
  huge_page_allocator(const huge_page_allocator<U> &) {}

  static std::size_t mapped_size(std::size_t n) {
    return (n * sizeof(T) + huge_page - 1) / huge_page * huge_page;
  }

  T *allocate(std::size_t n) {
    if (n * sizeof(T) < huge_page) {
      return std::allocator<T>{}.allocate(n);
    }
    std::size_t size = mapped_size(n);
    // Mapped with a huge page of slack so that the table can start on a
    // huge-page boundary; the slack is given back at once.
    void *mapped = mmap(nullptr, size + huge_page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
      throw std::bad_alloc();
    }
    auto start = reinterpret_cast<std::uintptr_t>(mapped);
    std::uintptr_t aligned = (start + huge_page - 1) & ~(huge_page - 1);
    if (aligned > start) {
      munmap(mapped, aligned - start);
    }
    std::uintptr_t end = start + size + huge_page;
    if (end > aligned + size) {
      munmap(reinterpret_cast<void *>(aligned + size), end - aligned - size);
    }
    madvise(reinterpret_cast<void *>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<T *>(aligned);
  }

  void deallocate(T *table, std::size_t n) {
    if (n * sizeof(T) < huge_page) {
      std::allocator<T>{}.deallocate(table, n);
    } else {
      munmap(table, mapped_size(n));
    }
  }

  template <typename U>
  bool operator==(const huge_page_allocator<U> &) const {
    return true;
  }
};

}  // namespace

// Names of the entries that have a record, so that finding a name and
// telling whether it is unique do not walk the list. The first "+"/"-"
// entry, where update inserts, is kept as well.
//
// An open-addressing table with linear probing, at most half full. A slot
// holds the hash of a name, how many entries have it, and one of them, whose
// record supplies the name for comparisons; while the name is unique that is
// the entry itself. Duplicates are an error case: their first entry is found
// by a scan.
struct text_db_index {
  // Sixteen bytes, so that more of a large table stays in the cache.
  struct slot {
    std::uint32_t hash;
    std::uint32_t count;
    text_db_entry *entry;  // null: the slot is free
  };

  const text_db_ops *ops;
  using slot_table = std::vector<slot, huge_page_allocator<slot>>;
  slot_table slots;
  std::size_t used = 0;
  text_db_entry *first_marker = nullptr;
  bool first_marker_known = false;

  text_db_index(const text_db_ops *record_ops, std::size_t names)
      : ops(record_ops), slots(table_size(names), slot{}) {}

  static std::size_t table_size(std::size_t names) {
    std::size_t size = 16;
    while (size < 2 * names) {
      size *= 2;
    }
    return size;
  }

  static std::uint32_t hash_of(std::string_view name) {
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(name));
  }

  // The slot of the name, or the free slot where it would go.
  std::size_t position(std::string_view name, std::uint32_t hash) const {
    std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const slot &candidate = slots[i];
      if (candidate.entry == nullptr ||
          (candidate.hash == hash && entry_key(ops, candidate.entry) == name)) {
        return i;
      }
    }
  }

  slot *find(std::string_view name) {
    slot &found = slots[position(name, hash_of(name))];
    return found.entry != nullptr ? &found : nullptr;
  }

  // Throws std::bad_alloc when the table cannot grow.
  void add(text_db_entry *entry) {
    if (2 * (used + 1) > slots.size()) {
      grow();
    }
    std::string_view name = entry_key(ops, entry);
    std::uint32_t hash = hash_of(name);
    slot &found = slots[position(name, hash)];
    if (found.entry == nullptr) {
      found = slot{hash, 0, entry};
      used++;
    }
    found.count++;
  }

  // Called while the entry is still on the list, with its record.
  void forget(const text_db *db, const text_db_entry *entry) {
    std::string_view name = entry_key(ops, entry);
    slot *found = find(name);
    if (found == nullptr) {
      return;
    }
    if (--found->count == 0) {
      erase(static_cast<std::size_t>(found - slots.data()));
    } else if (found->entry == entry) {
      found->entry = another_entry_named(db, entry, name);
    }
  }

 private:
  static text_db_entry *another_entry_named(const text_db *db,
                                            const text_db_entry *leaving,
                                            std::string_view name) {
    for (text_db_entry *entry = db->head; entry != nullptr;
         entry = entry->next) {
      if (entry != leaving && entry_matches(db, entry, name)) {
        return entry;
      }
    }
    return nullptr;
  }

  void grow() {
    slot_table old(slots.size() * 2, slot{});
    old.swap(slots);
    std::size_t mask = slots.size() - 1;
    for (const slot &moving : old) {
      if (moving.entry != nullptr) {
        std::size_t i = moving.hash & mask;
        while (slots[i].entry != nullptr) {
          i = (i + 1) & mask;
        }
        slots[i] = moving;
      }
    }
  }

  // Frees a slot and shifts later slots of its probe run back, so that
  // every name stays reachable from its home slot.
  void erase(std::size_t hole) {
    std::size_t mask = slots.size() - 1;
    for (std::size_t i = (hole + 1) & mask; slots[i].entry != nullptr;
         i = (i + 1) & mask) {
      std::size_t home = slots[i].hash & mask;
      bool home_after_hole =
          hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
      if (!home_after_hole) {
        slots[hole] = slots[i];
        hole = i;
      }
    }
    slots[hole].entry = nullptr;
    used--;
  }
};

namespace {

void drop_index(text_db *db) {
  delete db->index;
  db->index = nullptr;
}

// Called while the entry is still on the list, with its record.
void index_forget(text_db *db, const text_db_entry *entry) {
  text_db_index *index = db->index;
  if (index == nullptr) {
    return;
  }
  if (index->first_marker == entry) {
    index->first_marker_known = false;
  }
  if (text_db_entry_has_record(entry)) {
    index->forget(db, entry);
  }
}

// Builds the index on first use after a load or a wholesale relink; false
// with ENOMEM when it cannot be had.
bool ensure_index(text_db *db) {
  if (db->index != nullptr) {
    return true;
  }
  try {
    std::size_t records = 0;
    for (const text_db_entry *entry = db->head; entry != nullptr;
         entry = entry->next) {
      records += text_db_entry_has_record(entry) ? 1 : 0;
    }
    db->index = new text_db_index(db->ops, records);
    for (text_db_entry *entry = db->head; entry != nullptr;
         entry = entry->next) {
      if (text_db_entry_has_record(entry)) {
        db->index->add(entry);
      }
      if (db->index->first_marker == nullptr &&
          is_marker_text(entry_text(db, entry))) {
        db->index->first_marker = entry;
      }
    }
    db->index->first_marker_known = true;
    return true;
  } catch (const std::bad_alloc &) {
    drop_index(db);
    errno = ENOMEM;
    return false;
  }
}

// The first entry of the list whose record has the name (null if none),
// and whether a later one has it too.
struct name_match {
  text_db_entry *first;
  bool duplicated;
};

name_match match_name(text_db *db, std::string_view name) {
  const text_db_index::slot *found = db->index->find(name);
  if (found == nullptr) {
    return {nullptr, false};
  }
  if (found->count > 1) {
    return {scan_for_match(db, db->head, name), true};
  }
  return {found->entry, false};
}

text_db_entry *first_marker(text_db *db) {
  text_db_index *index = db->index;
  if (!index->first_marker_known) {
    index->first_marker = nullptr;
    for (text_db_entry *entry = db->head; entry != nullptr;
         entry = entry->next) {
      if (is_marker_text(entry_text(db, entry))) {
        index->first_marker = entry;
        break;
      }
    }
    index->first_marker_known = true;
  }
  return index->first_marker;
}

void report_duplicate(const text_db *db, const char *name) {
  int saved = errno;
  std::fprintf(stderr,
               _("Multiple entries named '%s' in %s. Please fix this with "
                 "acctvet or crewvet.\n"),
               name, db->file_name);
  errno = saved;
}

// Whether the text read so far is only the start of a longer line: it has
// no newline, the file goes on, and the read filled the buffer. A read that
// stopped short without a newline met a NUL byte, which ends the text: its
// line ends there instead of swallowing the next one.
bool line_goes_on(const char *buffer, int size, FILE *stream) {
  return std::strchr(buffer, '\n') == nullptr && !std::feof(stream) &&
         std::strlen(buffer) == static_cast<std::size_t>(size) - 1;
}

// Reads one whole line into the growing buffer. False at end of input, and
// also on failure, which sets failed and errno. A line longer than the
// buffer is continued in 4096-byte steps; end of file while continuing
// simply ends the last line.
bool read_whole_line(text_db *db, std::unique_ptr<char, free_deleter> &buffer,
                     int &size, bool &failed) {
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
  std::unique_ptr<char, free_deleter> line(strdup(text));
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
  text_db_entry *entry = new_entry(line.get(), eptr, false);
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
  std::unique_ptr<char, free_deleter> buffer(
      static_cast<char *>(std::malloc(size)));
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

}  // namespace

bool text_db_present(const char *path) { return access(path, F_OK) == 0; }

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

void free_entries(text_db *db) {
  drop_index(db);
  text_db_entry *entry = db->head;
  while (entry != nullptr) {
    text_db_entry *next = entry->next;
    free_entry(db, entry);
    entry = next;
  }
  db->head = nullptr;
  db->tail = nullptr;
  db->cursor = nullptr;
}

namespace {

void free_entries_keeping_errno(text_db *db) {
  int saved = errno;
  free_entries(db);
  errno = saved;
}

}  // namespace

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

  int fd = open(db->file_name, (db->read_only ? O_RDONLY : O_RDWR) | O_NOCTTY |
                                   O_NONBLOCK | O_NOFOLLOW);
  int saved = errno;
  db->stream = nullptr;
  if (fd >= 0) {
    db->stream = fdopen(fd, db->read_only ? "r" : "r+");
    if (db->stream == nullptr) {
      saved = errno;
      close(fd);
    }
  }
  if (db->stream == nullptr) {
    errno = saved;
    if ((mode & O_CREAT) != 0 && saved == ENOENT) {
      db->is_open = true;
      return 1;
    }
    return 0;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);

  if (!load_entries(db)) {
    free_entries_keeping_errno(db);
    close_stream(db);
    return 0;
  }
  db->is_open = true;
  return 1;
}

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
  void *record = text_db_entry_record(db, entry);
  if (record != nullptr) {
    db->cursor = entry;
  }
  return record;
}

namespace {

// Links a new entry holding the record where update puts new names: before
// the first "+"/"-" entry, or at the end.
int insert_new_record(text_db *db, void *record) {
  text_db_entry *entry = new_entry(nullptr, record, true);
  if (entry == nullptr) {
    db->ops->release(record);
    errno = ENOMEM;
    return 0;
  }
  try {
    db->index->add(entry);
  } catch (const std::bad_alloc &) {
    free_entry(db, entry);
    errno = ENOMEM;
    return 0;
  }
  text_db_entry *marker = first_marker(db);
  if (marker != nullptr) {
    link_before(db, entry, marker);
  } else {
    link_at_tail(db, entry);
  }
  if (is_marker_text(db->ops->key(record))) {
    db->index->first_marker = entry;
  }
  db->changed = true;
  return 1;
}

// The copy of a record that update and append store, once the database is
// known to be open for writing; null with errno set otherwise.
void *copy_for_edit(text_db *db, const void *record) {
  if (!db->is_open || db->read_only) {
    errno = EINVAL;
    return nullptr;
  }
  void *copy = db->ops->copy(record);
  if (copy == nullptr) {
    errno = ENOMEM;
  }
  return copy;
}

}  // namespace

int text_db_update(text_db *db, const void *record) {
  void *copy = copy_for_edit(db, record);
  if (copy == nullptr) {
    return 0;
  }
  if (!ensure_index(db)) {
    db->ops->release(copy);
    return 0;
  }
  const char *name = db->ops->key(record);
  auto [entry, duplicated] = match_name(db, name);
  if (entry == nullptr) {
    return insert_new_record(db, copy);
  }
  if (duplicated) {
    report_duplicate(db, name);
    db->ops->release(copy);
    return 0;
  }
  if (entry->eptr != nullptr) {
    db->ops->release(entry->eptr);
  }
  entry->eptr = copy;
  entry->deferred = false;
  entry->changed = true;
  db->changed = true;
  db->cursor = entry;
  return 1;
}

int text_db_append(text_db *db, const void *record) {
  void *copy = copy_for_edit(db, record);
  if (copy == nullptr) {
    return 0;
  }
  text_db_entry *entry = new_entry(nullptr, copy, true);
  if (entry == nullptr) {
    db->ops->release(copy);
    errno = ENOMEM;
    return 0;
  }
  if (db->index != nullptr) {
    try {
      db->index->add(entry);
    } catch (const std::bad_alloc &) {
      free_entry(db, entry);
      errno = ENOMEM;
      return 0;
    }
    text_db_index *index = db->index;
    if (index->first_marker_known && index->first_marker == nullptr &&
        is_marker_text(db->ops->key(copy))) {
      index->first_marker = entry;
    }
  }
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
  free_entry(db, entry);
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
  while (stop != nullptr &&
         (stop->line == nullptr || !is_marker_text(stop->line))) {
    count++;
    stop = stop->next;
  }
  if (count < 2) {
    return 0;
  }
  std::unique_ptr<text_db_entry *[], free_deleter> entries(
      static_cast<text_db_entry **>(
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

namespace {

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
            by_name.try_emplace(entry_key(db->ops, entry), slot{entry, 0});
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

void push_front(text_db *db, text_db_entry *entry) {
  if (db->head != nullptr) {
    link_before(db, entry, db->head);
  } else {
    link_at_tail(db, entry);
  }
}

}  // namespace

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
      text_db_entry *taken = unmoved->take(db, entry_key(other->ops, entry));
      if (taken != nullptr) {
        moved.push_back(taken);
      }
    }
  }
  for (auto taken = moved.rbegin(); taken != moved.rend(); ++taken) {
    push_front(db, *taken);
  }
  drop_index(db);
  db->changed = true;
  return 0;
}

// Commit on close.

FILE *create_owned_file(const char *path, const struct stat *status) {
  mode_t previous = umask(0777);
  FILE *stream = std::fopen(path, "w");
  umask(previous);
  if (stream == nullptr) {
    return nullptr;
  }
  int fd = fileno(stream);
  if (fchown(fd, status->st_uid, status->st_gid) != 0 ||
      fchmod(fd, status->st_mode & 0664) != 0) {
    owned_stream closing(stream);
    remove_keeping_errno(path);
    return nullptr;
  }
  return stream;
}

namespace {

// The name a rename onto `to` should replace: the target of a symbolic
// link, so that the link itself stays in place.
std::unique_ptr<char, free_deleter> link_target(const char *to) {
  struct stat status;
  if (lstat(to, &status) != 0 || !S_ISLNK(status.st_mode)) {
    return nullptr;
  }
  std::unique_ptr<char, free_deleter> resolved(realpath(to, nullptr));
  if (resolved == nullptr) {
    std::perror("realpath in lrename()");
  }
  return resolved;
}

// Makes a completed rename survive a crash. Failures change nothing that
// was already done, so they are not reported.
void sync_parent_directory(const char *path) noexcept {
  try {
    std::string_view text(path);
    std::size_t slash = text.rfind('/');
    std::string directory = slash == std::string_view::npos ? "."
                            : slash == 0                    ? "/"
                                         : std::string(text.substr(0, slash));
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      fsync(fd);
      close(fd);
    }
  } catch (const std::bad_alloc &) {
  }
}

int rename_onto(const char *from, const char *to, bool durable) {
  auto target = link_target(to);
  const char *destination = target != nullptr ? target.get() : to;
  int result = rename(from, destination);
  if (result == 0 && durable) {
    int saved = errno;
    sync_parent_directory(destination);
    errno = saved;
  }
  return result;
}

bool write_all(text_db *db) {
  for (text_db_entry *entry = db->head; entry != nullptr; entry = entry->next) {
    if (entry->changed) {
      const void *eptr = entry->eptr;
      MODULE_ASSERT("commonio", NULL != eptr);
      if (db->ops->put(eptr, db->stream) != 0) {
        return false;
      }
    } else if (entry->line != nullptr) {
      if (db->ops->write_text(entry->line, db->stream) == -1 ||
          putc('\n', db->stream) == EOF) {
        return false;
      }
    }
  }
  return true;
}

// Copies the loaded file into the backup with the file's owner, masked
// mode and times.
bool make_backup(text_db *db, const std::string &backup_name,
                 const struct stat &status) {
  owned_stream backup(create_owned_file(backup_name.c_str(), &status));
  if (backup == nullptr || std::fseek(db->stream, 0, SEEK_SET) != 0) {
    return false;
  }
  char chunk[8192];
  std::size_t count;
  while ((count = std::fread(chunk, 1, sizeof chunk, db->stream)) > 0) {
    if (std::fwrite(chunk, 1, count, backup.get()) != count) {
      return false;
    }
  }
  if (std::ferror(db->stream) || std::fflush(backup.get()) != 0 ||
      fsync(fileno(backup.get())) != 0 || std::fclose(backup.release()) != 0) {
    return false;
  }
  struct utimbuf times {};
  times.actime = status.st_atime;
  times.modtime = status.st_mtime;
  utime(backup_name.c_str(), &times);
  return true;
}

// Large enough that writing a big file takes few system calls.
constexpr std::size_t WRITE_BUFFER_SIZE = 128 * 1024;

// Writes the list into the temporary file and renames it into place.
bool write_replacement(text_db *db, const std::string &temporary_name,
                       const struct stat &status) {
  db->stream = create_owned_file(temporary_name.c_str(), &status);
  if (db->stream == nullptr) {
    return false;
  }
  // Declared after the stream is made and outlived by it: every path below
  // closes the stream before returning. Without it the default buffer
  // serves.
  std::unique_ptr<char, free_deleter> buffer(
      static_cast<char *>(std::malloc(WRITE_BUFFER_SIZE)));
  if (buffer != nullptr) {
    std::setvbuf(db->stream, buffer.get(), _IOFBF, WRITE_BUFFER_SIZE);
  }
  bool write_failed = !write_all(db);
  int write_error = errno;
  if (std::fflush(db->stream) != 0 && !write_failed) {
    write_failed = true;
    write_error = errno;
  }
  if (fsync(fileno(db->stream)) != 0) {
    close_stream(db);
    remove_keeping_errno(temporary_name.c_str());
    return false;
  }
  FILE *stream = db->stream;
  db->stream = nullptr;
  if (std::fclose(stream) != 0) {
    remove_keeping_errno(temporary_name.c_str());
    return false;
  }
  if (write_failed) {
    unlink(temporary_name.c_str());
    errno = write_error;
    return false;
  }
  return rename_onto(temporary_name.c_str(), db->file_name, true) == 0;
}

// Backup, temporary file, rename. The stream is closed in every case.
bool commit(text_db *db) {
  std::string backup_name;
  std::string temporary_name;
  try {
    backup_name = std::string(db->file_name) + "-";
    temporary_name = std::string(db->file_name) + "+";
  } catch (const std::bad_alloc &) {
    close_stream(db);
    errno = ENOMEM;
    return false;
  }
  struct stat status {};
  if (db->stream == nullptr) {
    status.st_mode = db->create_mode;
    status.st_uid = db->create_uid;
    status.st_gid = db->create_gid;
  } else {
    if (fstat(fileno(db->stream), &status) != 0 ||
        !make_backup(db, backup_name, status)) {
      close_stream(db);
      return false;
    }
    FILE *stream = db->stream;
    db->stream = nullptr;
    if (std::fclose(stream) != 0) {
      return false;
    }
  }
  return write_replacement(db, temporary_name, status);
}

}  // namespace

int lrename(const char *from, const char *to) {
  return rename_onto(from, to, false);
}

int text_db_close(text_db *db) {
  if (!db->is_open) {
    errno = EINVAL;
    return 0;
  }
  db->is_open = false;
  // The close hook may relink the list on its own; the index is not needed
  // for writing.
  drop_index(db);
  if (!db->changed || db->read_only) {
    close_stream(db);
    free_entries(db);
    return 1;
  }
  if (db->ops->close_hook != nullptr && db->ops->close_hook() == 0) {
    close_stream(db);
    free_entries_keeping_errno(db);
    return 0;
  }
  bool committed = commit(db);
  if (committed) {
    cache_reload_pending = true;
  }
  free_entries_keeping_errno(db);
  return committed ? 1 : 0;
}

// Lock files and the system-wide account-file lock.

namespace {

// Reports a locking failure on request; the error number survives.
void lock_report(bool show_errors, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

void lock_report(bool show_errors, const char *format, ...) {
  if (!show_errors) {
    return;
  }
  int saved = errno;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  errno = saved;
}

void report_permission_denied() {
  int saved = errno;
  std::fprintf(stderr, "%s: Permission denied.\n", prog_name);
  errno = saved;
}

// The holder of an existing lock file is gone only when no process has its
// id; a process of another user still holds its lock.
bool holder_is_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Writes this process's id and a NUL into the per-process file.
bool write_own_file(const std::string &own_name, bool show_errors) {
  int fd = open(own_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    lock_report(show_errors, "%s: %s: %s\n", prog_name, own_name.c_str(),
                std::strerror(errno));
    return false;
  }
  char pid_text[32];
  std::snprintf(pid_text, sizeof pid_text, "%lu",
                static_cast<unsigned long>(getpid()));
  ssize_t length = static_cast<ssize_t>(std::strlen(pid_text)) + 1;
  if (write(fd, pid_text, length) != length) {
    lock_report(show_errors, "%s: %s: %s\n", prog_name, own_name.c_str(),
                std::strerror(errno));
    close(fd);
    remove_keeping_errno(own_name.c_str());
    return false;
  }
  close(fd);
  return true;
}

// After a failed link: replaces the lock file if its holder is gone.
bool replace_stale_lock(const std::string &own_name,
                        const std::string &lock_name, bool show_errors) {
  int fd = open(lock_name.c_str(), O_RDWR);
  if (fd < 0) {
    lock_report(show_errors, "%s: %s: %s\n", prog_name, lock_name.c_str(),
                std::strerror(errno));
    errno = EINVAL;
    return false;
  }
  char text[32];
  ssize_t count = read(fd, text, sizeof text - 1);
  close(fd);
  if (count <= 0) {
    lock_report(show_errors, "%s: existing lock file %s without a PID\n",
                prog_name, lock_name.c_str());
    errno = EINVAL;
    return false;
  }
  text[count] = '\0';
  pid_t pid;
  if (parse_pid_text(text, &pid) == 0) {
    lock_report(show_errors,
                "%s: existing lock file %s with an invalid PID '%s'\n",
                prog_name, lock_name.c_str(), text);
    errno = EINVAL;
    return false;
  }
  if (!holder_is_gone(pid)) {
    lock_report(show_errors, "%s: lock %s already used by PID %lu\n", prog_name,
                lock_name.c_str(), static_cast<unsigned long>(pid));
    errno = EEXIST;
    return false;
  }
  if (unlink(lock_name.c_str()) != 0 ||
      link(own_name.c_str(), lock_name.c_str()) != 0) {
    lock_report(show_errors, "%s: cannot get lock %s: %s\n", prog_name,
                lock_name.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

bool take_lock_names(const text_db *db, std::string *own_name,
                     std::string *lock_name) {
  try {
    *own_name = std::string(db->file_name) + "." +
                std::to_string(static_cast<unsigned long>(getpid()));
    *lock_name = std::string(db->file_name) + ".lock";
    return true;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return false;
  }
}

}  // namespace

int take_lock_file(text_db *db, bool show_errors) {
  std::string own_name;
  std::string lock_name;
  if (!take_lock_names(db, &own_name, &lock_name) ||
      !write_own_file(own_name, show_errors)) {
    return 0;
  }
  if (link(own_name.c_str(), lock_name.c_str()) != 0 &&
      !replace_stale_lock(own_name, lock_name, show_errors)) {
    remove_keeping_errno(own_name.c_str());
    return 0;
  }
  // Only a link count of exactly two shows that the lock file is ours.
  struct stat status;
  if (stat(own_name.c_str(), &status) != 0 || status.st_nlink != 2) {
    lock_report(show_errors, "%s: %s: lock file already used\n", prog_name,
                own_name.c_str());
    remove_keeping_errno(own_name.c_str());
    return 0;
  }
  unlink(own_name.c_str());
  held_lock_count++;
  db->locked = true;
  return 1;
}

int text_db_lock_nowait(text_db *db, bool show_errors) {
  if (db->locked) {
    return 1;
  }
  return take_lock_file(db, show_errors);
}

namespace {

// A renamed database is another tool's private copy: it does without the
// system-wide lock and retries its own lock file for a while instead.
int lock_renamed_database(text_db *db) {
  constexpr int attempts = 15;
  for (int attempt = 1;; attempt++) {
    if (db->locked) {
      return 1;
    }
    if (take_lock_file(db, attempt == attempts) != 0) {
      return 1;
    }
    if (geteuid() != 0) {
      report_permission_denied();
      return 0;
    }
    if (attempt == attempts) {
      return 0;
    }
    sleep(1);
  }
}

}  // namespace

int text_db_lock(text_db *db) {
  if (db->alt_name) {
    return lock_renamed_database(db);
  }
  if (held_lock_count == 0 && lckpwdf() == -1) {
    if (geteuid() != 0) {
      report_permission_denied();
    }
    return 0;
  }
  if (db->locked) {
    return 1;
  }
  if (take_lock_file(db, true) != 0) {
    return 1;
  }
  int saved = errno;
  ulckpwdf();
  errno = saved;
  return 0;
}

int text_db_unlock(text_db *db) {
  if (db->is_open) {
    db->read_only = true;
    text_db_close(db);
    if (!db->locked) {
      return 0;
    }
  }
  if (!db->locked) {
    return 0;
  }
  db->locked = false;
  try {
    std::string lock_name = std::string(db->file_name) + ".lock";
    unlink(lock_name.c_str());
  } catch (const std::bad_alloc &) {
    // Left behind, the lock file names this process and turns stale when
    // it ends.
  }
  release_lock_count();
  return 1;
}

void release_lock_count() {
  if (held_lock_count <= 0) {
    return;
  }
  if (--held_lock_count > 0) {
    return;
  }
  if (cache_reload_pending) {
    flush_nscd_cache("passwd");
    flush_nscd_cache("group");
    flush_sssd_cache(CACHE_USERS | CACHE_GROUPS);
    cache_reload_pending = false;
  }
  ulckpwdf();
}
