// Group records and the database of /etc/group, with the merge and split of
// groups spread over several lines.
#pragma once

#include <grp.h>
#include <cstddef>
#include <cstdio>
#include <string_view>

#include "commonio.h"

struct group *grent_copy(const struct group *gr);
void grent_release(struct group *gr);
const char *grent_key(const struct group *gr);
// Static result, overwritten by the next call.
struct group *grent_from_line(const char *line);
// The writer's checks: 0 when grent_write would write the record, -1 when it
// refuses it (a colon or newline in the name or password, a comma, colon or
// newline in a member or a member ending in a backslash, gid 4294967295).
int grent_check(const struct group *gr);
// grent_check, then the line grent_format makes; 0 or -1.
int grent_write(const struct group *gr, FILE *stream);
// The engine's fast paths: the length of the name grent_from_line would give
// the line, or -1 when it would refuse it (the length bytes at line, the
// line before its last newline, if any); the size and the layout of a
// packed copy, and of the record grent_from_line gives a line it accepts;
// and the bytes grent_write would write, into a buffer (see
// text_db_ops::format). takes_password, when not null, is told whether the
// line takes a password as it stands (see text_db_ops::name_length).
long grent_name_length(const char *line, std::size_t length,
                       bool *takes_password = nullptr);
std::size_t grent_packed_size(const struct group *gr);
struct group *grent_pack(const struct group *gr, void *block);
std::size_t grent_parsed_size(const char *line);
struct group *grent_parse_into(const char *line, void *block);
std::size_t grent_format(const struct group *gr, char *buffer,
                         std::size_t size);
// Compares two slots of the engine's sort array (each a text_db_entry *).
int grent_cmp_gid(const void *a, const void *b);

int group_open_hook();
int group_close_hook();

// The engine's operations on /etc/group. The command uses lock, open,
// locate, prefetch, update, the password sites, close, unlock and name; the
// rest completes the engine's documented operations, and no caller in this
// program uses it.
int group_db_set_name(const char *name);
const char *group_db_name();
int group_db_lock();
int group_db_open(int mode);
const struct group *group_db_locate(const char *name);
void group_db_prefetch_hashes(const std::uint32_t *hashes, std::size_t count);
const struct group *group_db_locate_gid(gid_t gid);
int group_db_update(const struct group *gr);
// The hash of the name is text_db_name_hash's.
bool group_db_find_password_site(std::string_view name, std::uint32_t hash,
                                 text_db_password_site *site);
bool group_db_takes_password(std::string_view password);
// text_db::changes of the group database.
std::size_t group_db_changes();
int group_db_store_password(const text_db_password_site &site,
                            std::string_view password);
int group_db_remove(const char *name);
int group_db_rewind();
const struct group *group_db_next();
int group_db_close();
int group_db_unlock();
void group_db_set_changed();
text_db_entry *group_db_first_entry();
text_db *group_text_db();
void group_db_del_entry(text_db_entry *entry);
int group_db_sort();
