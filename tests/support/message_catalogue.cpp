/*
 * Builds a compiled message catalogue byte by byte, so no outside tool is needed, and points
 * gettext at it. The writer fills its tables and text block in memory first and then emits them
 * behind a header whose offsets must match that order. The reading side changes the locale and
 * environment of the whole process, which is why it belongs in a child.
 */
#include "message_catalogue.h"

#include <libintl.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "common.h"
#include "test_support.h"

namespace {

void put_word(std::string &out, std::uint32_t word) {
  out.append(reinterpret_cast<const char *>(&word), sizeof word);
}

}  // namespace

// The GNU .mo layout without a hash table: a header, the tables of original
// and translated texts (length, offset), then the texts; the originals are
// sorted, since the lookup searches them by bisection.
void write_catalogue(const std::string &dir,
                     const std::map<std::string, std::string> &translations,
                     const std::string &language, const std::string &domain) {
  const std::uint32_t count = translations.size();
  const std::uint32_t header_size = 7 * 4;
  const std::uint32_t originals_at = header_size;
  // Each table entry is two 4-byte words. With two translations the originals start at 28, the
  // translated table at 44 and the texts at 60.
  const std::uint32_t translated_at = originals_at + 8 * count;
  std::uint32_t text_at = translated_at + 8 * count;

  std::string originals_table, translated_table, texts;
  auto add_text = [&](std::string &table, const std::string &text) {
    put_word(table, text.size());
    // The offset is taken before the text is appended; the length leaves out the closing NUL.
    put_word(table, text_at + texts.size());
    texts += text;
    texts += '\0';
  };
  // The map iterates in key order, which gives the sorted originals. Both loops must use the same
  // order, since entries pair up by index.
  for (const auto &[original, translated] : translations) {
    add_text(originals_table, original);
  }
  for (const auto &[original, translated] : translations) {
    add_text(translated_table, translated);
  }

  std::string file;
  for (std::uint32_t word :
       {0x950412deU, 0U, count, originals_at, translated_at, 0U, text_at}) {
    put_word(file, word);
  }
  file += originals_table + translated_table + texts;
  const std::string messages = dir + "/" + language + "/LC_MESSAGES";
  std::filesystem::create_directories(messages);
  write_file(messages + "/" + domain + ".mo", file);
}

bool use_catalogue(const std::string &dir) {
  if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) {
    return false;
  }
  // gettext ignores LANGUAGE while the locale is plain "C", so the setlocale above has to succeed
  // first.
  setenv("LANGUAGE", "xx", 1);
  bindtextdomain(TEXT_DOMAIN, dir.c_str());
  textdomain(TEXT_DOMAIN);
  return true;
}

void install_utf8_locale(const TestRoot &root) {
  const std::string locale_dir = "usr/lib/locale/C.utf8";
  std::filesystem::create_directories(root / locale_dir);
  std::filesystem::copy("/" + locale_dir, root / locale_dir,
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::overwrite_existing);
}
