#include "trusted.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "elfinfo.h"
#include "ldcache.h"
#include "rootpath.h"

namespace {

// The C library's loader of this machine, as its elf/dl-load.c,
// elf/dl-hwcaps.c and sysdeps/x86 build it for a multiarch system.
#if defined(__x86_64__) && defined(__LP64__)
constexpr bool LOADER_MODELLED = true;
constexpr std::string_view LOADER = "/lib64/ld-linux-x86-64.so.2";
// Its own search path, and the 64-bit directories beside it.
constexpr const char *DEFAULT_DIRECTORIES[] = {"/lib/x86_64-linux-gnu",
                                               "/usr/lib/x86_64-linux-gnu",
                                               "/lib",
                                               "/usr/lib",
                                               "/lib64",
                                               "/usr/lib64"};
constexpr const char *HWCAPS_SUBDIRECTORIES[] = {"glibc-hwcaps/x86-64-v4",
                                                 "glibc-hwcaps/x86-64-v3",
                                                 "glibc-hwcaps/x86-64-v2"};
// The legacy subdirectories are every combination, in this order, of "tls",
// a platform (none, the kernel's, or one the loader picks for an Intel
// processor) and the capability names it may set.
constexpr const char *LEGACY_PLATFORMS[] = {"", "x86_64", "haswell",
                                            "xeon_phi"};
constexpr const char *LEGACY_CAPABILITIES[] = {"avx512_1", "x86_64"};
#else
constexpr bool LOADER_MODELLED = false;
constexpr std::string_view LOADER;
constexpr const char *DEFAULT_DIRECTORIES[] = {""};
constexpr const char *HWCAPS_SUBDIRECTORIES[] = {""};
constexpr const char *LEGACY_PLATFORMS[] = {""};
constexpr const char *LEGACY_CAPABILITIES[] = {""};
#endif

constexpr const char *PRELOAD_FILE = "/etc/ld.so.preload";
constexpr const char *CACHE_FILE = "/etc/ld.so.cache";

// Below each search directory the loader looks in these, the directory
// itself ("") last.
std::vector<std::string> search_subdirectories() {
  std::vector<std::string> all(std::begin(HWCAPS_SUBDIRECTORIES),
                               std::end(HWCAPS_SUBDIRECTORIES));
  std::set<std::string> seen;
  for (bool tls : {true, false}) {
    for (const char *platform : LEGACY_PLATFORMS) {
      for (unsigned chosen = 0; chosen < 1U << std::size(LEGACY_CAPABILITIES);
           chosen++) {
        std::string path = tls ? "/tls" : "";
        if (*platform != '\0') {
          path += std::string("/") + platform;
        }
        for (std::size_t i = 0; i < std::size(LEGACY_CAPABILITIES); i++) {
          if ((chosen & (1U << i)) != 0) {
            path += std::string("/") + LEGACY_CAPABILITIES[i];
          }
        }
        if (!path.empty() && seen.insert(path).second) {
          all.push_back(path.substr(1));
        }
      }
    }
  }
  all.emplace_back();
  return all;
}

std::string directory_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

bool read_whole(int fd, std::string &text) {
  text.clear();
  char piece[4096];
  for (;;) {
    ssize_t got = read(fd, piece, sizeof piece);
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      return true;
    }
    text.append(piece, static_cast<std::size_t>(got));
  }
}

// The length of the dynamic string token name at text (just after its
// "$"), braces included, or 0: the loader's rule, a name followed by no
// character that could continue it.
std::size_t token_length(std::string_view text, std::string_view name) {
  bool braced = text.starts_with('{');
  std::string_view rest = text.substr(braced ? 1 : 0);
  if (!rest.starts_with(name)) {
    return 0;
  }
  char next = rest.size() > name.size() ? rest[name.size()] : '\0';
  bool continues = (next >= 'A' && next <= 'Z') ||
                   (next >= 'a' && next <= 'z') ||
                   (next >= '0' && next <= '9') || next == '_';
  if (braced ? next != '}' : continues) {
    return 0;
  }
  return name.size() + (braced ? 2 : 0);
}

