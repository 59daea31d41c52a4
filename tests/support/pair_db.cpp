/*
 * Supplies the callbacks through which the database engine copies, frees, parses and writes
 * "name:value" records, plus ways to turn a loaded list back into text. A parsed record lives in
 * static storage, and the copy callback turns it into a heap record that the release callback can
 * free. The two callback tables differ just in how they read a line.
 */
#include "pair_db.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lineio.h"

namespace {

void *pair_copy(const void *record) {
  // Both strings are duplicated, so the copy stays valid when the source record or its buffers
  // change.
  const auto *from = static_cast<const pair_record *>(record);
  auto *copy = static_cast<pair_record *>(std::malloc(sizeof(pair_record)));
  copy->name = strdup(from->name);
  copy->value = strdup(from->value);
  return copy;
}

void pair_release(void *record) {
  // Takes only records made by pair_copy, because the struct and both strings must come from
  // malloc.
  auto *pair = static_cast<pair_record *>(record);
  std::free(pair->name);
  std::free(pair->value);
  std::free(pair);
}

const char *pair_key(const void *record) {
  return static_cast<const pair_record *>(record)->name;
}

void *pair_parse(const char *line) {
  // The result points into these statics, so the next call overwrites it and the caller must not
  // free it.
  static std::string name;
  static std::string value;
  static pair_record parsed;
  const char *colon = std::strchr(line, ':');
  // Splits at the first colon: "a:b:c" gives name "a" and value "b:c", and "a:" gives an empty
  // value, while "abc" and ":b" are refused.
  if (colon == nullptr || colon == line) {
    return nullptr;
  }
  name.assign(line, colon);
  value.assign(colon + 1);
  parsed = {name.data(), value.data()};
  return &parsed;
}

int pair_put(const void *record, FILE *stream) {
  const auto *pair = static_cast<const pair_record *>(record);
  // Checked before printing, so a refused record leaves nothing in the stream.
  if (std::strchr(pair->value, '!') != nullptr) {
    return -1;
  }
  return std::fprintf(stream, "%s:%s\n", pair->name, pair->value) < 0 ? -1 : 0;
}

char *pair_read_line(char *buffer, int size, FILE *stream) {
  return std::fgets(buffer, size, stream);
}

int pair_write_text(const char *text, FILE *stream) {
  return std::fputs(text, stream) == EOF ? -1 : 0;
}

std::string entry_text(const text_db &db, const text_db_entry *entry) {
  const void *record = text_db_entry_kept_record(&db, entry);
  return record != nullptr ? record_text(record)
                           : text_db_entry_line(&db, entry);
}

}  // namespace

const text_db_ops pair_ops = {
    pair_copy,      pair_release,    pair_key, pair_parse, pair_put,
    pair_read_line, pair_write_text, nullptr,  nullptr,    nullptr,
};

const text_db_ops continued_pair_ops = {
    pair_copy,           pair_release,    pair_key, pair_parse, pair_put,
    read_continued_line, pair_write_text, nullptr,  nullptr,    nullptr,
};

text_db make_pair_db(const std::string &path, const text_db_ops *ops) {
  text_db db{};
  std::snprintf(db.file_name, sizeof db.file_name, "%s", path.c_str());
  db.ops = ops;
  return db;
}

pair_record pair(const char *name, const char *value) {
  // Nothing is copied: the texts must outlive the record, and it must not go to pair_release.
  return {const_cast<char *>(name), const_cast<char *>(value)};
}

std::vector<std::string> entry_texts(const text_db &db) {
  std::vector<std::string> texts;
  for (const text_db_entry *entry = db.head; entry != nullptr;
       entry = entry->next) {
    texts.push_back(entry_text(db, entry));
  }
  return texts;
}

std::vector<std::string> entry_texts_backwards(const text_db &db) {
  std::vector<std::string> texts;
  for (const text_db_entry *entry = db.tail; entry != nullptr;
       entry = entry->prev) {
    texts.push_back(entry_text(db, entry));
  }
  // Reversed so that the result equals that of entry_texts when the prev links mirror the next
  // links.
  std::reverse(texts.begin(), texts.end());
  return texts;
}

std::string record_text(const void *record) {
  if (record == nullptr) {
    return "(null)";
  }
  const auto *pair = static_cast<const pair_record *>(record);
  return std::string(pair->name) + ":" + pair->value;
}
