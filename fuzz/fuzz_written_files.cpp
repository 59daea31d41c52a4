// Whatever the engine writes reads back as the records it meant. A group
// file and a group-shadow file made of the input are loaded, edited (by
// update, or where the batch would, by a password stored in place) and
// committed; loaded again, each file holds exactly the records the
// databases held before the commit, and the C library's readers see every
// record written from an edit as it was meant.
//
// The input: the group file, 0x01, the group-shadow file, 0x01, then edits
// separated by 0x02. An edit is a name, 0x03, a password, and optionally
// 0x03 and a member list, 0x03 and an administrator list, the names of a
// list separated by 0x04. An edit without lists only changes the password.
#include <ctype.h>
#include <fcntl.h>
#include <grp.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "commonio.h"
#include "fuzz_records.h"
#include "fuzz_support.h"
#include "groupio.h"
#include "gsdbio.h"

namespace {

// The C library's group-shadow record and reader, by the symbol's own name:
// the header this library publishes binds that name to its own reader.
struct libc_sgrp {
  char *name;
  char *password;
  char **admins;
  char **members;
};
extern "C" libc_sgrp *libc_fgetsgent(FILE *stream) __asm__("fgetsgent");

const std::string &group_file() {
  static const std::string path = scratch_directory() + "/group";
  return path;
}

const std::string &gshadow_file() {
  static const std::string path = scratch_directory() + "/gshadow";
  return path;
}

std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string::npos;
       start = at + 1) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

struct edit {
  std::string name;
  std::string password;
  std::optional<std::vector<std::string>> members;
  std::vector<std::string> admins;
};

// Records hold C strings: an edit ends at its first NUL byte, as the
// batch, which refuses an input line with one, never stores one.
std::vector<edit> edits_of(const std::vector<std::string> &texts) {
  std::vector<edit> edits;
  for (const std::string &text : texts) {
    std::vector<std::string> fields = split(text.c_str(), '\x03');
    if (fields.size() < 2 || marker_name(fields[0])) {
      // A "+"/"-" record is written in the compatibility form, without a
      // gid, which a load never reads as a record.
      continue;
    }
    edit e{fields[0], fields[1], std::nullopt, {}};
    if (fields.size() > 2) {
      e.members = fields[2].empty() ? std::vector<std::string>{}
                                    : split(fields[2], '\x04');
    }
    if (fields.size() > 3 && !fields[3].empty()) {
      e.admins = split(fields[3], '\x04');
    }
    edits.push_back(e);
  }
  return edits;
}

// A null-terminated list pointing into the names.
std::vector<char *> list_of(std::vector<std::string> &names) {
  std::vector<char *> list;
  for (std::string &name : names) {
    list.push_back(name.data());
  }
  list.push_back(nullptr);
  return list;
}

// A list written from a record and read back loses a final empty name
// (see survives_writing): that much of an edited record is not meant to
// be kept.
std::vector<std::string> as_written(std::vector<std::string> names) {
  if (!survives_writing(names)) {
    names.pop_back();
  }
  return names;
}

