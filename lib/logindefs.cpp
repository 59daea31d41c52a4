#include "logindefs.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common.h"
#include "getlong.h"
#include "rootpath.h"
#include "scoped.h"
#include "testing.h"

namespace {

// Items the account library knows; values are filled from the file. In name
// order but for the last three, which keep their places at the end.
logindefs_item item_table[] = {
    {"BCRYPT_MAX_ROUNDS", nullptr},
    {"BCRYPT_MIN_ROUNDS", nullptr},
    {"CHFN_RESTRICT", nullptr},
    {"CONSOLE_GROUPS", nullptr},
    {"CONSOLE", nullptr},
    {"CREATE_HOME", nullptr},
    {"DEFAULT_HOME", nullptr},
    {"ENCRYPT_METHOD", nullptr},
    {"ENV_PATH", nullptr},
    {"ENV_SUPATH", nullptr},
    {"ERASECHAR", nullptr},
    {"FAIL_DELAY", nullptr},
    {"FAKE_SHELL", nullptr},
    {"GID_MAX", nullptr},
    {"GID_MIN", nullptr},
    {"HOME_MODE", nullptr},
    {"HUSHLOGIN_FILE", nullptr},
    {"KILLCHAR", nullptr},
    {"LASTLOG_UID_MAX", nullptr},
    {"LOGIN_RETRIES", nullptr},
    {"LOGIN_TIMEOUT", nullptr},
    {"LOG_OK_LOGINS", nullptr},
    {"LOG_UNKFAIL_ENAB", nullptr},
    {"MAIL_DIR", nullptr},
    {"MAIL_FILE", nullptr},
    {"MAX_MEMBERS_PER_GROUP", nullptr},
    {"MD5_CRYPT_ENAB", nullptr},
    {"PASS_MAX_DAYS", nullptr},
    {"PASS_MIN_DAYS", nullptr},
    {"PASS_WARN_AGE", nullptr},
    {"SHA_CRYPT_MAX_ROUNDS", nullptr},
    {"SHA_CRYPT_MIN_ROUNDS", nullptr},
    {"SUB_GID_COUNT", nullptr},
    {"SUB_GID_MAX", nullptr},
    {"SUB_GID_MIN", nullptr},
    {"SUB_UID_COUNT", nullptr},
    {"SUB_UID_MAX", nullptr},
    {"SUB_UID_MIN", nullptr},
    {"SULOG_FILE", nullptr},
    {"SU_NAME", nullptr},
    {"SYS_GID_MAX", nullptr},
    {"SYS_GID_MIN", nullptr},
    {"SYS_UID_MAX", nullptr},
    {"SYS_UID_MIN", nullptr},
    {"TTYGROUP", nullptr},
    {"TTYPERM", nullptr},
    {"TTYTYPE_FILE", nullptr},
    {"UID_MAX", nullptr},
    {"UID_MIN", nullptr},
    {"UMASK", nullptr},
    {"USERDEL_CMD", nullptr},
    {"USERGROUPS_ENAB", nullptr},
    {"YESCRYPT_COST_FACTOR", nullptr},
    {"SYSLOG_SG_ENAB", nullptr},
    {"SYSLOG_SU_ENAB", nullptr},
    {"FORCE_SHADOW", nullptr},
    {nullptr, nullptr},
};

// Names valid in the file that the library has no use for: accepted
// silently so that a shared file does not raise configuration errors.
logindefs_item ignored_names[] = {
    {"CHFN_AUTH", nullptr},
    {"CHSH_AUTH", nullptr},
    {"CRACKLIB_DICTPATH", nullptr},
    {"ENV_HZ", nullptr},
    {"ENVIRON_FILE", nullptr},
    {"ENV_TZ", nullptr},
    {"FAILLOG_ENAB", nullptr},
    {"FTMP_FILE", nullptr},
    {"ISSUE_FILE", nullptr},
    {"LASTLOG_ENAB", nullptr},
    {"LOGIN_STRING", nullptr},
    {"MAIL_CHECK_ENAB", nullptr},
    {"MOTD_FILE", nullptr},
    {"NOLOGINS_FILE", nullptr},
    {"OBSCURE_CHECKS_ENAB", nullptr},
    {"PASS_ALWAYS_WARN", nullptr},
    {"PASS_CHANGE_TRIES", nullptr},
    {"PASS_MAX_LEN", nullptr},
    {"PASS_MIN_LEN", nullptr},
    {"PORTTIME_CHECKS_ENAB", nullptr},
    {"QUOTAS_ENAB", nullptr},
    {"SU_WHEEL_ONLY", nullptr},
    {"ULIMIT", nullptr},
    {nullptr, nullptr},
};

const char *definitions_path = "/etc/login.defs";
bool loaded = false;

logindefs_item *find_in(logindefs_item *table, const char *name) {
  for (logindefs_item *item = table; item->name != nullptr; item++) {
    if (std::strcmp(item->name, name) == 0) {
      return item;
    }
  }
  return nullptr;
}

void load_if_needed() {
  if (!loaded) {
    logindefs_load();
  }
}

void strip_trailing_space(char *line) {
  char *end = line + std::strlen(line);
  while (end > line && std::isspace(static_cast<unsigned char>(end[-1]))) {
    *--end = '\0';
  }
}

// Stores the name and value of one line; blank lines, comments and names
// without a value are skipped.
void store_definition(char *line) {
  strip_trailing_space(line);
  char *name = line + std::strspn(line, " \t");
  if (*name == '\0' || *name == '#') {
    return;
  }
  char *separator = name + std::strcspn(name, " \t");
  if (*separator == '\0') {
    return;
  }
  *separator = '\0';
  char *value = separator + 1;
  value += std::strspn(value, " \t\"");
  value[std::strcspn(value, "\"")] = '\0';
  // A bad line must not stop the reading; its report has been made.
  logindefs_put(name, value);
}

const char *item_value(const char *name) {
  load_if_needed();
  logindefs_item *item = logindefs_find(name);
  return item != nullptr ? item->value : nullptr;
}

// A stream on the opened file if it is a regular file, read with blocking
// calls again; null with errno set otherwise. A FIFO or a device is never
// read: it could keep the run waiting or feed it without end.
FILE *open_regular_stream(owned_fd fd) {
  struct stat status;
  if (fstat(fd.get(), &status) != 0) {
    return nullptr;
  }
  if (!S_ISREG(status.st_mode)) {
    errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    return nullptr;
  }
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags == -1 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == -1) {
    return nullptr;
  }
  FILE *stream = fdopen(fd.get(), "r");
  if (stream != nullptr) {
    fd.release();
  }
  return stream;
}

