// The group-shadow line parser: any text either parses into a record whose
// copy is faithful, or yields null; a parsed record written out reads back
// the same.
#include <cstdio>
#include <memory>

#include "../tests/support/memory_stream.h"
#include "fuzz_support.h"
#include "gsdbio.h"
#include "murrel/gshadow.h"

namespace {

struct Record {
  std::string name;
  std::string password;
  std::vector<std::string> administrators;
  std::vector<std::string> members;
  bool operator==(const Record &) const = default;
};

Record record_of(const struct sgrp *sg) {
  return {sg->sg_name, sg->sg_passwd, names_of(sg->sg_adm),
          names_of(sg->sg_mem)};
}

struct sgrp_deleter {
  void operator()(struct sgrp *sg) const { sgent_release(sg); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  std::string line = text_of(data, size);
  const struct sgrp *parsed = sgetsgent(line.c_str());
  if (parsed == nullptr) {
    return 0;
  }
  Record record = record_of(parsed);
  std::unique_ptr<struct sgrp, sgrp_deleter> copy(sgent_copy(parsed));
  FUZZ_CHECK(copy != nullptr);
  FUZZ_CHECK(record_of(copy.get()) == record);

  // The database's writer refuses separators inside fields; what it
  // accepts is exactly what the codec writes.
  Written checked = write_to_memory(sgent_write, copy.get());
  Written plain = write_to_memory(putsgent, copy.get());
  const std::string &text = plain.text;
  FUZZ_CHECK(plain.result == 0);
  FUZZ_CHECK(!text.empty() && text.back() == '\n');
  FUZZ_CHECK(checked.result != 0 || checked.text == text);
  FUZZ_CHECK(checked.result == 0 || checked.text.empty());

  if (!survives_writing(record.administrators) ||
      !survives_writing(record.members)) {
    return 0;
  }
  const struct sgrp *reread = sgetsgent(text.c_str());
  FUZZ_CHECK(reread != nullptr);
  FUZZ_CHECK(record_of(reread) == record);
  return 0;
}
