// Loads a group-like file, updates every name once and commits, for files
// of 10,000 and 100,000 lines (or the sizes given as arguments), and checks
// that the time grows with the size and not faster: the ratio of the total
// times for 100,000 and 10,000 lines must stay at or below 12.
//
// The files live in a temporary directory under a renamed database, so no
// system-wide lock is taken, and the cache tools are not run at the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commonio.h"

namespace {

// "name:password:gid:members", parsed by the benchmark itself.
struct group_line {
  std::string name;
  std::string password;
  std::string gid;
  std::string members;
};

void *line_copy(const void *record) {
  return new group_line(*static_cast<const group_line *>(record));
}

void line_release(void *record) { delete static_cast<group_line *>(record); }

const char *line_key(const void *record) {
  return static_cast<const group_line *>(record)->name.c_str();
}

void *line_parse(const char *text) {
  static group_line parsed;
  std::string fields[4];
  int field = 0;
  for (const char *p = text; *p != '\0'; p++) {
    if (*p == ':') {
      if (++field == 4) {
        return nullptr;
      }
    } else {
      fields[field] += *p;
    }
  }
  if (field != 3 || fields[0].empty()) {
    return nullptr;
  }
  parsed = {fields[0], fields[1], fields[2], fields[3]};
  return &parsed;
}

int line_put(const void *record, FILE *stream) {
  const auto *line = static_cast<const group_line *>(record);
  return std::fprintf(stream, "%s:%s:%s:%s\n", line->name.c_str(),
                      line->password.c_str(), line->gid.c_str(),
                      line->members.c_str()) < 0
             ? -1
             : 0;
}

char *line_read(char *buffer, int size, FILE *stream) {
  return std::fgets(buffer, size, stream);
}

int line_write(const char *text, FILE *stream) {
  return std::fputs(text, stream) == EOF ? -1 : 0;
}

const text_db_ops group_line_ops = {
    line_copy, line_release, line_key, line_parse, line_put,
    line_read, line_write,   nullptr,  nullptr,    nullptr,
};

std::string group_name(std::size_t i) { return "group" + std::to_string(i); }

struct timings {
  double load;
  double update;
  double commit;
  double total() const { return load + update + commit; }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

void fail(const char *what) {
  std::fprintf(stderr, "engine_bench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void write_group_file(const std::string &path, std::size_t lines) {
  FILE *out = std::fopen(path.c_str(), "w");
  if (out == nullptr) {
    fail("cannot create the group file");
  }
  for (std::size_t i = 0; i < lines; i++) {
    std::fprintf(out, "%s:x:%zu:user%zu,admin\n", group_name(i).c_str(),
                 1000 + i, i);
  }
  if (std::fclose(out) != 0) {
    fail("cannot write the group file");
  }
}

timings run_once(const std::string &directory, std::size_t lines) {
  const std::string path = directory + "/group";
  write_group_file(path, lines);
  text_db db{};
  db.ops = &group_line_ops;
  text_db_set_name(&db, path.c_str());
  if (text_db_lock(&db) != 1) {
    fail("cannot lock");
  }

  timings spent{};
  auto start = std::chrono::steady_clock::now();
  if (text_db_open(&db, O_RDWR) != 1) {
    fail("cannot load");
  }
  spent.load = seconds_since(start);

  start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < lines; i++) {
    const auto *old = static_cast<const group_line *>(
        text_db_locate(&db, group_name(i).c_str()));
    if (old == nullptr) {
      fail("group not found");
    }
    group_line changed = *old;
    changed.password = "$6$saltsalt$" + std::to_string(i);
    if (text_db_update(&db, &changed) != 1) {
      fail("cannot update");
    }
  }
  spent.update = seconds_since(start);

  start = std::chrono::steady_clock::now();
  if (text_db_close(&db) != 1) {
    fail("cannot commit");
  }
  spent.commit = seconds_since(start);

  // The commit asked for a cache flush; this private file concerns no
  // cache, so the unlock must not run the tools.
  cache_reload_pending = false;
  text_db_unlock(&db);
  unlink(path.c_str());
  unlink((path + "-").c_str());
  return spent;
}

// The best of a few runs, to keep scheduling noise out of the ratio.
timings measure(const std::string &directory, std::size_t lines) {
  timings best{};
  for (int run = 0; run < 5; run++) {
    timings spent = run_once(directory, lines);
    if (run == 0 || spent.total() < best.total()) {
      best = spent;
    }
  }
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::size_t> sizes{10000, 100000};
  if (argc > 1) {
    sizes.clear();
    for (int i = 1; i < argc; i++) {
      sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    }
  }
  char pattern[] = "/tmp/engine-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    fail("cannot create a temporary directory");
  }
  std::vector<timings> results;
  for (std::size_t lines : sizes) {
    timings spent = measure(pattern, lines);
    results.push_back(spent);
    std::printf(
        "%8zu lines: total %8.1f ms (load %.1f, updates %.1f, commit %.1f), "
        "%.3f us per update\n",
        lines, spent.total() * 1e3, spent.load * 1e3, spent.update * 1e3,
        spent.commit * 1e3, spent.update * 1e6 / static_cast<double>(lines));
  }
  rmdir(pattern);
  int status = 0;
  for (std::size_t i = 1; i < sizes.size(); i++) {
    double ratio = results[i].total() / results[i - 1].total();
    double size_ratio =
        static_cast<double>(sizes[i]) / static_cast<double>(sizes[i - 1]);
    std::printf("ratio %zu/%zu: %.2f (sizes %.0fx)\n", sizes[i], sizes[i - 1],
                ratio, size_ratio);
    if (sizes[i - 1] == 10000 && sizes[i] == 100000 && ratio > 12) {
      std::printf("too slow: the ratio must be at most 12\n");
      status = 1;
    }
  }
  return status;
}
