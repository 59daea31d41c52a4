// Loading a database file into the entry list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "commonio.h"
#include "pair_db.h"
#include "test_support.h"

namespace {

// The members depend on their order: path is built from dir, and db from path. No file exists at
// path until a test writes one.
class LoadTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir / "db";
  text_db db = make_pair_db(path);

  void TearDown() override {
    if (db.is_open) {
      // Set even if the test opened the database for writing, so that the cleanup closes it as a
      // read-only one.
      db.read_only = true;
      text_db_close(&db);
    }
  }
};

struct ModeCase {
  const char *label;
  int mode;
  bool file_exists;
  // Copied straight into the descriptor; no lock file is made.
  bool locked;
  // What text_db_open() returns: 1 when loaded, 0 when refused.
  int result;
  int error;       // when the load fails
  bool read_only;  // when it succeeds
};

void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.label; }

class OpenModeTest : public LoadTest,
                     public ::testing::WithParamInterface<ModeCase> {};

TEST_P(OpenModeTest, FollowsTheModeRules) {
  const ModeCase &c = GetParam();
  if (c.file_exists) {
    write_file(path, "a:1\n");
  }
  // The flag alone decides whether a writing mode is let through, so the rows need no real lock.
  db.locked = c.locked;
  // Cleared so that a value left by an earlier call cannot pass for the expected error.
  errno = 0;
  ASSERT_EQ(text_db_open(&db, c.mode), c.result);
  if (c.result == 0) {
    EXPECT_EQ(errno, c.error);
    EXPECT_FALSE(db.is_open);
    EXPECT_EQ(db.head, nullptr);
  } else {
    EXPECT_TRUE(db.is_open);
    EXPECT_EQ(db.read_only, c.read_only);
    // O_CREAT on a missing file gives an open database with no stream and an empty list.
    EXPECT_EQ(db.stream != nullptr, c.file_exists);
    EXPECT_EQ(entry_texts(db), c.file_exists ? std::vector<std::string>{"a:1"}
                                             : std::vector<std::string>{});
  }
  // Loading neither creates nor removes the file, not even with O_CREAT, and the contents check
  // below shows that a refused O_TRUNC has not emptied it.
  EXPECT_EQ(file_exists(path), c.file_exists);
  if (c.file_exists) {
    EXPECT_EQ(read_file(path), "a:1\n");
  }
}

