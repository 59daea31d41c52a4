// Group-shadow records and the database of /etc/gshadow, and whether that
// file is maintained at all.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

#include "commonio.h"
#include "gsent.h"
#include "murrel/gshadow.h"

struct sgrp *sgent_copy(const struct sgrp *sg);
void sgent_release(struct sgrp *sg);
const char *sgent_key(const struct sgrp *sg);
// The writer's checks: 0 when sgent_write would write the record, -1 when it
// refuses it (a colon or newline in the name or password, a comma, colon or
// newline in an administrator or member, a member ending in a backslash).
int sgent_check(const struct sgrp *sg);
// sgent_check, then the line through putsgent; 0 or -1.
int sgent_write(const struct sgrp *sg, FILE *stream);
// The engine's fast paths: the length of the name sgetsgent would give the
// line, or -1 when it would refuse it (the length bytes at line, the line
// before its last newline, if any); the size and the layout of a packed
// copy; the bytes sgent_write would write, into a buffer, are sgent_format's
// (gsent.h). takes_password, when not null, is told whether the
// line takes a password as it stands (see text_db_ops::name_length).
long sgent_name_length(const char *line, std::size_t length,
                       bool *takes_password = nullptr);
std::size_t sgent_packed_size(const struct sgrp *sg);
struct sgrp *sgent_pack(const struct sgrp *sg, void *block);
std::size_t sgent_parsed_size(const char *line);
struct sgrp *sgent_parse_into(const char *line, void *block);

bool gshadow_in_use();

// The engine's operations on /etc/gshadow. The command uses lock, open,
// locate, prefetch, update, the password sites, close, restore, unlock and
// name; the rest completes the engine's documented operations, and no caller
// in this program uses it.
int gshadow_db_set_name(const char *name);
const char *gshadow_db_name();
int gshadow_db_lock();
int gshadow_db_open(int mode);
const struct sgrp *gshadow_db_locate(const char *name);
void gshadow_db_prefetch_hashes(const std::uint32_t *hashes, std::size_t count);
int gshadow_db_update(const struct sgrp *sg);
// The hash of the name is text_db_name_hash's.
bool gshadow_db_find_password_site(std::string_view name, std::uint32_t hash,
                                   text_db_password_site *site);
bool gshadow_db_takes_password(std::string_view password);
// text_db::changes of the group-shadow database.
std::size_t gshadow_db_changes();
int gshadow_db_store_password(const text_db_password_site &site,
                              std::string_view password);
int gshadow_db_remove(const char *name);
int gshadow_db_rewind();
const struct sgrp *gshadow_db_next();
int gshadow_db_close();
// Puts back the file that the last close replaced (see
// text_db_restore_backup), and whether that close created the file, which
// then has no backup to put back.
int gshadow_db_restore_backup();
bool gshadow_db_commit_created_file();
int gshadow_db_unlock();
text_db *gshadow_text_db();
void gshadow_db_set_changed();
text_db_entry *gshadow_db_first_entry();
void gshadow_db_del_entry(text_db_entry *entry);
int gshadow_db_sort_by_group();
