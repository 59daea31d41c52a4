// The name index of a database: a hash table of the names of the entries
// that have a record, so that finding a name and telling whether it is
// unique do not walk the list.
#include "commonio.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "commonio_internal.h"

namespace {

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
void drop_index(text_db *db) {
  delete db->index;
  db->index = nullptr;
}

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
      if (db->index->first_marker == nullptr && is_marker_entry(db, entry)) {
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
      if (is_marker_entry(db, entry)) {
        index->first_marker = entry;
        break;
      }
    }
    index->first_marker_known = true;
  }
  return index->first_marker;
}

bool index_add(text_db *db, text_db_entry *entry) {
  if (db->index == nullptr) {
    return true;
  }
  try {
    db->index->add(entry);
    return true;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return false;
  }
}

void index_note_insertion(text_db *db, text_db_entry *entry) {
  if (is_marker_entry(db, entry)) {
    db->index->first_marker = entry;
  }
}

void index_note_append(text_db *db, text_db_entry *entry) {
  text_db_index *index = db->index;
  if (index != nullptr && index->first_marker_known &&
      index->first_marker == nullptr && is_marker_entry(db, entry)) {
    index->first_marker = entry;
  }
}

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