bool among(const std::vector<std::string> &names, const std::string &name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<group_record> group_records() {
  std::vector<group_record> records;
  FUZZ_CHECK(group_db_rewind() == 1);
  for (const struct group *gr; (gr = group_db_next()) != nullptr;) {
    records.push_back(record_of(gr));
  }
  return records;
}

std::vector<gshadow_record> gshadow_records() {
  std::vector<gshadow_record> records;
  FUZZ_CHECK(gshadow_db_rewind() == 1);
  for (const struct sgrp *sg; (sg = gshadow_db_next()) != nullptr;) {
    records.push_back(record_of(sg));
  }
  return records;
}

// Where the batch stores a password in place: both the site and the
// password allow it. Each apply_to_ tells whether the edit was stored.
bool stored_in_place(const edit &e, bool gshadow) {
  text_db_password_site site;
  std::uint32_t hash = text_db_name_hash(e.name);
  if (gshadow) {
    return gshadow_db_find_password_site(e.name, hash, &site) &&
           gshadow_db_takes_password(e.password) &&
           gshadow_db_store_password(site, e.password) == 1;
  }
  return group_db_find_password_site(e.name, hash, &site) &&
         group_db_takes_password(e.password) &&
         group_db_store_password(site, e.password) == 1;
}

bool apply_to_group(edit e, gid_t new_gid) {
  if (!e.members && stored_in_place(e, false)) {
    return true;
  }
  const struct group *found = group_db_locate(e.name.c_str());
  struct group composed = {};
  std::vector<std::string> members;
  if (found != nullptr) {
    composed = *found;
  } else {
    composed.gr_gid = new_gid;
  }
  members = e.members          ? *e.members
            : found != nullptr ? names_of(found->gr_mem)
                               : std::vector<std::string>{};
  std::vector<char *> member_list = list_of(members);
  composed.gr_name = e.name.data();
  composed.gr_passwd = e.password.data();
  composed.gr_mem = member_list.data();
  return group_db_update(&composed) == 1;
}

bool apply_to_gshadow(edit e) {
  if (!e.members && stored_in_place(e, true)) {
    return true;
  }
  const struct sgrp *found = gshadow_db_locate(e.name.c_str());
  std::vector<std::string> members = e.members ? *e.members
                                     : found != nullptr
                                         ? names_of(found->sg_mem)
                                         : std::vector<std::string>{};
  std::vector<std::string> admins =
      e.members || found == nullptr ? e.admins : names_of(found->sg_adm);
  std::vector<char *> member_list = list_of(members);
  std::vector<char *> admin_list = list_of(admins);
  struct sgrp composed = {e.name.data(), e.password.data(), admin_list.data(),
                          member_list.data()};
  return gshadow_db_update(&composed) == 1;
}

// As the C library's readers split a list: blanks before a name are
// skipped, and empty names dropped.
std::vector<std::string> as_the_c_library_reads(
    const std::vector<std::string> &names) {
  std::vector<std::string> read;
  for (const std::string &name : names) {
    std::size_t start = 0;
    while (start < name.size() &&
           isspace(static_cast<unsigned char>(name[start]))) {
      start++;
    }
    if (start < name.size()) {
      read.push_back(name.substr(start));
    }
  }
  return read;
}

// The C library skips blanks before a line, and comment lines.
std::optional<std::string> name_the_c_library_reads(const std::string &name) {
  std::size_t start = 0;
  while (start < name.size() &&
         isspace(static_cast<unsigned char>(name[start]))) {
    start++;
  }
  if (start < name.size() && name[start] == '#') {
    return std::nullopt;
  }
  return name.substr(start);
}

// What the C library leaves null on a line it reads only in part (a
// "+"/"-" line, or one that ends early), as empty.
std::string text_or_empty(const char *text) {
  return text != nullptr ? text : "";
}

std::vector<std::string> names_or_none(char *const *list) {
  return list != nullptr ? names_of(list) : std::vector<std::string>{};
}

// Every record written from a stored edit is among the records the C
// library reads from the file.
void expect_the_c_library_reads(
    const std::vector<group_record> &groups,
    const std::vector<gshadow_record> &shadows,
    const std::vector<std::string> &edited_groups,
    const std::vector<std::string> &edited_shadows) {
  std::vector<group_record> libc_groups;
  FILE *stream = std::fopen(group_file().c_str(), "re");
  FUZZ_CHECK(stream != nullptr);
  for (struct group *gr; (gr = fgetgrent(stream)) != nullptr;) {
    libc_groups.push_back({text_or_empty(gr->gr_name),
                           text_or_empty(gr->gr_passwd), gr->gr_gid,
                           names_or_none(gr->gr_mem)});
  }
  std::fclose(stream);
  std::vector<gshadow_record> libc_shadows;
  stream = std::fopen(gshadow_file().c_str(), "re");
  FUZZ_CHECK(stream != nullptr);
  for (libc_sgrp *sg; (sg = libc_fgetsgent(stream)) != nullptr;) {
    libc_shadows.push_back(
        {text_or_empty(sg->name), text_or_empty(sg->password),
         names_or_none(sg->admins), names_or_none(sg->members)});
  }
  std::fclose(stream);
  for (group_record meant : groups) {
    std::optional<std::string> name = name_the_c_library_reads(meant.name);
    if (among(edited_groups, meant.name) && name) {
      meant.name = *name;
      meant.members = as_the_c_library_reads(meant.members);
      FUZZ_CHECK(std::find(libc_groups.begin(), libc_groups.end(), meant) !=
                 libc_groups.end());
    }
  }
  for (gshadow_record meant : shadows) {
    std::optional<std::string> name = name_the_c_library_reads(meant.name);
    if (among(edited_shadows, meant.name) && name) {
      meant.name = *name;
      meant.administrators = as_the_c_library_reads(meant.administrators);
      meant.members = as_the_c_library_reads(meant.members);
      FUZZ_CHECK(std::find(libc_shadows.begin(), libc_shadows.end(), meant) !=
                 libc_shadows.end());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  read_no_login_definitions();
  group_db_set_name(group_file().c_str());
  gshadow_db_set_name(gshadow_file().c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  std::vector<std::string> parts = split(text_of(data, size), '\x01');
  if (parts.size() < 3) {
    return 0;
  }
  write_file(group_file(), parts[0]);
  write_file(gshadow_file(), parts[1]);
  std::vector<edit> edits = edits_of(split(parts[2], '\x02'));

  FUZZ_CHECK(group_db_lock() == 1 && gshadow_db_lock() == 1);
  FUZZ_CHECK(group_db_open(O_RDWR) == 1 && gshadow_db_open(O_RDWR) == 1);
  std::vector<std::string> edited_groups, edited_shadows;
  for (std::size_t i = 0; i < edits.size(); i++) {
    if (apply_to_group(edits[i], static_cast<gid_t>(1000 + i))) {
      edited_groups.push_back(edits[i].name);
    }
    if (apply_to_gshadow(edits[i])) {
      edited_shadows.push_back(edits[i].name);
    }
  }
  std::vector<group_record> groups = group_records();
  for (group_record &meant : groups) {
    if (among(edited_groups, meant.name)) {
      meant.members = as_written(meant.members);
    }
  }
  std::vector<gshadow_record> shadows = gshadow_records();
  for (gshadow_record &meant : shadows) {
    if (among(edited_shadows, meant.name)) {
      meant.administrators = as_written(meant.administrators);
      meant.members = as_written(meant.members);
    }
  }
  group_db_set_changed();
  gshadow_db_set_changed();
  FUZZ_CHECK(gshadow_db_close() == 1 && group_db_close() == 1);
  // The caches of this machine are not asked to reload.
  cache_reload_pending = false;
  FUZZ_CHECK(gshadow_db_unlock() == 1 && group_db_unlock() == 1);

  FUZZ_CHECK(group_db_open(O_RDONLY) == 1 && gshadow_db_open(O_RDONLY) == 1);
  FUZZ_CHECK(group_records() == groups);
  FUZZ_CHECK(gshadow_records() == shadows);
  FUZZ_CHECK(group_db_close() == 1 && gshadow_db_close() == 1);
  expect_the_c_library_reads(groups, shadows, edited_groups, edited_shadows);
  return 0;
}
