#include "batch.h"

#include <crypt.h>
#include <fcntl.h>
#include <sched.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "cacheflush.h"
#include "common.h"
#include "encrypt.h"
#include "groupio.h"
#include "gsdbio.h"
#include "list.h"
#include "options.h"
#include "salt.h"
#include "testing.h"

namespace {

// Set by tests only; zero keeps the defaults.
int hash_threads_for_tests = 0;
int read_ahead_lines_for_tests = 0;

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
    std::fprintf(stderr, _("%s: cannot lock %s; try again later.\n"), prog_name,
                 name());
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
  std::fprintf(stderr,
               _("%s: line %d: failed to prepare the new %s entry '%s'\n"),
               prog_name, line_number, file_name, entry_name);
  error_count++;
}

enum class line_shape { too_long, no_password, name_and_password };

// Cuts the line at its newline and at its first colon; the line then holds
// the name and *password points after the colon.
line_shape split_line(char *line, char **password) {
  char *newline = std::strchr(line, '\n');
  if (newline == nullptr) {
    return line_shape::too_long;
  }
  *newline = '\0';
  char *colon = std::strchr(line, ':');
  if (colon == nullptr) {
    return line_shape::no_password;
  }
  *colon = '\0';
  *password = colon + 1;
  return line_shape::name_and_password;
}

// Reports a line that is not of the name:password form; true when refused.
bool refused(line_shape shape) {
  if (shape == line_shape::too_long) {
    refuse_line(_("%s: line %d: line too long\n"));
    return true;
  }
  if (shape == line_shape::no_password) {
    refuse_line(_("%s: line %d: missing new password\n"));
    return true;
  }
  return false;
}

bool stored_unencrypted() {
  return opt_encrypted || (opt_crypt_method != nullptr &&
                           std::strcmp(opt_crypt_method, "NONE") == 0);
}

const char *make_salt() {
  if (opt_md5) {
    opt_crypt_method = "MD5";
  }
  return crypt_make_salt(opt_crypt_method,
                         opt_rounds_given ? &opt_rounds : nullptr);
}

// errno holds the reason crypt gave.
[[noreturn]] void report_crypt_failure(const char *salt) {
  std::fprintf(stderr, _("%s: failed to crypt password with salt '%s': %s\n"),
               prog_name, salt, std::strerror(errno));
  abandon_run();
}

