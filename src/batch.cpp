#include "batch.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cacheflush.h"
#include "common.h"
#include "commonio.h"
#include "groupio.h"
#include "gsdbio.h"
#include "guard.h"
#include "hashing.h"
#include "list.h"
#include "options.h"
#include "root_switch.h"
#include "scoped.h"

namespace {

// The files an input line changed its group's entry in, as bits.
constexpr std::uint8_t IN_GROUP = 1;
constexpr std::uint8_t IN_GSHADOW = 2;

// A line that changed its group's entry, for the audit.
struct changed_line {
  std::uint32_t index;  // among the run's lines
  std::uint32_t name_hash;
  std::uint8_t files;  // none once merged into an earlier line of its group
};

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
  bool any_changed = false;
  // Whether the system log listens, found before the input is read: only
  // then is there an audit to keep the changed lines for.
  bool audited = false;
  // The lines that changed their groups' entries, in input order, for the
  // audit once the files are committed.
  std::vector<changed_line> changed_lines;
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
    if (errno == EACCES && geteuid() != 0) {
      std::fprintf(stderr, _("%s: cannot lock %s: %s (run as root)\n"),
                   prog_name, name(), std::strerror(EACCES));
    } else {
      std::fprintf(stderr, _("%s: cannot lock %s; try again later.\n"),
                   prog_name, name());
    }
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
                 prog_name, run.line_number, file_name,
                 shown_text(entry_name).c_str());
  } else {
    std::fprintf(
        stderr, _("%s: line %d: failed to prepare the new %s entry '%s'\n"),
        prog_name, run.line_number, file_name, shown_text(entry_name).c_str());
  }
  run.error_count++;
}

// Reports and counts a line that is not of the name:password form, or
// whose password cannot be hashed; true when the line was refused.
bool refuse_if_malformed(line_shape shape) {
  switch (shape) {
    case line_shape::name_and_password:
      return false;
    case line_shape::too_long:
      refuse_line(_("%s: line %d: line too long\n"));
      break;
    case line_shape::no_newline:
      refuse_line(_("%s: line %d: no newline at the end of the input\n"));
      break;
    case line_shape::nul_byte:
      refuse_line(_("%s: line %d: NUL byte in the line\n"));
      break;
    case line_shape::carriage_return:
      refuse_line(_("%s: line %d: carriage return at the end of the line\n"));
      break;
    case line_shape::password_too_long:
      refuse_line(_("%s: line %d: password too long\n"));
      break;
    case line_shape::no_password:
      refuse_line(_("%s: line %d: missing new password\n"));
      break;
  }
  return true;
}

// What making the line's salt printed, where it printed anything.
void print_notes(const hashed_input &lines, std::size_t index) {
  std::string_view notes = lines.notes(index);
  if (!notes.empty()) {
    std::fwrite(notes.data(), 1, notes.size(), stderr);
  }
}

// Hashing failed at the line after the last one read: errno holds the
// reason crypt gave. Ends the process when the library lacks the method.
[[noreturn]] void abandon_after_crypt_failure(const hashed_input &lines) {
  const char *salt = lines.failure_salt();
  if (accept_password_hash(lines.failure(), salt) == nullptr) {
    std::fprintf(stderr, _("%s: failed to crypt password with salt '%s': %s\n"),
                 prog_name, salt, std::strerror(errno));
  }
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
                 prog_name, run.line_number, shown_text(name).c_str());
    run.error_count++;
    return;
  }
  store_by_update_rule(name_text, hash, gr, password);
}

// The one way a line reaches the databases, however it was hashed; what
// making its salt printed comes first, as it did when the salt was made.
void apply_line(const hashed_input &lines, std::size_t index,
                std::uint32_t name_hash) {
  run.line_number++;
  print_notes(lines, index);
  hashed_input::line line = lines.at(index);
  if (refuse_if_malformed(line.shape)) {
    return;
  }
  std::size_t group_changes = group_db_changes();
  std::size_t gshadow_changes = run.use_gshadow ? gshadow_db_changes() : 0;
  store_password(line.name, name_hash, line.stored);
  std::uint8_t files =
      (group_db_changes() != group_changes ? IN_GROUP : 0) |
      (run.use_gshadow && gshadow_db_changes() != gshadow_changes ? IN_GSHADOW
                                                                  : 0);
  run.any_changed = run.any_changed || files != 0;
  if (files != 0 && run.audited) {
    run.changed_lines.push_back(
        {static_cast<std::uint32_t>(index), name_hash, files});
  }
}

// The most lines whose lookups are fetched ahead at once: 8 took 1.01-1.09
// times as long on e-100000 and e-1000000 (build/default/bench/murrel_bench
// --murrel-before BINARY e-100000 e-1000000, LINES_AHEAD 8 in BINARY).
constexpr std::size_t LINES_AHEAD = 32;

