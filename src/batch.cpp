#include "batch.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "cacheflush.h"
#include "common.h"
#include "commonio.h"
#include "groupio.h"
#include "gsdbio.h"
#include "guard.h"
#include "hashing.h"
#include "list.h"

namespace {

// What the run keeps from opening the files to committing them. One run per
// process: abandon_run, the way out from anywhere once a lock may be held,
// finds here which locks to release.
struct run_state {
  bool use_gshadow = false;
  bool group_lock_held = false;
  bool gshadow_lock_held = false;
  // The sg_adm of every group-shadow entry the run inserts; never modified.
  char *empty_admin_list[1] = {nullptr};
  int line_number = 0;
  int error_count = 0;
  // Why the input could not be read, kept for the report after the lines
  // read before the failure have been applied; 0 when it could.
  int input_errno = 0;
};

run_state run;

void report_unlock_failure(const char *file_name) {
  std::fprintf(stderr, _("%s: failed to unlock %s\n"), prog_name, file_name);
  log_untranslated(LOG_ERR, "failed to unlock %s", file_name);
}

// Called with errno as the failed commit left it.
void report_write_failure(const char *file_name) {
  if (errno == ENOMEM) {
    std::fprintf(stderr,
                 _("%s: failure while writing changes to %s: out of memory\n"),
                 prog_name, file_name);
  } else {
    std::fprintf(stderr, _("%s: failure while writing changes to %s\n"),
                 prog_name, file_name);
  }
  log_untranslated(LOG_ERR, "failure while writing changes to %s", file_name);
}

[[noreturn]] void abandon_after_write_failure(const char *file_name) {
  report_write_failure(file_name);
  abandon_run();
}

// Puts the group-shadow file back as it was before the run once the group
// file could not be replaced, so that the run changes neither; when even
// that fails, the administrator learns what to put back by hand.
bool restore_gshadow() {
  if (gshadow_db_restore_backup() != 0) {
    return true;
  }
  const char *name = gshadow_db_name();
  const char *reason = std::strerror(errno);
  if (gshadow_db_commit_created_file()) {
    std::fprintf(stderr,
                 _("%s: failed to remove %s, which did not exist before this "
                   "run: %s\n"),
                 prog_name, name, reason);
  } else {
    std::fprintf(stderr,
                 _("%s: failed to restore %s: %s; restore it by hand from "
                   "%s-\n"),
                 prog_name, name, reason, name);
  }
  log_untranslated(LOG_ERR, "failed to restore %s", name);
  return false;
}

// Unlocks, and so discards, every database still locked.
void release_held_locks() {
  if (std::exchange(run.group_lock_held, false) && group_db_unlock() == 0) {
    report_unlock_failure(group_db_name());
  }
  if (std::exchange(run.gshadow_lock_held, false) && gshadow_db_unlock() == 0) {
    report_unlock_failure(gshadow_db_name());
  }
}

// Locks one database; a failure abandons the run.
void lock_file(int (*lock)(), const char *(*name)(), bool *lock_held) {
  if (lock() == 0) {
    std::fprintf(stderr, _("%s: cannot lock %s; try again later.\n"), prog_name,
                 name());
    abandon_run();
  }
  *lock_held = true;
}

// Loads one locked database; a failure abandons the run.
void open_file(int (*open)(int), const char *(*name)()) {
  if (open(O_CREAT | O_RDWR) == 0) {
    if (errno == ENOMEM) {
      std::fprintf(stderr, _("%s: cannot open %s: out of memory\n"), prog_name,
                   name());
    } else {
      std::fprintf(stderr, _("%s: cannot open %s\n"), prog_name, name());
    }
    abandon_run();
  }
}

// The directory of the account files, as messages name it.
std::string account_directory() {
  std::string name = group_db_name();
  return name.substr(0, name.rfind('/'));
}

// Says what was done about the commit an interrupted run left in the
// directory: the translated message on standard error, the untranslated
// one in the log.
void report_recovery(const char *message, const char *logged,
                     const std::string &dir) {
  std::fprintf(stderr, message, prog_name, dir.c_str());
  log_untranslated(LOG_ERR, logged, dir.c_str());
}

// Finishes or undoes the commit of a run that stopped between its renames,
// says so, and goes on; a commit that other changes contradict, or one
// that cannot be finished or undone, ends the run with nothing touched.
void recover_interrupted_commit() {
  text_db *dbs[] = {group_text_db()};
  std::string dir = account_directory();
  switch (text_db_recover_commit(dbs, 1)) {
    case text_db_recovery::nothing:
      return;
    case text_db_recovery::finished:
      report_recovery(
          _("%s: finished the commit an interrupted run left in %s\n"),
          "finished the commit an interrupted run left in %s", dir);
      return;
    case text_db_recovery::undone:
      report_recovery(_("%s: undid the commit an interrupted run left in %s\n"),
                      "undid the commit an interrupted run left in %s", dir);
      return;
    case text_db_recovery::disagrees:
      report_recovery(_("%s: the files in %s changed since an interrupted run "
                        "began its commit; nothing was touched\n"),
                      "the files in %s changed since an interrupted run began "
                      "its commit; nothing was touched",
                      dir);
      abandon_run();
    case text_db_recovery::failed: {
      const char *reason = std::strerror(errno);
      std::fprintf(stderr,
                   _("%s: cannot finish or undo the commit an interrupted run "
                     "left in %s: %s\n"),
                   prog_name, dir.c_str(), reason);
      log_untranslated(LOG_ERR,
                       "cannot finish or undo the commit an interrupted run "
                       "left in %s: %s",
                       dir.c_str(), reason);
      abandon_run();
    }
  }
}

void lock_and_open_files() {
  // Every exit from here on, the string lists' out-of-memory exit included,
  // releases what is still locked.
  std::atexit(release_held_locks);
  run.use_gshadow = gshadow_in_use();
  lock_file(group_db_lock, group_db_name, &run.group_lock_held);
  if (run.use_gshadow) {
    lock_file(gshadow_db_lock, gshadow_db_name, &run.gshadow_lock_held);
  }
  recover_interrupted_commit();
  open_file(group_db_open, group_db_name);
  if (run.use_gshadow) {
    open_file(gshadow_db_open, gshadow_db_name);
  }
}

void refuse_line(const char *format) {
  std::fprintf(stderr, format, prog_name, run.line_number);
  run.error_count++;
}

// Called with errno as the failed edit or lookup left it.
void refuse_update(const char *file_name, const char *entry_name) {
  if (errno == ENOMEM) {
    std::fprintf(stderr,
                 _("%s: line %d: failed to prepare the new %s entry '%s': out "
                   "of memory\n"),
                 prog_name, run.line_number, file_name, entry_name);
  } else {
    std::fprintf(stderr,
                 _("%s: line %d: failed to prepare the new %s entry '%s'\n"),
                 prog_name, run.line_number, file_name, entry_name);
  }
  run.error_count++;
}

// Reports and counts a line that is not of the name:password form; true when
// the line was refused.
bool refuse_if_malformed(line_shape shape) {
  if (shape == line_shape::too_long || shape == line_shape::no_newline ||
      shape == line_shape::nul_before_newline) {
    refuse_line(_("%s: line %d: line too long\n"));
    return true;
  }
  if (shape == line_shape::no_password) {
    refuse_line(_("%s: line %d: missing new password\n"));
    return true;
  }
  return false;
}

// errno holds the reason crypt gave.
[[noreturn]] void abandon_after_crypt_failure(const char *salt) {
  std::fprintf(stderr, _("%s: failed to crypt password with salt '%s': %s\n"),
               prog_name, salt, std::strerror(errno));
  abandon_run();
}

// The record found under the name, with the new password. A refusal names
// the group as the input did: an update ends the life of the records that
// lookups handed out, the one it was given among them.
bool update_group(const char *name, const struct group *gr,
                  const char *password) {
  struct group composed = *gr;
  composed.gr_passwd = const_cast<char *>(password);
  if (group_db_update(&composed) == 0) {
    refuse_update(group_db_name(), name);
    return false;
  }
  return true;
}

bool update_gshadow(const char *name, const struct sgrp *sg,
                    const char *password) {
  struct sgrp composed = *sg;
  composed.sg_passwd = const_cast<char *>(password);
  if (gshadow_db_update(&composed) == 0) {
    refuse_update(gshadow_db_name(), name);
    return false;
  }
  return true;
}

void insert_gshadow(const char *name, const struct group *gr,
                    const char *password) {
  struct sgrp composed = {};
  composed.sg_name = const_cast<char *>(name);
  composed.sg_passwd = const_cast<char *>(password);
  composed.sg_adm = run.empty_admin_list;
  composed.sg_mem = dup_list(gr->gr_mem);
  if (gshadow_db_update(&composed) == 0) {
    refuse_update(gshadow_db_name(), composed.sg_name);
  }
  for (char **member = composed.sg_mem; *member != nullptr; member++) {
    std::free(*member);
  }
  std::free(composed.sg_mem);
}

// Where the update rule stores a group's password.
enum class password_home {
  group,        // the group entry: no group-shadow file, or the group is
                // not shadowed and has no group-shadow entry
  gshadow,      // the group-shadow entry of a shadowed group ("x")
  both,         // both entries of a group that is not shadowed
  new_gshadow,  // a new group-shadow entry for a shadowed group without one
};

// The update rule, the one place it is written: from whether the group has
// a group-shadow entry and the password its group entry has.
password_home home_of_password(bool has_gshadow_entry,
                               std::string_view group_password) {
  if (!run.use_gshadow) {
    return password_home::group;
  }
  bool shadowed = group_password == "x";
  if (!has_gshadow_entry) {
    return shadowed ? password_home::new_gshadow : password_home::group;
  }
  return shadowed ? password_home::gshadow : password_home::both;
}

bool goes_to_group(password_home home) {
  return home == password_home::group || home == password_home::both;
}

// The group-shadow entry's password site, where that entry is a line as
// loaded that takes the password as it stands.
bool find_gshadow_site(std::string_view name, std::uint32_t hash,
                       std::string_view password, text_db_password_site *site) {
  return gshadow_db_find_password_site(name, hash, site) &&
         gshadow_db_takes_password(password);
}

// Stores the password at the group-shadow site, as update_gshadow would;
// false, the line refused, when memory runs out. The name ends at a NUL
// byte.
bool store_at_gshadow_site(const text_db_password_site &site,
                           std::string_view name, std::string_view password) {
  if (gshadow_db_store_password(site, password) != 0) {
    return true;
  }
  refuse_update(gshadow_db_name(), name.data());
  return false;
}

// Stores the password in the group-shadow entry without its record, where
// it has a site; then in the group's record where the rule puts it there
// too. False, nothing done, where the group-shadow record is needed. The
// name and the password end at a NUL byte.
bool store_gshadow_in_place(std::string_view name, std::uint32_t hash,
                            const struct group *gr, std::string_view password) {
  text_db_password_site site;
  if (!find_gshadow_site(name, hash, password, &site)) {
    return false;
  }
  if (store_at_gshadow_site(site, name, password) &&
      goes_to_group(home_of_password(true, gr->gr_passwd))) {
    update_group(name.data(), gr, password.data());
  }
  return true;
}

// Stores the password through the records where the rule puts it. The
// name and the password end at a NUL byte.
void store_by_update_rule(std::string_view name_text, std::uint32_t hash,
                          const struct group *gr,
                          std::string_view password_text) {
  const char *name = name_text.data();
  const char *password = password_text.data();
  if (!run.use_gshadow) {
    update_group(name, gr, password);
    return;
  }
  if (store_gshadow_in_place(name_text, hash, gr, password_text)) {
    return;
  }
  const struct sgrp *sg = gshadow_db_locate(name);
  if (sg == nullptr && errno != ENOENT) {
    // The entry may exist: inserting one would replace it.
    refuse_update(gshadow_db_name(), name);
    return;
  }
  switch (home_of_password(sg != nullptr, gr->gr_passwd)) {
    case password_home::group:
      update_group(name, gr, password);
      break;
    case password_home::new_gshadow:
      insert_gshadow(name, gr, password);
      break;
    case password_home::gshadow:
      update_gshadow(name, sg, password);
      break;
    case password_home::both:
      if (update_gshadow(name, sg, password)) {
        update_group(name, gr, password);
      }
      break;
  }
}

// Stores the password without records where the group's entry in each
// file is a line as loaded, and each file the password goes to takes it as
// it stands, with the same refusals as store_by_update_rule; false, nothing
// done, where the records are needed. The name ends at a NUL byte.
bool store_in_place(std::string_view name, std::uint32_t hash,
                    std::string_view password) {
  text_db_password_site group_site;
  text_db_password_site gshadow_site;
  if (!group_db_find_password_site(name, hash, &group_site) ||
      (run.use_gshadow &&
       !find_gshadow_site(name, hash, password, &gshadow_site))) {
    return false;
  }
  // The group file checks the password only where it goes there: a
  // shadowed group keeps its "x".
  password_home home = home_of_password(run.use_gshadow, group_site.password);
  bool into_group = goes_to_group(home);
  if (into_group && !group_db_takes_password(password)) {
    return false;
  }
  if (home != password_home::group &&
      !store_at_gshadow_site(gshadow_site, name, password)) {
    return true;
  }
  if (into_group && group_db_store_password(group_site, password) == 0) {
    refuse_update(group_db_name(), name.data());
  }
  return true;
}

// Locates the group and stores the password, or refuses the line; a NUL
// byte ends each.
void store_password(std::string_view name_text, std::uint32_t hash,
                    std::string_view password) {
  if (store_in_place(name_text, hash, password)) {
    return;
  }
  const char *name = name_text.data();
  const struct group *gr = group_db_locate(name);
  if (gr == nullptr && errno != ENOENT) {
    // Found, but its record could not be made.
    refuse_update(group_db_name(), name);
    return;
  }
  if (gr == nullptr) {
    std::fprintf(stderr, _("%s: line %d: group '%s' does not exist\n"),
                 prog_name, run.line_number, name);
    run.error_count++;
    return;
  }
  store_by_update_rule(name_text, hash, gr, password);
}

// The one way a line reaches the databases, however it was hashed.
void apply_line(const input_line &line) {
  run.line_number++;
  if (refuse_if_malformed(line.shape)) {
    return;
  }
  // Hashing comes before the lookup: it can end the run even for a line
  // whose group does not exist.
  std::string_view stored = password_to_store(line);
  if (stored.data() == nullptr) {
    abandon_after_crypt_failure(line.salt.c_str());
  }
  std::string_view name = line.name_text();
  store_password(
      name, line.name_hash ? *line.name_hash : text_db_name_hash(name), stored);
}

// Fetches what looking up the lines' groups will read, in both files; the
// names' hashes stay with the lines for the lookups.
void prefetch_lines(input_line *lines, std::size_t count) {
  std::uint32_t hashes[LINES_AHEAD];
  std::size_t named = 0;
  for (std::size_t i = 0; i < count && i < LINES_AHEAD; i++) {
    if (lines[i].shape == line_shape::name_and_password) {
      lines[i].name_hash = text_db_name_hash(lines[i].name_text());
      hashes[named++] = *lines[i].name_hash;
    }
  }
  group_db_prefetch_hashes(hashes, named);
  if (run.use_gshadow) {
    gshadow_db_prefetch_hashes(hashes, named);
  }
}

void apply_input() {
  try {
    input_reader input(STDIN_FILENO);
    hash_and_apply_input(input, apply_line, prefetch_lines);
    run.input_errno = input.read_error();
  } catch (const std::bad_alloc &) {
    // Ends the way the string lists end when memory runs out.
    std::fprintf(stderr, _("%s: failed to allocate memory: %s\n"), prog_name,
                 std::strerror(ENOMEM));
    std::exit(STATUS_NO_MEMORY);
  }
}

// A signal that asks the run to end, held back since the first lock, ends
// it here, before anything is written: the locks go with the run.
void abandon_if_asked_to_end() {
  if (end_signal_pending()) {
    abandon_run();
  }
}

// Says that the files are replaced but a crash may still undo that, then
// ends the run.
[[noreturn]] void abandon_after_sync_failure(int error) {
  std::string dir = account_directory();
  std::fprintf(stderr, _("%s: cannot make %s changes durable: %s\n"), prog_name,
               dir.c_str(), std::strerror(error));
  log_untranslated(LOG_ERR, "cannot make %s changes durable: %s", dir.c_str(),
                   std::strerror(error));
  abandon_run();
}

// Both files are written and synced before either is renamed, and the
// renames are recorded first, so that a run stopped between them is
// finished or undone by the next one. A failed write ends the run, after
// the group-shadow file has been put back when it was the group file's
// rename that failed.
void commit_files() {
  text_db *gshadow = gshadow_text_db();
  text_db *group = group_text_db();
  if (run.use_gshadow && text_db_prepare(gshadow) == 0) {
    abandon_after_write_failure(gshadow_db_name());
  }
  if (text_db_prepare(group) == 0) {
    abandon_after_write_failure(group_db_name());
  }
  text_db *together[] = {gshadow, group};
  if (run.use_gshadow && text_db_record_commit(together, 2) == 0) {
    abandon_after_write_failure(gshadow_db_name());
  }
  if (run.use_gshadow && gshadow_db_close() == 0) {
    text_db_end_commit(group);
    abandon_after_write_failure(gshadow_db_name());
  }
  if (group_db_close() == 0) {
    report_write_failure(group_db_name());
    // Kept when the group-shadow file could not be put back: the next run
    // tries again.
    if (!run.use_gshadow || restore_gshadow()) {
      text_db_end_commit(group);
    }
    abandon_run();
  }
  int unsynced = run.use_gshadow ? gshadow->unsynced_error : 0;
  if (unsynced == 0) {
    unsynced = group->unsynced_error;
  }
  if (run.use_gshadow && text_db_end_commit(group) == 0 && unsynced == 0) {
    unsynced = errno;
  }
  if (unsynced != 0) {
    abandon_after_sync_failure(unsynced);
  }
}

// Commits, and unlocks both files only then; a failed unlock only reports.
// The signals held back since the first lock stay held until both locks
// are released, so that none comes between the two renames.
void commit_and_unlock_files() {
  abandon_if_asked_to_end();
  commit_files();
  if (run.use_gshadow) {
    if (gshadow_db_unlock() == 0) {
      report_unlock_failure(gshadow_db_name());
    }
    run.gshadow_lock_held = false;
  }
  if (group_db_unlock() == 0) {
    report_unlock_failure(group_db_name());
  }
  run.group_lock_held = false;
  release_end_signals();
}

}  // namespace

void abandon_run() {
  release_held_locks();
  // A signal held back meanwhile ends the process now, by its own action.
  release_end_signals();
  std::exit(STATUS_FAILURE);
}

int run_batch() {
  // The process ends soon after the files are closed.
  text_db_leave_memory_to_exit();
  hold_end_signals();
  lock_and_open_files();
  abandon_if_asked_to_end();
  apply_input();
  // A read error is not the end of the input: what was read is only part of
  // what the administrator asked for.
  if (run.input_errno != 0) {
    std::fprintf(stderr, _("%s: cannot read the input: %s\n"), prog_name,
                 std::strerror(run.input_errno));
    abandon_run();
  }
  if (run.error_count != 0) {
    std::fprintf(stderr, _("%s: error detected, changes ignored\n"), prog_name);
    abandon_run();
  }
  commit_and_unlock_files();
  flush_nscd_cache("group");
  flush_sssd_cache(CACHE_GROUPS);
  return STATUS_SUCCESS;
}
