// Finding, editing, iterating and reordering the entries of a loaded
// database.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "commonio.h"
#include "pair_db.h"
#include "test_support.h"

namespace {

// The database whose entries the comparisons below read.
const text_db *sorted_db = nullptr;

// An entry with a record is read through that record, and its line is the fallback for raw or
// unparsable lines. The record has to come first because an updated entry still carries its old
// line and an appended one has a null line, which could not become a string. Set sorted_db to the
// list's database before calling this.
std::string entry_text(const text_db_entry *entry) {
  const void *record = text_db_entry_kept_record(sorted_db, entry);
  return record != nullptr ? record_text(record)
                           : text_db_entry_line(sorted_db, entry);
}

// The sort hands over pointers to elements that are themselves entry pointers, as qsort does,
// hence the extra dereference on both sides.
int by_text(const void *x, const void *y) {
  return entry_text(*static_cast<text_db_entry *const *>(x))
      .compare(entry_text(*static_cast<text_db_entry *const *>(y)));
}

using texts = std::vector<std::string>;

// The members depend on their order: path is built from dir and db from path. Destruction runs in
// reverse, so the directory outlives the database that points into it.
class EntriesTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir / "db";
  text_db db = make_pair_db(path);

  // Loads the contents for editing, as under a held lock.
  void load(const std::string &contents, int mode = O_RDWR) {
    write_file(path, contents);
    // Opening with O_RDWR fails with EACCES unless this flag is set, so it has to come before the
    // open.
    db.locked = true;
    // A failed ASSERT here leaves load() only, not the calling test, which would go on with an
    // unloaded database.
    ASSERT_EQ(text_db_open(&db, mode), 1) << std::strerror(errno);
  }

  void TearDown() override {
    // Some tests never load db, and some have closed it themselves by the time this runs.
    if (db.is_open) {
      db.read_only = true;
      text_db_close(&db);
    }
  }

  // Checks both link directions and returns the texts.
  texts list() const {
    // The backward walk has to give the same texts in the same order, so a wrong prev link fails
    // the test even where the next links are right.
    texts forwards = entry_texts(db);
    EXPECT_EQ(entry_texts_backwards(db), forwards);
    return forwards;
  }

  // The record is a local that is gone once this returns. Tests that read the entry afterwards
  // rely on the database holding its own copy.
  int update(const char *name, const char *value) {
    pair_record record = pair(name, value);
    return text_db_update(&db, &record);
  }
};

// Records named by their value, which is not where their line begins.
const char *value_key(const void *record) {
  return static_cast<const pair_record *>(record)->value;
}

const text_db_ops value_keyed_ops = [] {
  text_db_ops ops = pair_ops;
  // Only the key differs from pair_ops: the line "b:2" is now found under "2" instead of "b".
  ops.key = value_key;
  return ops;
}();

// Loaded lines get their records when first used, from the name at the
// start of the line; a format whose names lie elsewhere is served too.
TEST(EntriesKeysTest, NamesAreFoundWhereverTheFormatKeepsThem) {
  struct Case {
    const text_db_ops *ops;
    const char *unique;
    const char *twice;
  };
  // One file serves both formats. By name, "b" occurs once and "a" twice; by value, "2" occurs
  // once and "1" twice. Both keys therefore lead to the same lines, and the expectations need no
  // branch.
  for (const Case &c :
       {Case{&pair_ops, "b", "a"}, Case{&value_keyed_ops, "2", "1"}}) {
    TempDir dir;
    text_db db = make_pair_db(dir / "db", c.ops);
    write_file(db.file_name, "a:1\nz:3\na:1\nb:2\n");
    db.locked = true;
    ASSERT_EQ(text_db_open(&db, O_RDWR), 1);
    EXPECT_EQ(record_text(text_db_locate(&db, c.unique)), "b:2");
    EXPECT_EQ(record_text(text_db_locate(&db, c.twice)), "a:1");
    // Of the two "a:1" lines the first is chosen, and the texts alone could not show that, so the
    // cursor is compared with the head.
    EXPECT_EQ(db.cursor, db.head);
    // The ambiguous name is refused and removes nothing, which is why both "a:1" lines are still
    // in the file read at the end.
    EXPECT_EQ(text_db_remove(&db, c.twice), 0);
    EXPECT_EQ(text_db_remove(&db, c.unique), 1);
    EXPECT_EQ(text_db_locate(&db, "absent"), nullptr);
    EXPECT_EQ(text_db_close(&db), 1);
    EXPECT_EQ(read_file(db.file_name), "a:1\nz:3\na:1\n");
  }
}

