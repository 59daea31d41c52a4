/*
 * Gives the tests scratch files, private roots and child processes. One-shot runs go through
 * fork_and_capture, which passes input and output in unlinked files; PipedChild instead keeps
 * pipes open, so that a test can talk to a child while it runs. Steps that change the root, the
 * mounts or the system call filter act on the calling process, so they belong in a body that runs
 * in a child. A failed chroot or mount there ends as status 125, a failed exec as 127, and death
 * by a signal as 128 plus its number.
 */
#include "test_support.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>

#include "scoped.h"

namespace fs = std::filesystem;

// Only an absolute TMPDIR counts; an unset, empty or relative one gives /tmp.
std::string scratch_directory() {
  const char *dir = std::getenv("TMPDIR");
  return dir != nullptr && dir[0] == '/' ? dir : "/tmp";
}

FILE *scratch_file() {
  std::string pattern = scratch_directory() + "/murrel-file-XXXXXX";
  int fd = mkstemp(pattern.data());
  if (fd < 0) {
    throw std::runtime_error("mkstemp " + pattern + ": " +
                             std::strerror(errno));
  }
  // The name goes at once, so the file lasts only as long as a descriptor to it is open, even if
  // the test crashes. The caller closes the stream.
  unlink(pattern.c_str());
  FILE *file = fdopen(fd, "w+");
  if (file == nullptr) {
    close(fd);
    throw std::runtime_error(std::string("fdopen: ") + std::strerror(errno));
  }
  return file;
}

TempDir::TempDir() {
  std::string pattern = scratch_directory() + "/murrel-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " +
                             std::strerror(errno));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code form keeps the destructor from throwing; what cannot be removed stays behind.
  fs::remove_all(path_, ignored);
}

std::string TempDir::operator/(const std::string &relative) const {
  return path_ + "/" + relative;
}

TestRoot::TestRoot() { fs::create_directories(*this / "etc"); }

void TestRoot::write(const std::string &relative, const std::string &contents,
                     unsigned mode) const {
  fs::create_directories(fs::path(*this / relative).parent_path());
  write_file(*this / relative, contents, mode);
}

std::string TestRoot::read(const std::string &relative) const {
  return read_file(*this / relative);
}

bool TestRoot::exists(const std::string &relative) const {
  return file_exists(*this / relative);
}

void TestRoot::install_cache_tools() const {
  fs::create_directories(*this / "usr/sbin");
  // Both names get the same program, which tells them apart by its argv[0]. Overwriting lets a
  // test install them again.
  for (const char *tool : {"nscd", "sss_cache"}) {
    fs::copy_file(FAKE_CACHE_TOOL, *this / (std::string("usr/sbin/") + tool),
                  fs::copy_options::overwrite_existing);
  }
}

// The tools create the log on their first run, so no file means that none has run.
std::string TestRoot::cache_log() const {
  return exists("usr/sbin/cache-tools.log") ? read("usr/sbin/cache-tools.log")
                                            : "";
}

std::string TestRoot::cache_io_log() const {
  return exists("usr/sbin/cache-tools-io.log")
             ? read("usr/sbin/cache-tools-io.log")
             : "";
}

std::map<std::string, std::string> TestRoot::etc_files() const {
  std::map<std::string, std::string> files;
  for (const auto &name : list_dir(*this / "etc")) {
    // The C library's lock file says nothing about the contents of the account files, so
    // comparisons leave it out.
    if (name != ".pwd.lock") {
      files[name] = read("etc/" + name);
    }
  }
  return files;
}

void write_file(const std::string &path, const std::string &contents,
                unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
      throw std::runtime_error("cannot write " + path);
    }
    out << contents;
  }
  // The inner block has closed the stream, so the contents are written out by now. chmod sets the
  // exact mode, which the umask would otherwise trim, and also applies it to a file that existed
  // before.
  chmod(path.c_str(), mode);
}

// The rewind moves an offset shared with every process that inherited the descriptor. Call this
// once the child has ended, or its next write would land on top of its earlier output.
std::string stream_text(FILE *file) {
  std::string text;
  std::rewind(file);
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, n);
  }
  return text;
}

// Throws for a file that cannot be opened, so that a missing file is not taken for an empty one.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool file_exists(const std::string &path) {
  struct stat status;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> list_dir(const std::string &path) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(path)) {
    names.push_back(entry.path().filename());
  }
  // Directory order is unspecified; sorting makes the lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// Asks for the size first, then for the value, and trims the result in case the value shrank in
