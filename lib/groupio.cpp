#include "groupio.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common.h"
#include "lineio.h"
#include "list.h"
#include "logindefs.h"
#include "numparse.h"
#include "packed.h"
#include "scoped.h"
#include "testing.h"

namespace {

constexpr std::size_t LINE_HEADROOM = 1000;
constexpr std::ptrdiff_t MEMBER_SLOTS_STEP = 100;
constexpr gid_t INVALID_GID = static_cast<gid_t>(-1);

// The parser's storage, reused by every line for the rest of the process.
struct group_parser {
  char *buffer = nullptr;
  std::size_t capacity = 0;
  struct group record = {};
  char **members = nullptr;
  std::ptrdiff_t member_slots = 0;
};
group_parser parser;

bool reserve_line_buffer(std::size_t length) {
  if (length + 1 <= parser.capacity) {
    return true;
  }
  std::free(parser.buffer);
  parser.buffer = static_cast<char *>(std::malloc(length + LINE_HEADROOM));
  parser.capacity = parser.buffer != nullptr ? length + LINE_HEADROOM : 0;
  return parser.buffer != nullptr;
}

// The one parse of a group line, split in place: three or four fields, the
// third a gid (an empty one fails the conversion too). Gives the record its
// name, password and gid, and the member field (null when there is none)
// for the caller's list; false for a line that is not a group.
bool group_from_fields(char *line, struct group *gr, char **members) {
  char *fields[4];
  int count = split_colon_fields(line, fields, 4);
  if (count < 3 || count > 4 || parse_gid_text(fields[2], &gr->gr_gid) == 0) {
    return false;
  }
  gr->gr_name = fields[0];
  gr->gr_passwd = fields[1];
  *members = count == 4 ? fields[3] : nullptr;
  return true;
}

// Makes room for one more slot at position count.
bool reserve_member_slot(std::ptrdiff_t count) {
  if (count < parser.member_slots) {
    return true;
  }
  std::ptrdiff_t slots = count + MEMBER_SLOTS_STEP;
  void *grown = std::realloc(parser.members, slots * sizeof(char *));
  if (grown == nullptr) {
    std::free(parser.members);
    parser.members = nullptr;
    parser.member_slots = 0;
    return false;
  }
  parser.members = static_cast<char **>(grown);
  parser.member_slots = slots;
  return true;
}

// Into the parser's member array, which grows 100 slots at a time.
bool split_members(char *text) {
  return split_name_field(text, 0, [](std::size_t count) {
           return reserve_member_slot(static_cast<std::ptrdiff_t>(count))
                      ? parser.members
                      : nullptr;
         }) != nullptr;
}

using record_slots =
    typed_record_slots<struct group, grent_copy, grent_release, grent_key,
                       grent_from_line, grent_write, grent_check>;
using fast_slots =
    typed_fast_slots<struct group, grent_name_length, grent_packed_size,
                     grent_pack, grent_parse_into, grent_format>;

const text_db_ops group_ops = {
    .copy = record_slots::copy_slot,
    .release = record_slots::release_slot,
    .key = record_slots::key_slot,
    .parse = record_slots::parse_slot,
    .put = record_slots::put_slot,
    .read_line = read_continued_line,
    .write_text = write_line_text,
    .open_hook = group_open_hook,
    .close_hook = group_close_hook,
    .check = record_slots::check_slot,
    .name_length = fast_slots::name_length_slot,
    .packed_size = fast_slots::packed_size_slot,
    .pack = fast_slots::pack_slot,
    .parsed_size = grent_parsed_size,
    .parse_into = fast_slots::parse_into_slot,
    .format = fast_slots::format_slot,
    .password_field = second_colon_field_after,
    .password_writable = password_field_writable,
};

text_db group_db = {
    .file_name = "/etc/group",
    .ops = &group_ops,
    .create_mode = 0644,
    .create_uid = 0,
    .create_gid = 0,
};

// The record an entry of the group file keeps.
const struct group *record_of(const text_db_entry *entry) {
  return static_cast<const struct group *>(
      text_db_entry_kept_record(&group_db, entry));
}

int member_cap() { return logindefs_get_num("MAX_MEMBERS_PER_GROUP", 0); }

// Lines of one group share name, password and gid; the first such entry is
// the one the later lines merge into.
struct group_identity {
  std::string_view name;
  std::string_view password;
  gid_t gid;
  bool operator==(const group_identity &) const = default;
};

struct group_identity_hash {
  std::size_t operator()(const group_identity &identity) const {
    std::hash<std::string_view> text_hash;
    return text_hash(identity.name) ^ (text_hash(identity.password) * 31) ^
           (std::hash<gid_t>()(identity.gid) * 131);
  }
};

group_identity identity_of(const struct group *gr) {
  return {gr->gr_name, gr->gr_passwd, gr->gr_gid};
}

// Entries that are not on the list, freed with this object unless they are
// handed on (and the vector cleared) first, so that a failure leaks nothing.
struct detached_entries {
  detached_entries() = default;
  detached_entries(const detached_entries &) = delete;
  detached_entries &operator=(const detached_entries &) = delete;
  ~detached_entries() { free_all(); }
  void free_all() {
    for (text_db_entry *entry : entries) {
      text_db_free_entry(&group_db, entry);
    }
    entries.clear();
  }
  std::vector<text_db_entry *> entries;
};

// The first line of a group and the later lines taken out of the list to be
// merged into it.
struct merge_target {
  explicit merge_target(text_db_entry *first) : entry(first) {}
  text_db_entry *entry;
  detached_entries later_lines;
};

// The first line's members in their order (repeats included), then each
// member of the later lines not placed yet, ended by a null pointer. The
// names are those of the old records, not copies.
std::vector<char *> united_members(const merge_target &target) {
  char *const *first = record_of(target.entry)->gr_mem;
  std::vector<char *> united(first, first + list_length(first));
  std::unordered_set<std::string_view> placed(united.begin(), united.end());
  for (const text_db_entry *later : target.later_lines.entries) {
    for (char *const *name = record_of(later)->gr_mem; *name != nullptr;
         name++) {
      if (placed.insert(*name).second) {
        united.push_back(*name);
      }
    }
  }
  united.push_back(nullptr);
  return united;
}

// A copy of the record with another member list.
struct group *copy_with_members(const struct group *gr, char **members) {
  struct group composed = *gr;
  composed.gr_mem = members;
  return grent_copy(&composed);
}

// Gives the first line of the group the joined lines, written back as they
// were read, and a fresh record with the united member list, and frees the
// later lines; false when memory runs out. Throws std::bad_alloc as well.
bool merge_lines(merge_target &target) {
  if (target.later_lines.entries.empty()) {
    return true;
  }
  text_db_entry *first = target.entry;
  std::vector<char *> united = united_members(target);
  struct group *merged = copy_with_members(record_of(first), united.data());
  if (merged == nullptr) {
    return false;
  }
  if (!text_db_join_lines(&group_db, first, target.later_lines.entries) ||
      !text_db_entry_set_record(&group_db, first, merged)) {
    grent_release(merged);
    return false;
  }
  target.later_lines.free_all();
  return true;
}

// A changed entry for one more line of the group: its name, password and
// gid, and a copy of the given members. Throws std::bad_alloc as well.
text_db_entry *new_line_of(const struct group *gr, char *const *members,
                           std::size_t count) {
  std::vector<char *> share(members, members + count);
  share.push_back(nullptr);
  struct group *part = copy_with_members(gr, share.data());
  if (part == nullptr) {
    return nullptr;
  }
  text_db_entry *entry = text_db_new_entry(nullptr, part, true);
  if (entry == nullptr) {
    grent_release(part);
  }
  return entry;
}

// Keeps the first cap members in the record and copies each following share
// of cap members (the last one may be smaller) into a new entry, linked in
// order after it. All entries are made before the record is cut short, so
// running out of memory changes nothing; and since every share is carved
// out at once, a long group costs time in proportion to its members.
bool split_after(text_db_entry *entry, std::size_t cap) {
  auto *gr =
      static_cast<struct group *>(text_db_entry_record(&group_db, entry));
  std::size_t n = list_length(gr->gr_mem);
  detached_entries parts;
  try {
    parts.entries.reserve((n - 1) / cap);
    for (std::size_t start = cap; start < n; start += cap) {
      text_db_entry *part =
          new_line_of(gr, gr->gr_mem + start, std::min(cap, n - start));
      if (part == nullptr) {
        return false;
      }
      parts.entries.push_back(part);
    }
  } catch (const std::bad_alloc &) {
    return false;
  }
  gr->gr_mem[cap] = nullptr;
  text_db_entry *last = entry;
  for (text_db_entry *part : parts.entries) {
    text_db_link_after(&group_db, part, last);
    last = part;
  }
  parts.entries.clear();
  return true;
}

// Whether a changed entry may have more members than the limit. A spliced
// entry has its line's members, at most one more than the line has commas:
// most need no record made to tell.
bool may_exceed(const text_db_entry *entry, std::size_t limit) {
  if (!entry->is_spliced()) {
    return entry->keeps_record();
  }
  const char *line = text_db_entry_line(&group_db, entry);
  auto commas = static_cast<std::size_t>(
      std::count(line, line + entry->raw_length(), ','));
  return commas + 1 > limit;
}

}  // namespace

