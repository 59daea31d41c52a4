// End-to-end timings of the built murrel on private roots, each beside the
// references it is held to, measured in the same run: the floor (the least
// edit that writes the same files, minimal_edit, run like the command and
// its files checked against the command's), a plain read, backup, write,
// fsync and rename of the files the command wrote, and crypt_rn on one and
// on every thread for the hashing workloads. Timings on a shared machine
// are noisy, so the results are ratios of medians, each printed beside its
// goal; peak memory is printed beside its limit.
//
// murrel_bench [--reps N] [--dir DIR] [--murrel PATH] [--murrel-before PATH]
//              [NAME...]
// NAME picks workloads by the start of their names (e.g. "e-", "sha512").
// With --murrel-before, a second binary runs interleaved with the first on
// the same workloads, and each figure is printed for both.
#include <crypt.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "scoped.h"

namespace fs = std::filesystem;

namespace {

using bench_clock = std::chrono::steady_clock;

double seconds_since(bench_clock::time_point start) {
  return std::chrono::duration<double>(bench_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "murrel_bench: %s: %s\n", what.c_str(),
               std::strerror(errno));
  std::exit(1);
}

void write_whole(const std::string &path, std::string_view contents, bool sync,
                 mode_t mode = 0644) {
  owned_fd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode));
  if (!out) {
    fail("open " + path);
  }
  for (std::size_t done = 0; done < contents.size();) {
    ssize_t n =
        write(out.get(), contents.data() + done, contents.size() - done);
    if (n < 0) {
      fail("write " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  if (sync && fsync(out.get()) != 0) {
    fail("fsync " + path);
  }
}

// One allocation of the file's size and as few reads as it takes.
std::string read_whole(const std::string &path) {
  owned_fd in(open(path.c_str(), O_RDONLY));
  struct stat status {};
  if (!in || fstat(in.get(), &status) != 0) {
    fail("open " + path);
  }
  std::string contents(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  for (ssize_t n; done < contents.size(); done += static_cast<std::size_t>(n)) {
    n = read(in.get(), contents.data() + done, contents.size() - done);
    if (n < 0) {
      fail("read " + path);
    }
    if (n == 0) {
      break;
    }
  }
  contents.resize(done);
  return contents;
}

std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return 1;
  }
  return static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
}

// What a workload's figures are measured against.
enum class Reference {
  file_io,  // the floor where it applies, and plain file I/O
  crypt,    // crypt_rn with the same method
};

// A workload: the files of a root, the command's input and options, and
// the goals its figures are held to (0: none).
struct Workload {
  std::string name;
  std::vector<std::string> options;
  int groups;
  int lines;
  int members;                // per group
  int max_members;            // MAX_MEMBERS_PER_GROUP; 0 leaves it unset
  std::size_t long_list = 0;  // bytes of the first group's member list
  Reference reference = Reference::file_io;
  const char *crypt_prefix = nullptr;  // for crypt_gensalt_rn
  unsigned long crypt_count = 0;
  double floor_goal = 0;       // murrel / floor at most
  double file_io_goal = 0;     // murrel / file I/O at most
  double throughput_goal = 0;  // of crypt_rn on every thread, at least
  bool memory_goal = false;    // peak at most the memory limit

  bool clear_text() const {
    return reference == Reference::crypt ||
           options == std::vector<std::string>{"-c", "NONE"};
  }
  // The floor stores passwords as given and knows nothing of split groups.
  bool has_floor() const {
    return reference == Reference::file_io && max_members == 0;
  }
};

std::string group_name(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "g%06d", i);
  return name;
}

// Members from to to (not included), named u and a number of digits
// digits.
std::string members_text(int from, int to, int digits = 5) {
  std::string text;
  char name[16];
  for (int k = from; k < to; k++) {
    std::snprintf(name, sizeof name, "%su%0*d", k > from ? "," : "", digits, k);
    text += name;
  }
  return text;
}

// A member list of at least the given length, in names of one length.
std::string long_members_text(std::size_t bytes) {
  const int digits = 7, width = 1 + digits + 1;  // "u", digits, ","
  return members_text(0, static_cast<int>(bytes / width) + 1, digits);
}

struct RootFiles {
  std::string group, gshadow, login_defs, input;
};

