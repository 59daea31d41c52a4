// The name index of a database: a hash table of the names of the entries
// that have a record, so that finding a name and telling whether it is
// unique do not walk the list.
#include "commonio.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "arena.h"
#include "commonio_internal.h"

namespace {

// The most names one prefetch fetches. Prefetching the batches takes 1.7
// times off e-1000000 and none-1000000 (build/default/bench/murrel_bench
// --murrel-before BINARY e-1000000 none-1000000, with text_db_prefetch_hashes
// fetching nothing in BINARY).
constexpr std::size_t PREFETCH_MOST = 32;

// The words below are only hashed: any fixed order of their bytes will do.

// Eight bytes at p as one word.
std::uint64_t load_word(const char *p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Fewer than eight bytes at p as one word: two loads of a fixed size, which
// may overlap, so that no byte is stored only to be read back in a word.
// Inlined: a call would cost more than the loads, once for every name.
[[gnu::always_inline]] inline std::uint64_t load_tail(const char *p,
                                                      std::size_t length) {
  auto join = [p](auto first, auto last, std::size_t last_at) {
    std::memcpy(&first, p, sizeof first);
    std::memcpy(&last, p + last_at, sizeof last);
    return std::uint64_t{first} | std::uint64_t{last} << (8 * last_at);
  };
  if (length >= 4) {
    return join(std::uint32_t{}, std::uint32_t{}, length - 4);
  }
  if (length >= 2) {
    return join(std::uint16_t{}, std::uint16_t{}, length - 2);
  }
  return length == 1 ? static_cast<unsigned char>(*p) : 0;
}

// Whether two texts are the same, compared a word at a time in place of a
// call: names are short.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  const char *p = a.data();
  const char *q = b.data();
  std::size_t left = a.size();
  for (; left >= 8; p += 8, q += 8, left -= 8) {
    if (load_word(p) != load_word(q)) {
      return false;
    }
  }
  return load_tail(p, left) == load_tail(q, left);
}

}  // namespace

// A multiplicative hash a word at a time; its high bits are its best, and
// they choose the home slot.
std::uint32_t text_db_name_hash(std::string_view name) {
  constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15u;
  std::uint64_t h = name.size() * multiplier;
  const char *p = name.data();
  std::size_t left = name.size();
  for (; left >= 8; p += 8, left -= 8) {
    h = (h ^ load_word(p)) * multiplier;
  }
  h = (h ^ load_tail(p, left)) * multiplier;
  return static_cast<std::uint32_t>((h ^ (h >> 29)) >> 32);
}

// Open addressing with linear probing, at most four fifths full, in a
// block set up at once (from 2 MiB on in huge pages): the table is touched
// once, and a first touch costs more than a few more probes in the same
// cache line. A slot is eight bytes,
// the hash of a name and the entry that has it, so that a probe run stays
// in one or two cache lines: entries of the loaded lines are
// named by their place in the store, others by their place in a list of
// their own. Every entry of a name has a slot; the first one along the
// probe run is the first one in the list, unless a duplicate was added
// later, which the list then decides.
struct text_db_index {
  struct slot {
    std::uint32_t hash;
    std::uint32_t ref;  // 0: free; else the entry's reference plus one
  };
  static constexpr std::uint32_t OTHER = std::uint32_t{1} << 31;

  // The slots, free when made, in a block whose pages are set up at once.
  class slot_table {
   public:
    // Throws std::bad_alloc.
    explicit slot_table(std::size_t size) : size_(size) {
      if (size > SIZE_MAX / sizeof(slot) ||
          !block_.allocate(size * sizeof(slot))) {
        throw std::bad_alloc();
      }
    }
    slot &operator[](std::size_t at) {
      return reinterpret_cast<slot *>(block_.data())[at];
    }
    const slot &operator[](std::size_t at) const {
      return reinterpret_cast<const slot *>(block_.data())[at];
    }
    std::size_t size() const { return size_; }
    void swap(slot_table &other) noexcept {
      block_.swap(other.block_);
      std::swap(size_, other.size_);
    }

   private:
    big_block block_;
    std::size_t size_;
  };

  const text_db *db;
  const text_db_store *store;
  slot_table slots;
  std::size_t used = 0;
  // The hashes that more than one slot has had, whether for one name or
  // for several: only their names need a search past their first match.
  std::unordered_set<std::uint32_t> shared_hashes;
  std::vector<text_db_entry *> others;
  text_db_entry *first_marker = nullptr;
  bool first_marker_known = false;
  // What the last match found: an update follows the lookup of its name.
  // Forgotten whenever a name comes or goes.
  name_match last{nullptr, false};

