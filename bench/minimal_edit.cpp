// The least work any tool must do to store pre-encrypted group passwords:
// read both files and the input whole, find each name in a flat hash table,
// splice the new password fields into the lines while copying them out, and
// back up, write, sync and rename each file that changed. murrel_bench runs
// it beside murrel as the floor the command is held to, and checks that it
// leaves both files byte for byte as murrel does.
//
// It handles only what the benchmark's files hold: every line of both files
// ends with a newline and has a name ended by a colon, every group whose
// password is "x" has a group-shadow entry, no group is split over several
// lines, and no file reaches 4 GiB. It takes no locks, validates nothing
// else and frees nothing.
//
// minimal_edit ROOT: edits ROOT/etc/gshadow and ROOT/etc/group with the
// "name:password" lines of ROOT/input; exit status 1 on any failure, before
// anything is written when the input names an unknown group.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "scoped.h"

namespace {

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "minimal_edit: %s: %s\n", what.c_str(),
               std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void refuse(const char *name, std::size_t length,
                         const char *why) {
  std::fprintf(stderr, "minimal_edit: %.*s: %s\n", static_cast<int>(length),
               name, why);
  std::exit(1);
}

// One anonymous mapping that every buffer and table is cut from, never
// freed. Pages are faulted in only when touched, so reserving more than is
// used costs nothing; huge pages keep the faults and the table's TLB misses
// few.
class Arena {
 public:
  explicit Arena(std::size_t reserve) : size_(reserve) {
    void *base = mmap(nullptr, reserve, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
      fail("mmap");
    }
    madvise(base, reserve, MADV_HUGEPAGE);
    next_ = static_cast<char *>(base);
    end_ = next_ + reserve;
  }

  // Zero-filled, 64-byte aligned.
  template <typename T>
  T *take(std::size_t count) {
    std::size_t bytes = (count * sizeof(T) + 63) & ~std::size_t{63};
    if (bytes > static_cast<std::size_t>(end_ - next_)) {
      errno = ENOMEM;
      fail("arena of " + std::to_string(size_) + " bytes");
    }
    T *block = reinterpret_cast<T *>(next_);
    next_ += bytes;
    return block;
  }

  // Faults a block in now, writable, in one call: a table written at random
  // would otherwise take two faults per page, the first mapping the shared
  // zero page when an empty slot is read.
  template <typename T>
  void populate(T *block, std::size_t count) {
    madvise(block, count * sizeof(T), MADV_POPULATE_WRITE);
  }

  // Gives back the unused end of the block last taken.
  template <typename T>
  void shrink_last(T *block, std::size_t count) {
    next_ = reinterpret_cast<char *>(block) +
            ((count * sizeof(T) + 63) & ~std::size_t{63});
  }

 private:
  std::size_t size_;
  char *next_;
  char *end_;
};

// Eight bytes at p, in memory order from the lowest bit up.
std::uint64_t load_word(const char *p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return std::endian::native == std::endian::little ? word
                                                    : __builtin_bswap64(word);
}

// The high bit of each byte of word that equals byte: exact for the lowest
// such byte, which is the only one used.
std::uint64_t bytes_equal(std::uint64_t word, char byte) {
  std::uint64_t x =
      word ^ (0x0101010101010101u * static_cast<unsigned char>(byte));
  return (x - 0x0101010101010101u) & ~x & 0x8080808080808080u;
}

// A name: the text up to the first colon or newline, and its hash. The
// high bits of a multiplicative hash are its best, so the table indexes by
// them.
struct Name {
  std::uint32_t length;
  std::uint32_t hash;
};

Name scan_name(const char *p) {
  constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15u;
  std::uint64_t h = 0;
  for (std::uint32_t at = 0;; at += 8) {
    std::uint64_t word = load_word(p + at);
    std::uint64_t stops = bytes_equal(word, ':') | bytes_equal(word, '\n');
    if (stops != 0) {
      unsigned bits = static_cast<unsigned>(std::countr_zero(stops)) & ~7u;
      std::uint64_t kept =
          bits == 0 ? 0 : word & (~std::uint64_t{0} >> (64 - bits));
      h = (h ^ kept ^ bits) * multiplier;
      return {at + bits / 8, static_cast<std::uint32_t>(h >> 32)};
    }
    h = (h ^ word) * multiplier;
  }
}

// Open addressing with linear probing; line is the line number plus one,
// 0 marks an empty slot.
struct Slot {
  std::uint32_t hash;
  std::uint32_t line;
};

// A new password for a line, by its offset in the one buffer (never 0: a
// name and a colon come first) and length; offset 0 means none.
struct Password {
  std::uint32_t offset;
  std::uint32_t length;
};

// Room after each file in the buffer: word loads may run past the text, and
// a newline there ends a scan that found none in the file.
constexpr std::size_t padding = 64;

struct Database {
  std::string path;
  const char *text = nullptr;
  std::size_t size = 0;
  mode_t mode = 0;
  std::uint32_t *starts = nullptr;  // line i is text[starts[i], starts[i+1])
  std::uint32_t lines = 0;
  Slot *slots = nullptr;
  std::uint32_t mask = 0;
  int shift = 0;  // a name's home slot is its hash >> shift
  Password *passwords = nullptr;
  bool changed = false;

