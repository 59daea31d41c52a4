// The least in-memory edit any tool must do to store pre-encrypted group
// passwords: read both files and the input whole, index the names, replace
// the password fields, then back up, write, sync and rename each file.
// murrel_bench runs it beside murrel as a floor; it handles only what the
// benchmark's files need (every group that gets a password also has a
// group-shadow entry, no split groups).
//
// minimal_edit ROOT: edits ROOT/etc/gshadow and ROOT/etc/group with the
// "name:password" lines of ROOT/input; exit status 1 on any failure, before
// anything is written when the input names an unknown group.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The benchmark programs do without the library, but share its header-only
// descriptor owner.
#include "../lib/scoped.h"

namespace {

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "minimal_edit: %s: %s\n", what.c_str(),
               std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void refuse(std::string_view name, const char *why) {
  std::fprintf(stderr, "minimal_edit: %.*s: %s\n",
               static_cast<int>(name.size()), name.data(), why);
  std::exit(1);
}

// A file's whole contents in one uninitialised buffer, and its mode.
struct Contents {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
  mode_t mode = 0;
  std::string_view text() const { return {bytes.get(), size}; }
};

Contents read_whole(const std::string &path) {
  owned_fd in(open(path.c_str(), O_RDONLY));
  struct stat status {};
  if (!in || fstat(in.get(), &status) != 0) {
    fail("open " + path);
  }
  Contents contents;
  contents.size = static_cast<std::size_t>(status.st_size);
  contents.mode = status.st_mode & 07777;
  contents.bytes = std::make_unique_for_overwrite<char[]>(contents.size);
  for (std::size_t done = 0; done < contents.size;) {
    ssize_t n =
        read(in.get(), contents.bytes.get() + done, contents.size - done);
    if (n <= 0) {
      fail("read " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  return contents;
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

// A line cut around its second field: head ends with the first colon, tail
// runs from the second colon through the newline. A line without a colon is
// all head.
struct Fields {
  std::string_view head, password, tail;
};

Fields split_fields(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return {line, {}, {}};
  }
  std::string_view rest = line.substr(colon + 1);
  std::size_t second = rest.find_first_of(":\n");
  if (second == std::string_view::npos) {
    second = rest.size();
  }
  return {line.substr(0, colon + 1), rest.substr(0, second),
          rest.substr(second)};
}

// One line of a database file and its password as it is now; the fields
// around it are found again when the line is written, which keeps the
// entry small.
struct Entry {
  std::string_view line, password;
  bool has_name() const { return line.find(':') != std::string_view::npos; }
  std::string_view name() const { return line.substr(0, line.find(':')); }
};

// Calls take(line) for each line of text, its newline included.
template <typename Take>
void for_each_line(std::string_view text, Take take) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    end = end == std::string_view::npos ? text.size() : end + 1;
    take(text.substr(0, end));
    text.remove_prefix(end);
  }
}

std::vector<Entry> split_entries(std::string_view text) {
  std::vector<Entry> entries;
  auto lines = std::count(text.begin(), text.end(), '\n');
  entries.reserve(static_cast<std::size_t>(lines) + 1);
  for_each_line(text, [&](std::string_view line) {
    entries.push_back({line, split_fields(line).password});
  });
  return entries;
}

// Open addressing with linear probing over entry numbers plus one (0 is an
// empty slot); the first entry of a name wins, as a lookup by name finds it.
class NameIndex {
 public:
  explicit NameIndex(std::vector<Entry> &entries) : entries_(entries) {
    std::size_t capacity = 16;
    while (capacity < 2 * entries.size()) {
      capacity *= 2;
    }
    slots_.assign(capacity, 0);
    for (std::size_t i = 0; i < entries.size(); i++) {
      if (entries[i].has_name()) {
        std::uint32_t &slot = slot_for(entries[i].name());
        if (slot == 0) {
          slot = static_cast<std::uint32_t>(i + 1);
        }
      }
    }
  }

  Entry *find(std::string_view name) {
    std::uint32_t slot = slot_for(name);
    return slot == 0 ? nullptr : &entries_[slot - 1];
  }

 private:
  std::uint32_t &slot_for(std::string_view name) {
    std::size_t mask = slots_.size() - 1;
    for (std::size_t at = std::hash<std::string_view>{}(name)&mask;;
         at = (at + 1) & mask) {
      std::uint32_t slot = slots_[at];
      if (slot == 0 || entries_[slot - 1].name() == name) {
        return slots_[at];
      }
    }
  }

  std::vector<Entry> &entries_;
  std::vector<std::uint32_t> slots_;
};

// A group whose password is "x" keeps it there only in the group-shadow file.
void apply(std::string_view line, NameIndex &groups, NameIndex &gshadows) {
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    refuse(line, "missing new password");
  }
  std::string_view name = line.substr(0, colon);
  std::string_view password = line.substr(colon + 1);
  Entry *group = groups.find(name);
  if (group == nullptr) {
    refuse(name, "no such group");
  }
  Entry *gshadow = gshadows.find(name);
  bool shadowed = group->password == "x";
  if (gshadow == nullptr && shadowed) {
    refuse(name, "would need a new group-shadow entry");
  }
  if (gshadow != nullptr) {
    gshadow->password = password;
  }
  if (!shadowed) {
    group->password = password;
  }
}

// Writes through a fixed buffer so that the new file never exists whole in
// memory.
class BufferedWriter {
 public:
  BufferedWriter(int fd, const std::string &path) : fd_(fd), path_(path) {}
  BufferedWriter(const BufferedWriter &) = delete;
  BufferedWriter &operator=(const BufferedWriter &) = delete;

