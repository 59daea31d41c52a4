/*
 * Runs the command as a child process with its output caught in scratch files, optionally under
 * the fault shim, and turns a recorded trace into places for further faults. Data goes from a
 * traced run through read_trace and injection_points to fail_at and its variants, whose settings
 * start the next run. The call numbers carry over as long as that run repeats the traced one up to
 * the chosen call, because the shim counts calls per function and path. The remaining helpers set
 * up mounts, find phases of a commit in a trace and check what an interrupted commit left.
 */
#include "fault_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace {

// The environment the tests give the command, with the shim's variables
// added. A preloaded library comes before the sanitizer runtime, which that
// runtime accepts only when told.
std::vector<std::string> shim_environment(const ShimSettings &shim,
                                          bool check_leaks) {
  std::vector<std::string> env;
  for (std::string &entry : command_environment()) {
    if (entry.rfind("ASAN_OPTIONS=", 0) != 0) {
      env.push_back(std::move(entry));
      continue;
    }
    if (check_leaks) {
      std::size_t off = entry.find("detect_leaks=0");
      if (off != std::string::npos) {
        entry.replace(off, 14, "detect_leaks=1");
      }
    }
    // The link-order option rides on an existing ASAN_OPTIONS entry; none is created here.
    env.push_back(shim.empty() ? entry : entry + ":verify_asan_link_order=0");
  }
  if (!shim.empty()) {
    // The allocation failures need the shim's allocation build.
    bool allocations =
        shim.contains("FAULT_ALLOC") || shim.contains("FAULT_ALLOC_COUNT");
    env.push_back(std::string("LD_PRELOAD=") +
                  (allocations ? ALLOC_FAULT_SHIM : FAULT_SHIM));
    for (const auto &[name, value] : shim) {
      env.push_back(name + "=" + value);
    }
  }
  return env;
}

// The pointers lead into the strings' own buffers, so the vector must outlive them and not grow.
// The closing null is the end mark execve needs.
std::vector<char *> c_strings(std::vector<std::string> &strings) {
  std::vector<char *> result;
  for (auto &s : strings) {
    result.push_back(s.data());
  }
  result.push_back(nullptr);
  return result;
}

}  // namespace

ProcMount::ProcMount(const std::string &root) : path_(root + "/proc") {
  mkdir(path_.c_str(), 0555);
  // A failed mount is only remembered, so that the destructor does not unmount what was never
  // mounted.
  mounted_ = mount("proc", path_.c_str(), "proc", 0, nullptr) == 0;
}

ProcMount::~ProcMount() {
  if (mounted_) {
    // A lazy unmount succeeds even while something still uses the mount, and frees the directory
    // for rmdir.
    umount2(path_.c_str(), MNT_DETACH);
  }
  rmdir(path_.c_str());
}

CommandRun::CommandRun(const std::string &root,
                       const std::vector<std::string> &args,
                       const std::string &input, const ShimSettings &shim,
                       bool check_leaks) {
  // Input comes from a file, not a pipe, so its size cannot block either side. The child shares
  // the descriptor's offset and sees nothing of the stdio buffer, hence the flush and the rewind.
  owned_stream in(scratch_file());
  std::fwrite(input.data(), 1, input.size(), in.get());
  std::fflush(in.get());
  std::rewind(in.get());
  out_ = owned_stream(scratch_file());
  err_ = owned_stream(scratch_file());
  std::vector<std::string> argv{MURREL_BINARY, "-R", root};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = shim_environment(shim, check_leaks);
  auto argv_c = c_strings(argv);
  auto env_c = c_strings(env);
  std::fflush(stdout);
  std::fflush(stderr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fileno(in.get()), 0);
    dup2(fileno(out_.get()), 1);
    dup2(fileno(err_.get()), 2);
    execve(MURREL_BINARY, argv_c.data(), env_c.data());
    // Leaves without running the test program's exit handlers; wait then reports 127 if execve
    // failed.
    _exit(127);
  }
  if (pid_ < 0) {
    // Throwing from the constructor keeps the destructor from running, so kill is never called
    // with pid -1, which would signal every process it may.
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
}

// An unfinished child is killed and reaped, even one the shim has stopped, since SIGKILL also ends
// stopped processes.
CommandRun::~CommandRun() {
  if (!waited_) {
    kill(SIGKILL);
    wait();
  }
}