  text_db_index(const text_db *database, std::size_t names)
      : db(database), store(database->store), slots(room_for(names)) {}

  // Slots enough for the names at most four fifths full.
  static std::size_t room_for(std::size_t names) {
    return std::max<std::size_t>(16, names + names / 4 + 1);
  }

  // The hash scaled to the table, high bits first.
  std::size_t home(std::uint32_t hash) const {
    return static_cast<std::size_t>((std::uint64_t{hash} * slots.size()) >> 32);
  }
  std::size_t after(std::size_t at) const {
    return at + 1 < slots.size() ? at + 1 : 0;
  }

  text_db_entry *entry_of(std::uint32_t ref) const {
    std::uint32_t at = ref - 1;
    return (at & OTHER) != 0 ? others[at & ~OTHER] : &store->loaded[at];
  }

  // text_db_entry_has_record and entry_key, without a call for a plain
  // loaded line: filling the table asks them of every line.
  static bool has_record(const text_db_entry *entry) {
    return entry->has_record();
  }
  std::string_view key_of(const text_db_entry *entry) const {
    if (entry->is_plain_deferred()) {
      return {db->loaded_text + entry->line_at(), entry->key_length()};
    }
    return entry_key(db, entry);
  }

  // Throws std::bad_alloc. Inlined for a loaded line, as every slot of a
  // fresh table is.
  [[gnu::always_inline]] std::uint32_t ref_of(text_db_entry *entry) {
    if (store->holds(entry) &&
        static_cast<std::size_t>(entry - store->loaded) < OTHER - 1) {
      return static_cast<std::uint32_t>(entry - store->loaded) + 1;
    }
    return ref_of_other(entry);
  }
  std::uint32_t ref_of_other(text_db_entry *entry) {
    others.push_back(entry);
    return static_cast<std::uint32_t>(others.size() - 1) + OTHER + 1;
  }

  // The first two entries of the name along its probe run (null where
  // there are fewer). A name whose hash no other slot has is found at its
  // first match.
  std::pair<text_db_entry *, text_db_entry *> find(std::string_view name,
                                                   std::uint32_t hash) const {
    text_db_entry *first = nullptr;
    for (std::size_t at = home(hash); slots[at].ref != 0; at = after(at)) {
      if (slots[at].hash != hash) {
        continue;
      }
      text_db_entry *entry = entry_of(slots[at].ref);
      if (same_text(entry_key(db, entry), name)) {
        if (first != nullptr) {
          return {first, entry};
        }
        if (!shared(hash)) {
          return {entry, nullptr};
        }
        first = entry;
      }
    }
    return {first, nullptr};
  }

  // Fetches into the cache what finding the names will read: their slots,
  // then the entries those name, then the entries' lines, each step for
  // every name before the next, so that the misses of all overlap.
  // (The figure is PREFETCH_MOST's.)
  void prefetch(const std::uint32_t *hashes, std::size_t count) const {
    const text_db_entry *found[PREFETCH_MOST];
    count = std::min(count, PREFETCH_MOST);
    for (std::size_t i = 0; i < count; i++) {
      __builtin_prefetch(&slots[home(hashes[i])]);
    }
    for (std::size_t i = 0; i < count; i++) {
      found[i] = nullptr;
      for (std::size_t at = home(hashes[i]); slots[at].ref != 0;
           at = after(at)) {
        if (slots[at].hash == hashes[i]) {
          found[i] = entry_of(slots[at].ref);
          __builtin_prefetch(found[i]);
          break;
        }
      }
    }
    for (std::size_t i = 0; i < count; i++) {
      const text_db_entry *entry = found[i];
      if (entry != nullptr && entry->is_deferred()) {
        // A line may end in the next cache line.
        const char *line = entry_line(db, entry);
        __builtin_prefetch(line);
        __builtin_prefetch(line + entry->raw_length());
      } else if (entry != nullptr && entry->keeps_record()) {
        __builtin_prefetch(kept_record(db, entry));
      }
    }
  }

  // Throws std::bad_alloc when the table cannot grow.
  void add(text_db_entry *entry) {
    last = {nullptr, false};
    if (room_for(used + 1) > slots.size()) {
      grow();
    }
    std::uint32_t hash = text_db_name_hash(entry_key(db, entry));
    place({hash, ref_of(entry)});
    used++;
  }

