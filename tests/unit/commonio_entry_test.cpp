/*
 * Drives a text_db_entry through its transitions and checks what its queries answer after each
 * chain of calls, then follows a stored password through a real group file. The first suite works
 * on bare entries: a table row builds one, and a single test body compares the query results and
 * the number the form refers to. The second stores a password in a child process, lets a row touch
 * the entry in its own way, closes the database and compares the bytes on disk.
 */
#include "commonio_entry.h"

#include <fcntl.h>
#include <grp.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "commonio.h"
#include "groupio.h"
#include "logindefs.h"
#include "test_support.h"

namespace {

using form = text_db_entry::form;

// What an entry's queries say about it.
struct Seen {
  form kind;
  bool has_record;
  bool deferred;
  bool has_extra;
  bool changed;
  bool takes_password;
};

Seen seen(const text_db_entry &entry) {
  return {entry.kind(),      entry.has_record(), entry.is_deferred(),
          entry.has_extra(), entry.is_changed(), entry.takes_password()};
}

bool operator==(const Seen &a, const Seen &b) {
  return a.kind == b.kind && a.has_record == b.has_record &&
         a.deferred == b.deferred && a.has_extra == b.has_extra &&
         a.changed == b.changed && a.takes_password == b.takes_password;
}

// gtest finds this by argument-dependent lookup and uses it when an EXPECT_EQ on two Seen values
// fails, so the message names each answer and gives the form as a number.
void PrintTo(const Seen &s, std::ostream *out) {
  *out << "form " << static_cast<int>(s.kind) << " record " << s.has_record
       << " deferred " << s.deferred << " extra " << s.has_extra << " changed "
       << s.changed << " takes " << s.takes_password;
}

// The checks ask for both numbers again: 7 is what line_at() gives while the entry has neither an
// extra nor a splice, and 12 is the raw_length() that must survive each transition.
text_db_entry loaded() { return text_db_entry::loaded(7, 12); }
text_db_entry deferred() {
  text_db_entry entry = loaded();
  // 3 comes back as key_length(), and true as takes_password() as long as the entry has no extra.
  entry.defer(3, true);
  return entry;
}
text_db_entry spliced() {
  text_db_entry entry = deferred();
  entry.splice(42);
  return entry;
}

struct TransitionCase {
  const char *title;
  // A function rather than a ready entry, so the transitions run inside the test that checks them.
  std::function<text_db_entry()> make;
  Seen expected;
  std::uint32_t reference;
};

void PrintTo(const TransitionCase &c, std::ostream *out) { *out << c.title; }

const TransitionCase transition_cases[] = {
    {"Loaded", loaded, {form::raw, false, false, false, false, false}, 7},
    {"Deferred", deferred, {form::deferred, true, true, false, false, true}, 7},
    {"DeferredInExtra",
     [] {
       text_db_entry entry = loaded();
       entry.move_to_extra(5);
       // The same call as in deferred(), but the entry already has an extra: the form is
       // deferred_extra, and takes_password() is false although true is passed.
       entry.defer(3, true);
       return entry;
     },
     {form::deferred_extra, true, true, true, false, false},
     5},
    {"DeferredMovedToExtra",
     [] {
       text_db_entry entry = deferred();
       // Reaches the state of the case above in the other order. Here takes_password() goes from
       // true to false and the reference from 7 to 5.
       entry.move_to_extra(5);
       return entry;
     },
     {form::deferred_extra, true, true, true, false, false},
     5},
    {"Spliced", spliced, {form::spliced, true, true, false, true, true}, 42},
    {"SplicedAgain",
     [] {
       text_db_entry entry = spliced();
       // A second splice replaces the first: the reference is 43, no longer 42, and the entry is
       // still changed.
       entry.splice(43);
       return entry;
     },
     {form::spliced, true, true, false, true, true},
     43},
    // The transition a splice ends with: its reference names the extra.
    {"SplicedKeepsRecord",
     [] {
       text_db_entry entry = spliced();
       entry.keep_record_in_new_extra(5, true, true);
       return entry;
     },
     {form::record, true, false, true, true, false},
     5},
    {"DeferredKeepsRecord",
     [] {
       text_db_entry entry = deferred();
       entry.keep_record_in_new_extra(5, true, false);
       return entry;
     },
     {form::record, true, false, true, false, false},
     5},
    {"ExtraKeepsRecord",
     [] {
       text_db_entry entry = deferred();
       entry.move_to_extra(5);
       // No extra index is passed, so the 5 given by move_to_extra() has to survive the change of
       // form.
       entry.keep_record(false, false);
       return entry;
     },
     {form::record, true, false, true, false, false},
     5},
    {"RecordReleased",
     [] {
       text_db_entry entry = deferred();
       entry.keep_record_in_new_extra(5, false, true);
       // Giving up the record does not bring back the loaded form: the extra stays, so the result
       // is raw_extra with reference 5, not raw with reference 7.
       entry.release_record();
       return entry;
     },
     {form::raw_extra, false, false, true, false, false},
     5},
    {"Made",
     [] { return text_db_entry::made(true, true); },
     {form::record, true, false, true, true, false},
     0},
    {"MadeWithoutRecord",
     [] { return text_db_entry::made(false, false); },
     {form::raw_extra, false, false, true, false, false},
     0},
};

class EntryTransitionTest : public testing::TestWithParam<TransitionCase> {};

// What the form's reference names: the password text of a splice, the
// extra of an entry in the store's storage, the place of a line in the
// loaded text; none for a made entry, which holds its extra itself.
std::uint32_t reference(const text_db_entry &entry) {
  // Asked first because a spliced entry has no extra either, and the next test would send it to
  // line_at().
  if (entry.is_spliced()) {
    return entry.password_text();
  }
  if (!entry.has_extra()) {
    return entry.line_at();
  }
  return entry.is_pooled() ? entry.extra_index() : 0;
}

TEST_P(EntryTransitionTest, EndsInItsForm) {
  const TransitionCase &c = GetParam();
  text_db_entry entry = c.make();
  EXPECT_EQ(seen(entry), c.expected);
  EXPECT_EQ(reference(entry), c.reference);
  if (entry.is_pooled()) {
    EXPECT_EQ(entry.raw_length(), 12U);
  }
  // Spliced entries answer true here as well, so this also shows that splice() keeps the key
  // length.
  if (entry.is_deferred()) {
    EXPECT_EQ(entry.key_length(), 3U);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, EntryTransitionTest, testing::ValuesIn(transition_cases),
    [](const testing::TestParamInfo<TransitionCase> &info) {
      // The title becomes part of the test's name, so titles must be unique within the table and
      // hold only letters, digits and underscores.
      return std::string(info.param.title);
    });

// Each way a stored password's entry gets its record, then the close: the
// file has the password in the line, not what its reference named before.
struct EndOfSpliceCase {
  const char *title;
  // Runs between the store and the close, while the database is open and locked. False ends the
  // child with status 3.
  std::function<bool()> after_store;
  const char *written;
};

void PrintTo(const EndOfSpliceCase &c, std::ostream *out) { *out << c.title; }

// The rows differ in b's line only; a and c must come back byte for byte.
const EndOfSpliceCase end_of_splice_cases[] = {
    {"Nothing", [] { return true; }, "a:x:1:\nb:NEWPASS:2:m\nc:x:3:\n"},
    // The walk makes the earlier line's record first, so that the stored
    // line's extra is not the place of its password text.
    {"WalkedWithNext",
     [] {
       group_db_rewind();
       while (group_db_next() != nullptr) {
       }
       return true;
     },
     "a:x:1:\nb:NEWPASS:2:m\nc:x:3:\n"},
    {"RecordReadForTheMemberCap",
     [] {
       // The loaded order is a, b, c, so the entry after the first is b, the one whose password
       // was just stored.
       return text_db_entry_record(group_text_db(),
                                   group_db_first_entry()->next) != nullptr;
     },
     "a:x:1:\nb:NEWPASS:2:m\nc:x:3:\n"},
    {"UpdatedWithMoreMembers",
     [] {
       // Copies the pointers, not the strings. gr_passwd stays as the lookup returned it, so
       // NEWPASS in the expected line shows that the lookup sees the stored password.
       struct group gr = *group_db_locate("b");
       char member[] = "m";
       char other[] = "n";
       char *members[] = {member, other, nullptr};
       gr.gr_mem = members;
       return group_db_update(&gr) == 1;
     },
     "a:x:1:\nb:NEWPASS:2:m,n\nc:x:3:\n"},
    {"StoredAgainAfterTheWalk",
     [] {
       group_db_rewind();
       while (group_db_next() != nullptr) {
       }
       struct group gr = *group_db_locate("b");
       char password[] = "AGAIN";
       gr.gr_passwd = password;
       return group_db_update(&gr) == 1;
     },
     "a:x:1:\nb:AGAIN:2:m\nc:x:3:\n"},
    // Back to the loaded password: a change against the stored one.
    {"UpdatedBackToTheLoadedPassword",
     [] {
       struct group gr = *group_db_locate("b");
       // The loaded line also says x. Compared with that line the update would look like no
       // change, and NEWPASS would reach the file.
       char password[] = "x";
       gr.gr_passwd = password;
       return group_db_update(&gr) == 1;
     },
     "a:x:1:\nb:x:2:m\nc:x:3:\n"},
};

class EndOfSpliceTest : public testing::TestWithParam<EndOfSpliceCase> {};

TEST_P(EndOfSpliceTest, WritesTheStoredPassword) {
  TempDir dir;
  write_file(dir / "group", "a:x:1:\nb:x:2:m\nc:x:3:\n");
  const EndOfSpliceCase &c = GetParam();
  // The reader keeps the path, not a copy.
  const std::string defs = dir / "login.defs";
  // The group database is state of the whole process, so each row gets a child of its own. The
  // returned number is the exit status and tells which step failed.
  RunResult child = run_in_child([&] {
    logindefs_set_path(defs.c_str());
    group_db_set_name((dir / "group").c_str());
    if (group_db_lock() == 0 || group_db_open(O_RDWR) == 0) {
      return 1;
    }
    text_db_password_site site;
    if (!group_db_find_password_site("b", text_db_name_hash("b"), &site) ||
        group_db_store_password(site, "NEWPASS") == 0) {
      return 2;
    }
    if (!c.after_store()) {
      return 3;
    }
    // The close has to come first: unlocking a database that is still loaded discards its changes.
    return group_db_close() == 1 && group_db_unlock() == 1 ? 0 : 4;
  });
  EXPECT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(read_file(dir / "group"), c.written);
}

INSTANTIATE_TEST_SUITE_P(
    Transitions, EndOfSpliceTest, testing::ValuesIn(end_of_splice_cases),
    [](const testing::TestParamInfo<EndOfSpliceCase> &info) {
      return std::string(info.param.title);
    });

}  // namespace
