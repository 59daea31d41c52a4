#include "batch.h"

#include <fcntl.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cacheflush.h"
#include "common.h"
#include "encrypt.h"
#include "groupio.h"
#include "gsdbio.h"
#include "list.h"
#include "options.h"
#include "salt.h"

namespace {

bool use_gshadow = false;
bool group_lock_held = false;
bool gshadow_lock_held = false;
char *empty_admin_list[] = {nullptr};

int line_number = 0;
int error_count = 0;

void report_unlock_failure(const char *file_name) {
  std::fprintf(stderr, _("%s: failed to unlock %s\n"), prog_name, file_name);
  log_untranslated(LOG_ERR, "failed to unlock %s", file_name);
}

[[noreturn]] void report_write_failure(const char *file_name) {
  std::fprintf(stderr, _("%s: failure while writing changes to %s\n"),
               prog_name, file_name);
  log_untranslated(LOG_ERR, "failure while writing changes to %s", file_name);
  abandon_run();
}

// Locks then loads one database; any failure abandons the run.
void lock_and_open(int (*lock)(), int (*open)(int), const char *(*name)(),
                   bool *lock_held) {
  if (lock() == 0) {
    std::fprintf(stderr, _("%s: cannot lock %s; try again later.\n"),
                 prog_name, name());
    abandon_run();
  }
  *lock_held = true;
  if (open(O_CREAT | O_RDWR) == 0) {
    std::fprintf(stderr, _("%s: cannot open %s\n"), prog_name, name());
    abandon_run();
  }
}

void open_files() {
  use_gshadow = gshadow_in_use();
  lock_and_open(group_db_lock, group_db_open, group_db_name, &group_lock_held);
  if (use_gshadow) {
    lock_and_open(gshadow_db_lock, gshadow_db_open, gshadow_db_name,
                  &gshadow_lock_held);
  }
}

void refuse_line(const char *format) {
  std::fprintf(stderr, format, prog_name, line_number);
  error_count++;
}

void refuse_update(const char *file_name, const char *entry_name) {
  std::fprintf(stderr, _("%s: line %d: failed to prepare the new %s entry '%s'\n"),
               prog_name, line_number, file_name, entry_name);
  error_count++;
}

bool stored_unencrypted() {
  return opt_encrypted ||
         (opt_crypt_method != nullptr && std::strcmp(opt_crypt_method, "NONE") == 0);
}

// The text to store for a clear-text password; ends the run when hashing fails.
const char *encrypted_form(const char *password) {
  if (stored_unencrypted()) {
    return password;
  }
  if (opt_md5) {
    opt_crypt_method = "MD5";
  }
  const char *salt = crypt_make_salt(opt_crypt_method,
                                     opt_rounds_given ? &opt_rounds : nullptr);
  const char *encrypted = encrypt_password(password, salt);
  if (encrypted == nullptr) {
    std::fprintf(stderr, _("%s: failed to crypt password with salt '%s': %s\n"),
                 prog_name, salt, std::strerror(errno));
    abandon_run();
  }
  return encrypted;
}

bool update_group(const struct group *gr, const char *password) {
  struct group composed = *gr;
  composed.gr_passwd = const_cast<char *>(password);
  if (group_db_update(&composed) == 0) {
    refuse_update(group_db_name(), composed.gr_name);
    return false;
  }
  return true;
}

bool update_gshadow(const struct sgrp *sg, const char *password) {
  struct sgrp composed = *sg;
  composed.sg_passwd = const_cast<char *>(password);
  if (gshadow_db_update(&composed) == 0) {
    refuse_update(gshadow_db_name(), composed.sg_name);
    return false;
  }
  return true;
}

void insert_gshadow(const char *name, const struct group *gr,
                    const char *password) {
  struct sgrp composed = {};
  composed.sg_name = const_cast<char *>(name);
  composed.sg_passwd = const_cast<char *>(password);
  composed.sg_adm = empty_admin_list;
  composed.sg_mem = dup_list(gr->gr_mem);
  if (gshadow_db_update(&composed) == 0) {
    refuse_update(gshadow_db_name(), composed.sg_name);
  }
  for (char **member = composed.sg_mem; *member != nullptr; member++) {
    std::free(*member);
  }
  std::free(composed.sg_mem);
}

// Stores the password where the group keeps it: the group-shadow entry, the
// group entry, or both.
void apply_password(const char *name, const struct group *gr,
                    const char *password) {
  if (!use_gshadow) {
    update_group(gr, password);
    return;
  }
  const struct sgrp *sg = gshadow_db_locate(name);
  bool shadowed = std::strcmp(gr->gr_passwd, "x") == 0;
  if (sg == nullptr) {
    if (shadowed) {
      insert_gshadow(name, gr, password);
    } else {
      update_group(gr, password);
    }
    return;
  }
  if (update_gshadow(sg, password) && !shadowed) {
    update_group(gr, password);
  }
}

void process_line(char *line) {
  char *newline = std::strchr(line, '\n');
  if (newline == nullptr) {
    refuse_line(_("%s: line %d: line too long\n"));
    return;
  }
  *newline = '\0';
  char *colon = std::strchr(line, ':');
  if (colon == nullptr) {
    refuse_line(_("%s: line %d: missing new password\n"));
    return;
  }
  *colon = '\0';
  const char *name = line;
  const char *password = encrypted_form(colon + 1);
  const struct group *gr = group_db_locate(name);
  if (gr == nullptr) {
    std::fprintf(stderr, _("%s: line %d: group '%s' does not exist\n"),
                 prog_name, line_number, name);
    error_count++;
    return;
  }
  apply_password(name, gr, password);
}

void read_input() {
  char buffer[8192];
  while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
    line_number++;
    process_line(buffer);
  }
}

// Writes the group-shadow file, then the group file; a failed write ends
// the run, a failed unlock only reports.
void commit_files() {
  if (use_gshadow) {
    if (gshadow_db_close() == 0) {
      report_write_failure(gshadow_db_name());
    }
    if (gshadow_db_unlock() == 0) {
      report_unlock_failure(gshadow_db_name());
    }
    gshadow_lock_held = false;
  }
  if (group_db_close() == 0) {
    report_write_failure(group_db_name());
  }
  if (group_db_unlock() == 0) {
    report_unlock_failure(group_db_name());
  }
  group_lock_held = false;
}

}  // namespace

void abandon_run() {
  if (group_lock_held && group_db_unlock() == 0) {
    report_unlock_failure(group_db_name());
  }
  if (gshadow_lock_held && gshadow_db_unlock() == 0) {
    report_unlock_failure(gshadow_db_name());
  }
  std::exit(STATUS_FAILURE);
}

int run_batch() {
  open_files();
  read_input();
  if (error_count != 0) {
    std::fprintf(stderr, _("%s: error detected, changes ignored\n"), prog_name);
    abandon_run();
  }
  commit_files();
  flush_nscd_cache("group");
  flush_sssd_cache(CACHE_GROUPS);
  return STATUS_SUCCESS;
}
