// The batch's input reader on a pipe that receives its lines in pieces, as
// a producer writes them: lines cut anywhere, over-long lines skipped to
// their newline, the last line without one, and a failed read.
#include "input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "arena.h"
#include "scoped.h"

namespace {

struct Pipe {
  Pipe() {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    read_end.reset(ends[0]);
    write_end.reset(ends[1]);
  }
  owned_fd read_end;
  owned_fd write_end;
};

class PipeInput : public ::testing::Test {
 protected:
  void write_piece(const std::string &piece) {
    ASSERT_EQ(write(pipe_.write_end.get(), piece.data(), piece.size()),
              static_cast<ssize_t>(piece.size()));
  }
  void end_input() { pipe_.write_end.reset(); }
  // What take_line gives now, without waiting: "shape text" per line.
  std::vector<std::string> lines_at_hand() {
    std::vector<std::string> taken;
    input_line line;
    while (reader_.take_line(line)) {
      taken.push_back(describe(line));
      line.wipe_text();
    }
    return taken;
  }
  static std::string describe(const input_line &line) {
    switch (line.shape) {
      case line_shape::too_long:
        return "too long";
      case line_shape::no_newline:
        return "no newline";
      case line_shape::nul_byte:
        return "nul byte";
      case line_shape::carriage_return:
        return "carriage return";
      case line_shape::password_too_long:
        return "password too long";
      case line_shape::no_password:
        return "no password: " + std::string(line.name());
      case line_shape::name_and_password:
        return std::string(line.name()) + " = " + line.password();
    }
    return "";
  }

