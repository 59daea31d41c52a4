#include "hashing.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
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

// Whether making a salt may print (a method name it does not know, a cost
// item it cannot read): then what it prints is kept with its line.
bool salts_print = false;

// What the call prints on standard error, kept instead of printed; printed
// as it comes where no stream for it can be had.
template <typename Call>
std::string printed_by(Call call) {
  char *text = nullptr;
  std::size_t size = 0;
  owned_stream stream(open_memstream(&text, &size));
  if (stream == nullptr) {
    call();
    return {};
  }
  FILE *standard_error = std::exchange(stderr, stream.get());
  call();
  stderr = standard_error;
  stream.reset();
  malloc_ptr<char> kept(text);
  return std::string(text, size);
}

// Made as the line is read, so that the draws come in input order. A
// password the hash function cannot take gets none: its line is refused.
void salt_line(input_line &line, hashed_input &lines) {
  line.salt.clear();
  if (line.shape != line_shape::name_and_password ||
      passwords_stored_as_given()) {
    return;
  }
  if (line.password_text().size() >= CRYPT_MAX_PASSPHRASE_SIZE) {
    line.shape = line_shape::password_too_long;
    return;
  }
  if (!salts_print) {
    line.salt = crypt_make_salt(salt_method_option(), preferred_rounds());
    return;
  }
  std::string notes = printed_by([&] {
    line.salt = crypt_make_salt(salt_method_option(), preferred_rounds());
  });
  if (!notes.empty()) {
    lines.add_notes(std::move(notes));
  }
}

