// The files a run makes and replaces, against a hostile tree: nothing it
// creates can be read by others on the way, no link planted beside the
// account files is followed, what the files carried survives, special
// files end the run at once, and a change made by another program is not
// lost.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fault_support.h"
#include "scoped.h"
#include "test_support.h"

namespace {

const char *const GROUP =
    "root:x:0:\n"
    "staff:x:50:ann,bob\n"
    "dev:!:60:carol\n";
const char *const GSHADOW =
    "root:*::\n"
    "staff:!:ann:ann,bob\n"
    "dev:!::carol\n";
// Changes both files: staff's group-shadow entry, and dev's two entries.
const char *const INPUT = "staff:$1$salt$staff\ndev:$1$salt$dev\n";
const std::vector<std::string> OPTIONS{"-e"};
const char *const ACCESS_ACL = "system.posix_acl_access";

struct AccountRoot : TestRoot {
  AccountRoot() {
    install_cache_tools();
    write("etc/group", GROUP);
    write("etc/gshadow", GSHADOW, 0400);
  }
  RunResult run(const std::string &input = INPUT) const {
    return run_murrel(with_root(OPTIONS), input);
  }
  std::vector<std::string> with_root(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-R", path()});
    return args;
  }
  std::string etc(const std::string &name) const {
    return *this / "etc/" + name;
  }
};

void setfacl(const std::vector<std::string> &args) {
  std::vector<std::string> argv{"setfacl"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult result = run_program_capture(setfacl_path(), argv, "");
  ASSERT_EQ(result.status, 0) << result.err;
}

// The command started with standard input on a pipe. It execs only when
// start() is called, so that its process id is known before it runs.
class PipedRun {
 public:
  explicit PipedRun(const std::vector<std::string> &args) {
    int gate[2], input[2];
    if (pipe(gate) != 0 || pipe(input) != 0) {
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    std::vector<std::string> argv{MURREL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = command_environment();
    std::vector<char *> argv_c = c_strings(argv);
    std::vector<char *> env_c = c_strings(env);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = fork();
    if (pid_ == 0) {
      char go;
      close(gate[1]);
      close(input[1]);
      if (read(gate[0], &go, 1) != 1) {
        _exit(126);
      }
      dup2(input[0], 0);
      dup2(fileno(err_.get()), 2);
      execve(MURREL_BINARY, argv_c.data(), env_c.data());
      _exit(127);
    }
    close(gate[0]);
    close(input[0]);
    gate_.reset(gate[1]);
    input_.reset(input[1]);
  }
  ~PipedRun() {
    if (!waited_) {
      kill(pid_, SIGKILL);
      finish();
    }
  }
  PipedRun(const PipedRun &) = delete;
  PipedRun &operator=(const PipedRun &) = delete;

  pid_t pid() const { return pid_; }
  void start() { EXPECT_EQ(write(gate_.get(), "g", 1), 1); }
  void send(const std::string &text) {
    EXPECT_EQ(write(input_.get(), text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
  }
  // Until the command has taken everything sent so far off the pipe; it
  // reads its input only once its files are loaded.
  void wait_until_read() const {
    int unread = 1;
    while (ioctl(input_.get(), FIONREAD, &unread) == 0 && unread > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  RunResult finish() {
    input_.reset();
    gate_.reset();
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
            "", stream_text(err_.get())};
  }

 private:
  static std::vector<char *> c_strings(std::vector<std::string> &strings) {
    std::vector<char *> result;
    for (std::string &s : strings) {
      result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
  }

  pid_t pid_ = -1;
  owned_fd gate_;
  owned_fd input_;
  owned_stream err_{scratch_file()};
  bool waited_ = false;
};

// What an ordinary user managed while it tried to open the files, kept in
// memory shared with the observing child.
struct Sightings {
  std::atomic<bool> stop{false};
  std::atomic<long> companions_opened{0};
  std::atomic<long> companions_refused{0};  // there, but not for this user
  std::atomic<long> group_opened{0};        // shows that it can look at all
};

// With a default ACL on etc that grants an ordinary user read access, that
// user never opens the temporary file or the backup while a run writes
// them, and the files end with the original's ACL only.
TEST(CreatedFiles, OrdinaryUserNeverOpensThemDuringARun) {
  SKIP_IF_MISSING(acl_missing);
  AccountRoot root;
  std::string group, gshadow, input;
  for (int i = 0; i < 20000; i++) {
    std::string name = "g" + std::to_string(i);
    group += name + ":x:" + std::to_string(1000 + i) + ":u" +
             std::to_string(i) + "\n";
    gshadow += name + ":!::u" + std::to_string(i) + "\n";
    input += name + ":$1$obs$" + std::to_string(i) + "\n";
  }
  root.write("etc/group", group);
  root.write("etc/gshadow", gshadow, 0400);
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
  setfacl({"-m", "u:bin:r", root.etc("gshadow")});
  setfacl({"-d", "-m", "u:nobody:r", root.etc("")});
  const std::optional<std::string> acl =
      attribute_of(root.etc("gshadow"), ACCESS_ACL);
  ASSERT_TRUE(acl.has_value());

  void *shared = mmap(nullptr, sizeof(Sightings), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto *seen = new (shared) Sightings;
  const std::string names[] = {root.etc("gshadow+"), root.etc("gshadow-"),
                               root.etc("gshadow-+")};
  const std::string group_name = root.etc("group");
  pid_t observer = fork();
  if (observer == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
      _exit(1);
    }
    while (!seen->stop) {
      for (const std::string &name : names) {
        int fd = open(name.c_str(), O_RDONLY);
        if (fd >= 0) {
          seen->companions_opened++;
          close(fd);
        } else if (errno == EACCES) {
          seen->companions_refused++;
        }
      }
      int fd = open(group_name.c_str(), O_RDONLY);
      if (fd >= 0) {
        seen->group_opened++;
        close(fd);
      }
    }
    _exit(0);
  }
  RunResult result = root.run(input);
  seen->stop = true;
  int status = 0;
  ASSERT_EQ(waitpid(observer, &status, 0), observer);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(seen->companions_opened, 0);
  EXPECT_GT(seen->group_opened, 0) << "the observer could not look at etc";
  std::printf(
      "[ figures  ] observer: %ld refusals on companion files, %ld "
      "opens of the group file\n",
      seen->companions_refused.load(), seen->group_opened.load());
  for (const char *name : {"gshadow", "gshadow-"}) {
    EXPECT_EQ(attribute_of(root.etc(name), ACCESS_ACL), acl) << name;
  }
  EXPECT_NE(root.read("etc/gshadow"), gshadow);
  seen->~Sightings();
  munmap(shared, sizeof(Sightings));
}

struct PlantedCase {
  std::string name;  // in etc; "PID" stands for the command's process id
  bool symbolic;
  bool refused;  // the run stops at the lock
};

std::string describe(const PlantedCase &c) {
  return std::string(c.symbolic ? "symbolic" : "hard") + " link at " + c.name;
}

// A link planted at any companion name never leads the run to its target:
// the target keeps its bytes, owner and mode.
TEST(CreatedFiles, LinksAtCompanionNamesLeaveTheirTargetsUntouched) {
  std::vector<PlantedCase> cases;
  for (const char *file : {"group", "gshadow"}) {
    for (bool symbolic : {true, false}) {
      for (const char *suffix : {"+", "-", "-+", ".PID"}) {
        cases.push_back({std::string(file) + suffix, symbolic, false});
      }
      // An existing lock file that holds no process id keeps the run out;
      // a symbolic link there is no lock file and is replaced.
      cases.push_back({std::string(file) + ".lock", symbolic, !symbolic});
    }
  }
  for (const PlantedCase &c : cases) {
    std::string context = describe(c);
    AccountRoot root;
    root.write("outside/target", "precious\n", 0600);
    const std::string target = root / "outside/target";
    PipedRun run(root.with_root(OPTIONS));
    std::string name = c.name;
    if (std::size_t at = name.find("PID"); at != std::string::npos) {
      name.replace(at, 3, std::to_string(run.pid()));
    }
    const std::string planted = root.etc(name);
    ASSERT_EQ(c.symbolic ? symlink(target.c_str(), planted.c_str())
                         : link(target.c_str(), planted.c_str()),
              0)
        << context << ": " << std::strerror(errno);
    run.start();
    run.send(INPUT);
    RunResult result = run.finish();
    EXPECT_EQ(result.status, c.refused ? 1 : 0)
        << context << ": " << result.err;
    EXPECT_EQ(read_file(target), "precious\n") << context;
    struct stat status {};
    ASSERT_EQ(stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u) << context;
    EXPECT_EQ(status.st_nlink, c.refused && !c.symbolic ? 2u : 1u) << context;
    if (c.refused) {
      EXPECT_EQ(root.read("etc/group"), GROUP) << context;
      EXPECT_EQ(root.read("etc/gshadow"), GSHADOW) << context;
    } else {
      EXPECT_NE(root.read("etc/gshadow"), GSHADOW) << context;
      struct stat at_name {};
      EXPECT_TRUE(lstat(planted.c_str(), &at_name) != 0 ||
                  (S_ISREG(at_name.st_mode) && at_name.st_ino != status.st_ino))
          << context;
    }
  }
}

TEST(CreatedFiles, AclUserAttributeAndLabelAreKeptOnTheNewFileAndTheBackup) {
  SKIP_IF_MISSING(acl_missing);
  SKIP_IF_MISSING(user_attributes_missing);
  AccountRoot root;
  const std::string gshadow = root.etc("gshadow");
  setfacl({"-m", "u:bin:r", gshadow});
  ASSERT_EQ(setxattr(gshadow.c_str(), "user.origin", "site", 4, 0), 0)
      << std::strerror(errno);
  const std::string label = "system_u:object_r:shadow_t:s0";
  if (setxattr(gshadow.c_str(), "security.selinux", label.data(), label.size(),
               0) != 0) {
    GTEST_SKIP() << "security.selinux cannot be set here: "
                 << std::strerror(errno);
  }
  const std::optional<std::string> acl = attribute_of(gshadow, ACCESS_ACL);
  RunResult result = root.run();
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_NE(root.read("etc/gshadow"), GSHADOW);
  for (const char *name : {"gshadow", "gshadow-"}) {
    EXPECT_EQ(attribute_of(root.etc(name), ACCESS_ACL), acl) << name;
    EXPECT_EQ(attribute_of(root.etc(name), "user.origin"), "site") << name;
    EXPECT_EQ(attribute_of(root.etc(name), "security.selinux"), label) << name;
  }
}

// The files of etc with their contents; a file that is not a regular one
// is only named, since reading it could wait for ever.
std::map<std::string, std::string> etc_snapshot(const AccountRoot &root) {
  std::map<std::string, std::string> files;
  for (const std::string &name : list_dir(root / "etc")) {
    struct stat status {};
    lstat(root.etc(name).c_str(), &status);
    files[name] = S_ISREG(status.st_mode) ? root.read("etc/" + name)
                                          : "(not a regular file)";
  }
  files.erase(".pwd.lock");
  return files;
}

// Special files are refused with the usual messages instead of being read:
// none of these runs waits, and none changes anything.
TEST(SpecialFiles, EndTheRunAtOnceWithNothingChanged) {
  struct Case {
    const char *title;
    std::function<int(const AccountRoot &)> make;
    std::string err;
  };
  const Case cases[] = {
      {"FifoLoginDefs",
       [](const AccountRoot &root) {
         return mkfifo(root.etc("login.defs").c_str(), 0644);
       },
       "login definitions /etc/login.defs cannot be read: Invalid "
       "argument\n"},
      // The system-wide lock file: opening it must neither wait for a
      // reader of the FIFO nor follow the link to what it names.
      {"FifoSystemLock",
       [](const AccountRoot &root) {
         return mkfifo(root.etc(".pwd.lock").c_str(), 0600);
       },
       "murrel: cannot lock /etc/group; try again later.\n"},
      {"LinkAtSystemLock",
       [](const AccountRoot &root) {
         return symlink("planted", root.etc(".pwd.lock").c_str());
       },
       "murrel: cannot lock /etc/group; try again later.\n"},
      {"FifoLockFile",
       [](const AccountRoot &root) {
         return mkfifo(root.etc("gshadow.lock").c_str(), 0600);
       },
       "murrel: existing lock file /etc/gshadow.lock without a PID\n"
       "murrel: cannot lock /etc/gshadow; try again later.\n"},
      {"ZeroDeviceGroup",
       [](const AccountRoot &root) {
         std::remove(root.etc("group").c_str());
         return mknod(root.etc("group").c_str(), S_IFCHR | 0644, makedev(1, 5));
       },
       "murrel: cannot open /etc/group\n"},
      {"FifoGshadow",
       [](const AccountRoot &root) {
         std::remove(root.etc("gshadow").c_str());
         return mkfifo(root.etc("gshadow").c_str(), 0400);
       },
       "murrel: cannot open /etc/gshadow\n"},
      {"DanglingGshadowLink",
       [](const AccountRoot &root) {
         std::remove(root.etc("gshadow").c_str());
         return symlink("nowhere", root.etc("gshadow").c_str());
       },
       "murrel: cannot open /etc/gshadow\n"},
  };
  for (const Case &c : cases) {
    AccountRoot root;
    ASSERT_EQ(c.make(root), 0) << c.title << ": " << std::strerror(errno);
    const auto before = etc_snapshot(root);
    RunResult result = root.run();
    EXPECT_EQ(result.status, 1) << c.title;
    EXPECT_EQ(result.err, c.err) << c.title;
    EXPECT_EQ(etc_snapshot(root), before) << c.title;
    EXPECT_EQ(root.cache_log(), "") << c.title;
  }
}

// A line that a program ignoring the locks appends while a run is under
// way survives: the commit of that file fails and leaves it as the other
// program left it, and the run changes nothing.
TEST(OtherWriters, AppendedLineSurvivesTheRun) {
  struct Case {
    const char *file;
    const char *original;
    const char *line;
  };
  const Case cases[] = {
      {"gshadow", GSHADOW, "extra:!::\n"},
      {"group", GROUP, "extra:x:99:\n"},
  };
  for (const Case &c : cases) {
    AccountRoot root;
    // Stopped once both files are loaded and edited, as the first backup
    // is made.
    CommandRun run(root.path(), {"-e"},
                   "staff:$1$salt$staff\ndev:$1$salt$dev\n",
                   {{"FAULT_FUNC", "openat"},
                    {"FAULT_PATH", "/etc/gshadow-+"},
                    {"FAULT_CALL", "1"},
                    {"FAULT_ACTION", "stop"}});
    ASSERT_TRUE(run.wait_until_stopped()) << c.file;
    std::ofstream(root.etc(c.file), std::ios::app) << c.line;
    run.kill(SIGCONT);
    RunResult result = run.wait();
    EXPECT_EQ(result.status, 1) << c.file;
    EXPECT_EQ(result.err, std::string("murrel: failure while writing changes "
                                      "to /etc/") +
                              c.file + "\n")
        << c.file;
    EXPECT_EQ(root.read(std::string("etc/") + c.file),
              std::string(c.original) + c.line)
        << c.file;
    // The other file is as it was too: the run changed nothing.
    const std::string other = c.original == GROUP ? "gshadow" : "group";
    EXPECT_EQ(root.read("etc/" + other), other == "group" ? GROUP : GSHADOW)
        << c.file;
    EXPECT_EQ(root.cache_log(), "") << c.file;
  }
}

}  // namespace