struct group *grent_from_line(const char *line) {
  std::size_t length = std::strlen(line);
  if (!reserve_line_buffer(length)) {
    return nullptr;
  }
  std::memcpy(parser.buffer, line, length + 1);
  char *newline = std::strrchr(parser.buffer, '\n');
  if (newline != nullptr) {
    *newline = '\0';
  }
  char *members;
  if (!group_from_fields(parser.buffer, &parser.record, &members)) {
    return nullptr;
  }
  if (!split_members(members)) {
    parser.record.gr_mem = nullptr;
    return nullptr;
  }
  parser.record.gr_mem = parser.members;
  return &parser.record;
}

grent_parser_capacities grent_parser_state() {
  return {parser.capacity, parser.member_slots};
}

int grent_check(const struct group *gr) {
  if (gr == nullptr ||
      !field_writable(gr->gr_name, ":\n", null_field::refused) ||
      !field_writable(gr->gr_passwd, ":\n", null_field::refused) ||
      gr->gr_gid == INVALID_GID ||
      // Any member may end a line: a long group is split between members.
      !names_writable(gr->gr_mem, true)) {
    return -1;
  }
  return 0;
}

namespace {

// Whether the text is one to nine digits: a gid parse_gid_field takes, as
// nearly every line's is, without a call.
bool is_short_number(const char *begin, const char *end) {
  if (begin == end || end - begin > 9) {
    return false;
  }
  for (const char *at = begin; at != end; at++) {
    if (*at < '0' || *at > '9') {
      return false;
    }
  }
  return true;
}

// Whether a gid field is written back as it is, and passes the check.
bool gid_field_round_trips(std::string_view field) {
  if (field.empty() || field.size() > 10 ||
      (field[0] == '0' && field.size() > 1)) {
    return false;
  }
  std::uint64_t gid = 0;
  for (char digit : field) {
    if (digit < '0' || digit > '9') {
      return false;
    }
    gid = gid * 10 + static_cast<std::uint64_t>(digit - '0');
  }
  return gid < INVALID_GID;
}

}  // namespace