// between. An attribute that is present but empty gives an empty string, not nullopt. The
// attribute of a symbolic link itself is read, not that of its target.
std::optional<std::string> attribute_of(const std::string &path,
                                        const std::string &name) {
  ssize_t size = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
  if (size < 0) {
    return std::nullopt;
  }
  std::string value(static_cast<std::size_t>(size), '\0');
  size = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
  if (size < 0) {
    return std::nullopt;
  }
  value.resize(static_cast<std::size_t>(size));
  return value;
}

namespace {

// The first of the paths that can be run, or empty.
std::string first_executable(std::initializer_list<const char *> paths) {
  for (const char *path : paths) {
    if (access(path, X_OK) == 0) {
      return path;
    }
  }
  return "";
}

}  // namespace

// Tries to set an attribute on a file in the scratch directory, since support depends on the file
// system there. Empty means that it works; otherwise the text is the reason a test can give for
// not running.
std::string user_attributes_missing() {
  TempDir dir;
  const std::string probe = dir / "probe";
  write_file(probe, "");
  if (setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0) {
    return "";
  }
  return "the file system of " + scratch_directory() +
         " keeps no user.* extended attributes (" + std::strerror(errno) +
         "): give TMPDIR a directory on one that does";
}

// The same kind of probe for ACLs, made with the setfacl program; its own error output completes
// the reason.
std::string acl_missing() {
  const std::string setfacl = setfacl_path();
  if (setfacl.empty()) {
    return "setfacl (package acl) is not installed";
  }
  TempDir dir;
  RunResult result = run_program_capture(
      setfacl, {"setfacl", "-m", "u:bin:r", dir.path()}, "");
  if (result.status == 0) {
    return "";
  }
  return "the file system of " + scratch_directory() +
         " keeps no ACLs: " + result.err;
}

std::string setfacl_path() {
  return first_executable({"/usr/bin/setfacl", "/bin/setfacl"});
}

std::string setcap_path() {
  return first_executable({"/usr/sbin/setcap", "/sbin/setcap"});
}

namespace {

// A file that receives one of the child's output streams.
struct Capture {
  owned_stream file{scratch_file()};
  std::string text() const { return stream_text(file.get()); }
};

// Exit status 3 stays 3, while death by SIGKILL (9) becomes 137, as in a shell. The result is
// never negative, which PipedChild relies on to tell a finished child from one not yet waited for.
int decode(int wait_status) {
  if (WIFEXITED(wait_status)) {
    return WEXITSTATUS(wait_status);
  }
  return 128 + WTERMSIG(wait_status);
}

// Forks; the child gets the input on fd 0 and the captures on fds 1 and 2,
// then runs child_body, whose result is its exit status.
RunResult fork_and_capture(const std::string &input,
                           const std::function<int()> &child_body) {
  // Files rather than pipes: the whole input can be written before the fork, and the child cannot
  // block on a full pipe while the parent only waits for it.
  Capture out, err, in;
  std::fwrite(input.data(), 1, input.size(), in.file.get());
  std::fflush(in.file.get());
  // The child's descriptor 0 shares this offset; without the rewind it would start reading at the
  // end of the input.
  std::rewind(in.file.get());
  // Text still buffered here would be copied by the fork and flushed a second time by the child,
  // into the captures.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    dup2(fileno(in.file.get()), 0);
    dup2(fileno(out.file.get()), 1);
    dup2(fileno(err.file.get()), 2);
    int status = child_body();
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit skips the exit handlers and static destructors that belong to the test process. It
    // does not flush the streams either, hence the two calls above.
    _exit(status);
  }
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  return RunResult{decode(wait_status), out.text(), err.text()};
}

// The pointers borrow from the strings, which must outlive the result. The closing null is the end
// mark that execv and execve need.
std::vector<char *> c_strings(const std::vector<std::string> &strings) {
  std::vector<char *> result;
  for (const auto &s : strings) {
    result.push_back(const_cast<char *>(s.c_str()));
  }
  result.push_back(nullptr);
  return result;
}

}  // namespace

// Returns only when the exec failed, for a success replaces the process. The path is used as it
// stands, without a PATH search; a null env passes on the current environment.
int exec_program(const std::string &path, const std::vector<std::string> &argv,
                 const std::vector<std::string> *env) {
  auto args = c_strings(argv);
  if (env != nullptr) {
    auto envp = c_strings(*env);
    execve(path.c_str(), args.data(), envp.data());
  } else {
    execv(path.c_str(), args.data());
  }
  std::fprintf(stderr, "exec %s: %s\n", path.c_str(), std::strerror(errno));
  return 127;
}

RunResult run_program_capture(const std::string &path,
                              const std::vector<std::string> &argv,
                              const std::string &input,
                              const std::vector<std::string> *env) {
  return fork_and_capture(input, [&] { return exec_program(path, argv, env); });
}

