// End-to-end timings of the built murrel on private roots, each beside the
// reference it is held to, measured in the same run: a plain crypt_rn loop
// (one thread, every thread) for the hashing workloads, and a minimal read,
// backup, write, fsync and rename of the same files for the others. Prints
// medians, their ratios and the command's peak memory. Where no groups are
// split, the least in-memory edit (minimal_edit, run and measured like the
// command, its files checked against the command's) is shown as well.
//
// murrel_bench [--reps N] [--dir DIR] [--murrel PATH] [NAME...]
// NAME picks workloads by the start of their names (e.g. "e-", "sha512").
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
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

// The benchmark programs do without the library, but share its header-only
// descriptor owner.
#include "../lib/scoped.h"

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

void write_whole(const std::string &path, const std::string &contents,
                 bool sync, mode_t mode = 0644) {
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

std::string read_whole(const std::string &path) {
  owned_fd in(open(path.c_str(), O_RDONLY));
  if (!in) {
    fail("open " + path);
  }
  std::string contents;
  char buffer[65536];
  ssize_t n;
  while ((n = read(in.get(), buffer, sizeof buffer)) > 0) {
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  if (n < 0) {
    fail("read " + path);
  }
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

// A workload: the files of a root, the command's input and options.
struct Workload {
  std::string name;
  std::vector<std::string> options;
  int groups;
  int lines;
  int members;      // per group
  int max_members;  // MAX_MEMBERS_PER_GROUP; 0 leaves it unset
  bool clear_text;  // passwords to hash or store as they are
  bool sha512_reference;
};

std::string group_name(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "g%06d", i);
  return name;
}

std::string members_text(int from, int to) {
  std::string text;
  char name[16];
  for (int k = from; k < to; k++) {
    std::snprintf(name, sizeof name, "%su%05d", k > from ? "," : "", k);
    text += name;
  }
  return text;
}

struct RootFiles {
  std::string group, gshadow, login_defs, input;
};

// Every group has a group-shadow entry; half of them keep their password
// there only (x), the others in both files, so both files are rewritten.
// Long groups are stored split under the cap, the way a commit leaves them.
RootFiles make_files(const Workload &w) {
  RootFiles files;
  for (int i = 0; i < w.groups; i++) {
    std::string head = group_name(i) + (i % 2 == 0 ? ":x:" : ":!:") +
                       std::to_string(10000 + i) + ":";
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
  // Lines visit the groups in a stride order, not in file order.
  const std::string encrypted =
      "$6$rounds=5000$abcdefghijklmnop$"
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz./"
      "0123456789ABCDEFGHIJKLMN";
  for (int j = 0; j < w.lines; j++) {
    int i = static_cast<int>((static_cast<long long>(j) * 7 + 3) % w.groups);
    files.input += group_name(i) + ":" +
                   (w.clear_text ? "secret-" + std::to_string(j) : encrypted) +
                   "\n";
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
      fail("read from pipe");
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
  argv.reserve(args.size() + 1);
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
    requests_ = requests[1];
    replies_ = replies[0];
  }

  ~Launcher() {
    close(requests_);
    close(replies_);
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
    write_exactly(requests_, &size, sizeof size);
    write_exactly(requests_, request.data(), size);
    CommandRun reply{};
    if (!read_exactly(replies_, &reply, sizeof reply)) {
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
  int requests_;
  int replies_;
};

// The programs the benchmark times.
struct Programs {
  std::string murrel;
  std::string minimal_edit;
};

// Runs a program through the launcher; it must exit 0 and print nothing on
// standard error.
CommandRun run_checked(Launcher &launcher, const std::string &program,
                       const Root &root, const std::vector<std::string> &args,
                       const Workload &w) {
  CommandRun run = launcher.run(program, root.path, args);
  std::string err = read_whole(root.path + "/stderr");
  if (!WIFEXITED(run.wait_status) || WEXITSTATUS(run.wait_status) != 0 ||
      !err.empty()) {
    std::fprintf(stderr, "murrel_bench: %s: %s failed (status %d): %s\n",
                 w.name.c_str(), args[0].c_str(), run.wait_status, err.c_str());
    std::exit(1);
  }
  return run;
}

CommandRun run_murrel(Launcher &launcher, const Programs &programs,
                      const Root &root, const Workload &w) {
  std::vector<std::string> args{"murrel", "-R", root.path};
  args.insert(args.end(), w.options.begin(), w.options.end());
  return run_checked(launcher, programs.murrel, root, args, w);
}

struct NewFiles {
  std::string group, gshadow;
};

NewFiles new_files(const Root &root) {
  return {read_whole(root.path + "/etc/group"),
          read_whole(root.path + "/etc/gshadow")};
}

// The least any tool must do to replace both files safely with the contents
// the command gave them: read, back up, write, sync, rename.
double file_io_reference(const Root &root, const NewFiles &after) {
  auto start = bench_clock::now();
  for (const auto &[name, contents] : {std::pair{"/etc/group", &after.group},
                                       {"/etc/gshadow", &after.gshadow}}) {
    std::string path = root.path + name;
    write_whole(path + "-", read_whole(path), true);
    write_whole(path + "+", *contents, true);
    if (rename((path + "+").c_str(), path.c_str()) != 0) {
      fail("rename " + path);
    }
  }
  return seconds_since(start);
}

// The least in-memory edit stores passwords as they are given and knows
// nothing of split groups.
bool has_minimal_edit(const Workload &w) {
  return !w.sha512_reference && w.max_members == 0;
}

// Runs minimal_edit on a fresh root and checks that it left both files
// exactly as the command did: a floor that wrote other files would prove
// nothing.
CommandRun run_minimal_edit(Launcher &launcher, const Programs &programs,
                            const Root &root, const Workload &w,
                            const NewFiles &expected) {
  CommandRun run = run_checked(launcher, programs.minimal_edit, root,
                               {"minimal_edit", root.path}, w);
  NewFiles after = new_files(root);
  for (const auto &[name, got, wanted] :
       {std::tuple{"group", &after.group, &expected.group},
        {"gshadow", &after.gshadow, &expected.gshadow}}) {
    if (*got != *wanted) {
      std::fprintf(
          stderr, "murrel_bench: %s: minimal_edit's %s differs from murrel's\n",
          w.name.c_str(), name);
      std::exit(1);
    }
  }
  return run;
}

std::string sha512_setting(int i) {
  static const char alphabet[] =
      "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string setting = "$6$rounds=5000$";
  unsigned value = static_cast<unsigned>(i) * 2654435761u;
  for (int k = 0; k < 16; k++) {
    setting += alphabet[(value >> (k % 4 * 6)) % 64 ^ static_cast<unsigned>(k)];
  }
  return setting;
}

void hash_some(std::atomic<int> &next, int count) {
  auto data = std::make_unique<crypt_data>();
  for (int i = next++; i < count; i = next++) {
    std::string phrase = "secret-" + std::to_string(i);
    if (crypt_rn(phrase.c_str(), sha512_setting(i).c_str(), data.get(),
                 sizeof *data) == nullptr) {
      fail("crypt_rn");
    }
  }
}

double crypt_reference(int count, std::size_t threads) {
  std::atomic<int> next{0};
  auto start = bench_clock::now();
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; t++) {
      helpers.emplace_back(hash_some, std::ref(next), count);
    }
    hash_some(next, count);
  }
  return seconds_since(start);
}

const std::vector<Workload> WORKLOADS = {
    {"e-10000", {"-e"}, 10000, 10000, 1, 0, false, false},
    {"e-100000", {"-e"}, 100000, 100000, 1, 0, false, false},
    {"none-10000", {"-c", "NONE"}, 10000, 10000, 1, 0, true, false},
    {"none-100000", {"-c", "NONE"}, 100000, 100000, 1, 0, true, false},
    {"sha512-1000",
     {"-c", "SHA512", "-s", "5000"},
     1000,
     1000,
     1,
     0,
     true,
     true},
    {"sha512-10000",
     {"-c", "SHA512", "-s", "5000"},
     10000,
     10000,
     1,
     0,
     true,
     true},
    {"long-groups-e", {"-e"}, 1000, 1000, 1000, 100, false, false},
};

struct Figures {
  double murrel = 0;
  double reference = 0;     // file I/O, or crypt_rn on every thread
  double one_thread = 0;    // crypt_rn on one thread
  double minimal_edit = 0;  // has_minimal_edit workloads only
  long peak_kib = 0;
  long minimal_edit_peak_kib = 0;
  std::size_t group_bytes = 0;
  std::size_t gshadow_bytes = 0;
};

Figures measure(const Workload &w, Launcher &launcher, const Programs &programs,
                const std::string &dir, int reps, std::size_t cpus) {
  RootFiles files = make_files(w);
  std::vector<double> command, reference, one_thread, minimal_edit;
  Figures figures;
  for (int r = 0; r < reps; r++) {
    NewFiles after;
    {
      Root root(dir, files);
      CommandRun run = run_murrel(launcher, programs, root, w);
      command.push_back(run.seconds);
      figures.peak_kib = std::max(figures.peak_kib, run.peak_kib);
      after = new_files(root);
    }
    if (w.sha512_reference) {
      reference.push_back(crypt_reference(w.lines, cpus));
      one_thread.push_back(crypt_reference(w.lines, 1));
    } else {
      Root root(dir, files);
      reference.push_back(file_io_reference(root, after));
    }
    if (has_minimal_edit(w)) {
      Root root(dir, files);
      CommandRun run = run_minimal_edit(launcher, programs, root, w, after);
      minimal_edit.push_back(run.seconds);
      figures.minimal_edit_peak_kib =
          std::max(figures.minimal_edit_peak_kib, run.peak_kib);
    }
  }
  figures.murrel = median(command);
  figures.reference = median(reference);
  figures.one_thread = w.sha512_reference ? median(one_thread) : 0;
  figures.minimal_edit = has_minimal_edit(w) ? median(minimal_edit) : 0;
  figures.group_bytes = files.group.size();
  figures.gshadow_bytes = files.gshadow.size();
  return figures;
}

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

void print(const Workload &w, const Figures &f) {
  std::printf("%-14s murrel %8.3f s", w.name.c_str(), f.murrel);
  if (w.sha512_reference) {
    std::printf(
        "  crypt_rn 1 thread %8.3f s, all threads %7.3f s"
        "  throughput %.2f of all threads%s",
        f.one_thread, f.reference, f.reference / f.murrel,
        w.name == "sha512-10000" ? " (target >= 0.8)" : "");
  } else {
    std::printf("  file I/O %7.3f s  ratio %6.2f%s", f.reference,
                f.murrel / f.reference,
                w.name.ends_with("00000") ? " (target <= 3)" : "");
  }
  double limit = 3 * static_cast<double>(f.group_bytes) + 16 * 1024.0 * 1024.0;
  std::printf(
      "\n%14s peak %.1f MiB; group %.1f MiB, gshadow %.1f MiB;"
      " 3 x group + 16 MiB = %.1f MiB\n",
      "", static_cast<double>(f.peak_kib) / 1024.0,
      mib(static_cast<double>(f.group_bytes)),
      mib(static_cast<double>(f.gshadow_bytes)), mib(limit));
  if (has_minimal_edit(w)) {
    std::printf(
        "%14s minimal edit %7.3f s, peak %.1f MiB;"
        " murrel / minimal edit %6.2f; minimal edit / file I/O %6.2f%s\n",
        "", f.minimal_edit,
        static_cast<double>(f.minimal_edit_peak_kib) / 1024.0,
        f.murrel / f.minimal_edit, f.minimal_edit / f.reference,
        w.name.ends_with("00000") ? " (floor for <= 3)" : "");
  }
}

void print_growth(const std::map<std::string, Figures> &figures,
                  const char *small, const char *large) {
  auto a = figures.find(small), b = figures.find(large);
  if (a != figures.end() && b != figures.end()) {
    std::printf("growth %s -> %s: %.2f (target <= 12)\n", small, large,
                b->second.murrel / a->second.murrel);
  }
}

bool selected(const std::string &name, const std::vector<std::string> &picks) {
  if (picks.empty()) {
    return true;
  }
  return std::any_of(picks.begin(), picks.end(),
                     [&](const std::string &p) { return name.starts_with(p); });
}

}  // namespace

int main(int argc, char **argv) {
  int reps = 3;
  std::string dir = "/tmp";
  Programs programs{MURREL_BINARY, MINIMAL_EDIT_BINARY};
  std::vector<std::string> picks;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--reps" && i + 1 < argc) {
      char *end = nullptr;
      long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 1 || value > 1000) {
        std::fprintf(stderr, "murrel_bench: --reps takes 1 to 1000\n");
        return 2;
      }
      reps = static_cast<int>(value);
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--murrel" && i + 1 < argc) {
      programs.murrel = argv[++i];
    } else if (arg.starts_with("--")) {
      std::fprintf(stderr,
                   "usage: murrel_bench [--reps N] [--dir DIR] [--murrel PATH] "
                   "[NAME...]\n");
      return 2;
    } else {
      picks.push_back(arg);
    }
  }
  Launcher launcher;
  std::size_t cpus = usable_cpus();
  std::printf("murrel %s, %zu CPUs, medians of %d runs, roots below %s\n",
              programs.murrel.c_str(), cpus, reps, dir.c_str());
  std::map<std::string, Figures> figures;
  for (const Workload &w : WORKLOADS) {
    if (selected(w.name, picks)) {
      figures[w.name] = measure(w, launcher, programs, dir, reps, cpus);
      print(w, figures[w.name]);
      std::fflush(stdout);
    }
  }
  print_growth(figures, "e-10000", "e-100000");
  print_growth(figures, "none-10000", "none-100000");
  return 0;
}