  void put(std::string_view text) {
    if (used_ + text.size() > sizeof buffer_) {
      flush();
    }
    if (text.size() > sizeof buffer_) {
      write_exactly(fd_, text.data(), text.size(), path_);
      return;
    }
    std::memcpy(buffer_ + used_, text.data(), text.size());
    used_ += text.size();
  }

  void flush() {
    write_exactly(fd_, buffer_, used_, path_);
    used_ = 0;
  }

 private:
  int fd_;
  const std::string &path_;
  char buffer_[256 * 1024];
  std::size_t used_ = 0;
};

void sync_and_close(owned_fd &out, const std::string &path) {
  if (fsync(out.get()) != 0) {
    fail("fsync " + path);
  }
  int fd = out.release();
  if (close(fd) != 0) {
    fail("close " + path);
  }
}

int create(const std::string &path, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) {
    fail("open " + path);
  }
  return fd;
}

void write_backup(const std::string &path, const Contents &old) {
  owned_fd out(create(path, old.mode));
  write_exactly(out.get(), old.bytes.get(), old.size, path);
  sync_and_close(out, path);
}

void write_entries(const std::string &path, mode_t mode,
                   const std::vector<Entry> &entries) {
  owned_fd out(create(path, mode));
  {
    BufferedWriter writer(out.get(), path);
    for (const Entry &entry : entries) {
      Fields fields = split_fields(entry.line);
      writer.put(fields.head);
      writer.put(entry.password);
      writer.put(fields.tail);
    }
    writer.flush();
  }
  sync_and_close(out, path);
}

void commit(const std::string &path, const Contents &old,
            const std::vector<Entry> &entries) {
  write_backup(path + "-", old);
  write_entries(path + "+", old.mode, entries);
  if (rename((path + "+").c_str(), path.c_str()) != 0) {
    fail("rename " + path);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: minimal_edit ROOT\n");
    return 2;
  }
  std::string root = argv[1];
  std::string group_path = root + "/etc/group";
  std::string gshadow_path = root + "/etc/gshadow";
  Contents group = read_whole(group_path);
  Contents gshadow = read_whole(gshadow_path);
  Contents input = read_whole(root + "/input");
  std::vector<Entry> group_entries = split_entries(group.text());
  std::vector<Entry> gshadow_entries = split_entries(gshadow.text());
  NameIndex groups(group_entries);
  NameIndex gshadows(gshadow_entries);
  for_each_line(input.text(),
                [&](std::string_view line) { apply(line, groups, gshadows); });
  commit(gshadow_path, gshadow, gshadow_entries);
  commit(group_path, group, group_entries);
  return 0;
}
