#include "gsdbio.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "groupio.h"
#include "lineio.h"
#include "logindefs.h"
#include "packed.h"

namespace {

using record_slots =
    typed_record_slots<struct sgrp, sgent_copy, sgent_release, sgent_key,
                       sgetsgent, sgent_write, sgent_check>;
using fast_slots =
    typed_fast_slots<struct sgrp, sgent_name_length, sgent_packed_size,
                     sgent_pack, sgent_parse_into, sgent_format>;

// The entries must agree on what a valid line is: sgent_name_length, sgetsgent and
// sgent_parse_into each accept exactly four fields, so a change to the line form has to reach all
// three. Designated initializers must also stay in the order the struct declares its members.
const text_db_ops gshadow_ops = {
    .copy = record_slots::copy_slot,
    .release = record_slots::release_slot,
    .key = record_slots::key_slot,
    .parse = record_slots::parse_slot,
    .put = record_slots::put_slot,
    .read_line = read_continued_line,
    .write_text = write_line_text,
    .open_hook = nullptr,
    .close_hook = nullptr,
    .check = record_slots::check_slot,
    .name_length = fast_slots::name_length_slot,
    .packed_size = fast_slots::packed_size_slot,
    .pack = fast_slots::pack_slot,
    .parsed_size = sgent_parsed_size,
    .parse_into = fast_slots::parse_into_slot,
    .format = fast_slots::format_slot,
    .password_field = second_colon_field_after,
    .password_writable = password_field_writable,
};

text_db gshadow_db = {
    .file_name = "/etc/gshadow",
    .ops = &gshadow_ops,
    .create_mode = 0400,
    .create_uid = 0,
    .create_gid = 0,
};

// The block size comes from these counts, so every text and list that pack_sgrp puts must be
// counted here too; a field added to only one of them would overrun the block.
record_packer counted(const struct sgrp *sg) {
  record_packer packer;
  packer.count_text(sg->sg_name);
  packer.count_text(sg->sg_passwd);
  packer.count_list(sg->sg_adm);
  packer.count_list(sg->sg_mem);
  return packer;
}

struct sgrp *pack_sgrp(const struct sgrp *sg, record_packer &packer,
                       void *block) {
  // The record is placed first because sgent_release hands its address to free, which needs the
  // start of the block.
  auto *copy =
      static_cast<struct sgrp *>(packer.place(block, sizeof(struct sgrp)));
  copy->sg_name = packer.put_text(sg->sg_name);
  copy->sg_passwd = packer.put_text(sg->sg_passwd);
  copy->sg_adm = packer.put_list(sg->sg_adm);
  copy->sg_mem = packer.put_list(sg->sg_mem);
  return copy;
}

}  // namespace

// sgetsgent returns the same static record on every call, so a parsed record that must outlive the
// next parse needs this copy. Null when memory runs out; otherwise the result is freed with
// sgent_release.
struct sgrp *sgent_copy(const struct sgrp *sg) {
  record_packer packer = counted(sg);
  void *block = std::malloc(packer.block_size(sizeof(struct sgrp)));
  return block != nullptr ? pack_sgrp(sg, packer, block) : nullptr;
}

std::size_t sgent_packed_size(const struct sgrp *sg) {
  return counted(sg).block_size(sizeof(struct sgrp));
}

// The block must hold at least sgent_packed_size bytes for this record, and the record must not
// change between the two calls, as the fields are counted afresh here.
struct sgrp *sgent_pack(const struct sgrp *sg, void *block) {
  record_packer packer = counted(sg);
  return pack_sgrp(sg, packer, block);
}

// The 2 stands for the administrator and member lists and must match the count given to
// parsed_block in sgent_parse_into, which fills a block of this size.
std::size_t sgent_parsed_size(const char *line) {
  return parsed_block_size<struct sgrp>(line, 2);
}

struct sgrp *sgent_parse_into(const char *line, void *block) {
  parsed_block<struct sgrp> parsed(line, block, 2);
  char *fields[4];
  if (split_colon_fields(parsed.text, fields, 4) != 4) {
    return nullptr;
  }
  struct sgrp *sg = parsed.record;
  sg->sg_name = fields[0];
  sg->sg_passwd = fields[1];
  sg->sg_adm = parsed.split_list(fields[2]);
  sg->sg_mem = parsed.split_list(fields[3]);
  return sg;
}

