// The group-line parser: any text either parses into a record whose copy
// is faithful, or yields null; a record that the writer accepts reads back
// the same.
#include <grp.h>

#include <cstdio>
#include <memory>

#include "fuzz_support.h"
#include "groupio.h"

namespace {

struct Record {
  std::string name;
  std::string password;
  gid_t gid;
  std::vector<std::string> members;
  bool operator==(const Record &) const = default;
};

Record record_of(const struct group *gr) {
  return {gr->gr_name, gr->gr_passwd, gr->gr_gid, names_of(gr->gr_mem)};
}

struct group_deleter {
  void operator()(struct group *gr) const { grent_release(gr); }
};

// The line the writer makes of the record, or nothing when it refuses it.
bool written_line(const struct group *gr, std::string &line) {
  char *text = nullptr;
  std::size_t length = 0;
  FILE *stream = open_memstream(&text, &length);
  FUZZ_CHECK(stream != nullptr);
  bool written = grent_write(gr, stream) == 0;
  std::fclose(stream);
  line.assign(text, length);
  std::free(text);
  return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  std::string line = text_of(data, size);
  const struct group *parsed = grent_from_line(line.c_str());
  if (parsed == nullptr) {
    return 0;
  }
  Record record = record_of(parsed);
  std::unique_ptr<struct group, group_deleter> copy(grent_copy(parsed));
  FUZZ_CHECK(copy != nullptr);
  FUZZ_CHECK(record_of(copy.get()) == record);

  std::string written;
  if (!written_line(copy.get(), written)) {
    return 0;
  }
  FUZZ_CHECK(!written.empty() && written.back() == '\n');
  // Names that begin with "+" or "-" are written in the compatibility form,
  // without a group id; the databases never hold them as records.
  if (!survives_writing(record.members) || record.name[0] == '+' ||
      record.name[0] == '-') {
    return 0;
  }
  const struct group *reread = grent_from_line(written.c_str());
  FUZZ_CHECK(reread != nullptr);
  FUZZ_CHECK(record_of(reread) == record);
  return 0;
}