// What grent_from_line checks: three or four fields, the third a gid. A
// line takes a password as it stands when it has all four fields, a gid
// written as grent_write writes it, and a member list that reads back as
// it is.
long grent_name_length(const char *line, std::size_t length,
                       bool *takes_password) {
  first_colons colons = find_first_colons(line, length);
  if (colons.count < 2 || colons.count > 3) {
    return -1;
  }
  const char *gid_start = line + colons.at[1] + 1;
  const char *gid_end = line + (colons.count == 3 ? colons.at[2] : length);
  bool short_number = is_short_number(gid_start, gid_end);
  gid_t gid;
  if (!short_number && parse_gid_field(gid_start, gid_end, &gid) == 0) {
    return -1;
  }
  if (takes_password != nullptr) {
    std::string_view gid_text(gid_start,
                              static_cast<std::size_t>(gid_end - gid_start));
    // Nine digits or fewer always make a valid gid: only a leading zero
    // keeps it from reading back as it is.
    bool gid_round_trips = short_number
                               ? gid_text[0] != '0' || gid_text.size() == 1
                               : gid_field_round_trips(gid_text);
    *takes_password =
        colons.count == 3 && gid_round_trips &&
        member_field_round_trips(field_between(line, length, colons, 3));
  }
  return static_cast<long>(colons.at[0]);
}

std::size_t grent_parsed_size(const char *line) {
  return parsed_block_size<struct group>(line, 1);
}

struct group *grent_parse_into(const char *line, void *block) {
  parsed_block<struct group> parsed(line, block, 1);
  struct group *gr = parsed.record;
  char *members;
  if (!group_from_fields(parsed.text, gr, &members)) {
    return nullptr;
  }
  gr->gr_mem = parsed.split_list(members);
  return gr;
}