// Call this before wait: once the child is reaped, its pid may belong to another process.
void CommandRun::kill(int signal) const { ::kill(pid_, signal); }

RunResult CommandRun::wait() {
  if (waited_) {
    return result_;
  }
  int status = 0;
  // Without WUNTRACED a stopped child does not end this wait; it must be continued or killed
  // first.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  waited_ = true;
  // A death by signal is reported as a shell does: SIGKILL (9) gives 137, SIGTERM (15) gives 143.
  result_.status =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result_.out = stream_text(out_.get());
  result_.err = stream_text(err_.get());
  return result_;
}

RunResult run_command(const std::string &root,
                      const std::vector<std::string> &args,
                      const std::string &input, const ShimSettings &shim,
                      bool check_leaks) {
  CommandRun run(root, args, input, shim, check_leaks);
  return run.wait();
}

std::vector<TracedCall> read_trace(const std::string &file) {
  std::vector<TracedCall> trace;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    TracedCall call;
    fields >> call.count >> call.function >> call.path;
    // Read apart because lines for calls with one path end here; the failed read leaves
    // second_path empty.
    fields >> call.second_path;
    trace.push_back(call);
  }
  return trace;
}

namespace {

bool is_stream_write(const std::string &function) {
  return function == "putc" || function == "fputc" || function == "fputs" ||
         function == "fwrite";
}

// One stretch of the trace: a line, or a run of stream writes on one file,
// which the writer may interleave (a line, then its newline) and which
// count as one stretch per function.
struct Stretch {
  std::string function;
  std::string path;
  // Counted from 1 among the calls of this function on this path, as FAULT_CALL counts.
  long first_call;
  long count;
  std::size_t trace_line;
};

// For the lines "1 fputs F", "1 putc F", "1 fputs F", "1 putc F" this gives two stretches, fputs
// and putc, each with first_call 1 and count 2. If an fsync and another fputs on F follow, that
// fputs starts a new stretch at call 3.
std::vector<Stretch> stretches_of(const std::vector<TracedCall> &trace) {
  std::map<std::pair<std::string, std::string>, long> calls_before;
  std::vector<Stretch> stretches;
  for (std::size_t line = 0; line < trace.size();) {
    std::size_t end = line + 1;
    if (is_stream_write(trace[line].function)) {
      while (end < trace.size() && is_stream_write(trace[end].function) &&
             trace[end].path == trace[line].path) {
        end++;
      }
    }
    std::size_t block_start = stretches.size();
    for (std::size_t at = line; at < end; at++) {
      const TracedCall &call = trace[at];
      long &before = calls_before[{call.function, call.path}];
      auto same = [&](const Stretch &s) { return s.function == call.function; };
      // The search begins at the current block, so an earlier stretch of the same function is not
      // extended.
      auto found =
          std::find_if(stretches.begin() + block_start, stretches.end(), same);
      if (found == stretches.end()) {
        stretches.push_back({call.function, call.path, before + 1, 0, at});
        found = stretches.end() - 1;
      }
      found->count += call.count;
      before += call.count;
    }
    line = end;
  }
  return stretches;
}

}  // namespace

// Picks the first and last call of each stretch and, on request, one between. A stretch from call
// 4 with count 5 gives calls 4, 6 and 8; the count checks keep a short stretch from yielding the
// same call twice.
std::vector<InjectionPoint> injection_points(
    const std::vector<TracedCall> &trace, bool with_middle) {
  std::vector<InjectionPoint> points;
  for (const Stretch &s : stretches_of(trace)) {
    points.push_back({s.function, s.path, s.first_call, s.trace_line});
    if (with_middle && s.count > 2) {
      points.push_back(
          {s.function, s.path, s.first_call + s.count / 2, s.trace_line});
    }
    if (s.count > 1) {
      points.push_back(
          {s.function, s.path, s.first_call + s.count - 1, s.trace_line});
    }
  }
  return points;
}