// The names /etc/ld.so.preload gives, as the loader reads them: comments
// blanked its own way (which may leave a later comment in place, to be
// read as names), then names between blanks, colons and NUL bytes.
std::vector<std::string> preload_names(std::string text) {
  std::size_t rest = text.size();
  while (rest > 0) {
    const void *mark = std::memchr(text.data(), '#', rest);
    if (mark == nullptr) {
      break;
    }
    std::size_t at = static_cast<const char *>(mark) - text.data();
    rest -= at;
    do {
      text[at] = ' ';
    } while (--rest > 0 && text[++at] != '\n');
  }
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end =
        text.find_first_of(std::string_view(": \t\n\0", 5), start);
    if (end == std::string::npos) {
      end = text.size();
    }
    if (end > start) {
      names.push_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return names;
}

// Everything the loader may read as code for one program, checked as it
// is found. Each check answers false as soon as something is not trusted.
class load_closure {
 public:
  load_closure(const root_walker &walker, std::string_view program)
      : walker_(walker), program_directory_(directory_of(program)) {
    for (const char *directory : DEFAULT_DIRECTORIES) {
      add_directory(directory);
    }
  }

  bool trusted(const elf_info &program) {
    if (!LOADER_MODELLED || program.interpreter != LOADER ||
        walker_.file(program.interpreter).state != path_state::trusted) {
      return false;
    }
    return read_cache() && read_preload() &&
           add_object(program, program_directory_, true) && search();
  }

 private:
  bool read_loader_file(const char *path, std::optional<std::string> &text);
  bool read_cache();
  bool read_preload();
  bool add_object(const elf_info &object, const std::string &origin,
                  bool program);
  bool add_search_path(std::string_view list, const std::string &origin,
                       bool program);
  bool add_load(std::string_view name, const std::string &origin, bool program);
  bool expand(std::string_view text, const std::string &origin, bool program,
              std::string &expanded);
  bool program_origin_is_safe();
  void add_directory(std::string directory);
  bool search();
  bool check_in_directory(const std::string &directory,
                          const std::string &name);
  bool check_file(const std::string &path);
  bool check_found(found_path found, const std::string &path);

  const root_walker &walker_;
  const std::string program_directory_;
  const std::vector<std::string> subdirectories_ = search_subdirectories();
  std::optional<ld_cache> cache_;
  std::optional<bool> program_origin_safe_;
  std::vector<std::string> directories_;
  std::set<std::string> known_directories_;
  std::vector<std::string> names_;
  std::set<std::string> known_names_;
  std::map<std::string, found_path> opened_directories_;
  std::set<std::string> checked_files_;
  std::set<std::tuple<dev_t, ino_t, std::string>> read_objects_;
};

// A file of the loader's own: its text, or nothing when it is absent;
// false when someone else could change it, or it cannot be read.
bool load_closure::read_loader_file(const char *path,
                                    std::optional<std::string> &text) {
  found_path found = walker_.file(path);
  if (found.state != path_state::trusted) {
    return found.state == path_state::absent;
  }
  text.emplace();
  return read_whole(found.fd.get(), *text);
}

bool load_closure::read_cache() {
  std::optional<std::string> text;
  if (!read_loader_file(CACHE_FILE, text)) {
    return false;
  }
  if (!text) {
    return true;
  }
  cache_ = ld_cache::parse(std::move(*text));
  return cache_.has_value();
}

// The preloaded names are loaded for the program, as its own needs are.
bool load_closure::read_preload() {
  std::optional<std::string> text;
  if (!read_loader_file(PRELOAD_FILE, text)) {
    return false;
  }
  for (const std::string &name : preload_names(text.value_or(""))) {
    if (!add_load(name, program_directory_, true)) {
      return false;
    }
  }
  return true;
}

// An object asking for auditing libraries is refused: the loader would
// load them by rules not modelled here.
bool load_closure::add_object(const elf_info &object, const std::string &origin,
                              bool program) {
  if (object.asks_for_audit) {
    return false;
  }
  for (const std::string &list : object.search_paths) {
    if (!add_search_path(list, origin, program)) {
      return false;
    }
  }
  for (const std::string &name : object.loads) {
    if (!add_load(name, origin, program)) {
      return false;
    }
  }
  return true;
}

// Every directory of a run path or rpath counts for every library, whichever
// object named it. An empty or relative entry names the working directory.
bool load_closure::add_search_path(std::string_view list,
                                   const std::string &origin, bool program) {
  for (;;) {
    std::size_t colon = list.find(':');
    std::string directory;
    if (!expand(list.substr(0, colon), origin, program, directory) ||
        !directory.starts_with('/')) {
      return false;
    }
    add_directory(std::move(directory));
    if (colon == std::string_view::npos) {
      return true;
    }
    list.remove_prefix(colon + 1);
  }
}

bool load_closure::add_load(std::string_view name, const std::string &origin,
                            bool program) {
  std::string expanded;
  if (name.empty() || !expand(name, origin, program, expanded)) {
    return false;
  }
  if (expanded.find('/') != std::string::npos) {
    return expanded.starts_with('/') && check_file(expanded);
  }
  if (known_names_.insert(expanded).second) {
    names_.push_back(std::move(expanded));
  }
  return true;
}

// "$ORIGIN" becomes the object's directory; "$LIB" and "$PLATFORM" depend
// on the loader's build and the processor, so an object using them is
// refused.
bool load_closure::expand(std::string_view text, const std::string &origin,
                          bool program, std::string &expanded) {
  expanded.clear();
  for (std::size_t at = 0; at < text.size(); at++) {
    if (text[at] != '$') {
      expanded += text[at];
      continue;
    }
    std::string_view token = text.substr(at + 1);
    if (std::size_t length = token_length(token, "ORIGIN"); length != 0) {
      if (program && !program_origin_is_safe()) {
        return false;
      }
      expanded += origin;
      at += length;
    } else if (token_length(token, "LIB") != 0 ||
               token_length(token, "PLATFORM") != 0) {
      return false;
    } else {
      expanded += '$';
    }
  }
  return true;
}

// The loader finds the program's own directory by reading /proc/self/exe.
// It is the program's directory on a mounted process file system, and
// unknown (so unused) where /proc has no "self"; anything else could be
// anyone's.
bool load_closure::program_origin_is_safe() {
  if (!program_origin_safe_) {
    found_path proc = walker_.directory("/proc");
    struct statfs file_system;
    program_origin_safe_ = proc.state == path_state::absent ||
                           (proc.state == path_state::trusted &&
                            ((fstatfs(proc.fd.get(), &file_system) == 0 &&
                              file_system.f_type == PROC_SUPER_MAGIC) ||
                             walker_.file("self", false, proc.fd.get()).state ==
                                 path_state::absent));
  }
  return *program_origin_safe_;
}

void load_closure::add_directory(std::string directory) {
  if (known_directories_.insert(directory).second) {
    directories_.push_back(std::move(directory));
  }
}

// Every name in every search directory and its subdirectories, and in the
// cache, until what was found adds no directory and no name.
bool load_closure::search() {
  std::size_t names = 0;
  std::size_t directories = 0;
  while (names != names_.size() || directories != directories_.size()) {
    names = names_.size();
    directories = directories_.size();
    for (std::size_t n = 0; n < names_.size(); n++) {
      const std::string name = names_[n];
      for (std::size_t d = 0; d < directories_.size(); d++) {
        const std::string directory = directories_[d];
        for (const std::string &subdirectory : subdirectories_) {
          if (!check_in_directory(subdirectory.empty()
                                      ? directory
                                      : directory + "/" + subdirectory,
                                  name)) {
            return false;
          }
        }
      }
      if (cache_) {
        for (const std::string &file : cache_->files_for(name)) {
          if (!file.starts_with('/') || !check_file(file)) {
            return false;
          }
        }
      }
    }
  }
  return true;
}

bool load_closure::check_in_directory(const std::string &directory,
                                      const std::string &name) {
  std::string path = directory + "/" + name;
  if (checked_files_.count(path) != 0) {
    return true;
  }
  auto opened = opened_directories_.find(directory);
  if (opened == opened_directories_.end()) {
    opened =
        opened_directories_.emplace(directory, walker_.directory(directory))
            .first;
  }
  const found_path &found = opened->second;
  if (found.state != path_state::trusted) {
    return found.state == path_state::absent;
  }
  checked_files_.insert(path);
  return check_found(walker_.file(name, true, found.fd.get()), path);
}

bool load_closure::check_file(const std::string &path) {
  if (!checked_files_.insert(path).second) {
    return true;
  }
  return check_found(walker_.file(path), path);
}

// A candidate that is absent is passed over by the loader, as is one that
// is no object of this machine; one that is an object is read in turn, its
// directory its origin.
bool load_closure::check_found(found_path found, const std::string &path) {
  if (found.state != path_state::trusted) {
    return found.state == path_state::absent;
  }
  struct stat status;
  if (fstat(found.fd.get(), &status) != 0) {
    return false;
  }
  std::string origin = directory_of(path);
  if (!read_objects_.emplace(status.st_dev, status.st_ino, origin).second) {
    return true;
  }
  elf_info object = read_elf_info(found.fd.get());
  if (object.kind == elf_kind::foreign) {
    return true;
  }
  return object.kind == elf_kind::object && add_object(object, origin, false);
}

}  // namespace

owned_fd open_trusted_program(int root, const char *path) {
  root_walker walker(root);
  found_path program = walker.file(path, false);
  if (program.state != path_state::trusted) {
    return {};
  }
  elf_info info = read_elf_info(program.fd.get());
  if (info.kind != elf_kind::object) {
    return {};
  }
  if (info.has_interpreter && !load_closure(walker, path).trusted(info)) {
    return {};
  }
  return std::move(program.fd);
}

owned_fd open_trusted_program(const char *path) {
  owned_fd root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  return root ? open_trusted_program(root.get(), path) : owned_fd();
}
