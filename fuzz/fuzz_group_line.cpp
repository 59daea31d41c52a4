// The group-line parser: any text either parses into the record a plain
// reference split gives, with a faithful copy, or yields null; a record
// that the writer accepts reads back the same. The engine's fast paths agree:
// the name scan with the parser, the parse into a block and the packed copy
// with the record, the formatter with the writer.
#include <grp.h>

#include <cstdio>
#include <memory>

#include "../tests/support/memory_stream.h"
#include "fuzz_records.h"
#include "fuzz_support.h"
#include "groupio.h"
#include "numparse.h"

namespace {

struct group_deleter {
  void operator()(struct group *gr) const { grent_release(gr); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  std::string line = text_of(data, size);
  const struct group *parsed = grent_from_line(line.c_str());
  long name_length = grent_name_length(line.c_str(), parsed_length(line));
  FUZZ_CHECK((name_length >= 0) == (parsed != nullptr));
  // Three or four fields, the third a gid (numparse's own tests hold it).
  std::vector<std::string> fields = reference_fields(line);
  gid_t gid = 0;
  bool group_line = (fields.size() == 3 || fields.size() == 4) &&
                    parse_gid_text(fields[2].c_str(), &gid) != 0;
  FUZZ_CHECK(group_line == (parsed != nullptr));
  if (parsed == nullptr) {
    return 0;
  }
  group_record record = record_of(parsed);
  FUZZ_CHECK(record ==
             (group_record{fields[0], fields[1], gid,
                           fields.size() == 4 ? reference_names(fields[3])
                                              : std::vector<std::string>{}}));
  FUZZ_CHECK(line.compare(0, name_length, record.name) == 0 &&
             static_cast<std::size_t>(name_length) == record.name.size());
  record_block block(grent_parsed_size(line.c_str()));
  const struct group *into = grent_parse_into(line.c_str(), block.get());
  FUZZ_CHECK(into != nullptr && record_of(into) == record);
  std::unique_ptr<struct group, group_deleter> copy(grent_copy(parsed));
  FUZZ_CHECK(copy != nullptr);
  FUZZ_CHECK(record_of(copy.get()) == record);
  record_block packed(grent_packed_size(copy.get()));
  FUZZ_CHECK(record_of(grent_pack(copy.get(), packed.get())) == record);

  Written line_written = write_to_memory(grent_write, copy.get());
  FUZZ_CHECK((line_written.result == 0) == (grent_check(copy.get()) == 0));
  // A whole line takes a password as it stands exactly where its record is
  // written back as the line.
  bool takes_password = false;
  grent_name_length(line.c_str(), parsed_length(line), &takes_password);
  if (whole_line(line) && !marker_name(record.name)) {
    FUZZ_CHECK(takes_password ==
               (line_written.result == 0 && line_written.text == line + "\n"));
  }
  if (line_written.result != 0) {
    return 0;
  }
  const std::string &written = line_written.text;
  FUZZ_CHECK(formatted(grent_format, copy.get()) == written);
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