// ReadWriteCreateWithoutLock has neither file nor lock and expects EACCES: O_CREAT excuses the
// missing file, not the missing lock. The last three rows have both, so their EINVAL can come only
// from the mode flags.
INSTANTIATE_TEST_SUITE_P(
    Modes, OpenModeTest,
    ::testing::Values(
        ModeCase{"ReadOnly", O_RDONLY, true, false, 1, 0, true},
        ModeCase{"ReadOnlyMissing", O_RDONLY, false, false, 0, ENOENT, true},
        ModeCase{"CreateReadsOnly", O_CREAT, true, false, 1, 0, true},
        ModeCase{"CreateMissingIsEmpty", O_CREAT, false, false, 1, 0, true},
        ModeCase{"ReadWrite", O_RDWR, true, true, 1, 0, false},
        ModeCase{"ReadWriteWithoutLock", O_RDWR, true, false, 0, EACCES, false},
        ModeCase{"ReadWriteMissing", O_RDWR, false, true, 0, ENOENT, false},
        ModeCase{"ReadWriteCreateMissing", O_RDWR | O_CREAT, false, true, 1, 0,
                 false},
        ModeCase{"ReadWriteCreateWithoutLock", O_RDWR | O_CREAT, false, false,
                 0, EACCES, false},
        ModeCase{"Truncate", O_RDWR | O_TRUNC, true, true, 0, EINVAL, false},
        ModeCase{"WriteOnly", O_WRONLY, true, true, 0, EINVAL, false},
        ModeCase{"Append", O_RDWR | O_APPEND, true, true, 0, EINVAL, false}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(LoadTest, RefusesASymbolicLinkInEveryMode) {
  write_file(dir / "target", "a:1\n");
  // The link leads to a readable regular file in the same directory, so the refusal is about the
  // link itself and not about what it names.
  ASSERT_EQ(symlink("target", path.c_str()), 0);
  // Without this the O_RDWR modes would fail with EACCES, and the link would not be what is
  // tested.
  db.locked = true;
  for (int mode : {O_RDONLY, O_CREAT, O_RDWR, O_RDWR | O_CREAT}) {
    errno = 0;
    EXPECT_EQ(text_db_open(&db, mode), 0) << mode;
    EXPECT_EQ(errno, ELOOP) << mode;
    EXPECT_FALSE(db.is_open);
  }
}

TEST_F(LoadTest, RefusesToLoadTwice) {
  write_file(path, "a:1\n");
  ASSERT_EQ(text_db_open(&db, O_RDONLY), 1);
  // Kept to show that the refused second call leaves the first list in place instead of building
  // another.
  text_db_entry *head = db.head;
  errno = 0;
  EXPECT_EQ(text_db_open(&db, O_RDONLY), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(db.is_open);
  EXPECT_EQ(db.head, head);
  EXPECT_EQ(entry_texts(db), std::vector<std::string>{"a:1"});
}

TEST_F(LoadTest, KeepsRawAndUnparsableLinesWithoutRecord) {
  // Only "a:1" and "z:9" get a record. "+c:2" has a name and a value, but its leading plus keeps
  // it raw; "no colon" and ":empty name" do not parse. The last line has no newline and must still
  // be read.
  write_file(path, "a:1\n+\n-b\n\n+c:2\nno colon\n:empty name\nz:9");
  ASSERT_EQ(text_db_open(&db, O_RDONLY), 1);
  std::vector<std::string> lines;
  std::vector<bool> parsed;
  for (const text_db_entry *e = db.head; e != nullptr; e = e->next) {
    lines.push_back(text_db_entry_line(&db, e));
    parsed.push_back(text_db_entry_has_record(e));
    // A line that cannot be parsed is kept as it is and does not count as a change.
    EXPECT_FALSE(e->is_changed());
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{"a:1", "+", "-b", "", "+c:2", "no colon",
                                      ":empty name", "z:9"}));
  EXPECT_EQ(parsed, (std::vector<bool>{true, false, false, false, false, false,
                                       false, true}));
  // Compares the list walked from its tail with the list walked from its head, so a wrong backward
  // link shows up.
  EXPECT_EQ(entry_texts_backwards(db), entry_texts(db));
}

TEST_F(LoadTest, ReadsLongLinesWhole) {
  // Around the 4096-byte steps of the line buffer, as a middle line and as a
  // last line without a newline.
  for (std::size_t length : {4094u, 4095u, 4096u, 8191u, 8192u, 10000u}) {
    // The prefix takes two characters, so the line has exactly the wanted length. At 4095 the
    // newline is byte 4096, and at 4096 it is the first byte past that step.
    std::string longline = "k:" + std::string(length - 2, 'v');
    for (bool last : {false, true}) {
      write_file(path, "a:1\n" + longline + (last ? "" : "\nz:9\n"));
      ASSERT_EQ(text_db_open(&db, O_RDONLY), 1)
          << length << " last=" << last << ": " << std::strerror(errno);
      std::vector<std::string> expected{"a:1", longline};
      if (!last) {
        expected.push_back("z:9");
      }
      EXPECT_EQ(entry_texts(db), expected) << length << " last=" << last;
      db.read_only = true;
      // Needed before the next round, since a database that is open refuses to load again.
      ASSERT_EQ(text_db_close(&db), 1);
    }
  }
}

struct RawCase {
  const char *title;
  bool continued;  // read with read_continued_line rather than fgets
  std::string file;
  std::vector<std::string> lines;  // logical lines, as parsed
  // Runs parallel to lines: "a:1\\\n2\\\n3" here belongs to "a:123" there. The newline that ends
  // the logical line is left out, those inside it are kept.
  std::vector<std::string> raw;    // the bytes each came from
};

void PrintTo(const RawCase &c, std::ostream *os) { *os << c.title; }

class RawBytesTest : public LoadTest,
                     public ::testing::WithParamInterface<RawCase> {};

TEST_P(RawBytesTest, KeepsTheBytesEachLineWasReadFrom) {
  const RawCase &c = GetParam();
  // A database of its own, because the row chooses the operations and with them the line reader.
  // The fixture's db stays closed.
  text_db loaded =
      make_pair_db(path, c.continued ? &continued_pair_ops : &pair_ops);
  write_file(path, c.file);
  ASSERT_EQ(text_db_open(&loaded, O_RDONLY), 1) << std::strerror(errno);
  std::vector<std::string> lines;
  std::vector<std::string> raw;
  for (const text_db_entry *e = loaded.head; e != nullptr; e = e->next) {
    const char *logical = text_db_entry_line(&loaded, e);
    std::string_view raw_bytes = text_db_entry_raw(&loaded, e);
    lines.emplace_back(logical);
    raw.emplace_back(raw_bytes);
    // A line that is its raw bytes, or their part before a NUL byte, is
    // not copied.
    const std::string &line = lines.back();
    // For "a:1" from raw bytes "a:1", NUL, "junk\\" the byte at index 3 is the NUL, so the line is
    // in place. For "a:1" from "a:1\\" it is the backslash, so a copy is expected. The index is in
    // range: a raw text that starts with the line but differs from it is longer.
    bool in_place = raw.back() == line || (raw.back().starts_with(line) &&
                                           raw.back()[line.size()] == '\0');
    // Compares addresses, not text: equal pointers mean that the line is a view of the loaded
    // bytes.
    EXPECT_EQ(logical == raw_bytes.data(), in_place) << raw.back();
  }
  EXPECT_EQ(lines, c.lines);
  EXPECT_EQ(raw, c.raw);
  // TearDown() closes only the fixture's db.
  text_db_close(&loaded);
}

using namespace std::string_literals;
// 2 + 4092 = 4094 characters, which puts the backslash that follows in ContinuationAtAnyLength at
// byte 4095.
const std::string long_name = "k:" + std::string(4092, 'x');

// Texts with a NUL byte carry the s suffix, as a plain literal would be cut at the NUL when it
// becomes a std::string. In NulByteEndsTheLine the backslash stands behind the NUL and continues
// nothing; in ContinuedAtTheEnd it is dropped although no line follows.
INSTANTIATE_TEST_SUITE_P(
    Files, RawBytesTest,
    ::testing::Values(
        RawCase{"Plain", true, "a:1\nb:2\n", {"a:1", "b:2"}, {"a:1", "b:2"}},
        RawCase{"Continued",
                true,
                "a:1\\\n2\\\n3\nb:4\n",
                {"a:123", "b:4"},
                {"a:1\\\n2\\\n3", "b:4"}},
        RawCase{"ContinuedAtTheEnd", true, "a:1\\\n", {"a:1"}, {"a:1\\"}},
        RawCase{"NotJoinedByFgets",
                false,
                "a:1\\\n2\n",
                {"a:1\\", "2"},
                {"a:1\\", "2"}},
        RawCase{"BackslashBeforeBlank",
                true,
                "a:1\\ \nb:2\n",
                {"a:1\\ ", "b:2"},
                {"a:1\\ ", "b:2"}},
        RawCase{"NulByteEndsTheLine",
                true,
                "a:1\0junk\\\nb:2\n"s,
                {"a:1", "b:2"},
                {"a:1\0junk\\"s, "b:2"}},
        RawCase{"NulByteAfterAContinuation",
                true,
                "a:\\\n1\0x\nb:2\n"s,
                {"a:1", "b:2"},
                {"a:\\\n1\0x"s, "b:2"}},
        RawCase{"LastLineWithoutNewline",
                true,
                "a:1\nb:2",
                {"a:1", "b:2"},
                {"a:1", "b:2"}},
        // Lines that end, or meet a NUL byte or a backslash before their
        // newline, past their first eight bytes.
        RawCase{"NulByteAfterAWord",
                true,
                "abcdefg:\nabcdefgh:1\0xyz\nb:2\n"s,
                {"abcdefg:", "abcdefgh:1", "b:2"},
                {"abcdefg:", "abcdefgh:1\0xyz"s, "b:2"}},
        RawCase{"ContinuedAtAWordsEnd",
                true,
                "abcdef:\\\n1\n\\\n2\n",
                {"abcdef:1", "2"},
                {"abcdef:\\\n1", "\\\n2"}},
        RawCase{
            "EmptyLines", true, "\n\na:1\n", {"", "", "a:1"}, {"", "", "a:1"}},
        // The backslash is the 4095th byte: no buffer's end cuts the line
        // there, so the continuation is seen.
        RawCase{"ContinuationAtAnyLength",
                true,
                long_name + "\\\nv\nz:9\n",
                {long_name + "v", "z:9"},
                {long_name + "\\\nv", "z:9"}}),
    [](const auto &info) { return std::string(info.param.title); });

TEST_F(LoadTest, RefusesWhatIsNotARegularFile) {
  // Reading any of these could block or never end.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // Lets O_RDWR past the lock rule, so that EINVAL and not EACCES is the answer for the FIFO.
  db.locked = true;
  for (int mode : {O_RDONLY, O_RDWR}) {
    errno = 0;
    EXPECT_EQ(text_db_open(&db, mode), 0) << mode;
    EXPECT_EQ(errno, EINVAL) << mode;
    EXPECT_FALSE(db.is_open);
    EXPECT_EQ(db.stream, nullptr);
  }
  // Reads of this device never reach an end, so the load has to refuse it by its kind before it
  // reads.
  text_db device = make_pair_db("/dev/zero");
  errno = 0;
  EXPECT_EQ(text_db_open(&device, O_RDONLY), 0);
  EXPECT_EQ(errno, EINVAL);

  text_db directory = make_pair_db(dir.path());
  errno = 0;
  EXPECT_EQ(text_db_open(&directory, O_RDONLY), 0);
  // A directory can be opened with O_RDONLY, so that open alone would not fail; the load reports
  // EISDIR here, not the EINVAL of the other kinds.
  EXPECT_EQ(errno, EISDIR);
  EXPECT_FALSE(directory.is_open);
  EXPECT_EQ(directory.head, nullptr);
  EXPECT_EQ(directory.stream, nullptr);
}

TEST_F(LoadTest, KeepsTheStatusOfTheLoadedFile) {
  write_file(path, "a:1\n");
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  ASSERT_EQ(text_db_open(&db, O_RDONLY), 1);
  EXPECT_EQ(db.loaded_status.st_ino, status.st_ino);
  // "a:1\n" is four bytes, newline included.
  EXPECT_EQ(db.loaded_status.st_size, 4);
  EXPECT_EQ(db.loaded_status.st_mtim.tv_nsec, status.st_mtim.tv_nsec);
}

TEST(LoadProcTest, ReadsAFileToItsEndWhateverItsStatusSays) {
  // A file of /proc is regular but shows a size of 0, as a file that grows
  // after its status was taken does.
  text_db proc = make_pair_db("/proc/self/limits");
  ASSERT_EQ(text_db_open(&proc, O_RDONLY), 1);
  EXPECT_EQ(proc.loaded_status.st_size, 0);
  std::string loaded;
  for (const text_db_entry *e = proc.head; e != nullptr; e = e->next) {
    // The raw text of an entry lacks its newline, so one is added to rebuild the file.
    loaded.append(text_db_entry_raw(&proc, e)).append("\n");
  }
  EXPECT_EQ(loaded, read_file("/proc/self/limits"));
  // Keeps the comparison above from passing with two empty texts.
  EXPECT_GT(loaded.size(), 100u);
  text_db_close(&proc);
}

TEST_F(LoadTest, EmptyFileLoadsEmpty) {
  write_file(path, "");
  ASSERT_EQ(text_db_open(&db, O_RDONLY), 1);
  // With a null head and tail, this flag is what tells an empty database from one that failed to
  // load.
  EXPECT_TRUE(db.is_open);
  EXPECT_EQ(db.head, nullptr);
  EXPECT_EQ(db.tail, nullptr);
}

int failing_open_hook() {
  // The load has to hand this value on to its caller.
  errno = ENOSPC;
  return 0;
}

TEST_F(LoadTest, FailingOpenHookFailsTheLoad) {
  // A copy, so that the pair_ops shared with the other tests keeps its own hook.
  text_db_ops ops = pair_ops;
  ops.open_hook = failing_open_hook;
  text_db hooked = make_pair_db(path, &ops);
  write_file(path, "a:1\nb:2\n");
  errno = 0;
  EXPECT_EQ(text_db_open(&hooked, O_RDONLY), 0);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(hooked.is_open);
  // Both lines are well formed, yet a load that fails in its hook must leave no entry behind.
  EXPECT_EQ(hooked.head, nullptr);
  EXPECT_EQ(hooked.stream, nullptr);
}

TEST(SetNameTest, KeepsTheFirst1023Characters) {
  text_db db = make_pair_db("/etc/unused");
  std::string name = "/" + std::string(1999, 'n');
  // The name has 2000 characters. It is shortened rather than refused, so the call still returns
  // 1.
  EXPECT_EQ(text_db_set_name(&db, name.c_str()), 1);
  EXPECT_TRUE(db.alt_name);
  EXPECT_EQ(std::string(db.file_name), name.substr(0, 1023));
}

TEST(PresentTest, TellsWhetherTheFileExists) {
  TempDir dir;
  // An empty file is enough: presence does not depend on contents.
  write_file(dir / "there", "");
  EXPECT_TRUE(text_db_present((dir / "there").c_str()));
  EXPECT_FALSE(text_db_present((dir / "missing").c_str()));
}

}  // namespace