// Hashes the names of the lines from `first` on, up to LINES_AHEAD of them,
// into `hashes`, and fetches what looking them up in both files will read;
// the number of lines.
std::size_t prefetch_lines(const hashed_input &lines, std::size_t first,
                           std::uint32_t *hashes) {
  std::size_t count = std::min(LINES_AHEAD, lines.size() - first);
  std::uint32_t named[LINES_AHEAD];
  std::size_t named_count = 0;
  for (std::size_t i = 0; i < count; i++) {
    hashed_input::line line = lines.at(first + i);
    if (line.shape == line_shape::name_and_password) {
      hashes[i] = text_db_name_hash(line.name);
      named[named_count++] = hashes[i];
    }
  }
  group_db_prefetch_hashes(named, named_count);
  if (run.use_gshadow) {
    gshadow_db_prefetch_hashes(named, named_count);
  }
  return count;
}

// Two batches in turn: the next one is fetched before the current one is
// applied, so that what applying it reads arrives meanwhile.
void apply_lines(const hashed_input &lines) {
  std::uint32_t hashes[2][LINES_AHEAD];
  std::size_t first = 0;
  std::size_t count = prefetch_lines(lines, 0, hashes[0]);
  for (int turn = 0; count > 0; turn ^= 1) {
    std::size_t next_count =
        prefetch_lines(lines, first + count, hashes[turn ^ 1]);
    for (std::size_t i = 0; i < count; i++) {
      apply_line(lines, first + i, hashes[turn][i]);
    }
    first += count;
    count = next_count;
  }
}

// The lines before a failed hash, reported as they would have been without
// their lookups, which need the files.
void report_lines_before_failure(const hashed_input &lines) {
  for (std::size_t i = 0; i < lines.size(); i++) {
    run.line_number++;
    print_notes(lines, i);
    refuse_if_malformed(lines.at(i).shape);
  }
  print_notes(lines, lines.size());
}

// The file named on the command line, else standard input; the run ends
// when the file cannot be opened.
owned_fd open_input() {
  if (opt_input_file == nullptr) {
    return owned_fd();
  }
  owned_fd file(open(opt_input_file, O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!file) {
    int error = errno;
    std::fprintf(stderr, _("%s: cannot open %s: %s\n"), prog_name,
                 shown_text(opt_input_file).c_str(), std::strerror(error));
    std::exit(STATUS_FAILURE);
  }
  return file;
}

// Runs the step; when memory runs out in it, ends the run the way the string
// lists end then (the locks, if held, go with the exit).
template <typename Step>
void or_exit_without_memory(Step step) {
  try {
    step();
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, _("%s: failed to allocate memory: %s\n"), prog_name,
                 std::strerror(ENOMEM));
    std::exit(STATUS_NO_MEMORY);
  }
}

void read_input(hashed_input &lines) {
  owned_fd file = open_input();
  or_exit_without_memory([&] {
    input_reader input(file ? file.get() : STDIN_FILENO);
    read_and_hash_input(input, lines);
  });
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

// Merges each line into the first changed line of its group, by their names'
// hashes: a hash table of positions in the list (plus one), at most half
// full. Sorting the names instead took a quarter of the run at 100,000
// groups (murrel_bench e-100000).
void merge_lines_of_one_group(const hashed_input &lines,
                              std::vector<changed_line> &changed) {
  std::size_t size = 2;
  while (size < 2 * changed.size()) {
    size *= 2;
  }
  std::vector<std::uint32_t> slots(size, 0);
  for (std::uint32_t i = 0; i < changed.size(); i++) {
    std::string_view name = lines.at(changed[i].index).name;
    for (std::size_t slot = changed[i].name_hash & (size - 1);;
         slot = (slot + 1) & (size - 1)) {
      if (slots[slot] == 0) {
        slots[slot] = i + 1;
        break;
      }
      changed_line &first = changed[slots[slot] - 1];
      if (first.name_hash == changed[i].name_hash &&
          lines.at(first.index).name == name) {
        first.files |= changed[i].files;
        changed[i].files = 0;
        break;
      }
    }
  }
}

// A name as the audit quotes it: a backslash and a quote escaped, then shown
// as every message shows input, so that no name reads as several.
void append_quoted_name(std::string &names, std::string_view name) {
  bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return c > ' ' && c < 0x7f && c != '\\' && c != '\'';
  });
  names += '\'';
  if (plain) {
    names += name;
  } else {
    std::string escaped;
    for (char c : name) {
      if (c == '\\' || c == '\'') {
        escaped += '\\';
      }
      escaped += c;
    }
    names += shown_text(escaped);
  }
  names += '\'';
}

// The files a group's entry changed in, as the audit names them.
std::string changed_files(std::uint8_t files) {
  if (files == (IN_GROUP | IN_GSHADOW)) {
    return std::string(group_db_name()) + " and " + gshadow_db_name();
  }
  return files == IN_GROUP ? group_db_name() : gshadow_db_name();
}