// A copy slot that runs out of memory while told to.
bool copies_fail = false;

void *copy_unless_failing(const void *record) {
  // The null comes back without errno being set, so the ENOMEM expected of the lookup has to come
  // from the database code.
  return copies_fail ? nullptr : pair_ops.copy(record);
}

const text_db_ops failing_copy_ops = [] {
  text_db_ops ops = pair_ops;
  ops.copy = copy_unless_failing;
  return ops;
}();

// A record that cannot be made when first used fails the lookup with
// ENOMEM, unlike an absent name, and the entry is left as it was.
TEST(EntriesKeysTest, RecordThatCannotBeMadeFailsTheLookup) {
  TempDir dir;
  text_db db = make_pair_db(dir / "db", &failing_copy_ops);
  write_file(db.file_name, "a:1\nb:2\n");
  db.locked = true;
  ASSERT_EQ(text_db_open(&db, O_RDWR), 1);
  // Switched on after the open, so the load itself is not disturbed and the first use of the
  // record is what fails.
  copies_fail = true;
  errno = 0;
  EXPECT_EQ(text_db_locate(&db, "b"), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(db.cursor, nullptr);
  // Copies still fail here, yet an absent name gives ENOENT: finding out that "c" is missing needs
  // no record.
  EXPECT_EQ(text_db_locate(&db, "c"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  copies_fail = false;
  // The same lookup works once copies do, so the earlier failure must not have marked the entry as
  // one without a record.
  EXPECT_EQ(record_text(text_db_locate(&db, "b")), "b:2");
  EXPECT_EQ(text_db_close(&db), 1);
  EXPECT_EQ(read_file(db.file_name), "a:1\nb:2\n");
}

// The check of pair_ops' writer: it refuses a value holding '!'.
int pair_check(const void *record) {
  const char *value = static_cast<const pair_record *>(record)->value;
  return std::strchr(value, '!') == nullptr ? 0 : -1;
}

// A record the writer would refuse is refused when it is edited in, with
// EINVAL and the list as it was.
TEST_F(EntriesTest, UpdateAndAppendRefuseWhatTheWriterRefuses) {
  // Static because TearDown may still use db after this body has returned, for instance when an
  // assertion ends the test early.
  static text_db_ops checked_ops = pair_ops;
  checked_ops.check = pair_check;
  db = make_pair_db(path, &checked_ops);
  load("a:1\n");
  pair_record changed = pair("a", "bad!"), added = pair("n", "bad!");
  // Both edits are tried with an existing name and with a new one. Without the check each of the
  // four calls would have been accepted, since append does not mind a name that is already there.
  for (int (*edit)(text_db *, const void *) :
       {text_db_update, text_db_append}) {
    for (const pair_record *record : {&changed, &added}) {
      errno = 0;
      EXPECT_EQ(edit(&db, record), 0);
      EXPECT_EQ(errno, EINVAL);
    }
  }
  EXPECT_FALSE(db.changed);
  EXPECT_EQ(list(), texts{"a:1"});
  pair_record good = pair("a", "2");
  EXPECT_EQ(text_db_update(&db, &good), 1);
  EXPECT_EQ(text_db_close(&db), 1);
  EXPECT_EQ(read_file(path), "a:2\n");
}

// The wanted entry is "b:2": "+b:raw" stands earlier but is a raw line without a record, and "b:3"
// comes later under the same name.
TEST_F(EntriesTest, LocateReturnsTheFirstRecordAndMovesTheCursor) {
  load("a:1\n+b:raw\nb:2\nb:3\nbad\n");
  const void *found = text_db_locate(&db, "b");
  EXPECT_EQ(record_text(found), "b:2");
  ASSERT_NE(db.cursor, nullptr);
  EXPECT_EQ(text_db_entry_kept_record(&db, db.cursor), found);

  // The first two are the beginning of a raw line and the text of an unparsable one; neither
  // counts as a name. A failed lookup leaves the cursor on the entry found before.
  for (const char *absent : {"+b", "bad", "zz", ""}) {
    errno = 0;
    EXPECT_EQ(text_db_locate(&db, absent), nullptr) << absent;
    EXPECT_EQ(errno, ENOENT) << absent;
    EXPECT_EQ(text_db_entry_kept_record(&db, db.cursor), found) << absent;
  }
}

TEST_F(EntriesTest, UpdateOfAnExistingNameReplacesItInPlace) {
  load("a:1\nb:2\nc:3\n");
  ASSERT_EQ(update("b", "20"), 1);
  EXPECT_EQ(list(), (texts{"a:1", "b:20", "c:3"}));
  ASSERT_NE(db.cursor, nullptr);
  EXPECT_EQ(record_text(text_db_entry_kept_record(&db, db.cursor)), "b:20");
  EXPECT_TRUE(db.cursor->is_changed());
  EXPECT_STREQ(text_db_entry_line(&db, db.cursor), "b:2");
  EXPECT_TRUE(db.changed);
  EXPECT_FALSE(db.head->is_changed());
}

// The names are updated one after another, each with the value "new", so expected also shows how
// earlier insertions affect later ones.
struct InsertCase {
  const char *label;
  const char *contents;
  std::vector<const char *> names;
  texts expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label in failure
// messages instead of the bytes of the struct.
void PrintTo(const InsertCase &c, std::ostream *os) { *os << c.label; }

class UpdateInsertTest : public EntriesTest,
                         public ::testing::WithParamInterface<InsertCase> {};

TEST_P(UpdateInsertTest, PutsNewNamesBeforeTheFirstPlusOrMinusEntry) {
  const InsertCase &c = GetParam();
  load(c.contents);
  for (const char *name : c.names) {
    ASSERT_EQ(update(name, "new"), 1) << name;
  }
  EXPECT_EQ(list(), c.expected);
  // Adding a new name leaves no cursor, whereas replacing an existing record leaves the cursor on
  // it.
  EXPECT_EQ(db.cursor, nullptr);
  EXPECT_TRUE(db.changed);
}

// In BeforeTrailingLines both names go directly before "+", so "n" and "m" keep the order in which
// they were added. In BeforeARecordNamedWithPlus, "+p" finds no plus or minus entry and goes last;
// "n" then goes before it, because a record whose name starts with "+" marks the insertion point
// just as a raw line does.
INSTANTIATE_TEST_SUITE_P(
    Files, UpdateInsertTest,
    ::testing::Values(
        InsertCase{"AtTheEnd", "a:1\nb:2\n", {"n"}, {"a:1", "b:2", "n:new"}},
        InsertCase{"IntoAnEmptyFile", "", {"n"}, {"n:new"}},
        InsertCase{"BeforeTrailingLines",
                   "a:1\nbad\n+\n-x\n",
                   {"n", "m"},
                   {"a:1", "bad", "n:new", "m:new", "+", "-x"}},
        InsertCase{"AsTheNewHead", "+\na:1\n", {"n"}, {"n:new", "+", "a:1"}},
        InsertCase{"BeforeARecordNamedWithPlus",
                   "a:1\n",
                   {"+p", "n"},
                   {"a:1", "n:new", "+p:new"}}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(EntriesTest, DuplicateNamesRefuseUpdateAndRemove) {
  load("a:1\nd:1\nb:2\nd:2\n");
  const std::string message = "Multiple entries named 'd' in " + path +
                              ". Please fix this with acctvet or crewvet.\n";
  testing::internal::CaptureStderr();
  // An arbitrary value that the calls must leave alone: a duplicate name is reported on stderr and
  // not through errno, while an absent name sets ENOENT.
  errno = 4242;
  EXPECT_EQ(update("d", "new"), 0);
  EXPECT_EQ(errno, 4242);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), message);

  testing::internal::CaptureStderr();
  EXPECT_EQ(text_db_remove(&db, "d"), 0);
  EXPECT_EQ(errno, 4242);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), message);

  EXPECT_EQ(list(), (texts{"a:1", "d:1", "b:2", "d:2"}));
  EXPECT_FALSE(db.changed);
  // Lookups still accept a duplicate name and return its first record; only the edits by name
  // refuse it.
  EXPECT_EQ(record_text(text_db_locate(&db, "d")), "d:1");
}

TEST_F(EntriesTest, AppendGoesLastWithoutLookingForTheName) {
  load("a:1\n+\n");
  pair_record record = pair("a", "2");
  ASSERT_EQ(text_db_append(&db, &record), 1);
  EXPECT_EQ(list(), (texts{"a:1", "+", "a:2"}));
  EXPECT_EQ(db.cursor, nullptr);
  EXPECT_TRUE(db.tail->is_changed());
  EXPECT_EQ(text_db_entry_line(&db, db.tail), nullptr);

  testing::internal::CaptureStderr();
  EXPECT_EQ(update("a", "3"), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}

TEST_F(EntriesTest, RemoveTakesOutTheEntryAndMovesTheCursorOn) {
  load("a:1\nb:2\n+\nc:3\n");
  errno = 0;
  EXPECT_EQ(text_db_remove(&db, "zz"), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(db.changed);

  ASSERT_NE(text_db_locate(&db, "b"), nullptr);
  ASSERT_EQ(text_db_remove(&db, "b"), 1);
  EXPECT_TRUE(db.changed);
  EXPECT_EQ(list(), (texts{"a:1", "+", "c:3"}));
  ASSERT_NE(db.cursor, nullptr);
  // The cursor now stands on the successor of the removed entry, a raw line. The next step goes on
  // from there and reaches "c:3" without skipping it.
  EXPECT_STREQ(text_db_entry_line(&db, db.cursor), "+");
  EXPECT_EQ(record_text(text_db_next(&db)), "c:3");

  // The cursor was on "c:3", the last entry, so removing that leaves no cursor. Removing "a:1"
  // afterwards does not put the cursor on its successor "+", because the cursor was not on the
  // entry taken out.
  ASSERT_EQ(text_db_remove(&db, "c"), 1);
  ASSERT_EQ(text_db_remove(&db, "a"), 1);
  EXPECT_EQ(list(), (texts{"+"}));
  EXPECT_EQ(db.cursor, nullptr);
}

TEST_F(EntriesTest, DeletingTheCursorEntryMovesTheCursorToItsSuccessor) {
  load("a:1\nb:2\nbad\nc:3\nd:4\n");
  ASSERT_NE(text_db_locate(&db, "b"), nullptr);
  text_db_entry *taken = db.cursor;
  // This only takes the entry off the list. The caller still owns it and has to release it with
  // text_db_free_entry, as done below once the list has been checked.
  text_db_del_entry(&db, taken);
  EXPECT_TRUE(db.changed);
  EXPECT_EQ(list(), (texts{"a:1", "bad", "c:3", "d:4"}));
  ASSERT_NE(db.cursor, nullptr);
  EXPECT_STREQ(text_db_entry_line(&db, db.cursor), "bad");
  EXPECT_EQ(record_text(text_db_next(&db)), "c:3");
  text_db_free_entry(&db, taken);

  // The name is gone for lookups too, and comes back at the end.
  EXPECT_EQ(text_db_locate(&db, "b"), nullptr);
  ASSERT_EQ(update("b", "new"), 1);
  EXPECT_EQ(list(), (texts{"a:1", "bad", "c:3", "d:4", "b:new"}));
}

TEST_F(EntriesTest, NamesStayConsistentThroughEdits) {
  load("d:1\na:1\nd:2\nd:0\n+\n-\n");
  // Deleting entries of a name that occurs three times: the first one, then
  // the last one, which leaves the middle one unique.
  text_db_entry *first_d = db.head;
  text_db_del_entry(&db, first_d);
  text_db_free_entry(&db, first_d);
  testing::internal::CaptureStderr();
  // With the first of three gone, "d:2" and "d:0" still share the name, so the update has to be
  // refused.
  EXPECT_EQ(update("d", "3"), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  // The list is now a:1, d:2, d:0, +, -, so the third entry is "d:0".
  text_db_entry *last_d = db.head->next->next;
  text_db_del_entry(&db, last_d);
  text_db_free_entry(&db, last_d);
  ASSERT_EQ(update("d", "3"), 1);
  EXPECT_EQ(list(), (texts{"a:1", "d:3", "+", "-"}));

  // Without the first "+" line, new names go before the next "-" line.
  text_db_entry *plus = db.tail->prev;
  // The list reads a:1, d:3, +, -, which makes the entry before the tail the "+" line. It is also
  // where new names were being inserted, so that place must move on to "-" when it goes.
  text_db_del_entry(&db, plus);
  text_db_free_entry(&db, plus);
  ASSERT_EQ(text_db_remove(&db, "a"), 1);
  ASSERT_EQ(update("a", "2"), 1);
  ASSERT_EQ(update("n", "1"), 1);
  EXPECT_EQ(list(), (texts{"d:3", "a:2", "n:1", "-"}));

  // A sort relinks everything; names and the insertion point still hold.
  sorted_db = &db;
  // Descending order turns d:3, a:2, n:1 into n:1, d:3, a:2 and leaves "-" last. Updating "a"
  // afterwards must find it at its new place, and the new "b" must still go before "-".
  ASSERT_EQ(text_db_sort(&db, [](const void *x,
                                 const void *y) { return -by_text(x, y); }),
            0);
  ASSERT_EQ(update("a", "3"), 1);
  ASSERT_EQ(update("b", "1"), 1);
  EXPECT_EQ(list(), (texts{"n:1", "d:3", "a:3", "b:1", "-"}));
}

TEST_F(EntriesTest, LookupsAgreeWithTheListThroughManyEdits) {
  // Enough names for the index to grow and for names to share probe runs.
  constexpr int count = 3000;
  std::string contents;
  for (int i = 0; i < count; i++) {
    contents += "n" + std::to_string(i) + ":" + std::to_string(i) + "\n";
  }
  load(contents);
  std::vector<std::string> expected(count);
  auto name = [](int i) { return "n" + std::to_string(i); };
  for (int i = 0; i < count; i++) {
    expected[i] = std::to_string(i);
  }
  // An empty string in expected stands for a name that is absent.
  for (int i = 0; i < count; i += 3) {
    ASSERT_EQ(text_db_remove(&db, name(i).c_str()), 1) << i;
    expected[i].clear();
  }
  for (int i = 0; i < count; i += 6) {
    ASSERT_EQ(update(name(i).c_str(), "back"), 1) << i;
    expected[i] = "back";
  }
  // Some of these names are still absent, so the updates mix replacing and adding. For example n9
  // was removed as a multiple of 3 and not restored as a multiple of 6, and since 9 is 1 + 4 * 2
  // it comes back here.
  for (int i = 1; i < count; i += 4) {
    ASSERT_EQ(update(name(i).c_str(), "new"), 1) << i;
    expected[i] = "new";
  }
  for (int i = 0; i < count; i++) {
    const void *found = text_db_locate(&db, name(i).c_str());
    EXPECT_EQ(found != nullptr ? record_text(found) : "",
              expected[i].empty() ? "" : name(i) + ":" + expected[i])
        << i;
  }
  // Of the 1000 names removed, 500 came back in the second loop and 250 in the third. The other
  // 250 stay absent, which leaves 2750 entries.
  EXPECT_EQ(list().size(),
            static_cast<std::size_t>(
                count - std::count(expected.begin(), expected.end(), "")));
}

// Names added one by one grow the index from its smallest size past the
// size where its table moves out of the ordinary heap into mapped pages.
TEST_F(EntriesTest, IndexGrowsPastItsLargeTableSize) {
  constexpr int count = 70000;
  load("");
  auto name = [](int i) { return "n" + std::to_string(i); };
  for (int i = 0; i < count; i++) {
    ASSERT_EQ(update(name(i).c_str(), "v"), 1) << i;
  }
  // Removing half the names checks that the grown index still finds the odd ones and no longer
  // finds the even ones.
  for (int i = 0; i < count; i += 2) {
    ASSERT_EQ(text_db_remove(&db, name(i).c_str()), 1) << i;
  }
  for (int i = 0; i < count; i++) {
    const void *found = text_db_locate(&db, name(i).c_str());
    ASSERT_EQ(found != nullptr, i % 2 == 1) << i;
  }
  EXPECT_EQ(list().size(), static_cast<std::size_t>(count / 2));
}

int by_text(const void *x, const void *y);

TEST_F(EntriesTest, ReorderingMovesTheInsertionPointAlong) {
  // Records named with "+" come before the "-" line and are sorted with the
  // others, so reordering changes which entry new names go before.
  load("-\n");
  ASSERT_EQ(update("+p", "1"), 1);
  // "+p" went before "-" and became the insertion point itself, so "+q" lands in front of it and
  // the order is the reverse of the one they were added in.
  ASSERT_EQ(update("+q", "1"), 1);
  ASSERT_EQ(list(), (texts{"+q:1", "+p:1", "-"}));
  sorted_db = &db;
  ASSERT_EQ(text_db_sort(&db, by_text), 0);
  // After the sort "+p" is the first plus or minus entry, so "n" goes before it. An insertion
  // point still at "+q" would have put "n" between the two.
  ASSERT_EQ(update("n", "1"), 1);
  EXPECT_EQ(list(), (texts{"n:1", "+p:1", "+q:1", "-"}));

  text_db other = make_pair_db(dir / "other");
  other.locked = true;
  ASSERT_EQ(text_db_open(&other, O_RDWR | O_CREAT), 1);
  pair_record record = pair("+q", "x");
  // The record has to be made in memory: loaded from a file, "+q:x" would be a raw line without a
  // name to sort by.
  ASSERT_EQ(text_db_update(&other, &record), 1);
  EXPECT_EQ(text_db_sort_by(&db, &other), 0);
  ASSERT_EQ(update("m", "1"), 1);
  EXPECT_EQ(list(), (texts{"m:1", "+q:1", "n:1", "+p:1", "-"}));
  other.read_only = true;
  EXPECT_EQ(text_db_close(&other), 1);
}

TEST_F(EntriesTest, ReadOnlyDatabaseRefusesEditsButIterates) {
  load("a:1\nb:2\n", O_RDONLY);
  pair_record record = pair("c", "3");
  const std::vector<std::function<int()>> edits{
      [&] { return text_db_update(&db, &record); },
      [&] { return text_db_append(&db, &record); },
      [&] { return text_db_remove(&db, "a"); }};
  for (const auto &edit : edits) {
    errno = 0;
    EXPECT_EQ(edit(), 0);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(list(), (texts{"a:1", "b:2"}));
  EXPECT_FALSE(db.changed);
  EXPECT_EQ(record_text(text_db_locate(&db, "b")), "b:2");
  // The lookup above left the cursor on "b:2", the last entry, so the iteration has to be set back
  // to start from "a:1".
  EXPECT_EQ(text_db_rewind(&db), 1);
  EXPECT_EQ(record_text(text_db_next(&db)), "a:1");
}

TEST_F(EntriesTest, OperationsOnAnUnloadedDatabaseFailWithEinval) {
  pair_record record = pair("a", "1");
  const std::vector<std::function<bool()>> operations{
      [&] { return text_db_locate(&db, "a") == nullptr; },
      [&] { return text_db_next(&db) == nullptr; },
      [&] { return text_db_rewind(&db) == 0; },
      [&] { return text_db_update(&db, &record) == 0; },
      [&] { return text_db_remove(&db, "a") == 0; }};
  // An unloaded database gives EINVAL even for the lookup of a name, where a loaded one would say
  // ENOENT. The fixture's database is simply never opened here.
  for (const auto &failed : operations) {
    errno = 0;
    EXPECT_TRUE(failed());
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST_F(EntriesTest, NextSkipsRawLinesAndStartsOverAfterTheEnd) {
  load("+\na:1\nbad\nb:2\n-\n");
  EXPECT_EQ(record_text(text_db_next(&db)), "a:1");
  EXPECT_EQ(record_text(text_db_next(&db)), "b:2");
  errno = 0;
  EXPECT_EQ(text_db_next(&db), nullptr);
  // Reaching the end returns null with errno untouched, so a caller that clears errno first can
  // tell it from a failure. The cursor is null afterwards, which makes the next call begin at the
  // head again.
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(db.cursor, nullptr);
  EXPECT_EQ(record_text(text_db_next(&db)), "a:1");
  EXPECT_EQ(record_text(text_db_next(&db)), "b:2");
  EXPECT_EQ(text_db_rewind(&db), 1);
  EXPECT_EQ(record_text(text_db_next(&db)), "a:1");
}

struct SortCase {
  const char *label;
  const char *contents;
  texts expected;
  bool changed;
};

void PrintTo(const SortCase &c, std::ostream *os) { *os << c.label; }

class SortTest : public EntriesTest,
                 public ::testing::WithParamInterface<SortCase> {};

TEST_P(SortTest, SortsTheEntriesBeforeTheFirstPlusOrMinusLine) {
  const SortCase &c = GetParam();
  load(c.contents);
  // by_text reads the entries through sorted_db, so it has to be set before the sort starts.
  sorted_db = &db;
  EXPECT_EQ(text_db_sort(&db, by_text), 0);
  EXPECT_EQ(list(), c.expected);
  EXPECT_EQ(db.changed, c.changed);
}

// The unparsable line "bad" sorts by its text and lands between "b:2" and "c:3", as ':' comes
// before 'a'. Entries behind the first "+" or "-" keep their places. With fewer than two entries
// in front of it there is nothing to reorder, and the database must not be marked as changed.
INSTANTIATE_TEST_SUITE_P(
    Files, SortTest,
    ::testing::Values(
        SortCase{"Whole",
                 "c:3\nb:2\nbad\na:1\n",
                 {"a:1", "b:2", "bad", "c:3"},
                 true},
        SortCase{"UpToAPlusLine",
                 "c:3\nb:2\n+\nz:0\na:1\n",
                 {"b:2", "c:3", "+", "z:0", "a:1"},
                 true},
        SortCase{"PlusLineFirst", "-\nc:3\nb:2\n", {"-", "c:3", "b:2"}, false},
        SortCase{"OneSortable", "b:2\n+\na:1\n", {"b:2", "+", "a:1"}, false}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(EntriesTest, SortCountsEntriesMadeInMemory) {
  load("c:3\nb:2\n+\n");
  // The new entry goes before "+" and so belongs to the part that is sorted. It has no line, so
  // the order must come from its record.
  ASSERT_EQ(update("0", "new"), 1);
  sorted_db = &db;
  EXPECT_EQ(text_db_sort(&db, by_text), 0);
  EXPECT_EQ(list(), (texts{"0:new", "b:2", "c:3", "+"}));
}

struct SortByCase {
  const char *label;
  const char *contents;
  const char *other;
  texts expected;
};

void PrintTo(const SortByCase &c, std::ostream *os) { *os << c.label; }

class SortByTest : public EntriesTest,
                   public ::testing::WithParamInterface<SortByCase> {};

TEST_P(SortByTest, FollowsTheOrderOfTheOtherDatabase) {
  const SortByCase &c = GetParam();
  load(c.contents);
  text_db other = make_pair_db(dir / "other");
  write_file(other.file_name, c.other);
  ASSERT_EQ(text_db_open(&other, O_RDONLY), 1);
  EXPECT_EQ(text_db_sort_by(&db, &other), 0);
  EXPECT_EQ(list(), c.expected);
  // The mark is expected even for EmptyOther, where the order stays the same.
  EXPECT_TRUE(db.changed);
  EXPECT_EQ(text_db_close(&other), 1);
}

// In OthersFollowInTheirOrder, "a" and "c" come forward even from behind the "+" line, "q" has no
// entry to move, and "x" and "+" follow in their old order. In EachNameMovesOneEntry the other
// list d, e, d takes "d:1", "e:1" and then "d:2"; "d:3" has no counterpart left and stays behind
// them.
INSTANTIATE_TEST_SUITE_P(
    Files, SortByTest,
    ::testing::Values(SortByCase{"EveryNameMoved",
                                 "b:2\nc:3\na:1\n",
                                 "a:x\nb:x\nc:x\n",
                                 {"a:1", "b:2", "c:3"}},
                      SortByCase{"OthersFollowInTheirOrder",
                                 "x:1\nb:2\n+\na:3\nc:4\n",
                                 "a:x\n+\nc:x\nq:x\nb:x\n",
                                 {"a:3", "c:4", "b:2", "x:1", "+"}},
                      SortByCase{"EachNameMovesOneEntry",
                                 "d:1\nd:2\ne:1\nd:3\n",
                                 "d:x\ne:x\nd:x\n",
                                 {"d:1", "e:1", "d:2", "d:3"}},
                      SortByCase{
                          "EmptyOther", "b:2\na:1\n", "", {"b:2", "a:1"}}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(EntriesTest, SortByKeepsTheCursorOnTheList) {
  load("b:2\na:1\nc:3\n");
  text_db other = make_pair_db(dir / "other");
  write_file(other.file_name, "a:x\n");
  ASSERT_EQ(text_db_open(&other, O_RDONLY), 1);
  ASSERT_NE(text_db_locate(&db, "a"), nullptr);
  EXPECT_EQ(text_db_sort_by(&db, &other), 0);
  EXPECT_EQ(list(), (texts{"a:1", "b:2", "c:3"}));
  ASSERT_NE(db.cursor, nullptr);
  // "a:1" was moved to the front, and the cursor went to the entry that followed it in the old
  // order, "c:3", not to its new neighbour "b:2".
  EXPECT_EQ(record_text(text_db_entry_record(&db, db.cursor)), "c:3");
  EXPECT_EQ(text_db_close(&other), 1);
}

TEST_F(EntriesTest, SortByOfAnEmptyDatabaseChangesNothing) {
  load("");
  text_db other = make_pair_db(dir / "other");
  write_file(other.file_name, "a:x\n");
  ASSERT_EQ(text_db_open(&other, O_RDONLY), 1);
  EXPECT_EQ(text_db_sort_by(&db, &other), 0);
  EXPECT_EQ(db.head, nullptr);
  // An empty list is not marked as changed, unlike a loaded one that is sorted against an empty
  // database.
  EXPECT_FALSE(db.changed);
  EXPECT_EQ(text_db_close(&other), 1);
}

// Stands in for a binding whose open hook merges lines of one name by
// taking the later ones out of the list.
text_db *merging_db = nullptr;

// The hook takes no argument, so it reaches the database through merging_db, which the test has to
// set before loading.
int merge_same_names() {
  for (text_db_entry *a = merging_db->head; a != nullptr; a = a->next) {
    for (text_db_entry *b = a->next; b != nullptr;) {
      // Taken before b may be freed, as its next link cannot be read afterwards. The outer entry a
      // is safe to step from because only entries behind it are taken out.
      text_db_entry *next = b->next;
      auto *first =
          static_cast<pair_record *>(text_db_entry_record(merging_db, a));
      auto *later =
          static_cast<pair_record *>(text_db_entry_record(merging_db, b));
      // Entries without a record give null here and are neither compared nor merged.
      if (first != nullptr && later != nullptr &&
          std::strcmp(first->name, later->name) == 0) {
        text_db_unlink_entry(merging_db, b);
        text_db_free_entry(merging_db, b);
      }
      b = next;
    }
  }
  return 1;
}

TEST_F(EntriesTest, LookupsSeeTheListAsTheOpenHookLeftIt) {
  static text_db_ops ops = pair_ops;
  ops.open_hook = merge_same_names;
  db = make_pair_db(path, &ops);
  merging_db = &db;
  load("g:1\nh:2\ng:3\n");
  EXPECT_EQ(list(), (texts{"g:1", "h:2"}));
  // This works only if the index no longer knows "g:3"; counted as a second "g", it would make the
  // update refuse the name.
  ASSERT_EQ(update("g", "new"), 1);
  EXPECT_EQ(list(), (texts{"g:new", "h:2"}));
}

}  // namespace