// The clear text is wiped once hashed.
void hash_line(input_line &line, crypt_data *area) {
  if (line.salt.empty()) {
    // No salt, no hash: the line counts as failed, never as its clear text.
    line.hash = {};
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

// Keeps the line, salted and hashed, with its text to store; false when its
// hash failed, which ends the reading.
bool keep_line(const input_line &line, hashed_input &lines) {
  if (line.shape != line_shape::name_and_password) {
    lines.add(line, {});
  } else if (line.hash.status == hash_status::hashed) {
    lines.add(line, line.hash.text);
  } else {
    lines.set_failure(line);
    return false;
  }
  return true;
}

// One line at a time, each lent by the reader and wiped once kept.
void read_line_by_line(input_reader &input, hashed_input &lines) {
  input.lend_lines();
  // crypt_r's work area is 32 KiB, hence on the heap.
  auto area = std::make_unique<crypt_data>();
  input_line line;
  while (input.read_line(line)) {
    salt_line(line, lines);
    hash_line(line, area.get());
    bool kept = keep_line(line, lines);
    line.wipe_text();
    if (!kept) {
      return;
    }
  }
}

// Hashing on several threads. This thread reads lines and makes their salts
// in order, up to a window ahead of the line it keeps; worker threads hash
// the lines of the window as they come; this thread keeps each line, in
// order, as soon as its hash is done: it waits for input only while no line
// is ready, and then for whichever comes first, input or a finished oldest
// line (the workers count those on an event descriptor). So a failed hash
// ends the reading while a producer still holds the input open. The window
// waits for the workers when it goes, and wipes the lines they left.
class hashing_window {
 public:
  hashing_window(std::size_t threads, input_reader &input, hashed_input &kept)
      : input_(input), kept_(kept), front_done_(eventfd(0, EFD_CLOEXEC)) {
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
    workers_.clear();
    for (window_line &left : lines_) {
      left.line.wipe_text();
    }
  }

  hashing_window(const hashing_window &) = delete;
  hashing_window &operator=(const hashing_window &) = delete;

  bool has_workers() const { return !workers_.empty(); }

  void read_hash_and_keep() {
    while (true) {
      if (!keep_hashed_lines()) {
        return;
      }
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
    salt_line(taken.line, kept_);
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

  // Keeps the oldest lines, in order, while their hashes are done; false
  // when one failed.
  bool keep_hashed_lines() {
    while (true) {
      input_line *front = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (lines_.empty() || !lines_.front().done) {
          return true;
        }
        front = &lines_.front().line;
      }
      bool kept = keep_line(*front, kept_);
      front->wipe_text();
      if (!kept) {
        return false;
      }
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
  hashed_input &kept_;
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

// Where every text is stored as given, the lines stay where they were read:
// copying each took 1.08-1.20 times as long (murrel_bench --murrel-before
// BINARY e-100000 none-100000, lines copied in BINARY).
void read_lines_in_place(input_reader &input, hashed_input &lines) {
  lines.keep_input_in_place(input);
  input_line line;
  while (input.read_line(line)) {
    lines.add_in_place(line);
  }
}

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

void read_and_hash_input(input_reader &input, hashed_input &lines) {
  if (passwords_stored_as_given()) {
    read_lines_in_place(input, lines);
    lines.set_read_error(input.read_error());
    return;
  }
  std::size_t threads = hashing_thread_count();
  salts_print =
      !passwords_stored_as_given() &&
      !crypt_make_salt_is_silent(salt_method_option(), preferred_rounds());
  if (threads > 1) {
    hashing_window window(threads, input, lines);
    if (window.has_workers()) {
      window.read_hash_and_keep();
    }
  }
  if (threads <= 1 || (!input.ended() && !lines.hash_failed())) {
    read_line_by_line(input, lines);
  }
  lines.set_read_error(input.read_error());
}

hashed_input::~hashed_input() {
  texts_.wipe();
  for (big_block &read : input_) {
    explicit_bzero(read.data(), read.size());
  }
}

hashed_input::line hashed_input::at(std::size_t index) const {
  const kept_line &kept = lines_[index];
  if (kept.text == nullptr) {
    return {kept.shape, {}, {}};  // a refused line keeps no text
  }
  return {kept.shape,
          {kept.text, kept.name_length},
          {kept.text + kept.name_length + 1, kept.stored_length}};
}

std::string_view hashed_input::notes(std::size_t index) const {
  auto found = std::lower_bound(notes_.begin(), notes_.end(), index,
                                [](const auto &noted, std::size_t wanted) {
                                  return noted.first < wanted;
                                });
  return found != notes_.end() && found->first == index
             ? std::string_view(found->second)
             : std::string_view();
}

void hashed_input::add(const input_line &line, std::string_view stored) {
  if (line.shape != line_shape::name_and_password) {
    push(line, nullptr, 0);
    return;
  }
  std::string_view name = line.name_text();
  auto *text =
      static_cast<char *>(texts_.allocate(name.size() + stored.size() + 2));
  if (text == nullptr) {
    throw std::bad_alloc();
  }
  std::memcpy(text, name.data(), name.size());
  text[name.size()] = '\0';
  std::memcpy(text + name.size() + 1, stored.data(), stored.size());
  text[name.size() + 1 + stored.size()] = '\0';
  push(line, text, stored.size());
}

// The reader cut the line into its name and password, each ended by a NUL
// byte, as add lays them out.
void hashed_input::add_in_place(const input_line &line) {
  bool named = line.shape == line_shape::name_and_password;
  push(line, named ? line.name() : nullptr,
       named ? line.password_text().size() : 0);
}

void hashed_input::push(const input_line &line, const char *text,
                        std::size_t stored_length) {
  kept_line kept;
  kept.shape = line.shape;
  if (text != nullptr) {
    kept.text = text;
    // A line holds at most MAX_LINE_LENGTH characters, a hash fewer still.
    kept.name_length = static_cast<std::uint16_t>(line.name_text().size());
    kept.stored_length = static_cast<std::uint16_t>(stored_length);
  }
  lines_.push_back(kept);
}

void hashed_input::add_notes(std::string notes) {
  notes_.emplace_back(lines_.size(), std::move(notes));
}

void hashed_input::set_failure(const input_line &line) {
  failure_ = line.hash;
  failure_salt_ = line.salt;
}