// One audit entry names as many groups as fit in this many bytes (a single
// longer name goes alone): log daemons limit how many entries they take in
// a while, and one syslog() per group took 0.2 to 0.6 s at 100,000 groups,
// several times the edit (murrel_bench e-100000).
constexpr std::size_t AUDIT_ENTRY_BYTES = 1024;

// The audit entries of the groups changed in one set of files; never a
// password or hash. Nothing here is translated (no %m): no switch of
// locale per entry.
class audit_entries {
 public:
  audit_entries(std::uint8_t files, const std::string &below)
      : files_(changed_files(files)),
        below_(below),
        fixed_(std::strlen("passwords of groups  changed in ") + files_.size() +
               below.size()) {}
  audit_entries(const audit_entries &) = delete;
  audit_entries &operator=(const audit_entries &) = delete;

  void add(std::string_view name) {
    std::size_t before = names_.size();
    if (count_ > 0) {
      names_ += ", ";
    }
    append_quoted_name(names_, name);
    if (count_ > 0 && fixed_ + names_.size() > AUDIT_ENTRY_BYTES) {
      std::string next = names_.substr(before + 2);
      names_.resize(before);
      log();
      names_ = std::move(next);
    }
    count_++;
  }

  void log() {
    if (count_ == 1) {
      syslog(LOG_INFO, "password of group %s changed in %s%s", names_.c_str(),
             files_.c_str(), below_.c_str());
    } else if (count_ > 1) {
      syslog(LOG_INFO, "passwords of groups %s changed in %s%s", names_.c_str(),
             files_.c_str(), below_.c_str());
    }
    names_.clear();
    count_ = 0;
  }

 private:
  std::string files_;
  const std::string &below_;
  std::size_t fixed_;
  std::string names_;
  std::size_t count_ = 0;
};

// What the committed run changed: each group once, by the files its lines
// changed, in the order the input first named it.
void log_audit_entries(const hashed_input &lines) {
  const char *root = root_dir_given();
  std::string below =
      root != nullptr ? " below " + shown_text(root) : std::string();
  std::vector<changed_line> &changed = run.changed_lines;
  if (changed.empty()) {
    log_untranslated(LOG_INFO, "no group changed%s", below.c_str());
    return;
  }
  merge_lines_of_one_group(lines, changed);
  audit_entries in_group(IN_GROUP, below);
  audit_entries in_gshadow(IN_GSHADOW, below);
  audit_entries in_both(IN_GROUP | IN_GSHADOW, below);
  audit_entries *by_files[] = {nullptr, &in_group, &in_gshadow, &in_both};
  for (const changed_line &line : changed) {
    if (line.files != 0) {
      by_files[line.files]->add(lines.at(line.index).name);
    }
  }
  in_both.log();
  in_gshadow.log();
  in_group.log();
}

// Whether the system log's socket takes a connection. Where nothing listens,
// the C library drops every entry, each after trying to connect again: the
// audit is then neither kept nor logged. Logging anyway took 1.23-1.39
// times as long (murrel_bench --murrel-before BINARY e-100000 none-100000,
// the check left out of BINARY, on a machine with no log daemon).
bool system_log_listens() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  static_assert(sizeof _PATH_LOG <= sizeof address.sun_path);
  std::memcpy(address.sun_path, _PATH_LOG, sizeof _PATH_LOG);
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    owned_fd log(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (log && connect(log.get(), reinterpret_cast<sockaddr *>(&address),
                       sizeof address) == 0) {
      return true;
    }
  }
  return false;
}

// The files are committed by now: memory that runs out for the audit's
// list of names ends neither the run nor its success, and the log says so.
void log_changed_groups(const hashed_input &lines) {
  try {
    log_audit_entries(lines);
  } catch (const std::bad_alloc &) {
    syslog(LOG_INFO, "group passwords changed; no memory to name the groups");
  }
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
  run.audited = system_log_listens();
  // Read and hashed before any lock is taken: input that is slow to come
  // keeps no other account tool waiting, and a signal ends such a run at
  // once.
  hashed_input lines;
  read_input(lines);
  if (lines.hash_failed()) {
    report_lines_before_failure(lines);
    abandon_after_crypt_failure(lines);
  }
  hold_end_signals();
  lock_and_open_files();
  abandon_if_asked_to_end();
  or_exit_without_memory([&] { apply_lines(lines); });
  // A read error is not the end of the input: what was read is only part of
  // what the administrator asked for.
  if (lines.read_error() != 0) {
    std::fprintf(stderr, _("%s: cannot read the input: %s\n"), prog_name,
                 std::strerror(lines.read_error()));
    abandon_run();
  }
  if (run.error_count != 0) {
    std::fprintf(stderr, _("%s: error detected, changes ignored\n"), prog_name);
    abandon_run();
  }
  commit_and_unlock_files();
  if (run.audited) {
    log_changed_groups(lines);
  }
  if (run.any_changed) {
    flush_nscd_cache("group");
    flush_sssd_cache(CACHE_GROUPS);
  }
  return STATUS_SUCCESS;
}