std::size_t grent_packed_size(const struct group *gr) {
  record_packer packer;
  packer.count_text(gr->gr_name);
  packer.count_text(gr->gr_passwd);
  packer.count_list(gr->gr_mem);
  return packer.block_size(sizeof(struct group));
}

namespace {

struct group *pack_group(const struct group *gr, record_packer &packer,
                         void *block) {
  auto *copy =
      static_cast<struct group *>(packer.place(block, sizeof(struct group)));
  copy->gr_gid = gr->gr_gid;
  copy->gr_name = packer.put_text(gr->gr_name);
  copy->gr_passwd = packer.put_text(gr->gr_passwd);
  copy->gr_mem = packer.put_list(gr->gr_mem);
  return copy;
}

// The digits of the number at the end of the buffer; their count.
std::size_t decimal_digits(unsigned long number, char (&buffer)[16]) {
  char *at = buffer + sizeof buffer;
  do {
    *--at = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  return static_cast<std::size_t>(buffer + sizeof buffer - at);
}

char *append(char *at, const char *text, std::size_t length) {
  std::memcpy(at, text, length);
  return at + length;
}

}  // namespace

struct group *grent_pack(const struct group *gr, void *block) {
  record_packer packer;
  packer.count_text(gr->gr_name);
  packer.count_text(gr->gr_passwd);
  packer.count_list(gr->gr_mem);
  return pack_group(gr, packer, block);
}

// The one writer of group lines: "name:password:gid:" ("name:password::"
// for a name that begins with "+" or "-"), the members joined by commas,
// and a newline, as the C library's putgrent writes it.
std::size_t grent_format(const struct group *gr, char *buffer,
                         std::size_t size) {
  char gid_digits[16];
  bool marker = gr->gr_name[0] == '+' || gr->gr_name[0] == '-';
  std::size_t gid = marker ? 0 : decimal_digits(gr->gr_gid, gid_digits);
  const char *gid_text = gid_digits + sizeof gid_digits - gid;
  std::size_t name = std::strlen(gr->gr_name);
  std::size_t password = std::strlen(gr->gr_passwd);
  std::size_t length = name + password + gid + 4;
  std::size_t members = gr->gr_mem != nullptr ? list_length(gr->gr_mem) : 0;
  for (std::size_t i = 0; i < members; i++) {
    length += std::strlen(gr->gr_mem[i]) + (i > 0 ? 1 : 0);
  }
  if (length <= size) {
    char *at = append(buffer, gr->gr_name, name);
    *at++ = ':';
    at = append(at, gr->gr_passwd, password);
    *at++ = ':';
    at = append(at, gid_text, gid);
    *at++ = ':';
    for (std::size_t i = 0; i < members; i++) {
      if (i > 0) {
        *at++ = ',';
      }
      at = append(at, gr->gr_mem[i], std::strlen(gr->gr_mem[i]));
    }
    *at = '\n';
  }
  return length;
}

int grent_write(const struct group *gr, FILE *stream) {
  if (grent_check(gr) != 0) {
    return -1;
  }
  std::size_t size = grent_format(gr, nullptr, 0);
  malloc_ptr<char> line(static_cast<char *>(std::malloc(size)));
  if (line == nullptr) {
    return -1;
  }
  grent_format(gr, line.get(), size);
  bool written = std::fwrite(line.get(), 1, size, stream) == size;
  explicit_bzero(line.get(), size);
  return written ? 0 : -1;
}

struct group *grent_copy(const struct group *gr) {
  record_packer packer;
  packer.count_text(gr->gr_name);
  packer.count_text(gr->gr_passwd);
  packer.count_list(gr->gr_mem);
  void *block = std::malloc(packer.block_size(sizeof(struct group)));
  return block != nullptr ? pack_group(gr, packer, block) : nullptr;
}

// The texts and the member list live in the record's block.
void grent_release(struct group *gr) {
  explicit_bzero(gr->gr_passwd, std::strlen(gr->gr_passwd));
  std::free(gr);
}

const char *grent_key(const struct group *gr) { return gr->gr_name; }

int grent_cmp_gid(const void *a, const void *b) {
  const struct group *first =
      record_of(*static_cast<text_db_entry *const *>(a));
  const struct group *second =
      record_of(*static_cast<text_db_entry *const *>(b));
  if (first == nullptr || second == nullptr) {
    return first != nullptr ? -1 : (second != nullptr ? 1 : 0);
  }
  if (first->gr_gid != second->gr_gid) {
    return first->gr_gid < second->gr_gid ? -1 : 1;
  }
  return 0;
}

// Lines are matched through a table of each group's first line, so that the
// merge stays linear in the size of the file; the later lines are taken out
// of the list first and merged into their first line in one step each.
int group_open_hook() {
  if (member_cap() == 0) {
    return 1;
  }
  try {
    std::unordered_map<group_identity, merge_target, group_identity_hash>
        targets;
    // gr2 is named for the fixed text of the assertion below.
    for (text_db_entry *gr2 = group_db.head; gr2 != nullptr;) {
      text_db_entry *following = gr2->next;
      if (text_db_entry_has_record(gr2)) {
        auto *gr = static_cast<const struct group *>(
            text_db_entry_record(&group_db, gr2));
        if (gr == nullptr) {
          return 0;
        }
        auto [found, is_first] = targets.try_emplace(identity_of(gr), gr2);
        if (!is_first) {
          found->second.later_lines.entries.push_back(gr2);
          MODULE_ASSERT("groupio", NULL != gr2->prev);
          text_db_unlink_entry(&group_db, gr2);
        }
      }
      gr2 = following;
    }
    for (auto &[identity, target] : targets) {
      if (!merge_lines(target)) {
        errno = ENOMEM;
        return 0;
      }
    }
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return 0;
  }
  return 1;
}

int group_close_hook() {
  int cap = member_cap();
  if (cap == 0) {
    return 1;
  }
  auto limit = static_cast<std::size_t>(cap);
  for (text_db_entry *entry = group_db.head; entry != nullptr;
       entry = entry->next) {
    if (!entry->is_changed() || !may_exceed(entry, limit)) {
      continue;
    }
    if (text_db_entry_record(&group_db, entry) == nullptr) {
      return 0;
    }
    if (list_length(record_of(entry)->gr_mem) <= limit) {
      continue;
    }
    if (!split_after(entry, limit)) {
      errno = ENOMEM;
      return 0;
    }
  }
  return 1;
}

int group_db_set_name(const char *name) {
  return text_db_set_name(&group_db, name);
}

const char *group_db_name() { return group_db.file_name; }

int group_db_lock() { return text_db_lock(&group_db); }

int group_db_open(int mode) { return text_db_open(&group_db, mode); }

const struct group *group_db_locate(const char *name) {
  return static_cast<const struct group *>(text_db_locate(&group_db, name));
}

const struct group *group_db_locate_gid(gid_t gid) {
  if (text_db_rewind(&group_db) == 0) {
    return nullptr;
  }
  const struct group *gr;
  while ((gr = group_db_next()) != nullptr && gr->gr_gid != gid) {
  }
  return gr;
}

void group_db_prefetch_hashes(const std::uint32_t *hashes, std::size_t count) {
  text_db_prefetch_hashes(&group_db, hashes, count);
}

int group_db_update(const struct group *gr) {
  return text_db_update(&group_db, gr);
}

bool group_db_find_password_site(std::string_view name, std::uint32_t hash,
                                 text_db_password_site *site) {
  return text_db_find_password_site(&group_db, name, hash, site);
}

std::size_t group_db_changes() { return group_db.changes; }

bool group_db_takes_password(std::string_view password) {
  return text_db_takes_password(&group_db, password);
}

int group_db_store_password(const text_db_password_site &site,
                            std::string_view password) {
  return text_db_store_password(&group_db, site, password);
}

int group_db_remove(const char *name) {
  return text_db_remove(&group_db, name);
}

int group_db_rewind() { return text_db_rewind(&group_db); }

const struct group *group_db_next() {
  return static_cast<const struct group *>(text_db_next(&group_db));
}

int group_db_close() { return text_db_close(&group_db); }

int group_db_unlock() { return text_db_unlock(&group_db); }

void group_db_set_changed() { group_db.changed = true; }

text_db_entry *group_db_first_entry() { return group_db.head; }

text_db *group_text_db() { return &group_db; }

void group_db_del_entry(text_db_entry *entry) {
  text_db_del_entry(&group_db, entry);
}

int group_db_sort() { return text_db_sort(&group_db, grent_cmp_gid); }