  // Adds the entries of the list, which the table has room for. Slots are
  // filled a little behind the names they are for, their home slots fetched
  // meanwhile, so that the misses of many names overlap: a plain fill took
  // 1.01-1.02 times as long on e-100000 and e-1000000
  // (build/default/bench/murrel_bench --murrel-before BINARY e-100000
  // e-1000000, AHEAD 1 in BINARY). Throws std::bad_alloc.
  void add_all(text_db_entry *head) {
    constexpr std::size_t AHEAD = 16;
    slot pending[AHEAD];
    std::size_t count = 0;
    for (text_db_entry *entry = head; entry != nullptr; entry = entry->next) {
      if (!has_record(entry)) {
        continue;
      }
      slot &next = pending[count % AHEAD];
      if (count >= AHEAD) {
        place(next);
      }
      next = {text_db_name_hash(key_of(entry)), ref_of(entry)};
      __builtin_prefetch(&slots[home(next.hash)], 1);
      count++;
    }
    for (std::size_t i = count > AHEAD ? count - AHEAD : 0; i < count; i++) {
      place(pending[i % AHEAD]);
    }
    used += count;
  }

  // Called while the entry is still on the list, with its record.
  void forget(const text_db_entry *entry) {
    last = {nullptr, false};
    std::uint32_t hash = text_db_name_hash(entry_key(db, entry));
    for (std::size_t at = home(hash); slots[at].ref != 0; at = after(at)) {
      if (slots[at].hash == hash && entry_of(slots[at].ref) == entry) {
        erase(at);
        return;
      }
    }
  }

 private:
  bool shared(std::uint32_t hash) const {
    return !shared_hashes.empty() && shared_hashes.contains(hash);
  }

  // The free slot a new slot goes to, noting its hash when another slot
  // has it. Throws std::bad_alloc, the table unchanged.
  void place(slot moving) {
    std::size_t at = home(moving.hash);
    bool hash_seen = false;
    for (; slots[at].ref != 0; at = after(at)) {
      hash_seen = hash_seen || slots[at].hash == moving.hash;
    }
    if (hash_seen) {
      shared_hashes.insert(moving.hash);
    }
    slots[at] = moving;
  }

  // Moves every slot into a table twice the size, whose slots' hashes are
  // noted already. Throws std::bad_alloc, the table unchanged.
  void grow() {
    slot_table old(2 * slots.size());
    old.swap(slots);
    for (std::size_t i = 0; i < old.size(); i++) {
      const slot &moving = old[i];
      if (moving.ref != 0) {
        std::size_t at = home(moving.hash);
        while (slots[at].ref != 0) {
          at = after(at);
        }
        slots[at] = moving;
      }
    }
  }

  // Frees a slot and shifts later slots of its probe run back, so that
  // every name stays reachable from its home slot.
  void erase(std::size_t hole) {
    for (std::size_t i = after(hole); slots[i].ref != 0; i = after(i)) {
      std::size_t home_slot = home(slots[i].hash);
      bool home_after_hole = hole <= i ? (hole < home_slot && home_slot <= i)
                                       : (hole < home_slot || home_slot <= i);
      if (!home_after_hole) {
        slots[hole] = slots[i];
        hole = i;
      }
    }
    slots[hole].ref = 0;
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
      records += text_db_index::has_record(entry) ? 1 : 0;
    }
    db->index = new text_db_index(db, records);
    db->index->add_all(db->head);
    return true;
  } catch (const std::bad_alloc &) {
    drop_index(db);
    errno = ENOMEM;
    return false;
  }
}

void text_db_prefetch_hashes(text_db *db, const std::uint32_t *hashes,
                             std::size_t count) {
  if (db->is_open && ensure_index(db)) {
    db->index->prefetch(hashes, count);
  }
}

name_match match_name(text_db *db, std::string_view name) {
  return match_name(db, name, text_db_name_hash(name));
}

name_match match_name(text_db *db, std::string_view name, std::uint32_t hash) {
  text_db_index *index = db->index;
  if (index->last.first != nullptr &&
      same_text(entry_key(db, index->last.first), name)) {
    return index->last;
  }
  return match_name_afresh(db, name, hash);
}

name_match match_name_afresh(text_db *db, std::string_view name,
                             std::uint32_t hash) {
  text_db_index *index = db->index;
  auto [first, second] = index->find(name, hash);
  name_match found = second != nullptr
                         ? name_match{scan_for_match(db, db->head, name), true}
                         : name_match{first, false};
  index->last = found;
  return found;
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
    index->forget(entry);
  }
}
