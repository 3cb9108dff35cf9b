// The logger's file: whole lines across rotations, long lines split, lost lines counted, and
// rotation by rename that never follows what is planted among the rotated files.
#include "app/run/output_logger.h"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

class OutputLogger : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-output-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/out";
  }
  void TearDown() override { nftw(dir_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

  // The file's content, or "<absent>".
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
      return "<absent>";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string Rotated(unsigned n) const { return path_ + "." + std::to_string(n); }

  // Runs RelayLines on a pipe that a thread fills with text in pieces of the given sizes, taken
  // in turn, so that lines arrive cut at every kind of place.
  static void Relay(const std::string& text, RotatingOutput& output,
                    const std::vector<std::size_t>& pieces, bool stamped = false) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::thread writer([&] {
      std::size_t at = 0;
      for (std::size_t i = 0; at < text.size(); ++i) {
        const std::size_t n = std::min(pieces[i % pieces.size()], text.size() - at);
        ASSERT_EQ(write(ends[1], text.data() + at, n), static_cast<ssize_t>(n));
        at += n;
      }
      close(ends[1]);
    });
    RelayLines(ends[0], output, stamped);
    writer.join();
    close(ends[0]);
  }

  std::string dir_;
  std::string path_;
};

std::string NumberedLines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += "line " + std::to_string(i) + std::string(i % 23, '.') + "\n";
  return text;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

TEST_F(OutputLogger, RotationKeepsEveryLineWholeAndInOrder) {
  struct Case {
    const char* name;
    std::uint64_t size;
    unsigned keep;
    std::vector<std::size_t> pieces;
    bool keepsAll;  // keep is large enough that no line is lost
    int lines = 400;
  } cases[] = {
      {"lines cut across reads, nothing lost", 100, 200, {7, 1, 13}, true},
      {"only the newest rotated files kept", 100, 3, {4096}, false},
      {"never rotated", 0, 5, {3}, true},
      {"a size below every line: one line a file", 1, 100, {64}, true, 80},
      {"no rotated files at all", 100, 0, {50}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = NumberedLines(c.lines);
    TearDown();
    SetUp();
    RotatingOutput output(path_.c_str(), c.size, c.keep, {});
    Relay(input, output, c.pieces);
    EXPECT_EQ(output.Dropped(), 0u);
    EXPECT_EQ(Read(Rotated(c.keep + 1)), "<absent>") << "more rotated files than kept";
    // Oldest first: File.keep ... File.1, File.
    std::string kept;
    unsigned present = 0;
    for (unsigned n = c.keep; n >= 1; --n) {
      const std::string text = Read(Rotated(n));
      if (text == "<absent>")
        continue;
      ++present;
      kept += text;
      // A file holds at most the size, or one line on its own.
      if (c.size != 0 && text.size() > c.size) {
        EXPECT_EQ(SplitLines(text).size(), 1u) << Rotated(n);
      }
    }
    kept += Read(path_);
    if (c.size == 0) {
      EXPECT_EQ(present, 0u);
    }
    if (c.keepsAll) {
      EXPECT_EQ(kept, input);
    } else {
      EXPECT_EQ(present, c.keep);
      // The newest lines, starting at a line of their own.
      ASSERT_LE(kept.size(), input.size());
      EXPECT_EQ(input.substr(input.size() - kept.size()), kept);
      EXPECT_EQ(input[input.size() - kept.size() - 1], '\n');
    }
  }
}

TEST_F(OutputLogger, LongLinesAreSplitAndTheLastLineIsEnded) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"exactly the longest line", std::string(65536, 'a') + "\n", std::string(65536, 'a') + "\n"},
      {"one byte longer", std::string(65537, 'b') + "\n", std::string(65536, 'b') + "\n" + "b\n"},
      {"several pieces, no line feed at all", std::string(200000, 'c'),
       std::string(65536, 'c') + "\n" + std::string(65536, 'c') + "\n" + std::string(65536, 'c') +
           "\n" + std::string(200000 - 3 * 65536, 'c') + "\n"},
      {"a last line cut off by the end", "first\nlast words", "first\nlast words\n"},
      // Nothing printed: no file.
      {"no output", "", "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    RotatingOutput output(path_.c_str(), 0, 5, {});
    Relay(c.input, output, {1000, 65536, 3});
    EXPECT_TRUE(Read(path_) == c.want) << "size " << Read(path_).size();
  }
}

