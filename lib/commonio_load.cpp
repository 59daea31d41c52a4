// Loading a database: the whole file is read into one buffer, which the
// read_line slot then cuts into the entry list.
#include "commonio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "commonio_internal.h"
#include "lineio.h"
#include "scoped.h"

namespace {

// Grows the buffer by half its size, at least by `at_least` bytes, keeping
// its first `length` bytes; false with ENOMEM when the size would overflow
// or memory runs out.
bool grow_buffer(big_block &buffer, std::size_t length, std::size_t at_least) {
  std::size_t capacity = buffer.size();
  std::size_t step = std::max(capacity / 2, at_least);
  if (step > SIZE_MAX - capacity || !buffer.grow(capacity + step, length)) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

// Reads the file from its current offset to its end into loaded_text, sized
// from its status and grown should the file grow meanwhile; a terminator
// follows the text. False with errno set.
bool read_whole_file(text_db *db, int fd) {
  // Room for the text, its terminator, and one byte more, so that the read
  // that finds the end has somewhere to go.
  std::size_t capacity = 2;
  if (db->loaded_status.st_size > 0) {
    auto size = static_cast<std::uintmax_t>(db->loaded_status.st_size);
    if (size > SIZE_MAX - capacity) {
      errno = ENOMEM;
      return false;
    }
    capacity += static_cast<std::size_t>(size);
  }
  big_block &text = db->store->text;
  if (!text.allocate(capacity)) {
    errno = ENOMEM;
    return false;
  }
  std::size_t length = 0;
  for (;;) {
    if (text.size() - length < 2 && !grow_buffer(text, length, 4096)) {
      return false;
    }
    ssize_t count = read(fd, text.data() + length, text.size() - length - 1);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (count == 0) {
      break;
    }
    length += static_cast<std::size_t>(count);
  }
  text.data()[length] = '\0';
  db->loaded_text = text.data();
  db->loaded_length = length;
  return true;
}

// The length of the parsed record's name when the line begins with it, so
// that the record can be made later from the line; nothing otherwise.
std::optional<std::size_t> prefix_key_length(const text_db *db,
                                             const void *parsed,
                                             const char *text) {
  const char *key = db->ops->key(parsed);
  std::size_t length = std::strlen(key);
  if (std::strncmp(text, key, length) != 0) {
    return std::nullopt;
  }
  return length;
}

// Where one logical line came from: its raw bytes in the loaded text,
// without the final newline, and whether a newline followed them there.
struct raw_slice {
  std::size_t start;
  std::size_t length;
  bool newline_follows;
};

raw_slice slice_between(const text_db *db, std::size_t start, std::size_t end) {
  bool newline = end > start && db->loaded_text[end - 1] == '\n';
  return {start, end - start - (newline ? 1 : 0), newline};
}

// Gives the entry its line: the raw bytes themselves, terminated in place,
// when the logical line is their beginning (a plain line, or one cut at a
// NUL byte); otherwise a copy, in the entry's extra. False with ENOMEM.
bool give_line(text_db *db, text_db_entry *entry, const char *logical,
               std::size_t length, const raw_slice &raw) {
  char *start = db->loaded_text + raw.start;
  bool terminator_free =
      length < raw.length ? start[length] == '\0'
                          : length == raw.length &&
                                (raw.newline_follows ||
                                 raw.start + raw.length == db->loaded_length);
  bool in_place = terminator_free && (logical == start ||
                                      std::memcmp(start, logical, length) == 0);
  if (in_place) {
    start[length] = '\0';
  }
  if (in_place && raw.start <= UINT32_MAX) {
    entry->place(static_cast<std::uint32_t>(raw.start));
    return true;
  }
  // Past the first 4 GiB of the text, or a line of its own.
  char *copy = in_place ? start : strndup(logical, length);
  entry_extra *extra = copy != nullptr ? extend_entry(db, entry) : nullptr;
  if (extra == nullptr) {
    if (!in_place) {
      std::free(copy);
    }
    errno = ENOMEM;
    return false;
  }
  extra->line = copy;
  extra->line_owned = !in_place;
  extra->raw = start;
  return true;
}

// Names longer than this are not kept in an entry's key length: their
// lines get their records at load.
constexpr std::size_t LONGEST_DEFERRED_NAME = text_db_entry::LONGEST_KEY;

// Gives the entry a copy of the parsed record; false with ENOMEM, also
// when there is none.
bool keep_parsed_record(const text_db *db, text_db_entry *entry,
                        const void *parsed) {
  bool pooled;
  void *record = parsed != nullptr
                     ? copy_record(db, parsed, record_home::entry, &pooled)
                     : nullptr;
  if (record == nullptr || !keep_record(db, entry, record, pooled, false)) {
    if (record != nullptr && !pooled) {
      db->ops->release(record);
    }
    errno = ENOMEM;
    return false;
  }
  return true;
}

// attach_record for a binding without a name_length slot: the engine's own
// bindings have one, so only a binding of another caller (the tests' pair
// format) comes here.
bool attach_parsed_record(const text_db *db, text_db_entry *entry,
                          const char *line) {
  const void *parsed = db->ops->parse(line);
  if (parsed == nullptr) {
    return true;
  }
  std::optional<std::size_t> key_length = prefix_key_length(db, parsed, line);
  if (key_length && *key_length <= LONGEST_DEFERRED_NAME) {
    entry->defer(*key_length, false);
    return true;
  }
  return keep_parsed_record(db, entry, parsed);
}

// Gives the entry, its line length bytes long, its record, or marks it
// deferred; false with ENOMEM.
bool attach_record(const text_db *db, text_db_entry *entry,
                   std::size_t length) {
  const char *line = entry_line(db, entry);
  if (is_marker_text(line)) {
    return true;
  }
  if (db->ops->name_length == nullptr) {
    return attach_parsed_record(db, entry, line);
  }
  bool takes_password = false;
  long name_length = db->ops->name_length(line, length, &takes_password);
  if (name_length < 0) {
    return true;
  }
  if (static_cast<std::size_t>(name_length) <= LONGEST_DEFERRED_NAME) {
    // Not a line cut short at a NUL byte: it is written back whole.
    entry->defer(static_cast<std::size_t>(name_length),
                 takes_password && length == entry->raw_length());
    return true;
  }
  return keep_parsed_record(db, entry, db->ops->parse(line));
}

// Turns one logical line read from the raw slice into an entry at the tail;
// false with errno set. logical is the line without its newline, length
// bytes long.
bool append_loaded_line(text_db *db, const char *logical, std::size_t length,
                        const raw_slice &raw) {
  if (raw.length > UINT32_MAX) {
    errno = EOVERFLOW;
    return false;
  }
  text_db_entry *entry =
      new_loaded_entry(db, 0, static_cast<std::uint32_t>(raw.length));
  if (entry == nullptr) {
    return false;
  }
  if (!give_line(db, entry, logical, length, raw) ||
      !attach_record(db, entry, length)) {
    text_db_free_entry(db, entry);
    errno = ENOMEM;
    return false;
  }
  link_at_tail(db, entry);
  return true;
}

// Cuts the loaded text into entries with the read_line slot, run over the
// text as a stream with a buffer large enough for any line in it, so that
// no line is cut at the buffer's end. Each entry's raw bytes are what the
// slot consumed for it. For a binding with a read_line slot of its own (the
// tests' pair format), and for a text of 2 GiB or more, which the engine's
// own splitter does not take. False with errno set.
bool split_with_slot(text_db *db) {
  owned_stream text(fmemopen(db->loaded_text, db->loaded_length, "r"));
  // Untouched pages of a large buffer cost nothing, so the buffer can be as
  // large as the text; the slot's size is an int, though.
  auto size =
      static_cast<int>(std::min<std::size_t>(db->loaded_length + 2, INT_MAX));
  malloc_ptr<char> logical(static_cast<char *>(std::malloc(size)));
  if (text == nullptr || logical == nullptr) {
    errno = ENOMEM;
    return false;
  }
  std::size_t start = 0;
  while (start < db->loaded_length &&
         db->ops->read_line(logical.get(), size, text.get()) == logical.get()) {
    long end = std::ftell(text.get());
    if (end < 0) {
      return false;
    }
    // Only a size capped below the text's length can be filled.
    if (size == INT_MAX && line_goes_on(logical.get(), size, text.get())) {
      errno = EOVERFLOW;
      return false;
    }
    auto end_offset = static_cast<std::size_t>(end);
    if (end_offset <= start) {
      break;
    }
    char *newline = std::strrchr(logical.get(), '\n');
    if (newline != nullptr) {
      *newline = '\0';
    }
    if (!append_loaded_line(db, logical.get(), std::strlen(logical.get()),
                            slice_between(db, start, end_offset))) {
      return false;
    }
    start = end_offset;
  }
  return true;
}

// One logical line as read_continued_line reads it from `start`: physical
// lines, each up to and with its newline, are joined while one ends in
// backslash-newline, and the text of the last is cut at a NUL byte.
struct continued_line {
  std::size_t end;     // where the next line starts
  std::size_t length;  // of the logical line, without its newline
  bool joined;         // pieces were joined: the line is text of its own
};

continued_line next_continued_line(const char *text, std::size_t text_length,
                                   std::size_t start, std::string *joined) {
  std::size_t at = start;
  bool continued = false;
  for (;;) {
    const char *piece = text + at;
    std::size_t left = text_length - at;
    // The text is terminated after its end: the first newline or NUL byte
    // is found in one pass, and a newline after a NUL byte in a second.
    const char *stop = strchrnul(piece, '\n');
    const char *nul = nullptr;
    const char *newline = stop;
    if (*stop != '\n') {
      nul = stop < text + text_length ? stop : nullptr;
      newline = static_cast<const char *>(std::memchr(
          stop, '\n', static_cast<std::size_t>(text + text_length - stop)));
    }
    std::size_t piece_length =
        newline != nullptr ? static_cast<std::size_t>(newline - piece) + 1
                           : left;
    bool goes_on = nul == nullptr && newline != nullptr && piece_length >= 2 &&
                   piece[piece_length - 2] == '\\';
    if (goes_on) {
      if (!continued) {
        joined->clear();
      }
      joined->append(piece, piece_length - 2);
      continued = true;
      at += piece_length;
      if (at < text_length) {
        continue;
      }
      return {at, joined->size(), true};
    }
    // The text of the last piece: up to a NUL byte, or without its newline.
    std::size_t kept = nul != nullptr ? static_cast<std::size_t>(nul - piece)
                       : newline != nullptr ? piece_length - 1
                                            : piece_length;
    at += piece_length;
    if (!continued) {
      return {at, kept, false};
    }
    joined->append(piece, kept);
    return {at, joined->size(), true};
  }
}

// Where the first newline or NUL byte from `at` on is, found a word at a
// time; the text's length when there is neither.
std::size_t line_stop(const char *text, std::size_t length, std::size_t at) {
  for (; at + 8 <= length; at += 8) {
    std::uint64_t word = load_word_in_order(text + at);
    std::uint64_t stops = byte_matches(word, '\n') | byte_matches(word, '\0');
    if (stops != 0) {
      return at + static_cast<std::size_t>(std::countr_zero(stops)) / 8;
    }
  }
  while (at < length && text[at] != '\n' && text[at] != '\0') {
    at++;
  }
  return at;
}

// Whether the line from `start` is a plain one, nearly every line: it ends
// in a newline at `stop`, before any NUL byte, and goes on to no other, as
// it would after a backslash.
bool is_plain_line(const char *text, std::size_t length, std::size_t start,
                   std::size_t stop) {
  return stop < length && text[stop] == '\n' &&
         (stop == start || text[stop - 1] != '\\');
}

// What append_loaded_line makes of a plain line, its newline at `newline`,
// within the first 4 GiB of the text: an entry that keeps the line in
// place. False with ENOMEM.
bool append_plain_line(text_db *db, std::size_t start, std::size_t newline) {
  text_db_entry *entry =
      new_loaded_entry(db, static_cast<std::uint32_t>(start),
                       static_cast<std::uint32_t>(newline - start));
  if (entry == nullptr) {
    return false;
  }
  db->loaded_text[newline] = '\0';
  if (!attach_record(db, entry, newline - start)) {
    text_db_free_entry(db, entry);
    errno = ENOMEM;
    return false;
  }
  link_at_tail(db, entry);
  return true;
}

// What split_with_slot does with read_continued_line, without a stream: the
// same lines, found a word at a time over the text, and those that are not
// plain ones with memchr. Only for a text shorter than 2 GiB.
bool split_continued_lines(text_db *db) {
  std::string joined;
  try {
    for (std::size_t start = 0; start < db->loaded_length;) {
      std::size_t stop = line_stop(db->loaded_text, db->loaded_length, start);
      if (is_plain_line(db->loaded_text, db->loaded_length, start, stop)) {
        if (!append_plain_line(db, start, stop)) {
          return false;
        }
        start = stop + 1;
        continue;
      }
      continued_line line = next_continued_line(
          db->loaded_text, db->loaded_length, start, &joined);
      const char *logical =
          line.joined ? joined.c_str() : db->loaded_text + start;
      if (!append_loaded_line(db, logical, line.length,
                              slice_between(db, start, line.end))) {
        return false;
      }
      start = line.end;
    }
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

// The newlines of the text, counted sixteen bytes at a time, in lanes that
// the compiler maps to the target's vector instructions.
std::size_t count_newlines(const char *text, std::size_t length) {
  using bytes = unsigned char __attribute__((vector_size(16)));
  constexpr bytes newlines = {'\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n',
                              '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n'};
  std::size_t count = 0;
  std::size_t at = 0;
  while (at + 16 <= length) {
    // Each lane counts up to 255 before the lanes are summed.
    bytes lanes = {};
    for (int round = 0; round < 255 && at + 16 <= length; round++, at += 16) {
      bytes block;
      std::memcpy(&block, text + at, sizeof block);
      // A match is all ones: subtracting it adds one.
      lanes -= reinterpret_cast<bytes>(block == newlines);
    }
    for (std::size_t lane = 0; lane < sizeof lanes; lane++) {
      count += lanes[lane];
    }
  }
  return count +
         static_cast<std::size_t>(std::count(text + at, text + length, '\n'));
}

// Room for an entry per line of the text, counted by its newlines.
bool reserve_entries(text_db *db) {
  std::size_t lines = count_newlines(db->loaded_text, db->loaded_length) + 1;
  text_db_store *store = db->store;
  if (lines > SIZE_MAX / sizeof(text_db_entry) ||
      !store->entries.allocate(lines * sizeof(text_db_entry))) {
    errno = ENOMEM;
    return false;
  }
  store->loaded = reinterpret_cast<text_db_entry *>(store->entries.data());
  store->loaded_capacity = lines;
  return true;
}

// Cuts the loaded text into entries; the standard continued-line slot is
// run without a stream while every line fits its int size.
bool split_loaded_text(text_db *db) {
  if (db->loaded_length == 0) {
    return true;
  }
  if (!reserve_entries(db)) {
    return false;
  }
  if (db->ops->read_line == read_continued_line &&
      db->loaded_length + 2 <= static_cast<std::size_t>(INT_MAX)) {
    return split_continued_lines(db);
  }
  return split_with_slot(db);
}

// Reads the open file into the list and runs the open hook; false with
// errno set on failure.
bool load_entries(text_db *db, int fd) {
  if (!read_whole_file(db, fd) || !split_loaded_text(db)) {
    return false;
  }
  return db->ops->open_hook == nullptr || db->ops->open_hook() != 0;
}

// Loads the database's file from its directory, or an empty list for a
// missing file opened with O_CREAT; the file is never created here, and
// only read: a commit replaces it. False with errno set and the store given
// back.
bool load_file(text_db *db, int dir, int mode) {
  owned_fd fd = open_regular_file(dir, db->dir.name.c_str(), O_RDONLY,
                                  &db->loaded_status);
  if (!fd) {
    if ((mode & O_CREAT) != 0 && errno == ENOENT) {
      return true;
    }
    errno_guard keep;
    drop_store(db);
    return false;
  }
  db->stream = fdopen(fd.get(), "r");
  if (db->stream == nullptr) {
    errno_guard keep;
    drop_store(db);
    return false;
  }
  fd.release();
  if (!load_entries(db, fileno(db->stream))) {
    errno_guard keep;
    free_entries(db);
    close_stream(db);
    return false;
  }
  return true;
}

}  // namespace

// A symbolic link counts, dangling or not: whatever it is, the name is
// taken. The path is looked up below the account root; a name that cannot
// be looked at counts as taken too, so that its load then fails instead
// of the file being passed over.
bool text_db_present(const char *path) {
  parent_directory parent;
  struct stat status;
  if (open_parent_in_root(path, &parent) &&
      fstatat(parent.dir.get(), parent.name.c_str(), &status,
              AT_SYMLINK_NOFOLLOW) == 0) {
    return true;
  }
  return errno != ENOENT && errno != ENOTDIR;
}

int text_db_set_name(text_db *db, const char *name) {
  std::snprintf(db->file_name, sizeof db->file_name, "%s", name);
  db->alt_name = true;
  db->dir = parent_directory();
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
  db->changes = 0;
  db->loaded_status = {};
  int dir = database_directory(db);
  if (dir < 0 || !make_store(db)) {
    errno_guard keep;
    release_database_directory(db);
    return 0;
  }
  if (!load_file(db, dir, mode)) {
    errno_guard keep;
    release_database_directory(db);
    return 0;
  }
  db->is_open = true;
  return 1;
}