  Pipe pipe_;
  input_reader reader_{pipe_.read_end.get()};
};

using Lines = std::vector<std::string>;

TEST_F(PipeInput, LinesCutAnywhereAreTakenWhenComplete) {
  write_piece("sta");
  ASSERT_TRUE(reader_.read_more());
  EXPECT_EQ(lines_at_hand(), Lines{});
  write_piece("ff:pw\nno colon\nde");
  ASSERT_TRUE(reader_.read_more());
  EXPECT_EQ(lines_at_hand(), (Lines{"staff = pw", "no password: no colon"}));
  write_piece("v:a:b\n");
  ASSERT_TRUE(reader_.read_more());
  EXPECT_EQ(lines_at_hand(), Lines{"dev = a:b"});
  end_input();
  EXPECT_FALSE(reader_.read_more());
  EXPECT_TRUE(reader_.ended());
  EXPECT_EQ(reader_.read_error(), 0);
}

// The rest of an over-long line is skipped however many reads it takes,
// and the line is reported as soon as it is known to be too long.
TEST_F(PipeInput, OverLongLineIsOneLineWhoseRestIsSkipped) {
  write_piece("g:" + std::string(MAX_LINE_LENGTH - 2, 'p'));
  ASSERT_TRUE(reader_.read_more());
  EXPECT_EQ(lines_at_hand(), Lines{});
  // Known too long once it holds one character more than fits.
  write_piece("q");
  ASSERT_TRUE(reader_.read_more());
  EXPECT_EQ(lines_at_hand(), Lines{"too long"});
  write_piece(std::string(60000, 'r'));
  ASSERT_TRUE(reader_.read_more());
  EXPECT_EQ(lines_at_hand(), Lines{});
  write_piece("rest:of it\nnext:line\n");
  ASSERT_TRUE(reader_.read_more());
  EXPECT_EQ(lines_at_hand(), Lines{"next = line"});
}

TEST_F(PipeInput, LongestLineFitsAndLastLineWithoutNewlineIsRefused) {
  std::string fits = "g:" + std::string(MAX_LINE_LENGTH - 2, 'p');
  write_piece(fits + "\nlast:line");
  end_input();
  input_line line;
  ASSERT_TRUE(reader_.read_line(line));
  EXPECT_EQ(describe(line), "g = " + fits.substr(2));
  ASSERT_TRUE(reader_.read_line(line));
  EXPECT_EQ(describe(line), "no newline");
  EXPECT_FALSE(reader_.read_line(line));
}

// A lent line reads as a taken one, from the buffer, and wiping it wipes
// its bytes there; a NUL before the newline, a carriage return before the
// newline or the colon, and a last line without one are refused.
TEST_F(PipeInput, LentLinesStayInTheBufferUntilWiped) {
  reader_.lend_lines();
  const char pieces[] =
      "staff:pw\nno colon\nnul\0:x\ndos:pw\r\nname\r:pw\nmid:p\rw\n"
      "dos\r\nlast:line";
  write_piece(std::string(pieces, sizeof pieces - 1));
  end_input();
  ASSERT_TRUE(reader_.read_more());
  Lines seen;
  input_line line;
  while (reader_.read_line(line)) {
    seen.push_back(describe(line));
    char *at = line.lent;
    std::size_t length = line.length;
    ASSERT_NE(at, nullptr);
    line.wipe_text();
    EXPECT_EQ(std::string(at, length), std::string(length, '\0'));
  }
  EXPECT_EQ(seen, (Lines{"staff = pw", "no password: no colon", "nul byte",
                         "carriage return", "carriage return", "mid = p\rw",
                         "carriage return", "no newline"}));
}

// A line read in part is moved to the front of the buffer before the next
// read; no copy of its bytes stays where it was, whether the move overlaps
// that place or not.
TEST(InputReader, MovedPartOfALineLeavesNoCopyBehind) {
  struct Case {
    std::string first_line;
    std::string part;
  };
  for (const Case &c : {Case{"a:one\n", "b:tw"}, Case{"a:1\n", "b:secret"}}) {
    SCOPED_TRACE(c.first_line + c.part);
    Pipe pipe;
    input_reader reader(pipe.read_end.get());
    reader.lend_lines();
    std::string input = c.first_line + c.part;
    ASSERT_EQ(write(pipe.write_end.get(), input.data(), input.size()),
              static_cast<ssize_t>(input.size()));
    input_line line;
    ASSERT_TRUE(reader.read_line(line));
    char *buffer = line.lent;
    line.wipe_text();
    EXPECT_FALSE(reader.take_line(line));
    ASSERT_EQ(write(pipe.write_end.get(), "\n", 1), 1);
    ASSERT_TRUE(reader.read_line(line));
    EXPECT_EQ(line.lent, buffer);
    EXPECT_EQ(std::string(line.password()), c.part.substr(2));
    line.wipe_text();
    std::size_t left_behind = c.first_line.size() + c.part.size();
    EXPECT_EQ(std::string(buffer, left_behind), std::string(left_behind, '\0'));
  }
}

// Kept lines stay readable where they were read until the end of the input,
// from a pipe (buffers of growing size, a line cut at a buffer's end moved
// to the next) and from a regular file read from where its offset stands.
TEST(InputReader, KeptLinesStayValidUntilTheEnd) {
  std::string lines;
  for (int i = 0; lines.size() < 3 * 1024 * 1024; i++) {
    lines += "g" + std::to_string(i) + ":" + std::string(i % 97, 'p') + "\n";
  }
  std::string input = lines + "g:" + std::string(MAX_LINE_LENGTH, 'q') +
                      "\nafter:long\nlast:line";
  for (bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "regular file" : "pipe");
    owned_stream file(from_file ? std::tmpfile() : nullptr);
    Pipe pipe;
    std::jthread writer;
    int fd = pipe.read_end.get();
    if (from_file) {
      ASSERT_NE(file, nullptr);
      std::string skipped = "skipped:line\n";
      ASSERT_EQ(std::fwrite(skipped.data(), 1, skipped.size(), file.get()),
                skipped.size());
      ASSERT_EQ(std::fwrite(input.data(), 1, input.size(), file.get()),
                input.size());
      ASSERT_EQ(std::fflush(file.get()), 0);
      fd = fileno(file.get());
      ASSERT_EQ(lseek(fd, static_cast<off_t>(skipped.size()), SEEK_SET),
                static_cast<off_t>(skipped.size()));
    } else {
      writer = std::jthread([&input, end = std::move(pipe.write_end)] {
        for (std::size_t done = 0; done < input.size();) {
          ssize_t n = write(end.get(), input.data() + done,
                            std::min<std::size_t>(input.size() - done, 7000));
          ASSERT_GT(n, 0);
          done += static_cast<std::size_t>(n);
        }
      });
    }
    std::list<big_block> buffers;
    input_reader reader(fd);
    reader.keep_lines(buffers);
    std::vector<std::pair<line_shape, std::string_view>> kept;
    input_line line;
    while (reader.read_line(line)) {
      kept.emplace_back(line.shape, line.shape == line_shape::name_and_password
                                        ? line.name_text()
                                        : std::string_view());
      if (line.shape == line_shape::name_and_password) {
        // The password follows its name and its NUL byte.
        EXPECT_EQ(line.password(), line.name_text().end() + 1);
      }
    }
    std::string rebuilt;
    for (std::size_t i = 0; i + 3 < kept.size(); i++) {
      ASSERT_EQ(kept[i].first, line_shape::name_and_password);
      std::string_view name = kept[i].second;
      rebuilt += std::string(name) + ":" + (name.end() + 1) + "\n";
    }
    // Compared by hand: a diff of megabytes takes the test runner minutes.
    auto differs = std::mismatch(rebuilt.begin(), rebuilt.end(), lines.begin(),
                                 lines.end());
    EXPECT_TRUE(differs.first == rebuilt.end() && differs.second == lines.end())
        << "first difference at byte " << differs.first - rebuilt.begin()
        << ": "
        << std::string_view(
               &*differs.first,
               std::min<std::ptrdiff_t>(rebuilt.end() - differs.first, 40));
    ASSERT_GE(kept.size(), 3u);
    EXPECT_EQ(kept[kept.size() - 3].first, line_shape::too_long);
    EXPECT_EQ(kept[kept.size() - 2].second, "after");
    EXPECT_EQ(kept.back().first, line_shape::no_newline);
  }
}

TEST(InputReader, FailedReadEndsTheInputWithItsError) {
  input_reader reader(-1);
  input_line line;
  EXPECT_FALSE(reader.read_line(line));
  EXPECT_TRUE(reader.ended());
  EXPECT_EQ(reader.read_error(), EBADF);
}

}  // namespace