// errno says why; on standard error and in the log alike.
[[noreturn]] void report_unreadable(const char *message,
                                    const char *log_format) {
  int error = errno;
  std::fprintf(stderr, message, definitions_path, std::strerror(error));
  errno = error;
  log_untranslated(LOG_CRIT, log_format, definitions_path);
  std::exit(STATUS_FAILURE);
}

void report_unparsable(const char *name, const char *value) {
  std::fprintf(stderr, _("configuration error - cannot parse %s value: '%s'"),
               name, shown_text(value).c_str());
}

}  // namespace

logindefs_item *logindefs_find(const char *name) {
  logindefs_item *item = find_in(item_table, name);
  if (item != nullptr || find_in(ignored_names, name) != nullptr) {
    return item;
  }
  std::fprintf(stderr,
               _("configuration error - unknown item '%s' (notify "
                 "administrator)\n"),
               name);
  log_untranslated(LOG_CRIT, "unknown configuration item `%s'", name);
  return nullptr;
}

int logindefs_put(const char *name, const char *value) {
  load_if_needed();
  logindefs_item *item = logindefs_find(name);
  if (item == nullptr) {
    return -1;
  }
  char *copy = strdup(value);
  if (copy == nullptr) {
    std::fputs(_("Could not allocate space for config info.\n"), stderr);
    log_untranslated(LOG_ERR, "could not allocate space for config info");
    return -1;
  }
  std::free(item->value);
  item->value = copy;
  return 0;
}

void logindefs_set_path(const char *path) { definitions_path = path; }

void logindefs_load() {
  // Set first: a missing or failed file is never read again.
  loaded = true;
  // Below the account root, and never through a link at its own name.
  owned_fd fd = open_in_root(definitions_path,
                             O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (!fd) {
    if (errno == ENOENT) {
      return;
    }
    report_unreadable(_("login definitions %s cannot be opened: %s\n"),
                      "cannot open login definitions %s [%m]");
  }
  owned_stream file(open_regular_stream(std::move(fd)));
  char line[1024];
  while (file != nullptr && std::fgets(line, sizeof line, file.get())) {
    store_definition(line);
  }
  if (file == nullptr || std::ferror(file.get())) {
    report_unreadable(_("login definitions %s cannot be read: %s\n"),
                      "cannot read login definitions %s [%m]");
  }
}

void logindefs_reset_for_testing() {
  for (logindefs_item *item = item_table; item->name != nullptr; item++) {
    std::free(item->value);
    item->value = nullptr;
  }
  loaded = false;
}

const char *logindefs_get_str(const char *name) { return item_value(name); }

bool logindefs_get_bool(const char *name) {
  const char *value = item_value(name);
  return value != nullptr && strcasecmp(value, "yes") == 0;
}

namespace {

// The item's value read as a number by getlong; the fallback when the item is
// absent, or (reported) when the value is not a number getlong and the range
// accept.
std::int32_t numeric_item(const char *name, std::int32_t fallback,
                          bool non_negative) {
  const char *value = item_value(name);
  if (value == nullptr) {
    return fallback;
  }
  std::int32_t number = 0;
  if (getlong(value, &number) == 0 || (non_negative && number < 0)) {
    report_unparsable(name, value);
    return fallback;
  }
  return number;
}

}  // namespace

int logindefs_get_num(const char *name, int fallback) {
  return numeric_item(name, fallback, true);
}

std::int32_t logindefs_get_long(const char *name, std::int32_t fallback) {
  return numeric_item(name, fallback, false);
}
