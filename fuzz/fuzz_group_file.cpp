// A whole group file made of the input, loaded, edited and committed by the
// group database: the file written back holds every line with the bytes it
// was read with (continuations and bytes after a NUL included; a last line
// gains a newline unless it ends in a backslash), except the groups that
// were changed, which carry their new password in place.
// The first input byte says how many groups to change.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>

#include "commonio.h"
#include "fuzz_support.h"
#include "groupio.h"
#include "lineio.h"
#include "list.h"

namespace {

const std::string &group_file() {
  static const std::string path = scratch_directory() + "/group";
  return path;
}

// One line as the group database loads it: the bytes it came from, without
// the final newline, and the text that is parsed.
struct loaded_line {
  std::string raw;
  std::string logical;
};

// A physical line that ends in backslash-newline, with no NUL byte before,
// goes on in the next one; the text of each piece ends at its first NUL.
std::vector<loaded_line> loaded_lines(const std::string &text) {
  std::vector<loaded_line> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    loaded_line line;
    std::size_t position = start;
    for (bool continued = true; continued && position < text.size();) {
      std::size_t newline = text.find('\n', position);
      std::size_t stop = newline == std::string::npos ? text.size() : newline;
      std::string piece = text.substr(position, stop - position);
      std::size_t nul = piece.find('\0');
      continued = newline != std::string::npos && nul == std::string::npos &&
                  !piece.empty() && piece.back() == '\\';
      line.logical +=
          continued ? piece.substr(0, piece.size() - 1) : piece.substr(0, nul);
      position = newline == std::string::npos ? text.size() : newline + 1;
    }
    line.raw = text.substr(start, position - start);
    if (!line.raw.empty() && line.raw.back() == '\n') {
      line.raw.pop_back();
    }
    lines.push_back(line);
    start = position;
  }
  return lines;
}

// The name of the record a line holds, if the database parses it.
bool record_name(const std::string &line, std::string &name) {
  if (!line.empty() && (line[0] == '+' || line[0] == '-')) {
    return false;
  }
  const struct group *gr = grent_from_line(line.c_str());
  if (gr == nullptr) {
    return false;
  }
  name = gr->gr_name;
  return true;
}

std::string line_with_password(const std::string &line,
                               const std::string &password) {
  const struct group *gr = grent_from_line(line.c_str());
  std::string text = std::string(gr->gr_name) + ":" + password + ":" +
                     std::to_string(gr->gr_gid) + ":";
  for (char **member = gr->gr_mem; *member != nullptr; member++) {
    text += (member == gr->gr_mem ? "" : ",") + std::string(*member);
  }
  return text;
}

std::string password_for(int index) { return "new" + std::to_string(index); }

// The first groups of the loaded file whose name no other group has, up to
// the number wanted, each with its number.
std::map<std::string, int> groups_to_change(int wanted) {
  std::map<std::string, int> records_per_name;
  std::vector<std::string> names_in_order;
  FUZZ_CHECK(group_db_rewind() == 1);
  for (const struct group *gr; (gr = group_db_next()) != nullptr;) {
    if (records_per_name[gr->gr_name]++ == 0) {
      names_in_order.emplace_back(gr->gr_name);
    }
  }
  std::map<std::string, int> change;
  for (const std::string &name : names_in_order) {
    if (static_cast<int>(change.size()) < wanted &&
        records_per_name[name] == 1) {
      change.emplace(name, static_cast<int>(change.size()));
    }
  }
  return change;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  read_no_login_definitions();
  group_db_set_name(group_file().c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  if (size == 0) {
    return 0;
  }
  int wanted_changes = data[0] % 8;
  std::string text = text_of(data + 1, size - 1);
  write_file(group_file(), text);
  std::vector<loaded_line> lines = loaded_lines(text);

  FUZZ_CHECK(group_db_lock() == 1);
  FUZZ_CHECK(group_db_open(O_RDWR) == 1);
  std::map<std::string, int> change = groups_to_change(wanted_changes);
  for (auto it = change.begin(); it != change.end();) {
    const struct group *gr = group_db_locate(it->first.c_str());
    FUZZ_CHECK(gr != nullptr && it->first == gr->gr_name);
    struct group composed = *gr;
    std::string password = password_for(it->second);
    composed.gr_passwd = password.data();
    // The writer refuses the highest group id and a member ending in a
    // backslash, and so does the update: the group keeps its line.
    bool refused =
        gr->gr_gid == 4294967295u ||
        std::any_of(gr->gr_mem, gr->gr_mem + list_length(gr->gr_mem),
                    [](const char *member) { return !may_end_line(member); });
    FUZZ_CHECK(group_db_update(&composed) == (refused ? 0 : 1));
    it = refused ? change.erase(it) : std::next(it);
  }
  group_db_set_changed();
  int closed = group_db_close();
  // The caches of this machine are not asked to reload.
  cache_reload_pending = false;
  FUZZ_CHECK(group_db_unlock() == 1);

  FUZZ_CHECK(closed == 1);
  std::string written = read_file(group_file());
  std::string expected;
  bool last_kept = false;
  for (const loaded_line &line : lines) {
    std::string name;
    bool changed = record_name(line.logical, name) && change.count(name) != 0;
    expected +=
        (changed ? line_with_password(line.logical, password_for(change[name]))
                 : line.raw) +
        "\n";
    last_kept = !changed;
  }
  // A last line kept as it was and ending in a backslash gains no newline,
  // which would make it read as continued.
  if (last_kept && text.back() == '\\') {
    expected.pop_back();
  }
  FUZZ_CHECK(written == expected);
  return 0;
}