// The text to store for a clear-text password; ends the run when hashing fails.
const char *encrypted_form(const char *password) {
  if (stored_unencrypted()) {
    return password;
  }
  const char *salt = make_salt();
  const char *encrypted = encrypt_password(password, salt);
  if (encrypted == nullptr) {
    report_crypt_failure(salt);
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
  if (sg == nullptr && errno != ENOENT) {
    // The entry may exist: inserting one would replace it.
    refuse_update(gshadow_db_name(), name);
    return;
  }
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

void store_password(const char *name, const char *password) {
  const struct group *gr = group_db_locate(name);
  if (gr == nullptr && errno != ENOENT) {
    // Found, but its record could not be made.
    refuse_update(group_db_name(), name);
    return;
  }
  if (gr == nullptr) {
    std::fprintf(stderr, _("%s: line %d: group '%s' does not exist\n"),
                 prog_name, line_number, name);
    error_count++;
    return;
  }
  apply_password(name, gr, password);
}

void process_line(char *line) {
  char *password = nullptr;
  if (refused(split_line(line, &password))) {
    return;
  }
  // Hashing comes before the lookup: it can end the run even for a line
  // whose group does not exist.
  const char *stored = encrypted_form(password);
  store_password(line, stored);
}

constexpr int LINE_BUFFER_SIZE = 8192;

// The reason the input could not be read, kept for the report after the
// lines read before the failure have been applied.
int input_errno = 0;

// The next line of standard input, or null at its end or on a read error.
char *read_input_line(char (&buffer)[LINE_BUFFER_SIZE]) {
  char *line = std::fgets(buffer, sizeof buffer, stdin);
  if (line == nullptr && std::ferror(stdin)) {
    input_errno = errno;
  }
  return line;
}

void read_line_by_line() {
  char buffer[LINE_BUFFER_SIZE];
  while (read_input_line(buffer) != nullptr) {
    line_number++;
    process_line(buffer);
  }
}

// Hashing on several threads. This thread reads lines, splits them and
// makes their salts in order, up to a window ahead of the line it applies;
// worker threads hash the lines of the window as they come; this thread
// applies each line, in order, once its hash is done. So every random draw,
// message and exit comes as in the line-by-line run, only later, and no
// worker idles while a line read ahead waits for its hash.

constexpr std::size_t WINDOW_LINES = 1024;
// Past this much text the window takes no further line, whatever its count.
constexpr std::size_t WINDOW_BYTES = 1 << 20;

struct pending_line {
  std::string text;  // as read, then split in place
  line_shape shape = line_shape::too_long;
  std::size_t password_at = 0;
  std::string salt;  // only for a line of the name:password form
  // A copy, as crypt_r reuses its output for the next line; held here so
  // that the hashing threads allocate nothing.
  char hashed[CRYPT_OUTPUT_SIZE] = "";
  bool crypt_failed = false;
  int crypt_errno = 0;
  bool done = false;  // under the window's lock
};

void hash_line(pending_line &line, crypt_data *scratch) {
  if (line.shape != line_shape::name_and_password) {
    return;
  }
  // crypt_r, not crypt_rn: it fails the way encrypt_password's crypt does,
  // with a failure text or null as the library is built.
  errno = 0;
  const char *result =
      crypt_r(line.text.c_str() + line.password_at, line.salt.c_str(), scratch);
  line.crypt_errno = errno;
  if (result == nullptr) {
    line.crypt_failed = true;
    return;
  }
  std::memcpy(line.hashed, result,
              std::min(std::strlen(result) + 1, sizeof line.hashed));
}

void apply_hashed_line(pending_line &line) {
  line_number++;
  if (refused(line.shape)) {
    return;
  }
  const char *result = line.crypt_failed ? nullptr : line.hashed;
  errno = line.crypt_errno;
  const char *stored = check_crypt_result(result, line.salt.c_str());
  if (stored == nullptr) {
    errno = line.crypt_errno;
    report_crypt_failure(line.salt.c_str());
  }
  store_password(line.text.c_str(), stored);
}

// The lines read ahead and the threads that hash them. The run may end
// (exit) while workers still hash lines read ahead; they touch nothing but
// those lines and their work areas, which stay in place until the end.
class hashing_window {
 public:
  explicit hashing_window(std::size_t threads) {
    for (std::size_t i = 0; i < threads; i++) {
      try {
        // crypt_r's work area is 32 KiB, hence on the heap.
        scratch_.push_back(std::make_unique<crypt_data>());
        workers_.emplace_back(
            [this, area = scratch_.back().get()] { work(area); });
      } catch (const std::exception &) {
        break;  // fewer threads, same result
      }
    }
  }

  ~hashing_window() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    line_ready_.notify_all();
  }

  hashing_window(const hashing_window &) = delete;
  hashing_window &operator=(const hashing_window &) = delete;

  bool has_workers() const { return !workers_.empty(); }

  // Reads, hashes and applies the whole input.
  void run() {
    bool more = true;
    while (true) {
      while (more && has_room()) {
        more = read_ahead();
      }
      pending_line *front = wait_for_front();
      if (front == nullptr) {
        return;
      }
      apply_hashed_line(*front);
      std::lock_guard lock(mutex_);
      bytes_ -= lines_.front().text.size();
      lines_.pop_front();
      first_unclaimed_--;
    }
  }

 private:
  std::size_t capacity() const {
    return read_ahead_lines_for_tests > 0
               ? static_cast<std::size_t>(read_ahead_lines_for_tests)
               : WINDOW_LINES;
  }

  // Only this thread changes the window's size, so it reads it unlocked.
  bool has_room() const {
    return lines_.size() < capacity() && bytes_ < WINDOW_BYTES;
  }

  // Reads one line into the window; false at end of input.
  bool read_ahead() {
    char buffer[LINE_BUFFER_SIZE];
    if (read_input_line(buffer) == nullptr) {
      return false;
    }
    pending_line line;
    // Up to the first null byte, as far as the line-by-line run looks.
    line.text.assign(buffer);
    char *password = nullptr;
    line.shape = split_line(line.text.data(), &password);
    if (line.shape == line_shape::name_and_password) {
      line.password_at = static_cast<std::size_t>(password - line.text.data());
      line.salt = make_salt();
    }
    {
      std::lock_guard lock(mutex_);
      bytes_ += line.text.size();
      lines_.push_back(std::move(line));
    }
    line_ready_.notify_one();
    return true;
  }

  // The oldest line once it is hashed; null when the window is empty.
  pending_line *wait_for_front() {
    std::unique_lock lock(mutex_);
    if (lines_.empty()) {
      return nullptr;
    }
    front_done_.wait(lock, [this] { return lines_.front().done; });
    return &lines_.front();
  }

  // The deque keeps its elements in place as lines come and go at its
  // ends, so a line is hashed outside the lock.
  void work(crypt_data *scratch) {
    std::unique_lock lock(mutex_);
    while (true) {
      line_ready_.wait(lock, [this] {
        return stopping_ || first_unclaimed_ < lines_.size();
      });
      if (stopping_) {
        return;
      }
      pending_line &line = lines_[first_unclaimed_++];
      lock.unlock();
      hash_line(line, scratch);
      lock.lock();
      line.done = true;
      if (&line == &lines_.front()) {
        front_done_.notify_one();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable line_ready_;  // a line to hash, or stop
  std::condition_variable front_done_;  // the oldest line is hashed
  std::deque<pending_line> lines_;
  std::size_t first_unclaimed_ = 0;  // index of the next line to hash
  std::size_t bytes_ = 0;
  bool stopping_ = false;
  std::vector<std::unique_ptr<crypt_data>> scratch_;
  std::vector<std::jthread> workers_;  // last: joined first
};

void hash_on_threads(std::size_t threads) {
  try {
    hashing_window window(threads);
    if (!window.has_workers()) {
      read_line_by_line();
      return;
    }
    window.run();
  } catch (const std::bad_alloc &) {
    // Ends the way the string lists end when memory runs out.
    std::fprintf(stderr, _("%s: failed to allocate memory: %s\n"), prog_name,
                 std::strerror(ENOMEM));
    std::exit(STATUS_NO_MEMORY);
  }
}

// Threads pay for the slow methods only, and only where salts may be made
// ahead of their lines: a message per salt would come before the messages of
// the lines before it.
bool hashing_pays_on_threads() {
  if (stored_unencrypted()) {
    return false;
  }
  const char *method = opt_md5 ? "MD5" : opt_crypt_method;
  const std::int32_t *rounds = opt_rounds_given ? &opt_rounds : nullptr;
  return crypt_make_salt_is_silent(method, rounds) &&
         std::strcmp(crypt_salt_method(method), "DES") != 0;
}

// The CPUs this process may run on.
std::size_t usable_cpus() {
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    std::size_t size = CPU_ALLOC_SIZE(cpus);
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t *)> set(
        CPU_ALLOC(cpus), [](cpu_set_t *s) { CPU_FREE(s); });
    if (set == nullptr) {
      return 1;
    }
    if (sched_getaffinity(0, size, set.get()) == 0) {
      return static_cast<std::size_t>(
          std::max(CPU_COUNT_S(size, set.get()), 1));
    }
    if (errno != EINVAL) {
      return 1;
    }
  }
  return 1;
}

std::size_t hashing_threads() {
  if (!hashing_pays_on_threads()) {
    return 1;
  }
  if (hash_threads_for_tests > 0) {
    return static_cast<std::size_t>(hash_threads_for_tests);
  }
  return std::min(usable_cpus(), WINDOW_LINES);
}

void read_input() {
  std::size_t threads = hashing_threads();
  if (threads > 1) {
    hash_on_threads(threads);
  } else {
    read_line_by_line();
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

void set_hashing_window_for_tests(int threads, int read_ahead_lines) {
  hash_threads_for_tests = threads;
  read_ahead_lines_for_tests = read_ahead_lines;
}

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
  // A read error is not the end of the input: what was read is only part of
  // what the administrator asked for.
  if (std::ferror(stdin)) {
    std::fprintf(stderr, _("%s: cannot read the input: %s\n"), prog_name,
                 std::strerror(input_errno));
    abandon_run();
  }
  if (error_count != 0) {
    std::fprintf(stderr, _("%s: error detected, changes ignored\n"), prog_name);
    abandon_run();
  }
  commit_files();
  flush_nscd_cache("group");
  flush_sssd_cache(CACHE_GROUPS);
  return STATUS_SUCCESS;
}
