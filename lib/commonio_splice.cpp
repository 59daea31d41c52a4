// Spliced entries: an update that changes nothing but the password of a
// plain line keeps the line and the new password's text, shared by the
// databases of the process, instead of a copy of the record.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "arena.h"
#include "commonio_internal.h"

namespace {

// The new password texts of the spliced entries of every store, in chunks
// for the process, so that the update of each file for one input line
// keeps its text once, and an entry names its text in 32 bits: the chunk
// in the high bits, the place in it in the low ones. Each text is its
// length in two bytes, then its bytes.
class shared_password_texts {
 public:
  // A chunk is a huge page's size, and the first ones are huge pages: a
  // text is written once, soon after its chunk is made, and a huge page
  // costs one fault where small ones cost one each (ordinary pages took
  // 1.07-1.10 times as long on e-100000 and e-1000000). Past the first
  // ones, the kernel would have to gather free memory into whole huge
  // pages for them, which made e-1000000 a fifth slower. Measured with
  // build/default/bench/murrel_bench --murrel-before BINARY e-100000 e-1000000,
  // HUGE_CHUNKS changed in BINARY.
  static constexpr int PLACE_BITS = 21;
  static constexpr std::size_t HUGE_CHUNKS = 16;
  static constexpr std::size_t CHUNK = std::size_t{1} << PLACE_BITS;
  // The first chunk is small, in ordinary memory: a run of a few lines
  // needs no huge page (ten-lines peaked at 5.6 MiB with one, 3.8 without;
  // build/default/bench/murrel_bench --murrel-before BINARY ten). It holds
  // the longest text.
  static constexpr std::size_t FIRST_CHUNK = 128 * 1024;
  static_assert(FIRST_CHUNK >=
                sizeof(std::uint16_t) + LONGEST_SPLICED_PASSWORD);
  static constexpr std::size_t MOST_CHUNKS = std::size_t{1}
                                             << (32 - PLACE_BITS);

  ~shared_password_texts() { release(); }

  // False with ENOMEM.
  bool keep(std::string_view text, std::uint32_t *ref) {
    if (!has_last_ || this->text(last_) != text) {
      if (!add(text)) {
        errno = ENOMEM;
        return false;
      }
    }
    *ref = last_;
    return true;
  }

  // Where the text lies, found without reading it.
  const char *address(std::uint32_t ref) const {
    return chunks_[ref >> PLACE_BITS]->data() + (ref & (CHUNK - 1));
  }

  std::string_view text(std::uint32_t ref) const {
    const char *at = address(ref);
    std::uint16_t length;
    std::memcpy(&length, at, sizeof length);
    return {at + sizeof length, length};
  }

  void note_holder(text_db_store *store) {
    if (!store->holds_passwords) {
      store->holds_passwords = true;
      holders_++;
    }
  }

  // The texts are new passwords: wiped when the last store holding one
  // goes, and given back unless the memory is left to the end of the
  // process.
  void release_holder(text_db_store *store) {
    if (!store->holds_passwords) {
      return;
    }
    store->holds_passwords = false;
    if (--holders_ > 0) {
      return;
    }
    for (const auto &chunk : chunks_) {
      explicit_bzero(chunk->data(),
                     chunk == chunks_.back() ? used_ : chunk->size());
    }
    if (!memory_is_left_to_exit()) {
      release();
    }
    has_last_ = false;
  }

 private:
  bool add(std::string_view text) {
    std::size_t size = sizeof(std::uint16_t) + text.size();
    if (text.size() > LONGEST_SPLICED_PASSWORD) {
      return false;
    }
    if (chunks_.empty() || chunks_.back()->size() - used_ < size) {
      if (chunks_.size() == MOST_CHUNKS || !add_chunk()) {
        return false;
      }
    }
    char *at = chunks_.back()->data() + used_;
    auto length = static_cast<std::uint16_t>(text.size());
    std::memcpy(at, &length, sizeof length);
    std::memcpy(at + sizeof length, text.data(), text.size());
    last_ = static_cast<std::uint32_t>(((chunks_.size() - 1) << PLACE_BITS) |
                                       used_);
    has_last_ = true;
    used_ += size;
    return true;
  }

