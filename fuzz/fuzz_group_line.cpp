// The group-line parser: any text either parses into a record whose copy
// is faithful, or yields null; a record that the writer accepts reads back
// the same.
#include <grp.h>

#include <cstdio>
#include <memory>

#include "../tests/support/memory_stream.h"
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

  Written line_written = write_to_memory(grent_write, copy.get());
  if (line_written.result != 0) {
    return 0;
  }
  const std::string &written = line_written.text;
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