// Meant for FAULT_ACTION=stop. Polls every 10 ms, up to 6000 times, so about a minute; a child
// that ended instead of stopping also uses up that time and gives false.
bool CommandRun::wait_until_stopped() const {
  const std::string stat = "/proc/" + std::to_string(pid_) + "/stat";
  for (int tries = 0; tries < 6000; tries++) {
    std::ifstream status(stat);
    std::string line;
    std::getline(status, line);
    // The state letter follows the command name, which may itself contain ") ", so the last match
    // counts.
    std::size_t state = line.rfind(") ");
    if (state != std::string::npos && line.compare(state + 2, 1, "T") == 0) {
      return true;
    }
    usleep(10000);
  }
  return false;
}

// The path can be passed on as traced, with ".PID" in it, because the shim compares FAULT_PATH
// with the normalised path.
ShimSettings fail_at(const InjectionPoint &point, int error) {
  return {{"FAULT_FUNC", point.function},
          {"FAULT_PATH", point.path},
          {"FAULT_CALL", std::to_string(point.call)},
          {"FAULT_ERRNO", std::to_string(error)}};
}

ShimSettings kill_at(const InjectionPoint &point) {
  // The error number is unused here, as the process dies before the call is made.
  ShimSettings settings = fail_at(point, 0);
  settings["FAULT_ACTION"] = "kill";
  return settings;
}

ShimSettings read_only_from(const InjectionPoint &point) {
  ShimSettings settings = fail_at(point, EROFS);
  settings["FAULT_ACTION"] = "read-only";
  return settings;
}

ShimSettings terminate_at(const InjectionPoint &point) {
  ShimSettings settings = fail_at(point, 0);
  settings["FAULT_ACTION"] = "term";
  return settings;
}

std::string describe(const InjectionPoint &point) {
  return point.function + " " + point.path + " #" + std::to_string(point.call);
}

GroupCommitBlock::GroupCommitBlock(const TestRoot &root)
    : group_(root / "etc/group") {
  // Binding the file onto itself makes it a mount point, and a rename over a mount point fails
  // with EBUSY.
  EXPECT_EQ(mount(group_.c_str(), group_.c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
}

GroupCommitBlock::~GroupCommitBlock() { lift(); }

void GroupCommitBlock::lift() {
  // The emptied path marks the block as lifted, so a second call, such as the destructor's, does
  // nothing.
  if (!group_.empty()) {
    umount2(group_.c_str(), MNT_DETACH);
    group_.clear();
  }
}

std::pair<std::size_t, std::size_t> restore_lines(
    const std::vector<TracedCall> &trace) {
  std::size_t first = trace.size();
  for (std::size_t line = 0; line < trace.size(); line++) {
    const TracedCall &call = trace[line];
    if (first == trace.size() && call.function == "renameat" &&
        call.path == "/etc/group+") {
      first = line + 1;
    } else if (line > first && call.path.ends_with(".lock")) {
      return {first, line};
    }
  }
  return {first, first};
}

// The trace lines of the commit: from reading the group-shadow file's
// extended attributes, before its backup, to the removal of the last lock
// file.
std::pair<std::size_t, std::size_t> commit_lines(
    const std::vector<TracedCall> &trace) {
  // Unlike in restore_lines, the second number is the index of the closing line itself. A trace
  // with neither mark gives first beyond last.
  std::size_t first = trace.size(), last = 0;
  for (std::size_t line = 0; line < trace.size(); line++) {
    const std::string &path = trace[line].path;
    if (first == trace.size() && trace[line].function == "flistxattr") {
      first = line;
    }
    if (trace[line].function == "unlinkat" && path == "/etc/group.lock") {
      last = line;
    }
  }
  return {first, last};
}

bool holds_complete_record(const TestRoot &root) {
  // The end mark must start a line of its own, so a record cut off before it does not count.
  return root.exists("etc/.murrel-commit") &&
         root.read("etc/.murrel-commit").find("\nend ") != std::string::npos;
}

void expect_repair_message(const RunResult &run, bool recorded,
                           const std::string &context) {
  if (!recorded) {
    EXPECT_EQ(run.err, "") << context;
    return;
  }
  // Finishing and undoing are both accepted, but the message must be all that the run wrote to its
  // error output.
  EXPECT_TRUE(
      run.err ==
          "murrel: finished the commit an interrupted run left in /etc\n" ||
      run.err == "murrel: undid the commit an interrupted run left in /etc\n")
      << context << ": " << run.err;
}