// -outputtime: every line, a split one and a last one without its line feed too, begins with the
// local time as the management log writes it, and a rotation never parts a line from its time.
TEST_F(OutputLogger, StampedLinesEachBeginWithTheirTime) {
  const std::string text = "alpha\n" + std::string(65537, 'b') + "\n" + NumberedLines(300) + "end";
  RotatingOutput output(path_.c_str(), 4096, 100, {});
  Relay(text, output, {7, 1000, 65536}, true);
  std::vector<std::string> lines;
  for (unsigned n = 100; n >= 1; --n) {
    const std::string rotated = Read(Rotated(n));
    if (rotated != "<absent>")
      for (const std::string& line : SplitLines(rotated))
        lines.push_back(line);
  }
  for (const std::string& line : SplitLines(Read(path_)))
    lines.push_back(line);
  const std::regex stamp("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\t");
  std::vector<std::string> bare;
  for (const std::string& line : lines) {
    ASSERT_TRUE(std::regex_match(line.substr(0, 20), stamp)) << line.substr(0, 40);
    bare.push_back(line.substr(20));
  }
  std::vector<std::string> want = {"alpha", std::string(65536, 'b'), "b"};
  for (const std::string& line : SplitLines(NumberedLines(300)))
    want.push_back(line);
  want.push_back("end");
  EXPECT_EQ(bare, want);
}

TEST_F(OutputLogger, LostLinesAreCountedAndReportedOnceWritingWorksAgain) {
  // A full disk: every write fails with ENOSPC.
  {
    RotatingOutput output(path_.c_str(), 0, 5, {});
    output.Adopt(open("/dev/full", O_WRONLY | O_CLOEXEC));
    output.Append("a\nb\nc\n", 6);
    EXPECT_EQ(output.Dropped(), 3u);
    output.Adopt(open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
    output.Append("d\n", 2);
    EXPECT_EQ(output.Dropped(), 0u);
    EXPECT_EQ(Read(path_),
              "corvane: 3 lines of output dropped: the output file could not be written.\nd\n");
  }
  // A directory that is not there yet: lines are dropped until the file can be opened, which is
  // tried again after a second.
  TearDown();
  SetUp();
  const std::string later = dir_ + "/later/out";
  RotatingOutput output(later.c_str(), 0, 5, {});
  output.Append("x\n", 2);
  EXPECT_EQ(output.Dropped(), 1u);
  ASSERT_EQ(mkdir((dir_ + "/later").c_str(), 0755), 0);
  output.Append("y\n", 2);
  EXPECT_EQ(output.Dropped(), 2u) << "tried again at once";
  usleep(1100 * 1000);
  output.Append("z\n", 2);
  EXPECT_EQ(Read(later),
            "corvane: 2 lines of output dropped: the output file could not be written.\nz\n");
  struct stat status;
  ASSERT_EQ(stat(later.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777 & ~0640, 0u) << "readable by its owner and group at most";
}

TEST_F(OutputLogger, RotationMovesTheRowOfRotatedFilesAndNeverFollowsALink) {
  const std::string target = dir_ + "/target";
  std::ofstream(target) << "target\n";
  std::ofstream(Rotated(1)) << "one\n";
  std::ofstream(Rotated(2)) << "two\n";
  ASSERT_EQ(symlink(target.c_str(), Rotated(3).c_str()), 0);
  std::ofstream(Rotated(5)) << "five\n";  // past a gap: not part of the row
  std::ofstream(path_) << "current\n";
  RotatingOutput output(path_.c_str(), 10, 3, {});
  output.Adopt(open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  output.Append("next line\n", 10);
  EXPECT_EQ(Read(path_), "next line\n");
  EXPECT_EQ(Read(Rotated(1)), "current\n");
  EXPECT_EQ(Read(Rotated(2)), "one\n");
  // The link was replaced, not written through.
  struct stat status;
  ASSERT_EQ(lstat(Rotated(3).c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(Read(Rotated(3)), "two\n");
  EXPECT_EQ(Read(target), "target\n");
  EXPECT_EQ(Read(Rotated(5)), "five\n");
}

}  // namespace
