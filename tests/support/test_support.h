// Helpers for tests: private temporary roots, files in them, running the
// built command, and forked children that chroot into a root.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The directory that holds the tests' scratch files: TMPDIR where it is an
// absolute path, /tmp otherwise.
std::string scratch_directory();
// A new file there, already unlinked, open for reading and writing.
FILE *scratch_file();

// A temporary directory below scratch_directory(), removed with everything
// below it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  // Absolute path of a name below the directory.
  std::string operator/(const std::string &relative) const;

 private:
  std::string path_;
};

// A private root for the command: a TempDir with etc/ (and usr/sbin/ when
// asked) in place.
class TestRoot : public TempDir {
 public:
  TestRoot();
  void write(const std::string &relative, const std::string &contents,
             unsigned mode = 0644) const;
  std::string read(const std::string &relative) const;
  bool exists(const std::string &relative) const;
  // Installs the fake cache tool as usr/sbin/nscd and usr/sbin/sss_cache;
  // their calls are then logged in usr/sbin/cache-tools.log of the root.
  void install_cache_tools() const;
  std::string cache_log() const;
  // What each tool found: its open descriptors and readable input.
  std::string cache_io_log() const;
  // The files of etc with their contents, except the system-wide lock
  // file, which the C library creates and leaves in place by design.
  std::map<std::string, std::string> etc_files() const;
};

void write_file(const std::string &path, const std::string &contents,
                unsigned mode = 0644);
std::string read_file(const std::string &path);
// Everything written to a stream, read from its start.
std::string stream_text(FILE *file);
bool file_exists(const std::string &path);
// Names in a directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string &path);

// The value of an extended attribute of the file itself (a link is not
// followed), or nothing when it has none of that name.
std::optional<std::string> attribute_of(const std::string &path,
                                        const std::string &name);

// Why a user.* extended attribute cannot be set on a file below
// scratch_directory() (a tmpfs before Linux 6.6 keeps none), or empty when
// it can.
std::string user_attributes_missing();
// Why an ACL cannot be set there (no setfacl, or a file system that keeps
// none), or empty when it can.
std::string acl_missing();
// Skips the test with the reason when why_missing(), one of the above, is
// not empty.
#define SKIP_IF_MISSING(why_missing)                   \
  if (std::string why = why_missing(); !why.empty()) { \
    GTEST_SKIP() << why;                               \
  }

// The path of setfacl (Debian package acl), or empty when it is missing.
std::string setfacl_path();
// The path of setcap (Debian package libcap2-bin), or empty when it is
// missing.
std::string setcap_path();

struct RunResult {
  int status;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs a program with the arguments (argv[0] included), feeding it the input
// on standard input; env null keeps this process's environment.
RunResult run_program_capture(const std::string &path,
                              const std::vector<std::string> &argv,
                              const std::string &input,
                              const std::vector<std::string> *env = nullptr);

// In a child: executes the program (env null: this environment); returns
// 127 when it cannot.
int exec_program(const std::string &path, const std::vector<std::string> &argv,
                 const std::vector<std::string> *env = nullptr);

// This process's environment as the command under test should get it.
std::vector<std::string> command_environment();

// Runs the built murrel with the arguments after argv[0].
RunResult run_murrel(const std::vector<std::string> &args,
                     const std::string &input = "");

// Runs body in a forked child that chroots into root (and changes into "/");
// returns the child's exit status (body's result), or 128 + signal.
// Standard output and error of the child are captured into the result.
RunResult run_in_chroot(const std::string &root,
                        const std::function<int()> &body);
// The same, with the input on the child's standard input.
RunResult run_in_chroot_with_input(const std::string &root,
                                   const std::string &input,
                                   const std::function<int()> &body);

// Runs body in a forked child without changing the root (for code that exits
// or keeps process-wide state).
RunResult run_in_child(const std::function<int()> &body);
// The same, with the input on the child's standard input.
RunResult run_in_child_with_input(const std::string &input,
                                  const std::function<int()> &body);

// A child whose standard input is a pipe that this process writes and keeps
// open until close_input(), and whose standard error is read as it comes:
// for runs that must be looked at, or must answer, while their input is
// still open. Every wait is bounded, so a child that hangs fails its test
// instead of hanging it; a child still running at destruction is killed.
class PipedChild {
 public:
  explicit PipedChild(const std::function<int()> &body);
  ~PipedChild();
  PipedChild(const PipedChild &) = delete;
  PipedChild &operator=(const PipedChild &) = delete;

  pid_t pid() const { return pid_; }
  void write_input(const std::string &text) const;
  void close_input();
  // Reads standard error until it holds text; false when it has not within
  // the seconds, or ended without it.
  bool wait_for_error(const std::string &text, int seconds);
  // Waits until the child has read all input written so far and sleeps;
  // false when it has not within the seconds.
  bool wait_until_input_taken(int seconds) const;
  // Waits for the child to end (standard error read to its end); false when
  // it has not within the seconds.
  bool wait(int seconds);
  // Once the child has ended.
  const RunResult &result() const { return result_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int error_ = -1;
  FILE *out_ = nullptr;
  RunResult result_{-1, "", ""};
};

// In a child: gives it a mount namespace of its own in which the root's etc
// is /etc, then runs body. So the command can be started without -R, on the
// real root's paths, yet nothing of the machine's /etc is touched.
int in_private_etc(const TestRoot &root, const std::function<int()> &body);

// The same, with the root's usr/sbin (its stand-in cache tools) as
// /usr/sbin as well: the command runs without -R on the root's files, and
// the tools it starts are the stand-ins.
int in_private_system(const TestRoot &root, const std::function<int()> &body);
// The built murrel, with the arguments after argv[0], so.
RunResult run_murrel_on_private_system(const TestRoot &root,
                                       const std::vector<std::string> &args,
                                       const std::string &input = "");

// From now on openat2 fails with ENOSYS in this process and the programs it
// executes, as on a kernel that lacks it; false when that cannot be done.
bool hide_openat2();

// An ordinary user, and the arguments that run a program as that user with
// no capabilities: setpriv's arguments, then the program and its own.
inline constexpr unsigned ORDINARY_USER = 65534;
inline constexpr const char *SETPRIV = "/usr/bin/setpriv";
std::vector<std::string> as_ordinary_user(
    const std::vector<std::string> &program_and_args);
// Makes the ordinary user own the file or directory (a link itself).
void give_to_ordinary_user(const std::string &path);

// The built murrel with the arguments after argv[0], in a PipedChild.
std::function<int()> exec_murrel(const std::vector<std::string> &args);

// Under LeakSanitizer: true when this process holds memory it can no longer
// reach (the leaks are reported on standard error). Forked children end
// without the exit-time check, so their bodies call this themselves. Always
// false in builds without the sanitizer.
bool leaks_found();