// Every group has a group-shadow entry; half of them keep their password
// there only (x), the others in both files, so both files are rewritten.
// Long groups are stored split under the cap, the way a commit leaves them;
// a long member list is the first group's, in both files.
RootFiles make_files(const Workload &w) {
  RootFiles files;
  for (int i = 0; i < w.groups; i++) {
    std::string head = group_name(i) + (i % 2 == 0 ? ":x:" : ":!:") +
                       std::to_string(10000 + i) + ":";
    if (i == 0 && w.long_list > 0) {
      std::string members = long_members_text(w.long_list);
      files.group += head + members + "\n";
      files.gshadow += group_name(i) + ":!:u00000:" + members + "\n";
      continue;
    }
    int share = w.max_members > 0 ? w.max_members : std::max(w.members, 1);
    for (int from = 0; from == 0 || from < w.members; from += share) {
      files.group +=
          head + members_text(from, std::min(from + share, w.members)) + "\n";
    }
    files.gshadow +=
        group_name(i) + ":!:u00000:" + members_text(0, w.members) + "\n";
  }
  if (w.max_members > 0) {
    files.login_defs =
        "MAX_MEMBERS_PER_GROUP " + std::to_string(w.max_members) + "\n";
  }
  // Lines visit the groups in a stride order, not in file order. Each
  // encrypted password has a salt of its own, as real ones do, so that no
  // two lines store the same text.
  std::string encrypted =
      "$6$rounds=5000$abcdefghijklmnop$"
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz./"
      "0123456789ABCDEFGHIJKLMN";
  const std::size_t salt_at = encrypted.find("abcdefghijklmnop");
  for (int j = 0; j < w.lines; j++) {
    int i = static_cast<int>((static_cast<long long>(j) * 7 + 3) % w.groups);
    char salt[17];
    std::snprintf(salt, sizeof salt, "%016d", j);
    encrypted.replace(salt_at, 16, salt);
    files.input +=
        group_name(i) + ":" +
        (w.clear_text() ? "secret-" + std::to_string(j) : encrypted) + "\n";
  }
  return files;
}

// A private root below the benchmark directory, removed on destruction.
struct Root {
  std::string path;
  explicit Root(const std::string &dir, const RootFiles &files) {
    std::string pattern = dir + "/murrel-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      fail("mkdtemp " + pattern);
    }
    path = pattern;
    fs::create_directories(path + "/etc");
    write_whole(path + "/etc/group", files.group, true);
    write_whole(path + "/etc/gshadow", files.gshadow, true, 0400);
    if (!files.login_defs.empty()) {
      write_whole(path + "/etc/login.defs", files.login_defs, true);
    }
    write_whole(path + "/input", files.input, true);
    // Let the disk settle, the removal of the last root included, before
    // anything is timed on this one.
    owned_fd directory(open(path.c_str(), O_RDONLY | O_DIRECTORY));
    if (!directory || syncfs(directory.get()) != 0) {
      fail("syncfs " + path);
    }
  }
  ~Root() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  Root(const Root &) = delete;
  Root &operator=(const Root &) = delete;
};

struct CommandRun {
  double seconds;
  long peak_kib;
  int wait_status;
};

void write_exactly(int fd, const void *data, std::size_t size) {
  const char *bytes = static_cast<const char *>(data);
  for (std::size_t done = 0; done < size;) {
    ssize_t n = write(fd, bytes + done, size - done);
    if (n <= 0) {
      fail("write to pipe");
    }
    done += static_cast<std::size_t>(n);
  }
}