// Four fields, as sgetsgent splits them: exactly three colons. A line takes
// a password as it stands when both its lists read back as they are.
long sgent_name_length(const char *line, std::size_t length,
                       bool *takes_password) {
  first_colons colons = find_first_colons(line, length);
  if (colons.count != 3) {
    return -1;
  }
  if (takes_password != nullptr) {
    *takes_password =
        list_field_round_trips(field_between(line, length, colons, 2)) &&
        member_field_round_trips(field_between(line, length, colons, 3));
  }
  return static_cast<long>(colons.at[0]);
}

// The texts and lists live in the record's block.
void sgent_release(struct sgrp *sg) {
  // The password is wiped before the block goes back to the heap; explicit_bzero is used because a
  // compiler may drop a plain memset just before free.
  explicit_bzero(sg->sg_passwd, std::strlen(sg->sg_passwd));
  std::free(sg);
}

const char *sgent_key(const struct sgrp *sg) { return sg->sg_name; }

int sgent_check(const struct sgrp *sg) {
  if (sg == nullptr ||
      !field_writable(sg->sg_name, ":\n", null_field::refused) ||
      !field_writable(sg->sg_passwd, ":\n", null_field::refused) ||
      !names_writable(sg->sg_adm, false) || !names_writable(sg->sg_mem, true)) {
    return -1;
  }
  return 0;
}

int sgent_write(const struct sgrp *sg, FILE *stream) {
  // Checking first keeps a refused record from putting any bytes on the stream.
  if (sgent_check(sg) != 0) {
    return -1;
  }
  return putsgent(sg, stream) == -1 ? -1 : 0;
}

bool gshadow_in_use() {
  // A true FORCE_SHADOW settles the answer without looking for the file. Otherwise the file asked
  // about is the one the descriptor names at that moment.
  return logindefs_get_bool("FORCE_SHADOW") ||
         text_db_present(gshadow_db.file_name);
}

int gshadow_db_set_name(const char *name) {
  return text_db_set_name(&gshadow_db, name);
}

const char *gshadow_db_name() { return gshadow_db.file_name; }

int gshadow_db_lock() { return text_db_lock(&gshadow_db); }

int gshadow_db_open(int mode) { return text_db_open(&gshadow_db, mode); }

const struct sgrp *gshadow_db_locate(const char *name) {
  // The engine deals in untyped records; the cast holds because this database's ops create only
  // struct sgrp.
  return static_cast<const struct sgrp *>(text_db_locate(&gshadow_db, name));
}

void gshadow_db_prefetch_hashes(const std::uint32_t *hashes,
                                std::size_t count) {
  text_db_prefetch_hashes(&gshadow_db, hashes, count);
}

int gshadow_db_update(const struct sgrp *sg) {
  return text_db_update(&gshadow_db, sg);
}

bool gshadow_db_find_password_site(std::string_view name, std::uint32_t hash,
                                   text_db_password_site *site) {
  return text_db_find_password_site(&gshadow_db, name, hash, site);
}

std::size_t gshadow_db_changes() { return gshadow_db.changes; }

bool gshadow_db_takes_password(std::string_view password) {
  return text_db_takes_password(&gshadow_db, password);
}

int gshadow_db_store_password(const text_db_password_site &site,
                              std::string_view password) {
  return text_db_store_password(&gshadow_db, site, password);
}

int gshadow_db_remove(const char *name) {
  return text_db_remove(&gshadow_db, name);
}

int gshadow_db_rewind() { return text_db_rewind(&gshadow_db); }

const struct sgrp *gshadow_db_next() {
  return static_cast<const struct sgrp *>(text_db_next(&gshadow_db));
}

int gshadow_db_close() { return text_db_close(&gshadow_db); }

int gshadow_db_restore_backup() { return text_db_restore_backup(&gshadow_db); }

bool gshadow_db_commit_created_file() { return gshadow_db.created; }

int gshadow_db_unlock() { return text_db_unlock(&gshadow_db); }

text_db *gshadow_text_db() { return &gshadow_db; }

void gshadow_db_set_changed() { gshadow_db.changed = true; }

text_db_entry *gshadow_db_first_entry() { return gshadow_db.head; }

void gshadow_db_del_entry(text_db_entry *entry) {
  text_db_del_entry(&gshadow_db, entry);
}

int gshadow_db_sort_by_group() {
  return text_db_sort_by(&gshadow_db, group_text_db());
}
