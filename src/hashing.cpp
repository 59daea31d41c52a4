#include "hashing.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "options.h"
#include "salt.h"
#include "scoped.h"

namespace {

constexpr std::size_t WINDOW_LINES = 1024;
// Past this much text the window takes no further line, whatever its count.
constexpr std::size_t WINDOW_BYTES = 1 << 20;

bool passwords_stored_as_given() {
  return opt_encrypted || (opt_crypt_method != nullptr &&
                           std::strcmp(opt_crypt_method, "NONE") == 0);
}

// The method argument of crypt_make_salt; -m stands for "-c MD5", which
// the options allow only alone.
const char *salt_method_option() { return opt_md5 ? "MD5" : opt_crypt_method; }

const std::int32_t *preferred_rounds() {
  return opt_rounds_given ? &opt_rounds : nullptr;
}

// Made as the line is read, so that the draws come in input order.
void salt_line(input_line &line) {
  if (line.shape != line_shape::name_and_password ||
      passwords_stored_as_given()) {
    line.salt.clear();
    return;
  }
  line.salt = crypt_make_salt(salt_method_option(), preferred_rounds());
}

// The clear text is wiped once hashed.
void hash_line(input_line &line, crypt_data *area) {
  if (line.salt.empty()) {
    return;
  }
  char *password = line.data() + line.password_at;
  line.hash = hash_password(password, line.salt.c_str(), area);
  explicit_bzero(password, std::strlen(password));
  if (line.hash.status == hash_status::hashed) {
    std::memcpy(line.hashed, line.hash.text,
                std::min(std::strlen(line.hash.text) + 1, sizeof line.hashed));
    line.hash.text = line.hashed;
  }
}

// Takes into the batch the lines that what has been read holds, up to
// LINES_AHEAD of them, after a first one that waits for input when `wait`
// is set; their count.
std::size_t take_batch(input_reader &input, input_line *batch, bool wait) {
  std::size_t count = 0;
  if (wait) {
    if (!input.read_line(batch[0])) {
      return 0;
    }
    count = 1;
  }
  while (count < LINES_AHEAD && input.take_line(batch[count])) {
    count++;
  }
  return count;
}

std::size_t take_and_announce(input_reader &input, input_line *batch, bool wait,
                              lines_ahead announce) {
  std::size_t count = take_batch(input, batch, wait);
  if (count > 0) {
    announce(batch, count);
  }
  return count;
}

// Two batches in turn: the next one is taken and announced before the
// current one is applied, so that what applying it reads is fetched
// meanwhile. Waits for input only when no line read so far is left, every
// line wiped, so the lines stay where they were read.
void apply_line_by_line(input_reader &input, line_applier apply,
                        lines_ahead announce) {
  input.lend_lines();
  // crypt_r's work area is 32 KiB, hence on the heap.
  auto area = std::make_unique<crypt_data>();
  auto lines = std::make_unique<input_line[]>(2 * LINES_AHEAD);
  input_line *current = lines.get();
  input_line *next = lines.get() + LINES_AHEAD;
  std::size_t count = take_and_announce(input, current, true, announce);
  while (count > 0) {
    std::size_t next_count = take_and_announce(input, next, false, announce);
    for (std::size_t i = 0; i < count; i++) {
      salt_line(current[i]);
      hash_line(current[i], area.get());
      apply(current[i]);
      current[i].wipe_text();
    }
    if (next_count == 0) {
      next_count = take_and_announce(input, next, true, announce);
    }
    std::swap(current, next);
    count = next_count;
  }
}

// Hashing on several threads. This thread reads lines and makes their salts
// in order, up to a window ahead of the line it applies; worker threads hash
// the lines of the window as they come; this thread applies each line, in
// order, as soon as its hash is done: it waits for input only while no line
// is ready, and then for whichever comes first, input or a finished oldest
// line (the workers count those on an event descriptor). So a failure is
// reported, and the run ended, while a producer still holds the input open.
// The run may end (exit) while workers still hash lines read ahead; they
// touch nothing but those lines and their work areas, which stay in place
// until the end.
class hashing_window {
 public:
  hashing_window(std::size_t threads, input_reader &input, line_applier apply)
      : input_(input), apply_(apply), front_done_(eventfd(0, EFD_CLOEXEC)) {
    if (!front_done_) {
      return;  // no workers: the line-by-line run, same result
    }
    for (std::size_t i = 0; i < threads; i++) {
      try {
        areas_.push_back(std::make_unique<crypt_data>());
        workers_.emplace_back(
            [this, area = areas_.back().get()] { work(area); });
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

  void read_hash_and_apply() {
    while (true) {
      apply_hashed_lines();
      if (has_room() && take_line()) {
        continue;
      }
      bool more_input = !input_.ended();
      if (lines_.empty() && !more_input) {
        return;
      }
      if (has_room() && more_input) {
        wait_for_input_or_hash();
      } else {
        wait_for_hash();
      }
    }
  }

 private:
  struct window_line {
    input_line line;
    std::size_t bytes = 0;  // of the text as read
    bool done = false;      // under the lock
  };

  // Only this thread changes the window's size, so it reads it unlocked.
  bool has_room() const {
    return lines_.size() < capacity_ && bytes_ < WINDOW_BYTES;
  }

  // Takes a line already read into the window; false when none is.
  bool take_line() {
    window_line taken;
    if (!input_.take_line(taken.line)) {
      return false;
    }
    salt_line(taken.line);
    taken.bytes = taken.line.length;
    {
      std::lock_guard lock(mutex_);
      bytes_ += taken.bytes;
      lines_.push_back(std::move(taken));
    }
    line_ready_.notify_one();
    // A short text moves by copy and leaves its characters behind.
    taken.line.wipe_text();
    return true;
  }

  // Applies the oldest lines, in order, while their hashes are done.
  void apply_hashed_lines() {
    while (true) {
      input_line *front = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (lines_.empty() || !lines_.front().done) {
          return;
        }
        front = &lines_.front().line;
      }
      apply_(*front);
      front->wipe_text();
      std::lock_guard lock(mutex_);
      bytes_ -= lines_.front().bytes;
      lines_.pop_front();
      first_unclaimed_--;
    }
  }

  // Until a worker has finished the oldest line (or had finished one
  // before: a spare wake-up only sends the caller round once more).
  void wait_for_hash() {
    eventfd_t finished;
    eventfd_read(front_done_.get(), &finished);
  }

  void wait_for_input_or_hash() {
    pollfd ready[] = {{front_done_.get(), POLLIN, 0}, {input_.fd(), POLLIN, 0}};
    if (poll(ready, 2, -1) < 0) {
      if (errno != EINTR) {
        input_.read_more();  // as if there were no workers to wait for
      }
      return;
    }
    if (ready[0].revents != 0) {
      wait_for_hash();
    }
    if (ready[1].revents != 0) {
      input_.read_more();
    }
  }

  // The deque keeps its elements in place as lines come and go at its
  // ends, so a line is hashed outside the lock.
  void work(crypt_data *area) {
    std::unique_lock lock(mutex_);
    while (true) {
      line_ready_.wait(lock, [this] {
        return stopping_ || first_unclaimed_ < lines_.size();
      });
      if (stopping_) {
        return;
      }
      window_line &claimed = lines_[first_unclaimed_++];
      lock.unlock();
      hash_line(claimed.line, area);
      lock.lock();
      claimed.done = true;
      if (&claimed == &lines_.front()) {
        eventfd_write(front_done_.get(), 1);
      }
    }
  }

  input_reader &input_;
  line_applier apply_;
  owned_fd front_done_;  // counts the oldest lines finished
  std::mutex mutex_;
  std::condition_variable line_ready_;  // a line to hash, or stop
  std::deque<window_line> lines_;
  std::size_t first_unclaimed_ = 0;  // index of the next line to hash
  std::size_t bytes_ = 0;
  std::size_t capacity_ = window_size_to_use({0, WINDOW_LINES}).lines;
  bool stopping_ = false;
  std::vector<std::unique_ptr<crypt_data>> areas_;
  std::vector<std::jthread> workers_;  // last: joined first
};

// Threads pay for the slow methods only, every one but DES (bcrypt and
// yescrypt are slow on purpose), and only where salts may be made ahead of
// their lines: a message per salt would come before the messages of the lines
// before it.
bool threads_pay() {
  if (passwords_stored_as_given()) {
    return false;
  }
  const char *method = salt_method_option();
  return crypt_make_salt_is_silent(method, preferred_rounds()) &&
         std::strcmp(crypt_salt_method(method), "DES") != 0;
}

// The CPUs this process may run on.
std::size_t usable_cpus() {
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    std::size_t size = CPU_ALLOC_SIZE(cpus);
    cpu_set_ptr set(CPU_ALLOC(cpus));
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

// A hash whose memory grows with its cost (yescrypt's reaches 1 GiB) runs on
// as many threads as fit in a quarter of the memory, at least one.
std::size_t threads_memory_allows() {
  std::size_t per_hash =
      crypt_hash_memory(salt_method_option(), preferred_rounds());
  if (per_hash == 0) {
    return WINDOW_LINES;
  }
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) {
    return 1;
  }
  std::size_t quarter =
      static_cast<std::size_t>(pages) / 4 * static_cast<std::size_t>(page_size);
  return std::max<std::size_t>(quarter / per_hash, 1);
}

std::size_t hashing_thread_count() {
  if (!threads_pay()) {
    return 1;
  }
  return window_size_to_use(
             {std::min({usable_cpus(), WINDOW_LINES, threads_memory_allows()}),
              WINDOW_LINES})
      .threads;
}

}  // namespace

void hash_and_apply_input(input_reader &input, line_applier apply,
                          lines_ahead announce) {
  std::size_t threads = hashing_thread_count();
  if (threads > 1) {
    hashing_window window(threads, input, apply);
    if (window.has_workers()) {
      window.read_hash_and_apply();
      return;
    }
  }
  apply_line_by_line(input, apply, announce);
}

std::string_view password_to_store(const input_line &line) {
  if (line.salt.empty()) {
    return line.password_text();
  }
  const char *hashed = accept_password_hash(line.hash, line.salt.c_str());
  return hashed != nullptr ? std::string_view(hashed) : std::string_view();
}