// False at end of file before the first byte.
bool read_exactly(int fd, void *data, std::size_t size) {
  char *bytes = static_cast<char *>(data);
  for (std::size_t done = 0; done < size;) {
    ssize_t n = read(fd, bytes + done, size - done);
    if (n == 0 && done == 0) {
      return false;
    }
    if (n <= 0) {
      fail("read");
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Runs a program on a root with stdin from the root's input, stdout to
// /dev/null and stderr to the root's stderr file, and times it.
CommandRun spawn_and_time(const std::string &program, const std::string &root,
                          std::vector<std::string> args) {
  std::vector<char *> argv;
  for (auto &arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  auto start = bench_clock::now();
  pid_t pid = fork();
  if (pid < 0) {
    fail("fork");
  }
  if (pid == 0) {
    int in = open((root + "/input").c_str(), O_RDONLY);
    int out = open("/dev/null", O_WRONLY);
    int err =
        open((root + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
        dup2(err, 2) < 0) {
      _exit(125);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      fail("wait4");
    }
  }
  return CommandRun{seconds_since(start), usage.ru_maxrss, status};
}

// Starts the programs from a small process forked before the benchmark
// grows: a child forked from the benchmark itself would count the
// benchmark's memory in the program's peak.
class Launcher {
 public:
  Launcher() {
    int requests[2], replies[2];
    if (pipe(requests) != 0 || pipe(replies) != 0) {
      fail("pipe");
    }
    pid_ = fork();
    if (pid_ < 0) {
      fail("fork");
    }
    if (pid_ == 0) {
      close(requests[1]);
      close(replies[0]);
      serve(requests[0], replies[1]);
      _exit(0);
    }
    close(requests[0]);
    close(replies[1]);
    requests_.reset(requests[1]);
    replies_.reset(replies[0]);
  }

  ~Launcher() {
    requests_.reset();
    replies_.reset();
    waitpid(pid_, nullptr, 0);
  }

  Launcher(const Launcher &) = delete;
  Launcher &operator=(const Launcher &) = delete;

  CommandRun run(const std::string &program, const std::string &root,
                 const std::vector<std::string> &args) {
    std::string request = program + '\0' + root + '\0';
    for (const auto &arg : args) {
      request += arg + '\0';
    }
    std::size_t size = request.size();
    write_exactly(requests_.get(), &size, sizeof size);
    write_exactly(requests_.get(), request.data(), size);
    CommandRun reply{};
    if (!read_exactly(replies_.get(), &reply, sizeof reply)) {
      fail("launcher ended");
    }
    return reply;
  }

 private:
  // A request is the program, the root and the arguments, each ended by a
  // null byte.
  static void serve(int requests, int replies) {
    std::size_t size = 0;
    while (read_exactly(requests, &size, sizeof size)) {
      std::string request(size, '\0');
      read_exactly(requests, request.data(), size);
      std::vector<std::string> args;
      for (std::size_t at = 0; at < size; at = request.find('\0', at) + 1) {
        args.emplace_back(request.c_str() + at);
      }
      std::string program = args[0], root = args[1];
      args.erase(args.begin(), args.begin() + 2);
      CommandRun reply = spawn_and_time(program, root, args);
      write_exactly(replies, &reply, sizeof reply);
    }
  }

  pid_t pid_;
  owned_fd requests_;
  owned_fd replies_;
};

// The programs the benchmark times.
struct Programs {
  std::string murrel;
  std::string before;  // empty: no before/after table
  std::string minimal_edit;
};

// Runs a program through the launcher; it must exit 0 and print nothing on
// standard error, or, where usage_error_ok, may exit 2 (a usage error: an
// option value it does not know), which gives nothing.
std::optional<CommandRun> run_checked(Launcher &launcher,
                                      const std::string &program,
                                      const Root &root,
                                      const std::vector<std::string> &args,
                                      const Workload &w,
                                      bool usage_error_ok = false) {
  CommandRun run = launcher.run(program, root.path, args);
  bool exited = WIFEXITED(run.wait_status);
  if (usage_error_ok && exited && WEXITSTATUS(run.wait_status) == 2) {
    return std::nullopt;
  }
  std::string err = read_whole(root.path + "/stderr");
  if (!exited || WEXITSTATUS(run.wait_status) != 0 || !err.empty()) {
    std::fprintf(stderr, "murrel_bench: %s: %s failed (status %d): %s\n",
                 w.name.c_str(), program.c_str(), run.wait_status, err.c_str());
    std::exit(1);
  }
  return run;
}

// The medians and peaks of one program on one workload.
struct Samples {
  std::vector<double> seconds;
  long peak_kib = 0;
  bool unsupported = false;  // the command refused the method as unknown

  void add(const CommandRun &run) {
    seconds.push_back(run.seconds);
    peak_kib = std::max(peak_kib, run.peak_kib);
  }
  bool measured() const { return !seconds.empty(); }
  double median_seconds() const { return median(seconds); }
};

// Runs murrel (or the binary before) on the workload. A hashing method it
// does not know is a usage error; the workload then goes on without it.
std::optional<CommandRun> run_murrel(Launcher &launcher,
                                     const std::string &program,
                                     const Root &root, const Workload &w) {
  std::vector<std::string> args{"murrel", "-R", root.path};
  args.insert(args.end(), w.options.begin(), w.options.end());
  return run_checked(launcher, program, root, args, w,
                     w.reference == Reference::crypt);
}

struct NewFiles {
  std::string group, gshadow;
};

NewFiles new_files(const Root &root) {
  return {read_whole(root.path + "/etc/group"),
          read_whole(root.path + "/etc/gshadow")};
}

// The least any tool must do to replace both files safely with the contents
// the command gave them: read, back up, write, sync, rename. The old
// contents are read into a buffer that was allocated and touched before the
// clock started, so that this is file I/O alone.
class FileIoReference {
 public:
  double seconds(const Root &root, const NewFiles &after) {
    const std::pair<std::string, const std::string *> files[] = {
        {root.path + "/etc/group", &after.group},
        {root.path + "/etc/gshadow", &after.gshadow}};
    for (const auto &[path, contents] : files) {
      buffer_.resize(std::max(buffer_.size(), fs::file_size(path)));
    }
    auto start = bench_clock::now();
    for (const auto &[path, contents] : files) {
      owned_fd in(open(path.c_str(), O_RDONLY));
      struct stat status {};
      if (!in || fstat(in.get(), &status) != 0) {
        fail("open " + path);
      }
      auto size = static_cast<std::size_t>(status.st_size);
      if (!read_exactly(in.get(), buffer_.data(), size)) {
        fail("read " + path);
      }
      write_whole(path + "-", std::string_view(buffer_).substr(0, size), true);
      write_whole(path + "+", *contents, true);
      if (rename((path + "+").c_str(), path.c_str()) != 0) {
        fail("rename " + path);
      }
    }
    return seconds_since(start);
  }

 private:
  std::string buffer_;
};

// Runs the floor on a fresh root and checks that it left both files
// exactly as the command did: a floor that wrote other files would prove
// nothing.
CommandRun run_floor(Launcher &launcher, const Programs &programs,
                     const Root &root, const Workload &w,
                     const NewFiles &expected) {
  CommandRun run = *run_checked(launcher, programs.minimal_edit, root,
                                {"minimal_edit", root.path}, w);
  NewFiles after = new_files(root);
  for (const auto &[name, got, wanted] :
       {std::tuple{"group", &after.group, &expected.group},
        {"gshadow", &after.gshadow, &expected.gshadow}}) {
    if (*got != *wanted) {
      std::fprintf(stderr,
                   "murrel_bench: %s: the floor's %s differs from murrel's\n",
                   w.name.c_str(), name);
      std::exit(1);
    }
  }
  return run;
}

// Hashes the workload's passwords with fresh settings of its method, as the
// command does, on the given number of threads.
class CryptReference {
 public:
  explicit CryptReference(const Workload &w) : w_(w) {}

  double seconds(std::size_t threads) const {
    std::atomic<int> next{0};
    auto start = bench_clock::now();
    {
      std::vector<std::jthread> helpers;
      for (std::size_t t = 1; t < threads; t++) {
        helpers.emplace_back([&] { hash_some(next); });
      }
      hash_some(next);
    }
    return seconds_since(start);
  }

 private:
  void hash_some(std::atomic<int> &next) const {
    auto data = std::make_unique<crypt_data>();
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    for (int i = next++; i < w_.lines; i = next++) {
      std::string phrase = "secret-" + std::to_string(i);
      if (crypt_gensalt_rn(w_.crypt_prefix, w_.crypt_count, nullptr, 0, setting,
                           sizeof setting) == nullptr ||
          crypt_rn(phrase.c_str(), setting, data.get(), sizeof *data) ==
              nullptr) {
        fail("crypt_rn");
      }
    }
  }

  const Workload &w_;
};

const double MiB = 1024.0 * 1024.0;

const std::vector<Workload> WORKLOADS = [] {
  std::vector<Workload> all;
  for (int size : {100000, 1000000}) {
    bool small = size == 100000;
    Workload e{"e-" + std::to_string(size), {"-e"}, size, size, 1, 0};
    e.floor_goal = 1.5;
    e.file_io_goal = small ? 3 : 0;
    e.memory_goal = true;
    all.push_back(e);
    Workload none{
        "none-" + std::to_string(size), {"-c", "NONE"}, size, size, 1, 0};
    none.floor_goal = 2;
    none.file_io_goal = small ? 5 : 0;
    none.memory_goal = true;
    all.push_back(none);
  }
  Workload ten{"ten-lines", {"-e"}, 1000, 10, 1, 0};
  ten.floor_goal = 2;
  all.push_back(ten);
  for (int lines : {1000, 10000}) {
    Workload sha{"sha512-" + std::to_string(lines),
                 {"-c", "SHA512", "-s", "5000"},
                 lines,
                 lines,
                 1,
                 0};
    sha.reference = Reference::crypt;
    sha.crypt_prefix = "$6$";
    sha.crypt_count = 5000;
    sha.throughput_goal = lines == 10000 ? 0.8 : 0;
    all.push_back(sha);
  }
  Workload yescrypt{"yescrypt-1000", {"-c", "YESCRYPT"}, 1000, 1000, 1, 0};
  yescrypt.reference = Reference::crypt;
  yescrypt.crypt_prefix = "$y$";
  yescrypt.throughput_goal = 0.8;
  all.push_back(yescrypt);
  for (int mib : {1, 4, 16}) {
    Workload line{"long-line-" + std::to_string(mib) + "m", {"-e"}, 4, 4, 1, 0};
    line.long_list = static_cast<std::size_t>(mib) << 20;
    all.push_back(line);
  }
  all.push_back({"long-groups-e", {"-e"}, 1000, 1000, 1000, 100});
  return all;
}();

struct Figures {
  Samples murrel, before, reference, floor;
  double one_thread = 0;       // crypt_rn on one thread, crypt workloads only
  std::size_t file_bytes = 0;  // group, group-shadow and input
};

// Runs the workload's programs and references again and again, each on a
// fresh root. The order turns by one place every repetition, so that no
// program always runs right after the same other one, on a disk and caches
// that it left behind.
class Measurement {
 public:
  Measurement(const Workload &w, Launcher &launcher, const Programs &programs,
              const std::string &dir)
      : w_(w),
        files_(make_files(w)),
        launcher_(launcher),
        programs_(programs),
        dir_(dir) {}

  Figures run(int reps, std::size_t cpus) {
    std::vector<std::function<void()>> steps;
    steps.push_back([&] { run_murrel_on(programs_.murrel, f_.murrel, true); });
    if (!programs_.before.empty()) {
      steps.push_back(
          [&] { run_murrel_on(programs_.before, f_.before, false); });
    }
    CryptReference crypt(w_);
    if (w_.reference == Reference::crypt) {
      steps.push_back([&] {
        if (f_.murrel.measured() || f_.before.measured()) {
          f_.reference.seconds.push_back(crypt.seconds(cpus));
        }
      });
    } else {
      steps.push_back([&] { run_file_io(); });
      if (w_.has_floor()) {
        steps.push_back([&] { run_floor_once(); });
      }
    }
    for (int rep = 0; rep < reps; rep++) {
      for (std::size_t k = 0; k < steps.size(); k++) {
        steps[(k + static_cast<std::size_t>(rep)) % steps.size()]();
      }
    }
    if (!f_.reference.seconds.empty() && w_.reference == Reference::crypt) {
      // On one thread for scale only: once is enough for that.
      f_.one_thread = crypt.seconds(1);
    }
    f_.file_bytes =
        files_.group.size() + files_.gshadow.size() + files_.input.size();
    return f_;
  }

 private:
  // The file references need the files the command writes; they come from
  // murrel's first run, which is the first step of the first repetition.
  void run_murrel_on(const std::string &program, Samples &samples,
                     bool keep_files) {
    if (samples.unsupported) {
      return;
    }
    Root root(dir_, files_);
    std::optional<CommandRun> run = run_murrel(launcher_, program, root, w_);
    if (!run) {
      samples.unsupported = true;
      return;
    }
    samples.add(*run);
    if (keep_files && !expected_) {
      expected_ = new_files(root);
    }
  }

  void run_file_io() {
    Root root(dir_, files_);
    f_.reference.seconds.push_back(file_io_.seconds(root, *expected_));
  }

  void run_floor_once() {
    Root root(dir_, files_);
    f_.floor.add(run_floor(launcher_, programs_, root, w_, *expected_));
  }

  const Workload &w_;
  RootFiles files_;
  Launcher &launcher_;
  const Programs &programs_;
  const std::string &dir_;
  std::optional<NewFiles> expected_;
  FileIoReference file_io_;
  Figures f_;
};

// A figure's value for the binary before (with --murrel-before) and for
// murrel; empty where that binary did not run.
struct Values {
  std::optional<double> before, murrel;
};

Values values_of(const Figures &f,
                 const std::function<double(const Samples &)> &value) {
  Values v;
  if (f.before.measured()) {
    v.before = value(f.before);
  }
  if (f.murrel.measured()) {
    v.murrel = value(f.murrel);
  }
  return v;
}

// A goal a figure is held to: at most (or at least) limit.
struct Goal {
  double limit = 0;  // 0: no goal
  bool at_least = false;
  const char *format = "%g";
};

// Prints the figures of each workload as rows: the figure, its value for
// the binary before and for murrel, and its goal with the verdict.
class Report {
 public:
  explicit Report(bool before) : before_(before) {}

  void header() {
    row("workload", "figure", before_ ? "before" : "", "murrel", "goal");
  }

  void start(const std::string &workload) { workload_ = workload; }

  void figure(const std::string &label, const Values &v, Goal goal = {}) {
    std::string verdict;
    if (goal.limit > 0 && v.murrel) {
      bool met =
          goal.at_least ? *v.murrel >= goal.limit : *v.murrel <= goal.limit;
      verdict = (goal.at_least ? ">= " : "<= ") +
                number(goal.limit, goal.format) + (met ? "  met" : "  MISSED");
    }
    row(workload_, label, before_ ? cell(v.before) : "", cell(v.murrel),
        verdict);
  }

  // A figure of the references alone, shown in murrel's column.
  void reference(const std::string &label, double value) {
    row(workload_, label, "", number(value, "%.2f"), "");
  }

  void note(const std::string &text) {
    std::printf("%-15s %s\n", workload_.c_str(), text.c_str());
    workload_.clear();
  }

 private:
  static std::string number(double value, const char *format) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
  }

  static std::string cell(const std::optional<double> &value) {
    return value ? number(*value, "%.2f") : "n/a";
  }

  void row(const std::string &workload, const std::string &label,
           const std::string &before, const std::string &murrel,
           const std::string &goal) {
    if (before_) {
      std::printf("%-15s %-36s %9s %9s  %s\n", workload.c_str(), label.c_str(),
                  before.c_str(), murrel.c_str(), goal.c_str());
    } else {
      std::printf("%-15s %-36s %9s  %s\n", workload.c_str(), label.c_str(),
                  murrel.c_str(), goal.c_str());
    }
    workload_.clear();
  }

  bool before_;
  std::string workload_;
};

void report_file_io(const Workload &w, const Figures &f, Report &out) {
  double file_io = f.reference.median_seconds();
  if (w.has_floor()) {
    double floor = f.floor.median_seconds();
    out.figure(
        "murrel / floor",
        values_of(f,
                  [&](const Samples &s) { return s.median_seconds() / floor; }),
        {w.floor_goal});
  }
  out.figure(
      "murrel / file I/O",
      values_of(f,
                [&](const Samples &s) { return s.median_seconds() / file_io; }),
      {w.file_io_goal});
  if (w.has_floor()) {
    out.reference("floor / file I/O", f.floor.median_seconds() / file_io);
  }
}

void report_crypt(const Workload &w, const Figures &f, Report &out) {
  double all = f.reference.median_seconds();
  out.figure(
      "throughput / crypt_rn all threads",
      values_of(f, [&](const Samples &s) { return all / s.median_seconds(); }),
      {w.throughput_goal, true});
  out.reference("crypt_rn speed-up on all threads", f.one_thread / all);
}

double peak_mib(const Samples &s) {
  return static_cast<double>(s.peak_kib) / 1024;
}

void report_memory(const Workload &w, const Figures &f, Report &out) {
  double limit = 2 * static_cast<double>(f.file_bytes) / MiB + 16;
  char label[64];
  std::snprintf(label, sizeof label, "peak MiB (2 x files + 16 = %.1f)", limit);
  out.figure(label, values_of(f, peak_mib),
             {w.memory_goal ? limit : 0, false, "%.1f"});
  if (w.has_floor()) {
    out.reference("floor peak MiB", peak_mib(f.floor));
  }
}

void report(const Workload &w, const Figures &f, Report &out) {
  out.start(w.name);
  if (!f.murrel.measured() && !f.before.measured()) {
    out.note("murrel does not support this method");
    return;
  }
  if (w.reference == Reference::crypt) {
    report_crypt(w, f, out);
  } else {
    report_file_io(w, f, out);
  }
  report_memory(w, f, out);
  if (f.murrel.measured() && f.before.measured()) {
    out.reference("time murrel / before",
                  f.murrel.median_seconds() / f.before.median_seconds());
  }
  if (!f.murrel.measured()) {
    out.note("murrel does not support this method; before does");
  }
}

// Each binary's time on one workload over its time on another.
void report_growth(const std::map<std::string, Figures> &figures,
                   const std::string &small, const std::string &large,
                   const std::string &label, const std::string &figure,
                   Goal goal, Report &out) {
  auto a = figures.find(small), b = figures.find(large);
  if (a == figures.end() || b == figures.end()) {
    return;
  }
  auto ratio = [](const Samples &from, const Samples &to) {
    return from.measured() && to.measured()
               ? std::optional(to.median_seconds() / from.median_seconds())
               : std::nullopt;
  };
  out.start(label);
  out.figure(figure,
             {ratio(a->second.before, b->second.before),
              ratio(a->second.murrel, b->second.murrel)},
             goal);
}

bool selected(const std::string &name, const std::vector<std::string> &picks) {
  if (picks.empty()) {
    return true;
  }
  return std::any_of(picks.begin(), picks.end(),
                     [&](const std::string &p) { return name.starts_with(p); });
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: murrel_bench [--reps N] [--dir DIR] [--murrel PATH] "
               "[--murrel-before PATH] [NAME...]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  int reps = 3;
  std::string dir = "/tmp";
  Programs programs{MURREL_BINARY, "", MINIMAL_EDIT_BINARY};
  std::vector<std::string> picks;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--reps" && has_value) {
      char *end = nullptr;
      long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 1 || value > 1000) {
        std::fprintf(stderr, "murrel_bench: --reps takes 1 to 1000\n");
        return 2;
      }
      reps = static_cast<int>(value);
    } else if (arg == "--dir" && has_value) {
      dir = argv[++i];
    } else if (arg == "--murrel" && has_value) {
      programs.murrel = argv[++i];
    } else if (arg == "--murrel-before" && has_value) {
      programs.before = argv[++i];
    } else if (arg.starts_with("--")) {
      usage();
    } else {
      picks.push_back(arg);
    }
  }
  Launcher launcher;
  std::size_t cpus = usable_cpus();
  std::printf("murrel %s", programs.murrel.c_str());
  if (!programs.before.empty()) {
    std::printf(", before %s", programs.before.c_str());
  }
  std::printf("\n%zu CPUs, medians of %d runs, roots below %s\n\n", cpus, reps,
              dir.c_str());
  Report out(!programs.before.empty());
  out.header();
  std::map<std::string, Figures> figures;
  for (const Workload &w : WORKLOADS) {
    if (selected(w.name, picks)) {
      figures[w.name] = Measurement(w, launcher, programs, dir).run(reps, cpus);
      report(w, figures[w.name], out);
      std::fflush(stdout);
    }
  }
  report_growth(figures, "e-100000", "e-1000000", "growth",
                "time e-1000000 / e-100000", {10}, out);
  report_growth(figures, "none-100000", "none-1000000", "growth",
                "time none-1000000 / none-100000", {10}, out);
  report_growth(figures, "long-line-1m", "long-line-4m", "long lines",
                "time 4 MiB / 1 MiB (linear: 4)", {}, out);
  report_growth(figures, "long-line-4m", "long-line-16m", "long lines",
                "time 16 MiB / 4 MiB (linear: 4)", {}, out);
  return 0;
}
