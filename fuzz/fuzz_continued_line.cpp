// The continued-line reader over a memory stream, with buffer sizes taken
// from the input: it never writes past the buffer, always terminates what
// it returns, and with room enough joins exactly the backslash-newline
// continuations. A load cuts a file into the same lines and raw bytes
// whether it runs the reader over a stream or its own splitter.
#include <cstdio>

#include <fcntl.h>

#include "commonio.h"
#include "fuzz_support.h"
#include "lineio.h"
#include "scoped.h"

namespace {

owned_stream memory_stream(std::string &text) {
  // A stream over no bytes at all is refused; one NUL byte read as the end
  // of the text is not: use an empty file instead.
  if (text.empty()) {
    return owned_stream(std::tmpfile());
  }
  return owned_stream(fmemopen(text.data(), text.size(), "r"));
}

// The logical lines of a text without NUL bytes, by the rule that a
// physical line ending in backslash-newline goes on in the next one.
std::vector<std::string> logical_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::string current;
  bool continued = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string physical = end == std::string::npos
                               ? text.substr(start)
                               : text.substr(start, end - start + 1);
    start += physical.size();
    if (physical.size() >= 2 &&
        physical.compare(physical.size() - 2, 2, "\\\n") == 0) {
      current += physical.substr(0, physical.size() - 2);
      continued = true;
      continue;
    }
    lines.push_back(current + physical);
    current.clear();
    continued = false;
  }
  if (continued) {
    lines.push_back(current);
  }
  return lines;
}

// Reads the whole stream the way the account files are loaded: a buffer of
// the given size that grows by that size while a line does not fit.
void read_growing(std::string &text, int step) {
  owned_stream stream = memory_stream(text);
  FUZZ_CHECK(stream != nullptr);
  std::size_t total = 0;
  for (;;) {
    std::vector<char> buffer(step);
    if (read_continued_line(buffer.data(), step, stream.get()) == nullptr) {
      break;
    }
    std::size_t length = strnlen(buffer.data(), buffer.size());
    FUZZ_CHECK(length < buffer.size());
    while (std::memchr(buffer.data(), '\n', length) == nullptr &&
           !std::feof(stream.get())) {
      buffer.resize(buffer.size() + step);
      char *position = buffer.data() + length;
      int room = static_cast<int>(buffer.size() - length);
      if (read_continued_line(position, room, stream.get()) == nullptr) {
        break;
      }
      length += strnlen(position, room);
      FUZZ_CHECK(length < buffer.size());
    }
    total += length;
    FUZZ_CHECK(total <= text.size());
  }
}

// Records are of no concern here: no line parses.
void *no_record(const char *) { return nullptr; }
// The reader under another address, which the load runs over a stream.
char *reader_over_stream(char *buffer, int size, FILE *stream) {
  return read_continued_line(buffer, size, stream);
}

// The lines and raw bytes a load of the text makes, with the reader given.
std::vector<std::string> loaded(const std::string &text,
                                char *(*reader)(char *, int, FILE *)) {
  static const std::string path = scratch_directory() + "/lines";
  write_file(path, text);
  text_db_ops ops{};
  ops.parse = no_record;
  ops.read_line = reader;
  text_db db{};
  std::snprintf(db.file_name, sizeof db.file_name, "%s", path.c_str());
  db.ops = &ops;
  FUZZ_CHECK(text_db_open(&db, 0) == 1);
  std::vector<std::string> lines;
  for (const text_db_entry *e = db.head; e != nullptr; e = e->next) {
    lines.emplace_back(text_db_entry_line(&db, e));
    lines.emplace_back(text_db_entry_raw(&db, e));
  }
  FUZZ_CHECK(text_db_close(&db) == 1);
  return lines;
}

}  // namespace

// The directory is made before its removal is registered, so that it is
// still there when the removal runs.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  scratch_directory();
  std::atexit(remove_scratch_directory);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  if (size == 0) {
    return 0;
  }
  int step = data[0] % 64 + 2;
  std::string text = text_of(data + 1, size - 1);
  read_growing(text, step);
  FUZZ_CHECK(loaded(text, read_continued_line) ==
             loaded(text, reader_over_stream));

  // A size of zero or less reads nothing and hands the buffer back.
  {
    owned_stream stream = memory_stream(text);
    char buffer[1] = {'x'};
    FUZZ_CHECK(read_continued_line(buffer, 0, stream.get()) == buffer);
    FUZZ_CHECK(read_continued_line(buffer, -step, stream.get()) == buffer);
    FUZZ_CHECK(buffer[0] == 'x');
  }

  if (text.find('\0') != std::string::npos) {
    return 0;
  }
  owned_stream stream = memory_stream(text);
  std::vector<char> buffer(text.size() + 2);
  for (const std::string &expected : logical_lines(text)) {
    char *line = read_continued_line(
        buffer.data(), static_cast<int>(buffer.size()), stream.get());
    FUZZ_CHECK(line == buffer.data());
    FUZZ_CHECK(expected == line);
  }
  FUZZ_CHECK(read_continued_line(buffer.data(), static_cast<int>(buffer.size()),
                                 stream.get()) == nullptr);
  return 0;
}