  // Each chunk a block whose pages are set up at once: texts fill it.
  bool add_chunk() {
    try {
      auto chunk = std::make_unique<big_block>();
      std::size_t bytes = chunks_.empty() ? FIRST_CHUNK : CHUNK;
      if (!chunk->allocate(bytes, chunks_.size() < HUGE_CHUNKS)) {
        return false;
      }
      chunks_.push_back(std::move(chunk));
    } catch (const std::bad_alloc &) {
      return false;
    }
    used_ = 0;
    return true;
  }

  void release() {
    chunks_.clear();
    used_ = 0;
  }

  std::vector<std::unique_ptr<big_block>> chunks_;
  std::size_t used_ = 0;  // of the last chunk
  int holders_ = 0;       // stores with a spliced entry
  std::uint32_t last_ = 0;
  bool has_last_ = false;
};

shared_password_texts password_texts;

}  // namespace

bool keep_password_text(text_db_store *store, std::string_view text,
                        std::uint32_t *ref) {
  if (!password_texts.keep(text, ref)) {
    return false;
  }
  password_texts.note_holder(store);
  return true;
}

void release_password_texts(text_db_store *store) {
  password_texts.release_holder(store);
}

std::string_view spliced_password(const text_db_entry *entry) {
  return password_texts.text(entry->password_text());
}

bool can_splice(const text_db_ops *ops) {
  return ops->password_field != nullptr && ops->format != nullptr &&
         ops->parse_into != nullptr && ops->pack != nullptr;
}

spliced_text splice_of(const text_db *db, const text_db_entry *entry) {
  const char *line = entry_line(db, entry);
  std::size_t start = 0;
  std::size_t old_length = 0;
  // The line had the field when it was spliced.
  db->ops->password_field(line, entry->raw_length(), entry->key_length(),
                          &start, &old_length);
  std::size_t after = start + old_length;
  return {{line, start},
          spliced_password(entry),
          {line + after, entry->raw_length() - after}};
}

namespace {

// The most bytes a record may take to be spliced; longer ones are copied.
constexpr std::size_t SPLICE_ROOM = 512;

}  // namespace

splice_result splice_password(text_db *db, text_db_entry *entry,
                              const void *record) {
  const text_db_ops *ops = db->ops;
  if (!can_splice(ops) || !entry->is_plain_deferred()) {
    return splice_result::not_spliceable;
  }
  const char *line = entry_line(db, entry);
  std::size_t start;
  std::size_t old_length;
  if (!ops->password_field(line, entry->raw_length(), entry->key_length(),
                           &start, &old_length)) {
    return splice_result::not_spliceable;
  }
  char formatted[SPLICE_ROOM];
  std::size_t size = ops->format(record, formatted, sizeof formatted);
  if (size > sizeof formatted) {
    return splice_result::not_spliceable;
  }
  // The raw bytes after the field; a formatted record holds no NUL byte,
  // so its match is a plain line.
  std::size_t rest = entry->raw_length() - start - old_length;
  splice_result result = splice_result::not_spliceable;
  if (size >= start + rest + 1 && formatted[size - 1] == '\n' &&
      std::memcmp(formatted, line, start) == 0 &&
      std::memcmp(formatted + size - 1 - rest, line + start + old_length,
                  rest) == 0) {
    std::string_view password(formatted + start, size - 1 - rest - start);
    std::uint32_t ref;
    // Unchanged against the password the entry holds now: an earlier
    // splice, else the loaded line's.
    std::string_view current = entry->is_spliced()
                                   ? spliced_password(entry)
                                   : std::string_view(line + start, old_length);
    if (password == current) {
      result = splice_result::unchanged;
    } else if (keep_password_text(db->store, password, &ref)) {
      entry->splice(ref);
      result = splice_result::spliced;
    } else {
      result = splice_result::failed;
    }
  }
  explicit_bzero(formatted, std::min(size, sizeof formatted));
  return result;
}
