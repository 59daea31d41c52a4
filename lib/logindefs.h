// Reader of the login definitions file and typed queries of its items.
#pragma once

#include <cstdint>

struct logindefs_item {
  const char *name;
  char *value;  // owned by the table; null while unset
};

const char *logindefs_get_str(const char *name);
bool logindefs_get_bool(const char *name);
int logindefs_get_num(const char *name, int fallback);
std::int32_t logindefs_get_long(const char *name, std::int32_t fallback);
int logindefs_put(const char *name, const char *value);
// Referenced, not copied; effective only before the file is first read.
// The command keeps the default; the tests point it at their own fixtures,
// so that none reads this machine's file.
void logindefs_set_path(const char *path);

logindefs_item *logindefs_find(const char *name);
void logindefs_load();