std::vector<std::string> command_environment() {
  // The leak checker of a sanitized build needs /proc, which a private root
  // lacks; the other sanitizer checks stay on.
  std::vector<std::string> env;
  for (char **entry = environ; *entry != nullptr; entry++) {
    // An inherited entry is dropped first, so that the one added below is the only one; 13 is the
    // length of "ASAN_OPTIONS=".
    if (std::strncmp(*entry, "ASAN_OPTIONS=", 13) != 0) {
      env.emplace_back(*entry);
    }
  }
  env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
  return env;
}

RunResult run_murrel(const std::vector<std::string> &args,
                     const std::string &input) {
  std::vector<std::string> argv{MURREL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = command_environment();
  return run_program_capture(MURREL_BINARY, argv, input, &env);
}

RunResult run_in_chroot(const std::string &root,
                        const std::function<int()> &body) {
  return run_in_chroot_with_input(root, "", body);
}

RunResult run_in_chroot_with_input(const std::string &root,
                                   const std::string &input,
                                   const std::function<int()> &body) {
  return fork_and_capture(input, [&] {
    // Without the chdir the working directory would stay outside the new root, and relative paths
    // would still reach the machine's files.
    if (chroot(root.c_str()) != 0 || chdir("/") != 0) {
      std::fprintf(stderr, "chroot %s: %s\n", root.c_str(),
                   std::strerror(errno));
      return 125;
    }
    return body();
  });
}

RunResult run_in_child(const std::function<int()> &body) {
  return fork_and_capture("", body);
}

RunResult run_in_child_with_input(const std::string &input,
                                  const std::function<int()> &body) {
  return fork_and_capture(input, body);
}

PipedChild::PipedChild(const std::function<int()> &body) {
  int input[2], error[2];
  // Close-on-exec keeps the original pipe ends out of a program the body executes. Otherwise it
  // would hold the writing end of its own input and never see that input end. The dup2 copies on 0
  // to 2 do not carry the flag and stay open.
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(error, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  // Standard output goes to a file because nothing reads it before wait(), and a pipe could fill
  // up.
  out_ = scratch_file();
  std::fflush(stdout);
  std::fflush(stderr);
  pid_ = fork();
  if (pid_ < 0) {
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid_ == 0) {
    dup2(input[0], 0);
    dup2(fileno(out_), 1);
    dup2(error[1], 2);
    int status = body();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
  }
  // The parent gives up the child's ends. While it held the writing end of the error pipe, reading
  // that pipe would never come to an end.
  close(input[0]);
  close(error[1]);
  input_ = input[1];
  error_ = error[0];
}

PipedChild::~PipedChild() {
  close_input();
  // A negative status means that wait() has not reaped the child. After it has, the process number
  // may belong to another process and must not be signalled.
  if (pid_ > 0 && result_.status < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (error_ >= 0) {
    close(error_);
  }
  if (out_ != nullptr) {
    std::fclose(out_);
  }
}

void PipedChild::write_input(const std::string &text) const {
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(input_, text.data() + written, text.size() - written);
    if (n < 0 && errno != EINTR) {
      throw std::runtime_error(std::string("write: ") + std::strerror(errno));
    }
    // A pipe may take only part of the text, so the loop goes on from where it stopped; an
    // interrupted write adds nothing and is tried again.
    written += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

// May be called more than once: -1 marks the end as closed, and the destructor calls it too.
void PipedChild::close_input() {
  if (input_ >= 0) {
    close(input_);
    input_ = -1;
  }
}

namespace {

using steady = std::chrono::steady_clock;

// Milliseconds left until the deadline, at least 0.
int left_until(steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - steady::now());
  // poll takes a negative timeout as "wait for ever", so a deadline already past must give 0.
  return static_cast<int>(std::max<long>(left.count(), 0));
}

// Appends what the descriptor has within the time left; false at its end
// or when the time is up.
bool read_some(int fd, std::string &text, steady::time_point deadline) {
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, left_until(deadline)) <= 0) {
    return false;
  }
  char buffer[4096];
  // poll also returns when the last writer has closed its end; read then gives 0, which ends the
  // callers' loops.
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) {
    return false;
  }
  text.append(buffer, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

// Searches everything received so far, so a text split over two reads is found, and one that came
// earlier is found at once. The deadline is set once and bounds the whole wait, not each read.
bool PipedChild::wait_for_error(const std::string &text, int seconds) {
  auto deadline = steady::now() + std::chrono::seconds(seconds);
  while (result_.err.find(text) == std::string::npos) {
    if (!read_some(error_, result_.err, deadline)) {
      return false;
    }
  }
  return true;
}

bool PipedChild::wait_until_input_taken(int seconds) const {
  auto deadline = steady::now() + std::chrono::seconds(seconds);
  const std::string stat = "/proc/" + std::to_string(pid_) + "/stat";
  while (left_until(deadline) > 0) {
    int unread = -1;
    std::ifstream status(stat);
    std::string line;
    std::getline(status, line);
    // The process name stands in parentheses and may itself hold ") ", so the last one is taken:
    // in "42 (a) b) S 1" the state is S. An empty pipe alone is not enough, as the child may still
    // be working on what it read; sleeping as well, it has gone on to wait. The input must still
    // be open for the ioctl.
    std::size_t state = line.rfind(") ");
    if (ioctl(input_, FIONREAD, &unread) == 0 && unread == 0 &&
        state != std::string::npos && line.compare(state + 2, 1, "S") == 0) {
      return true;
    }
    usleep(10000);
  }
  return false;
}

bool PipedChild::wait(int seconds) {
  auto deadline = steady::now() + std::chrono::seconds(seconds);
  // The error pipe is drained before the child is waited for, since a child blocked on a full pipe
  // would never exit.
  while (read_some(error_, result_.err, deadline)) {
  }
  int wait_status = 0;
  while (true) {
    pid_t waited = waitpid(pid_, &wait_status, WNOHANG);
    if (waited == pid_) {
      break;
    }
    if (waited < 0 || left_until(deadline) == 0) {
      // The status stays as it was, so wait() can be called again, and otherwise the destructor
      // kills the child.
      return false;
    }
    usleep(10000);
  }
  result_.status = decode(wait_status);
  result_.out = stream_text(out_);
  return true;
}

int in_private_etc(const TestRoot &root, const std::function<int()> &body) {
  // The order matters: first a separate namespace, then private propagation, and only then the
  // bind mount, which would otherwise cover the machine's /etc. The mounts vanish with the last
  // process in the namespace.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount((root / "etc").c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) {
    std::fprintf(stderr, "private /etc: %s\n", std::strerror(errno));
    return 125;
  }
  return body();
}

int in_private_system(const TestRoot &root, const std::function<int()> &body) {
  return in_private_etc(root, [&] {
    // Bound in the namespace that in_private_etc has just made. The root's usr/sbin must exist
    // already; install_cache_tools creates it.
    if (mount((root / "usr/sbin").c_str(), "/usr/sbin", nullptr, MS_BIND,
              nullptr) != 0) {
      std::fprintf(stderr, "private /usr/sbin: %s\n", std::strerror(errno));
      return 125;
    }
    return body();
  });
}

RunResult run_murrel_on_private_system(const TestRoot &root,
                                       const std::vector<std::string> &args,
                                       const std::string &input) {
  return run_in_child_with_input(
      input, [&] { return in_private_system(root, exec_murrel(args)); });
}

bool hide_openat2() {
  // Loads the system call number and compares it: on openat2 the next instruction answers ENOSYS,
  // as a kernel without the call would; on another number the jump skips one instruction to the
  // one that allows it.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // Without CAP_SYS_ADMIN, a filter is accepted only after no_new_privs is set. Neither can be
  // undone and both survive an exec.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

std::vector<std::string> as_ordinary_user(
    const std::vector<std::string> &program_and_args) {
  const std::string id = std::to_string(ORDINARY_USER);
  // The user and group change before the program starts. Without --clear-groups it would keep the
  // supplementary groups of the test process.
  std::vector<std::string> argv{"setpriv", "--reuid=" + id, "--regid=" + id,
                                "--clear-groups"};
  argv.insert(argv.end(), program_and_args.begin(), program_and_args.end());
  return argv;
}

void give_to_ordinary_user(const std::string &path) {
  if (lchown(path.c_str(), ORDINARY_USER, ORDINARY_USER) != 0) {
    throw std::runtime_error("lchown " + path + ": " + std::strerror(errno));
  }
}

std::function<int()> exec_murrel(const std::vector<std::string> &args) {
  // The arguments are captured by value, as the function may run after the caller's vector is
  // gone. The environment is put together only when it runs.
  return [args] {
    std::vector<std::string> argv{MURREL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = command_environment();
    return exec_program(MURREL_BINARY, argv, &env);
  };
}

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// The recoverable check can be repeated and reports leaks without ending the process.
bool leaks_found() { return __lsan_do_recoverable_leak_check() != 0; }
#else
// Without the address sanitizer there is no leak checker to ask, so the answer is always false.
bool leaks_found() { return false; }
#endif