  std::uint32_t home(std::uint32_t hash) const { return hash >> shift; }
};

// Reads a file whole into buffer with as few reads as it takes (one).
void read_into(int fd, char *buffer, std::size_t size,
               const std::string &path) {
  for (std::size_t done = 0; done < size;) {
    ssize_t n = read(fd, buffer + done, size - done);
    if (n <= 0) {
      fail("read " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  buffer[size] = '\n';
}

// Where each line starts, found by scanning for newlines a word at a time.
void find_lines(Database &db, Arena &arena) {
  std::uint32_t *starts = arena.take<std::uint32_t>(db.size + 2);
  std::uint32_t lines = 0;
  std::size_t at = 0;
  for (; at + 8 <= db.size; at += 8) {
    std::uint64_t word = load_word(db.text + at);
    std::uint64_t x = word ^ 0x0a0a0a0a0a0a0a0au;
    // Exact for every byte: the high bit survives only where x is zero.
    std::uint64_t newlines =
        ~(((x & 0x7f7f7f7f7f7f7f7fu) + 0x7f7f7f7f7f7f7f7fu) | x) &
        0x8080808080808080u;
    while (newlines != 0) {
      starts[++lines] = static_cast<std::uint32_t>(
          at + static_cast<unsigned>(std::countr_zero(newlines)) / 8 + 1);
      newlines &= newlines - 1;
    }
  }
  for (; at < db.size; at++) {
    if (db.text[at] == '\n') {
      starts[++lines] = static_cast<std::uint32_t>(at + 1);
    }
  }
  starts[0] = 0;
  db.starts = starts;
  db.lines = lines;
  arena.shrink_last(starts, lines + 1);
}

// Names are hashed and looked up sixteen at a time, with the batches
// before still in flight, so that the misses of a batch overlap each other
// and the work on the batches around it.
constexpr std::uint32_t batch = 16;

// Fills the table in two stages: hash a batch of names and prefetch their
// home slots, then insert the batch before. A later line of a name that is
// there already lands further along its probe run, so lookups find the
// first, as murrel does.
void index_names(Database &db, Arena &arena) {
  int bits = 4;
  while ((std::uint64_t{1} << bits) < 2 * std::uint64_t{db.lines}) {
    bits++;
  }
  db.slots = arena.take<Slot>(std::size_t{1} << bits);
  db.mask = (std::uint32_t{1} << bits) - 1;
  db.shift = 32 - bits;
  arena.populate(db.slots, std::size_t{1} << bits);
  db.passwords = arena.take<Password>(db.lines);
  arena.populate(db.passwords, db.lines);
  std::uint32_t hashes[2][batch];
  for (std::uint32_t first = 0; first < db.lines + batch; first += batch) {
    std::uint32_t *hashed = hashes[first / batch % 2];
    for (std::uint32_t line = first; line < first + batch && line < db.lines;
         line++) {
      std::uint32_t hash = scan_name(db.text + db.starts[line]).hash;
      hashed[line - first] = hash;
      __builtin_prefetch(&db.slots[db.home(hash)], 1);
    }
    if (first == 0) {
      continue;
    }
    const std::uint32_t *ready = hashes[(first / batch + 1) % 2];
    for (std::uint32_t line = first - batch; line < first && line < db.lines;
         line++) {
      std::uint32_t hash = ready[line - (first - batch)];
      std::uint32_t at = db.home(hash);
      while (db.slots[at].line != 0) {
        at = (at + 1) & db.mask;
      }
      db.slots[at] = {hash, line + 1};
    }
  }
}

// Where the lookup of a name in one file stands: the slot its probe is
// at, and the line that slot names (plus one; 0: none, the name is not
// there).
struct Probe {
  std::uint32_t at;
  std::uint32_t line;
};

// Walks the probe run from p.at to the first slot of hash, or an empty one.
void probe(const Database &db, std::uint32_t hash, Probe &p) {
  Slot slot;
  while ((slot = db.slots[p.at]).line != 0 && slot.hash != hash) {
    p.at = (p.at + 1) & db.mask;
  }
  p.line = slot.line;
}

// Whether line starts with name and its colon (which the input has too),
// compared a word at a time: most names fit in one.
bool same_name(const char *line, const char *name, std::uint32_t length) {
  std::uint32_t bytes = length + 1, at = 0;
  for (; at + 8 <= bytes; at += 8) {
    if (load_word(line + at) != load_word(name + at)) {
      return false;
    }
  }
  std::uint32_t rest = bytes - at;
  std::uint64_t kept = rest == 0 ? 0 : ~std::uint64_t{0} >> (64 - 8 * rest);
  return ((load_word(line + at) ^ load_word(name + at)) & kept) == 0;
}

// The line of name in db, or -1. The probe has reached the first slot of
// the name's hash; another name of the same hash sends it further.
std::int64_t find_name(const Database &db, const char *name, Name key,
                       Probe p) {
  while (p.line != 0) {
    const char *line = db.text + db.starts[p.line - 1];
    if (same_name(line, name, key.length)) {
      return p.line - 1;
    }
    p.at = (p.at + 1) & db.mask;
    probe(db, key.hash, p);
  }
  return -1;
}

// One input line on its way through the stages.
struct Request {
  const char *name;
  Name key;
  Password password;
  Probe group, gshadow;
};

struct Batch {
  Request requests[batch];
  std::uint32_t count = 0;
};

// Stage one: cuts up to a batch of input lines from text[at, to) into
// names and passwords and prefetches their home slots. Returns where the
// next line starts.
std::size_t parse_batch(const char *buffer, std::size_t at, std::size_t to,
                        Batch &b, const Database &group,
                        const Database &gshadow) {
  for (b.count = 0; b.count < batch && at < to; b.count++) {
    Request &r = b.requests[b.count];
    r.name = buffer + at;
    r.key = scan_name(r.name);
    if (r.name[r.key.length] != ':') {
      refuse(r.name, r.key.length, "missing new password");
    }
    const char *password = r.name + r.key.length + 1;
    // The padding's newline ends a last line without one.
    const char *end = static_cast<const char *>(
        std::memchr(password, '\n', buffer + to + 1 - password));
    r.password = {static_cast<std::uint32_t>(password - buffer),
                  static_cast<std::uint32_t>(end - password)};
    at = static_cast<std::size_t>(end + 1 - buffer);
    r.group.at = group.home(r.key.hash);
    r.gshadow.at = gshadow.home(r.key.hash);
    __builtin_prefetch(&group.slots[r.group.at]);
    __builtin_prefetch(&gshadow.slots[r.gshadow.at]);
  }
  return at;
}

// Stage two: finds the slots of the names' hashes and prefetches the lines
// they name and their password entries.
void probe_batch(Batch &b, const Database &group, const Database &gshadow) {
  for (std::uint32_t k = 0; k < b.count; k++) {
    Request &r = b.requests[k];
    probe(group, r.key.hash, r.group);
    probe(gshadow, r.key.hash, r.gshadow);
    if (r.group.line != 0) {
      __builtin_prefetch(group.text + group.starts[r.group.line - 1]);
      __builtin_prefetch(&group.passwords[r.group.line - 1], 1);
    }
    if (r.gshadow.line != 0) {
      __builtin_prefetch(gshadow.text + gshadow.starts[r.gshadow.line - 1]);
      __builtin_prefetch(&gshadow.passwords[r.gshadow.line - 1], 1);
    }
  }
}

// Stage three: compares the names and records the new passwords; a group
// whose password is "x" keeps it only in the group-shadow file. A later
// line for the same group wins.
void apply_batch(const Batch &b, Database &group, Database &gshadow) {
  for (std::uint32_t k = 0; k < b.count; k++) {
    const Request &r = b.requests[k];
    std::int64_t g = find_name(group, r.name, r.key, r.group);
    if (g < 0) {
      refuse(r.name, r.key.length, "no such group");
    }
    const char *field = group.text + group.starts[g] + r.key.length + 1;
    bool shadowed = field[0] == 'x' && field[1] == ':';
    std::int64_t s = find_name(gshadow, r.name, r.key, r.gshadow);
    if (s >= 0) {
      gshadow.passwords[s] = r.password;
      gshadow.changed = true;
    } else if (shadowed) {
      refuse(r.name, r.key.length, "would need a new group-shadow entry");
    }
    if (!shadowed) {
      group.passwords[g] = r.password;
      group.changed = true;
    }
  }
}

// Runs the input through the three stages, a batch in each.
void apply_input(const char *buffer, std::size_t from, std::size_t to,
                 Database &group, Database &gshadow) {
  Batch batches[3];
  std::size_t at = from;
  for (unsigned n = 0;; n++) {
    Batch &first = batches[n % 3];
    at = parse_batch(buffer, at, to, first, group, gshadow);
    probe_batch(batches[(n + 2) % 3], group, gshadow);
    apply_batch(batches[(n + 1) % 3], group, gshadow);
    if (first.count == 0 && batches[(n + 2) % 3].count == 0) {
      return;
    }
  }
}

void write_exactly(int fd, const char *data, std::size_t size,
                   const std::string &path) {
  for (std::size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0) {
      fail("write " + path);
    }
    done += static_cast<std::size_t>(n);
  }
}

// Writes through a fixed buffer; a piece that is as large as the buffer
// goes out directly.
class Writer {
 public:
  Writer(int fd, const std::string &path) : fd_(fd), path_(path) {}

  void put(const char *data, std::size_t size) {
    if (size > sizeof buffer_ - used_) {
      flush();
      if (size >= sizeof buffer_) {
        write_exactly(fd_, data, size, path_);
        return;
      }
    }
    std::memcpy(buffer_ + used_, data, size);
    used_ += size;
  }

  void flush() {
    write_exactly(fd_, buffer_, used_, path_);
    used_ = 0;
  }

 private:
  int fd_;
  const std::string &path_;
  static char buffer_[256 * 1024];
  std::size_t used_ = 0;
};

char Writer::buffer_[256 * 1024];

owned_fd create(const std::string &path, mode_t mode) {
  owned_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                   mode & 0664));
  if (!fd) {
    fail("open " + path);
  }
  return fd;
}

void sync_and_close(owned_fd &fd, const std::string &path) {
  if (fsync(fd.get()) != 0) {
    fail("fsync " + path);
  }
  if (close(fd.release()) != 0) {
    fail("close " + path);
  }
}

// The old text with each new password spliced over the second field of its
// line.
void write_spliced(const Database &db, const char *buffer, Writer &out) {
  const char *copied = db.text;
  for (std::uint32_t i = 0; i < db.lines; i++) {
    Password password = db.passwords[i];
    if (password.offset == 0) {
      continue;
    }
    const char *field = db.text + db.starts[i];
    field += scan_name(field).length + 1;
    const char *end = field;
    while (*end != ':' && *end != '\n') {
      end++;
    }
    out.put(copied, static_cast<std::size_t>(field - copied));
    out.put(buffer + password.offset, password.length);
    copied = end;
  }
  out.put(copied, static_cast<std::size_t>(db.text + db.size - copied));
  out.flush();
}

void commit(const Database &db, const char *buffer) {
  if (!db.changed) {
    return;
  }
  std::string backup = db.path + "-", next = db.path + "+";
  owned_fd old_copy = create(backup, db.mode);
  write_exactly(old_copy.get(), db.text, db.size, backup);
  sync_and_close(old_copy, backup);
  owned_fd out = create(next, db.mode);
  {
    Writer writer(out.get(), next);
    write_spliced(db, buffer, writer);
  }
  sync_and_close(out, next);
  if (rename(next.c_str(), db.path.c_str()) != 0) {
    fail("rename " + db.path);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: minimal_edit ROOT\n");
    return 2;
  }
  std::string root = argv[1];
  Database group, gshadow;
  group.path = root + "/etc/group";
  gshadow.path = root + "/etc/gshadow";
  std::string input_path = root + "/input";

  const std::string *paths[] = {&group.path, &gshadow.path, &input_path};
  owned_fd fds[3];
  std::size_t sizes[3];
  mode_t modes[3];
  std::size_t total = 0;
  for (int f = 0; f < 3; f++) {
    fds[f].reset(open(paths[f]->c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!fds[f] || fstat(fds[f].get(), &status) != 0) {
      fail("open " + *paths[f]);
    }
    sizes[f] = static_cast<std::size_t>(status.st_size);
    modes[f] = status.st_mode & 07777;
    total += sizes[f] + padding;
  }
  // The buffer, then per file at most a start, four slots and a password
  // per byte, and room for the smallest table and the alignment.
  Arena arena(total + (sizes[0] + sizes[1] + 4) * (4 + 4 * 8 + 8) + (1u << 20));
  char *buffer = arena.take<char>(total);
  std::size_t offsets[3];
  for (std::size_t f = 0, at = 0; f < 3; at += sizes[f] + padding, f++) {
    offsets[f] = at;
    read_into(fds[f].get(), buffer + at, sizes[f], *paths[f]);
  }
  for (auto [db, f] : {std::pair{&group, 0}, {&gshadow, 1}}) {
    db->text = buffer + offsets[f];
    db->size = sizes[f];
    db->mode = modes[f];
    find_lines(*db, arena);
    index_names(*db, arena);
  }
  apply_input(buffer, offsets[2], offsets[2] + sizes[2], group, gshadow);
  commit(gshadow, buffer);
  commit(group, buffer);
  return 0;
}
