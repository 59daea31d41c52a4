#include "gsdbio.h"

#include <cstdlib>
#include <cstring>

#include "fieldchk.h"
#include "groupio.h"
#include "lineio.h"
#include "logindefs.h"
#include "packed.h"

namespace {

bool names_writable(char *const *list) {
  for (std::size_t i = 0; list != nullptr && list[i] != nullptr; i++) {
    if (check_field_chars(list[i], ",:\n") == -1) {
      return false;
    }
  }
  return true;
}

using record_slots =
    typed_record_slots<struct sgrp, sgent_copy, sgent_release, sgent_key,
                       sgetsgent, sgent_write, sgent_check>;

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
};

text_db gshadow_db = {
    .file_name = "/etc/gshadow",
    .ops = &gshadow_ops,
    .create_mode = 0400,
    .create_uid = 0,
    .create_gid = 0,
};

}  // namespace

struct sgrp *sgent_copy(const struct sgrp *sg) {
  record_packer packer;
  packer.count_text(sg->sg_name);
  packer.count_text(sg->sg_passwd);
  packer.count_list(sg->sg_adm);
  packer.count_list(sg->sg_mem);
  auto *copy = static_cast<struct sgrp *>(packer.allocate(sizeof(struct sgrp)));
  if (copy == nullptr) {
    return nullptr;
  }
  copy->sg_name = packer.put_text(sg->sg_name);
  copy->sg_passwd = packer.put_text(sg->sg_passwd);
  copy->sg_adm = packer.put_list(sg->sg_adm);
  copy->sg_mem = packer.put_list(sg->sg_mem);
  return copy;
}

// The texts and lists live in the record's block.
void sgent_release(struct sgrp *sg) {
  explicit_bzero(sg->sg_passwd, std::strlen(sg->sg_passwd));
  std::free(sg);
}

const char *sgent_key(const struct sgrp *sg) { return sg->sg_name; }

int sgent_check(const struct sgrp *sg) {
  if (sg == nullptr || check_field_chars(sg->sg_name, ":\n") == -1 ||
      check_field_chars(sg->sg_passwd, ":\n") == -1 ||
      !names_writable(sg->sg_adm) || !names_writable(sg->sg_mem)) {
    return -1;
  }
  return 0;
}

int sgent_write(const struct sgrp *sg, FILE *stream) {
  if (sgent_check(sg) != 0) {
    return -1;
  }
  return putsgent(sg, stream) == -1 ? -1 : 0;
}

bool gshadow_in_use() {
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
  return static_cast<const struct sgrp *>(text_db_locate(&gshadow_db, name));
}

int gshadow_db_update(const struct sgrp *sg) {
  return text_db_update(&gshadow_db, sg);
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

void gshadow_db_set_changed() { gshadow_db.changed = true; }

text_db_entry *gshadow_db_first_entry() { return gshadow_db.head; }

void gshadow_db_del_entry(text_db_entry *entry) {
  text_db_del_entry(&gshadow_db, entry);
}

int gshadow_db_sort_by_group() {
  return text_db_sort_by(&gshadow_db, group_db_descriptor());
}
