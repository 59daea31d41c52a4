// The group-shadow line parser: any text either parses into the record a
// plain reference split gives, with a faithful copy, or yields null; a
// parsed record is refused by the writers only for a newline left inside a
// field or a member ending in a backslash, and written out reads back the
// same. The engine's fast paths agree: the name scan with the parser, the
// parse into a block and the packed copy with the record, the formatter
// with the writer.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "../tests/support/memory_stream.h"
#include "fuzz_records.h"
#include "fuzz_support.h"
#include "gsdbio.h"
#include "lineio.h"
#include "murrel/gshadow.h"

namespace {

struct sgrp_deleter {
  void operator()(struct sgrp *sg) const { sgent_release(sg); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  std::string line = text_of(data, size);
  const struct sgrp *parsed = sgetsgent(line.c_str());
  long name_length = sgent_name_length(line.c_str(), parsed_length(line));
  FUZZ_CHECK((name_length >= 0) == (parsed != nullptr));
  std::vector<std::string> fields = reference_fields(line);
  FUZZ_CHECK((fields.size() == 4) == (parsed != nullptr));
  if (parsed == nullptr) {
    return 0;
  }
  gshadow_record record = record_of(parsed);
  FUZZ_CHECK(record ==
             (gshadow_record{fields[0], fields[1], reference_names(fields[2]),
                             reference_names(fields[3])}));
  FUZZ_CHECK(line.compare(0, name_length, record.name) == 0 &&
             static_cast<std::size_t>(name_length) == record.name.size());
  record_block block(sgent_parsed_size(line.c_str()));
  const struct sgrp *into = sgent_parse_into(line.c_str(), block.get());
  FUZZ_CHECK(into != nullptr && record_of(into) == record);
  std::unique_ptr<struct sgrp, sgrp_deleter> copy(sgent_copy(parsed));
  FUZZ_CHECK(copy != nullptr);
  FUZZ_CHECK(record_of(copy.get()) == record);
  record_block packed(sgent_packed_size(copy.get()));
  FUZZ_CHECK(record_of(sgent_pack(copy.get(), packed.get())) == record);

  // The codec and the database's writer refuse the same records (a
  // newline left inside a field, a member ending in a backslash), writing
  // nothing, and write the others alike.
  Written checked = write_to_memory(sgent_write, copy.get());
  Written plain = write_to_memory(putsgent, copy.get());
  // A whole line takes a password as it stands exactly where its record is
  // written back as the line.
  bool takes_password = false;
  sgent_name_length(line.c_str(), parsed_length(line), &takes_password);
  if (whole_line(line) && !marker_name(record.name)) {
    FUZZ_CHECK(takes_password ==
               (checked.result == 0 && checked.text == line + "\n"));
  }
  const std::string &text = plain.text;
  FUZZ_CHECK(plain.result == checked.result && plain.text == checked.text);
  if (plain.result != 0) {
    FUZZ_CHECK(plain.error == EINVAL && text.empty());
    FUZZ_CHECK(line.find('\n') != std::string::npos ||
               std::any_of(record.members.begin(), record.members.end(),
                           [](const std::string &member) {
                             return !may_end_line(member);
                           }));
    return 0;
  }
  FUZZ_CHECK(!text.empty() && text.back() == '\n');
  FUZZ_CHECK(sgent_check(copy.get()) == 0 &&
             formatted(sgent_format, copy.get()) == text);

  if (!survives_writing(record.administrators) ||
      !survives_writing(record.members)) {
    return 0;
  }
  const struct sgrp *reread = sgetsgent(text.c_str());
  FUZZ_CHECK(reread != nullptr);
  FUZZ_CHECK(record_of(reread) == record);
  return 0;
}
