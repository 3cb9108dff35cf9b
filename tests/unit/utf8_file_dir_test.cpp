/*
 * Exercises File and Dir mostly against a real directory under /tmp, while the purely textual name
 * functions are tested without one. The fixture prepares and inspects files with raw system calls,
 * so a fault in the tested code cannot hide itself. Many tests run a table of cases, with a trace
 * naming the row, and a null expected string stands for a refusal. State that belongs to the whole
 * process, such as the current directory and the umask, is put back inside the test that changes
 * it. Locks of other processes and file-size limits are produced in forked children.
 */
#include "support/utf8_file_dir.h"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Lintara::UTF8::Dir;
using Lintara::UTF8::File;

// The nftw callback for clean-up. remove() unlinks files and removes empty directories, so one
// call serves both; its nonzero result on failure makes nftw stop the walk there.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

// A fresh directory under /tmp for each test, removed afterwards without the code under test.
class FileDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters, so this must be a writable array,
    // and dir_ may take its value only after the call.
    char templ[] = "/tmp/corvane_files_XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  // FTW_DEPTH visits a directory after its contents, so it is empty when RemoveEntry gets it.
  // FTW_PHYS keeps the walk from following the symbolic links that the tests create. The 16 limits
  // how many directories nftw holds open at once.
  void TearDown() override { ::nftw(dir_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Replaces or creates a file with exactly this content. The ASSERT macros need a function that
  // returns void, and a failing one leaves only Put: the calling test records the failure but runs
  // on.
  static void Put(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }

  // Returns the whole content, or the marker "<missing>" when the file cannot be opened, so that a
  // lost file never compares equal to an expected empty one.
  static std::string Get(const std::string& path) {
    std::string content;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return "<missing>";
    char chunk[4096];
    // read() gives 0 at the end and -1 on an error, and both end the loop. Each chunk is added
    // with its length, so zero bytes in the file survive.
    for (ssize_t n; (n = ::read(fd, chunk, sizeof(chunk))) > 0;)
      content.append(chunk, n);
    ::close(fd);
    return content;
  }

  static bool PathPresent(const std::string& path) {
    // lstat does not follow links, so a dangling link still counts as present. Tests that check
    // whether a link itself was removed depend on this.
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
  }

  std::string dir_;
};

// Builds test content from the repeated alphabet: Bytes(28) is "a" to "z" and then "ab". It holds
// no line ends and no zero bytes, so at any length it is one line, and a shifted or dropped block
// shows up in a comparison.
std::string Bytes(std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i)
    s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// ---------------------------------------------------------------------------------------------
// The name check.

TEST(FilenameCheck, RefusesWhatIsNotPlainPrintableAscii) {
  // A row gives a name and the converted text expected for it. Splitting the literal after \x01 is
  // needed because a hex escape takes every hex digit that follows, and the "b" would become part
  // of it.
  struct Case {
    const char* name;
    const char* want;  // null: refused
  } cases[] = {
      {"", nullptr},  // empty
      {"a\x01"
       "b",
       nullptr},                 // control character
      {"a\tb", nullptr},         // tab is a control character too
      {"a\x7f", nullptr},        // DEL
      {"a\x80", nullptr},        // broken UTF-8
      {"caf\xc3\xa9", nullptr},  // valid UTF-8, but not ASCII
      {"\xc0\xaf", nullptr},     // overlong '/', rewritten by the converter
      {"a\"b", nullptr},         // the six refused characters
      {"a*b", nullptr},
      {"a<b", nullptr},
      {"a>b", nullptr},
      {"a?b", nullptr},
      {"a|b", nullptr},
      {"a b:c~!#", "a b:c~!#"},        // blanks, colon and the rest are ordinary
      {"/x/./y/../z", "/x/./y/../z"},  // no clean-up here
      {"dir\\file", "dir/file"},       // backslash becomes '/'
  };
  for (const auto& c : cases) {
    // PrintToString escapes control characters and broken UTF-8, so the trace stays readable for
    // the names that are refused because of them.
    SCOPED_TRACE(testing::PrintToString(std::string(c.name)));
    char result[8192];
    const bool ok = File::GetPlatformFilename(result, c.name);
    EXPECT_EQ(ok, c.want != nullptr);
    // The check without a result buffer must give the same verdict as the conversion for each row,
    // so callers may use either one to test a name.
    EXPECT_EQ(File::IsValidFilenameFormat(c.name), c.want != nullptr);
    if (ok && c.want != nullptr) {
      EXPECT_STREQ(result, c.want);
    }
  }
}

TEST(FilenameCheck, LengthLimitIsTheBufferWithItsNul) {
  // The buffer has 8192 bytes and the NUL takes one of them: 8191 characters fit exactly, 8192 do
  // not.
  const std::string longest(8191, 'a');
  const std::string tooLong(8192, 'a');
  char result[8192];
  EXPECT_TRUE(File::GetPlatformFilename(result, longest.c_str()));
  EXPECT_EQ(std::strlen(result), 8191u);
  EXPECT_FALSE(File::GetPlatformFilename(result, tooLong.c_str()));
  EXPECT_FALSE(File::IsValidFilenameFormat(tooLong.c_str()));

  // The same rule with a size given by the caller: "abc" and its NUL fill the four bytes, while
  // "abcd" would need five.
  char small[4];
  EXPECT_TRUE(File::GetPlatformFilename(small, sizeof(small), "abc", false));
  EXPECT_FALSE(File::GetPlatformFilename(small, sizeof(small), "abcd", false));
}

TEST_F(FileDirTest, EveryNameTakingFunctionRefusesABadName) {
  // The file exists under the refused name, so only the check can make these fail.
  const std::string bad = Path("bad?name");
  // Put opens the file with the system call directly, which accepts '?', so the file can exist
  // under a name that File refuses.
  Put(bad, "data");
  const char* name = bad.c_str();
  struct stat status;
  const std::uint64_t when = 1000000;
  File file;
  char* loaded = nullptr;
  std::size_t size = 0;
  EXPECT_FALSE(File::Exists(name));
  EXPECT_FALSE(File::Stat(status, name, false));
  EXPECT_FALSE(File::Chmod(name, 0600));
  EXPECT_FALSE(File::Chown(name, "root"));
  EXPECT_FALSE(File::Chgrp(name, "root"));
  EXPECT_FALSE(File::SetFileTimes(name, nullptr, &when, &when));
  EXPECT_FALSE(File::Copy(name, Path("copy").c_str()));
  EXPECT_FALSE(File::Move(name, Path("moved").c_str()));
  EXPECT_FALSE(File::Delete(name));
  EXPECT_FALSE(file.Open(name, O_RDONLY, File::ShareBoth, 0666));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_FALSE(File::LoadEntireFile(name, loaded, size));
  EXPECT_EQ(loaded, nullptr);
  EXPECT_FALSE(Dir::Rmdir(name, true));
  EXPECT_EQ(Get(bad), "data");
  // Nothing may have happened before the refusal: the source keeps its content and no target has
  // appeared.
  EXPECT_FALSE(PathPresent(Path("copy")));
  // Here the bad name does not exist yet and its parent does, so without the check the directory
  // would be created.
  EXPECT_FALSE(Dir::Mkdir(Path("new|dir").c_str(), 0755, false));
  EXPECT_FALSE(PathPresent(Path("new|dir")));
}

TEST_F(FileDirTest, BackslashWorksAsSeparator) {
  ASSERT_EQ(::mkdir(Path("sub").c_str(), 0755), 0);
  Put(Path("sub/file"), "x");
  // To the system a backslash is an ordinary character of a name. Without the conversion this call
  // would look for a single entry with backslashes in its name, not for a file inside "sub".
  EXPECT_TRUE(File::Exists((dir_ + "\\sub\\file").c_str()));
  EXPECT_TRUE(File::Delete((dir_ + "/sub\\file").c_str()));
  EXPECT_FALSE(PathPresent(Path("sub/file")));
}

TEST(FilenameInfo, SplitsTheLastComponent) {
  // The fields are offsets into the name. In "dir/archive.tar.gz" the last component starts at 4,
  // its first dot is at 11, its last dot at 15, and the length is 18. Without a dot in the last
  // component both extension offsets equal the total length, as in "dir/name" with 8. A leading
  // dot counts as an extension start, so ".profile" gives 0.
  struct Case {
    const char* name;
    std::size_t start, firstDot, lastDot, length;
  } cases[] = {
      {"dir/archive.tar.gz", 4, 11, 15, 18},
      {"dir/name", 4, 8, 8, 8},
      {".profile", 0, 0, 0, 8},
      {"a.b/c", 4, 5, 5, 5},  // dots of earlier components do not count
      {"dir/", 4, 4, 4, 4},
      {"", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    File::FilenameInfo info;
    File::GetPlatformFilenameInfo(info, c.name);
    // These two stay 0 for relative names, names with directories and the empty name alike.
    EXPECT_EQ(info.StartVolume, 0u);
    EXPECT_EQ(info.StartPath, 0u);
    EXPECT_EQ(info.StartFilename, c.start);
    EXPECT_EQ(info.StartExtension, c.firstDot);
    EXPECT_EQ(info.StartLastExtension, c.lastDot);
    EXPECT_EQ(info.TotalLength, c.length);
  }
}

// ---------------------------------------------------------------------------------------------
// Absolute names.

TEST(AbsoluteFilename, JoinsAndCleansAgainstTheBase) {
  // Each ".." takes away one component already joined: "a/b/../../.." under "/home/u" loses b, a
  // and then u, which leaves "/home". The two result columns differ in success only for "." and
  // "..": without the final slash the joined name comes back uncleaned, with it the call fails.
  struct Case {
    const char* name;
    const char* withoutSlash;  // null: fails
    const char* withSlash;
  } cases[] = {
      {"a/./b", "/home/u/a/b", "/home/u/a/b/"},
      {"a/././b", "/home/u/a/b", "/home/u/a/b/"},
      {"a/../b", "/home/u/b", "/home/u/b/"},
      {"a//b", "/home/u/a/b", "/home/u/a/b/"},
      {"a\\b", "/home/u/a/b", "/home/u/a/b/"},
      {"a/..", "/home/u", "/home/u/"},
      {"a/.", "/home/u/a", "/home/u/a/"},
      {"/../x", "/x", "/x/"},
      {"x/../../../../y", "/y", "/y/"},  // removal stops at the root
      {"a/b/../../..", "/home", "/home/"},
      {"/x/y/", "/x/y", "/x/y/"},
      {"/", "/", "/"},
      {"x/.hidden", "/home/u/x/.hidden", "/home/u/x/.hidden/"},
      {"a/.../b", "/home/u/a/.../b", "/home/u/a/.../b/"},
      {"a/..b/c", "/home/u/a/..b/c", "/home/u/a/..b/c/"},
      {"./b", nullptr, nullptr},  // a leading "." is never cleaned
      {"../b", nullptr, nullptr},
      {".", "/home/u/.", nullptr},
      {"..", "/home/u/..", nullptr},
      {"a*b", nullptr, nullptr},  // refused by the name check
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool slash : {false, true}) {
      const char* want = slash ? c.withSlash : c.withoutSlash;
      // The starting text gives the failure message below something defined to print when the call
      // fails without writing a result.
      char result[8192] = "untouched";
      const bool ok = File::GetAbsoluteFilename(result, sizeof(result), "/home/u", c.name, slash);
      EXPECT_EQ(ok, want != nullptr) << "slash " << slash << " result " << result;
      if (ok && want != nullptr) {
        EXPECT_STREQ(result, want) << "slash " << slash;
      }
    }
  }
}

TEST(AbsoluteFilename, RefusesBasesThatAreNotCleanAndAbsolute) {
  // The name "x" is harmless in each row, so a refusal can only come from the base. A slash at the
  // end of the base is not doubled: "/b/c/" and "/b/c" both give "/b/c/x". Unlike the name, the
  // base is not cleaned but has to be clean already.
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"/b/c", "/b/c/x"},   {"/b/c/", "/b/c/x"}, {"rel", nullptr},  // not absolute
      {"/b/./c", nullptr},                                          // still holds "/./"
      {"/b/../c", nullptr},                                         // still holds "/../"
      {"/b?", nullptr},                                             // refused by the name check
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    char result[8192];
    const bool ok = File::GetAbsoluteFilename(result, sizeof(result), c.base, "x", false);
    EXPECT_EQ(ok, c.want != nullptr);
    if (ok && c.want != nullptr) {
      EXPECT_STREQ(result, c.want);
    }
  }
}

TEST(AbsoluteFilename, SmallResultBuffers) {
  // The size counts the NUL: "/ab" needs 4 bytes and fails with 3, and "/" needs 2. With size 0
  // not even the NUL may be written.
  struct Case {
    const char* name;
    std::size_t size;
    const char* want;
  } cases[] = {
      {"/ab", 4, "/ab"},      {"/ab/", 4, "/ab"},   // the final '/' fits before it is dropped
      {"/ab/cd", 4, nullptr}, {"/ab", 3, nullptr},  // no room for the NUL
      {"/", 2, "/"},          {"/", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.size));
    // The array is larger than the sizes passed in, so the function has to keep to the size
    // argument. The base does not appear in the results, because all names here begin with '/'.
    char result[16];
    const bool ok = File::GetAbsoluteFilename(result, c.size, "/base", c.name, false);
    EXPECT_EQ(ok, c.want != nullptr);
    if (ok && c.want != nullptr) {
      EXPECT_STREQ(result, c.want);
    }
  }
}

TEST_F(FileDirTest, AbsoluteFilenameUsesTheCurrentDirectoryByDefault) {
  char previous[8192];
  ASSERT_NE(::getcwd(previous, sizeof(previous)), nullptr);
  // The current directory belongs to the whole process. It is changed for a single call, whose
  // outcome is kept in a variable.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  char result[8192];
  const bool ok = File::GetAbsoluteFilename(result, sizeof(result), nullptr, "a/../b", true);
  // Going back comes before the outcome is checked, because a failing ASSERT would leave the test
  // at once and later tests would run inside a directory that has been removed.
  ASSERT_EQ(::chdir(previous), 0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(result), dir_ + "/b/");
}

// ---------------------------------------------------------------------------------------------
// The line reader.

std::vector<std::string> ReadAllLines(File& file, std::size_t chunk) {
  std::vector<std::string> lines;
  // The loop compares positions because LineInput returns an empty line at the end of the file,
  // not null. Waiting for null alone would never finish.
  while (file.GetCurrentPos() < file.GetMaxPos()) {
    char* line = file.LineInput(chunk);
    if (line == nullptr)
      break;
    lines.push_back(line);
    // Without a callback LineInput returns an array from new[] that the caller owns. The push_back
    // before this has copied the text.
    delete[] line;
  }
  return lines;
}

TEST_F(FileDirTest, LineInputSplitsOnCrLfAndCrLf) {
  // Longer than four chunks of 1024 and without any terminator, so the line has to be joined from
  // several reads and ended by the end of the file.
  const std::string longLine = Bytes(5000);
  // With 1023 bytes before it, the CR is the last byte of the first 1024-byte chunk and the LF the
  // first byte of the next. The reader has to look into the next chunk, or it would return an
  // extra empty line.
  const std::string beforeBoundary = Bytes(1023);
  // Only CR directly followed by LF is a single terminator. In "ab\n\rcd" the LF and the CR
  // therefore end two lines, giving "ab", an empty line and "cd". The small chunk sizes move the
  // terminators onto chunk borders without needing long content.
  struct Case {
    const char* label;
    std::string content;
    std::size_t chunk;
    std::vector<std::string> lines;
  } cases[] = {
      {"mixed terminators", "p\r\nq\rr\ns", 1024, {"p", "q", "r", "s"}},
      {"LF then lone CR", "ab\n\rcd", 1024, {"ab", "", "cd"}},
      {"two LF", "\n\n", 1024, {"", ""}},
      {"CR LF LF", "a\r\n\nb", 1024, {"a", "", "b"}},
      {"LF CR LF", "a\n\r\nb", 1024, {"a", "", "b"}},
      {"trailing CR", "a\r", 1024, {"a"}},
      {"CR found in the next chunk", "abc\rdef", 3, {"abc", "def"}},
      {"zero byte", std::string("a\0b\nc", 5), 1024, {"a b", "c"}},
      {"5000 bytes, no terminator", longLine, 1024, {longLine}},
      {"CR at byte 1024, LF at 1025", beforeBoundary + "\r\ny", 1024, {beforeBoundary, "y"}},
      {"chunk of one", "ab\r\ncd\n", 1, {"ab", "cd"}},
      {"zero bytes", "", 1024, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Put(Path("lines"), c.content);
    File file;
    ASSERT_TRUE(file.Open(Path("lines").c_str(), O_RDONLY, File::ShareBoth, 0666));
    EXPECT_EQ(ReadAllLines(file, c.chunk), c.lines);
    // Reading the lines has to use up every byte, terminators included, without changing the known
    // size.
    EXPECT_EQ(file.GetCurrentPos(), c.content.size());
    EXPECT_EQ(file.GetMaxPos(), c.content.size());
    // At the end the reader gives an empty line, never null.
    char* end = file.LineInput(c.chunk);
    ASSERT_NE(end, nullptr);
    EXPECT_STREQ(end, "");
    delete[] end;
  }
}

// What CountingRealloc records: the requested sizes, in order, which the test compares with the
// expected growth steps.
struct GrowCalls {
  int calls = 0;
  std::vector<std::size_t> sizes;
};

// The context pointer carries the GrowCalls object through LineInput. std::realloc acts as malloc
// when the old pointer is null, so this one callback can serve both the first allocation and each
// growth.
void* CountingRealloc(void* context, void* old, std::size_t size) {
  auto* grow = static_cast<GrowCalls*>(context);
  ++grow->calls;
  grow->sizes.push_back(size);
  return std::realloc(old, size);
}

// The buffer at least doubles at each step: a long line costs a few steps, never one per chunk.
TEST_F(FileDirTest, LineInputGrowsGeometricallyThroughTheCallback) {
  // The sizes are 1024 times a power of two, plus one byte for the NUL. A line of 5000 bytes does
  // not fit into 4097, so 8193 is asked for. A line of exactly 1024 bytes fills the first buffer,
  // but its end is not seen yet, so the second buffer of 2049 is needed. By the same rule 2 MiB
  // takes 13 steps and ends at 4194305.
  struct Case {
    const char* why;
    std::size_t lineBytes;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"a short line: one chunk", 10, {1025}},
      {"one chunk exactly, its end in the next", 1024, {1025, 2049}},
      {"5000 bytes", 5000, {1025, 2049, 4097, 8193}},
      // 2 MiB: the reader that grew by one chunk a step asked for 2049 sizes and copied 2 GiB.
      {"2 MiB",
       2u << 20,
       {1025, 2049, 4097, 8193, 16385, 32769, 65537, 131073, 262145, 524289, 1048577, 2097153,
        4194305}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Put(Path("long"), Bytes(c.lineBytes) + "\nnext");
    File file;
    ASSERT_TRUE(file.Open(Path("long").c_str(), O_RDONLY, File::ShareBoth, 0666));
    GrowCalls grow;
    char* line = file.LineInput(1024, &grow, CountingRealloc);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line), Bytes(c.lineBytes));
    // The callback allocated this line with realloc, so it must go back through free. The later
    // line comes from the default allocator and needs delete[].
    std::free(line);
    EXPECT_EQ(grow.sizes, c.sizes);
    // What was read past the line end is given back: the next line is whole.
    EXPECT_EQ(file.GetCurrentPos(), c.lineBytes + 1);
    line = file.LineInput(1024);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "next");
    delete[] line;
  }
}

TEST_F(FileDirTest, LineInputNeedsAReadableOpenFile) {
  Put(Path("f"), "line\n");
  File file;
  // Null means that reading is impossible, in contrast to the empty line returned at the end of a
  // file. A caller can tell the two apart.
  EXPECT_EQ(file.LineInput(1024), nullptr);  // closed
  ASSERT_TRUE(file.Open(Path("f").c_str(), O_WRONLY, File::ShareBoth, 0666));
  EXPECT_EQ(file.LineInput(1024), nullptr);  // write only
}

TEST_F(FileDirTest, LineInputRefusesAChunkSizeThatWouldWrapTheBuffer) {
  Put(Path("f"), "abc\n");
  File file;
  ASSERT_TRUE(file.Open(Path("f").c_str(), O_RDONLY, File::ShareBoth, 0666));
  // chunk + 1 wraps to 0: the line must not be read into a zero-byte buffer.
  EXPECT_EQ(file.LineInput(SIZE_MAX), nullptr);
  EXPECT_EQ(file.GetCurrentPos(), 0u);
  // The refused call must leave the object usable: nothing was consumed, so the same line can
  // still be read with a sensible chunk size.
  char* line = file.LineInput(1024);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "abc");
  delete[] line;
}

// ---------------------------------------------------------------------------------------------
// Opening, locking and positions.

TEST_F(FileDirTest, OpenRefusesAccessModeThreeBeforeOpening) {
  File file;
  // O_ACCMODE sets both access bits, which is none of the three valid modes. O_CREAT is added to
  // make the order visible: if the file were opened before the check, it would now exist.
  EXPECT_FALSE(file.Open(Path("new").c_str(), O_ACCMODE | O_CREAT, File::ShareBoth, 0644));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_FALSE(PathPresent(Path("new")));
}

TEST_F(FileDirTest, OpenWithAnUnknownShareValueStaysOpenUnlocked) {
  // A false result from Open does not by itself mean a closed object. Here the file was opened and
  // only the lock request was bad, so the caller still has a file to close.
  Put(Path("f"), "abc");
  File file;
  // Cleared first, so that EINVAL below can only come from this call.
  errno = 0;
  EXPECT_FALSE(file.Open(Path("f").c_str(), O_RDONLY, static_cast<File::ShareType>(4), 0666));
  EXPECT_EQ(errno, EINVAL) << "the caller learns why";
  EXPECT_TRUE(file.IsOpen());
  // Nothing is locked: another exclusive lock succeeds.
  const int fd = ::open(Path("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // flock treats two separately opened descriptors as rivals even within one process. If the
  // object held any lock, this exclusive request would fail at once because of LOCK_NB.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
  EXPECT_TRUE(file.Close());
  EXPECT_FALSE(file.IsOpen());
  EXPECT_TRUE(file.Close());  // closing a closed object is fine
}

TEST_F(FileDirTest, AFileLargerThanSizeTCanHoldIsRefusedNotReadShort) {
  const std::string name = Path("huge");
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Sparse: a 4 GiB hole, then three bytes; 4 GiB + 3 is 3 in a 32-bit size_t.
  const std::uint64_t size = (std::uint64_t(1) << 32) + 3;
  // Writing only the last three bytes leaves the rest as a hole, so the file has its full size
  // without taking 4 GiB of disk space.
  ASSERT_EQ(::pwrite(fd, "abc", 3, static_cast<off_t>(size - 3)), 3);
  ::close(fd);
  File file;
  // Where size_t has 64 bits the size is representable, so the right answer is to open the file
  // and report it exactly. The refusal below applies to narrower builds only.
  if (sizeof(std::size_t) >= sizeof(std::uint64_t)) {
    ASSERT_TRUE(file.Open(name.c_str(), O_RDONLY, File::ShareBoth, 0666));
    EXPECT_EQ(static_cast<std::uint64_t>(file.GetMaxPos()), size);
    return;
  }
  errno = 0;
  EXPECT_FALSE(file.Open(name.c_str(), O_RDONLY, File::ShareBoth, 0666));
  EXPECT_EQ(errno, EOVERFLOW);
  EXPECT_FALSE(file.IsOpen());
  // LoadEntireFile has to refuse as well: with a shortened size it would return three bytes and
  // call that success.
  char* data = nullptr;
  std::size_t loaded = 0;
  EXPECT_FALSE(File::LoadEntireFile(name.c_str(), data, loaded)) << "loaded " << loaded;
  EXPECT_EQ(data, nullptr);
  delete[] data;
}

// Short names are checked in a small buffer and long ones in a full-size one: on both sides of
// the boundary a good name opens, a bad one is refused and '\\' separates alike.
TEST_F(FileDirTest, OpenTreatsShortAndLongNamesAlike) {
  for (const std::size_t length : {200u, 254u, 255u, 256u, 257u, 1000u, 4000u}) {
    SCOPED_TRACE(length);
    std::string name = Path("n" + std::to_string(length));
    ASSERT_EQ(::mkdir(name.c_str(), 0755), 0);
    // Each step adds a slash and 200 characters, which keeps every component below the usual limit
    // of 255. The fixture directory has 25 characters, so for 1000 the name starts with 31, grows
    // to 835 in four steps, and the file name takes the last 165 including its slash.
    while (length - name.size() > 201) {
      name += "/" + std::string(200, 'd');
      ASSERT_EQ(::mkdir(name.c_str(), 0755), 0);
    }
    const std::size_t lastSlash = name.size();
    name += "/" + std::string(length - name.size() - 1, 'f');
    ASSERT_EQ(name.size(), length);
    Put(name, "good");
    std::string bad = name;
    // Replacing the last character keeps the length, so the bad name lies on the same side of the
    // buffer boundary as the good one. The file is created too, which leaves the name check as the
    // only reason to refuse it.
    bad.back() = '?';
    Put(bad, "bad");
    std::string backslashed = name;
    backslashed[lastSlash] = '\\';

    File file;
    // The array is zeroed and one byte fewer than its size is read, so the text is always
    // terminated.
    char text[8] = {};
    std::size_t read = 0;
    ASSERT_TRUE(file.Open(name.c_str(), O_RDONLY, File::ShareBoth, 0666));
    ASSERT_TRUE(file.Read(text, sizeof(text) - 1, read));
    EXPECT_STREQ(text, "good");
    // The object still has the good file open here. A refused name must not leave that earlier
    // file open behind the caller's back, which the next check confirms.
    EXPECT_FALSE(file.Open(bad.c_str(), O_RDONLY, File::ShareBoth, 0666));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_TRUE(file.Open(backslashed.c_str(), O_RDONLY, File::ShareBoth, 0666));
  }
}

TEST_F(FileDirTest, OpenPassesCallerFlagsThrough) {
  Put(Path("target"), "x");
  ASSERT_EQ(::symlink(Path("target").c_str(), Path("link").c_str()), 0);
  File file;
  // The link leads to an existing file, so only O_NOFOLLOW reaching the system can cause ELOOP. In
  // the same way O_EXCL has to arrive for the EEXIST below.
  EXPECT_FALSE(file.Open(Path("link").c_str(), O_RDONLY | O_NOFOLLOW, File::ShareBoth, 0666));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_FALSE(
      file.Open(Path("target").c_str(), O_WRONLY | O_CREAT | O_EXCL, File::ShareBoth, 0644));
  EXPECT_EQ(errno, EEXIST);
  // Only the permission bits of the mode are used, under the umask.
  const mode_t old = ::umask(022);
  EXPECT_TRUE(file.Open(Path("made").c_str(), O_WRONLY | O_CREAT, File::ShareBoth, 04777));
  ::umask(old);
  struct stat status;
  ASSERT_EQ(::stat(Path("made").c_str(), &status), 0);
  // From 04777 the set-user-ID bit is dropped, leaving 0777, and the umask 022 takes away the
  // write bits of group and others: 0755.
  EXPECT_EQ(status.st_mode & 07777, 0755u);
}

// The descriptor of the file at path in this process, or -1.
int FindDescriptorOf(const std::string& path) {
  // Each link in /proc/self/fd names the file behind one descriptor. Numbers that are not open
  // make readlink fail and are skipped, and the lowest match is returned. The comparison is
  // textual, so the path must be absolute and free of links.
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64];
    char target[8192];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    // readlink does not add a NUL, so one byte is kept back for it.
    const ssize_t n = ::readlink(link, target, sizeof(target) - 1);
    if (n <= 0)
      continue;
    target[n] = '\0';
    if (path == target)
      return fd;
  }
  return -1;
}

TEST_F(FileDirTest, DescriptorsAreCloseOnExec) {
  Put(Path("f"), "x");
  File file;
  ASSERT_TRUE(file.Open(Path("f").c_str(), O_RDONLY, File::ShareBoth, 0666));
  // File is not asked for its descriptor here; it is found from outside by its path.
  const int fd = FindDescriptorOf(Path("f"));
  ASSERT_GE(fd, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

// Holds an exclusive flock on path in a child process until the object ends.
class LockHolder {
 public:
  // Two pipes order the two processes. The child reports through "ready" whether it got the lock,
  // and the constructor waits for that, so the lock is settled when it returns. Through "release"
  // the child then waits until the destructor closes the other end. If a pipe cannot be made,
  // locked() stays false.
  explicit LockHolder(const std::string& path) {
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // The file is opened after the fork, so the lock belongs to a descriptor that only the child
      // has, and it ends when the child exits.
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      // The condition covers both steps, opening and locking. LOCK_NB turns a lock held elsewhere
      // into the answer 'n' instead of a wait that would also block the parent.
      const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      ::write(ready[1], &ok, 1);
      // The child must first close its own copy of the writing end. While it held that copy, the
      // read below would never see the end of the pipe, and the child would not exit.
      char byte;
      ::close(release[1]);
      ::read(release[0], &byte, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = 'n';
    // If the child dies before answering, read returns 0, because the parent has closed its copy
    // of the writing end, and the lock counts as not held.
    locked_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  // The order matters: closing the pipe lets the child exit, and waiting first would block
  // forever. After waitpid the child is gone, so its lock is gone too and a test may rely on that
  // right after the scope ends.
  ~LockHolder() {
    if (release_ >= 0)
      ::close(release_);
    if (pid_ > 0)
      ::waitpid(pid_, nullptr, 0);
  }
  bool locked() const { return locked_; }

 private:
  // The -1 values mark what the constructor never reached, and the destructor then skips it.
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

TEST_F(FileDirTest, AnotherProcessesExclusiveLockMakesOpenFailAtOnce) {
  Put(Path("locked"), "content");
  {
    // The holder lives only in this inner scope; leaving it frees the lock for the last check of
    // the test.
    LockHolder holder(Path("locked"));
    ASSERT_TRUE(holder.locked());
    File file;
    EXPECT_FALSE(file.Open(Path("locked").c_str(), O_RDONLY, File::ShareBoth, 0666));
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_TRUE(file.IsOpen());  // open, but without its lock
    // ... and readable: a reader that goes on past another process's lock reads the content.
    EXPECT_EQ(file.GetMaxPos(), 7u);
    std::unique_ptr<char[]> line(file.LineInput());
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line.get(), "content");
    // OpenSafe reports success under the same foreign lock where Open returns false, and the
    // object is equally usable.
    File safe;
    EXPECT_TRUE(safe.OpenSafe(Path("locked").c_str(), O_RDONLY, File::ShareBoth, 0,
                              Lintara::UTF8::Creator()));
    EXPECT_EQ(safe.GetMaxPos(), 7u);
    // An invalid pointer and a wrong size are passed in on purpose: the failing call has to
    // overwrite both, so that a caller never frees or reads a leftover value.
    char* data = reinterpret_cast<char*>(1);
    std::size_t size = 99;
    EXPECT_FALSE(File::LoadEntireFile(Path("locked").c_str(), data, size));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
  }
  File file;
  // With the other process gone, even the request to share with nobody is granted.
  EXPECT_TRUE(file.Open(Path("locked").c_str(), O_RDONLY, File::ShareNone, 0666));
}

TEST_F(FileDirTest, SeekStaysBetweenZeroAndTheKnownSize) {
  // The byte at position i has the value i, so a single byte read later tells where the descriptor
  // really stands.
  std::string content;
  for (int i = 0; i < 100; ++i)
    content.push_back(static_cast<char>(i));
  Put(Path("hundred"), content);
  // Each row first moves to "from" and then seeks by "offset". Results are held within 0 and 100:
  // from 90 forward by 50 gives 100, and from 10 backward by 50 gives 0 without wrapping the
  // unsigned position. For SeekEnd the offset counts back from the end, so 30 gives 70.
  struct Case {
    int type;
    std::size_t from, offset, want;
  } cases[] = {
      {File::SeekStart, 0, 50, 50},     {File::SeekStart, 0, 500, 100},
      {File::SeekEnd, 0, 0, 100},       {File::SeekEnd, 0, 30, 70},
      {File::SeekEnd, 0, 500, 0},       {File::SeekForward, 90, 5, 95},
      {File::SeekForward, 90, 50, 100}, {File::SeekBackward, 10, 5, 5},
      {File::SeekBackward, 10, 50, 0},  {7, 40, 5, 40},  // unknown type: no move
  };
  File file;
  EXPECT_FALSE(file.Seek(File::SeekStart, 0));  // closed
  ASSERT_TRUE(file.Open(Path("hundred").c_str(), O_RDONLY, File::ShareBoth, 0666));
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " from " + std::to_string(c.from) + " by " +
                 std::to_string(c.offset));
    ASSERT_TRUE(file.Seek(File::SeekStart, c.from));
    EXPECT_TRUE(file.Seek(static_cast<File::SeekType>(c.type), c.offset));
    EXPECT_EQ(file.GetCurrentPos(), c.want);
    // The descriptor moved with the position.
    unsigned char byte = 0xFF;
    std::size_t n = 0;
    ASSERT_TRUE(file.Read(&byte, 1, n));
    // At position 100 there is nothing left to read, so the read succeeds with 0 bytes.
    EXPECT_EQ(n, c.want < 100 ? 1u : 0u);
    if (n == 1) {
      EXPECT_EQ(byte, c.want);
    }
  }
  EXPECT_EQ(file.GetMaxPos(), 100u);
}

TEST_F(FileDirTest, ReadLearnsThatTheFileGrew) {
  Put(Path("grows"), "0123456789");
  File file;
  ASSERT_TRUE(file.Open(Path("grows").c_str(), O_RDONLY, File::ShareBoth, 0666));
  EXPECT_EQ(file.GetMaxPos(), 10u);
  // The file grows through a second descriptor, so the object cannot know of it and still holds
  // the size 10.
  const int fd = ::open(Path("grows").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abcde", 5), 5);
  ::close(fd);
  char buffer[100];
  std::size_t n = 0;
  // The request is larger than the known size. It must not be cut to 10 bytes, and the 15 bytes
  // received raise the known size.
  ASSERT_TRUE(file.Read(buffer, sizeof(buffer), n));
  EXPECT_EQ(std::string(buffer, n), "0123456789abcde");
  EXPECT_EQ(file.GetMaxPos(), 15u);
  ASSERT_TRUE(file.Read(buffer, sizeof(buffer), n));  // the end: true with 0 bytes
  EXPECT_EQ(n, 0u);
}

TEST_F(FileDirTest, ReadAndWriteKeepToTheAccessMode) {
  Put(Path("f"), "original");
  File file;
  char buffer[16];
  // The starting value 7 makes it visible below that an empty write sets the count to 0 instead of
  // leaving it alone.
  std::size_t n = 7;
  EXPECT_FALSE(file.Read(buffer, sizeof(buffer), n));  // closed
  EXPECT_FALSE(file.Write("x", n));
  EXPECT_FALSE(file.Flush());
  ASSERT_TRUE(file.Open(Path("f").c_str(), O_RDONLY, File::ShareBoth, 0666));
  EXPECT_FALSE(file.Write("changed", n));
  EXPECT_FALSE(file.Flush());
  EXPECT_EQ(Get(Path("f")), "original");
  // Opening again on an object that is already open replaces the read-only file with a write-only
  // one.
  ASSERT_TRUE(file.Open(Path("f").c_str(), O_WRONLY, File::ShareBoth, 0666));
  EXPECT_FALSE(file.Read(buffer, sizeof(buffer), n));
  EXPECT_TRUE(file.Write("", n));
  EXPECT_EQ(n, 0u);
  // This form takes its length from the text and returns the count in n. Opening without O_TRUNC
  // keeps the old content, so only the first four of the eight bytes change.
  EXPECT_TRUE(file.Write("ORIG", n));
  EXPECT_EQ(n, 4u);
  EXPECT_TRUE(file.Flush());
  EXPECT_EQ(Get(Path("f")), "ORIGinal");
}

TEST_F(FileDirTest, WritePositionsWithAndWithoutAppend) {
  const std::string hundred = Bytes(100);
  std::size_t n = 0;
  {
    Put(Path("plain"), hundred);
    File file;
    ASSERT_TRUE(file.Open(Path("plain").c_str(), O_WRONLY, File::ShareBoth, 0666));
    // Moving to the end first gives position 100. The ten bytes then carry both the position and
    // the known size to 110, since the write passes the old end.
    ASSERT_TRUE(file.Seek(File::SeekEnd, 0));
    ASSERT_TRUE(file.Write("0123456789", 10, n));
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(file.GetCurrentPos(), 110u);
    EXPECT_EQ(file.GetMaxPos(), 110u);
  }
  EXPECT_EQ(Get(Path("plain")), hundred + "0123456789");
  {
    Put(Path("append"), hundred);
    File file;
    // Nothing is sought here, so the object's position starts at 0 although O_APPEND puts the
    // bytes at the end. Code that needs the true size after appending has to call UpdateMaxPos.
    ASSERT_TRUE(file.Open(Path("append").c_str(), O_WRONLY | O_APPEND, File::ShareBoth, 0666));
    ASSERT_TRUE(file.Write("0123456789", 10, n));
    // The system writes at the end; the object only counts what it wrote.
    EXPECT_EQ(file.GetCurrentPos(), 10u);
    EXPECT_EQ(file.GetMaxPos(), 100u);
    EXPECT_TRUE(file.UpdateMaxPos());
    EXPECT_EQ(file.GetMaxPos(), 110u);
  }
  EXPECT_EQ(Get(Path("append")), hundred + "0123456789");
}

// Counts the primitive calls the composite operations make.
class CountingFile : public File {
 public:
  // Counts the call and passes it on unchanged, so the file behaves as usual while the test sees
  // which overrides were reached.
  bool Read(void* buffer, std::size_t size, std::size_t& bytesRead) override {
    ++reads;
    return File::Read(buffer, size, bytesRead);
  }
  // Declaring this override hides the other Write forms of File, and the using-declaration after
  // it brings them back.
  bool Write(const void* data, std::size_t size, std::size_t& bytesWritten) override {
    ++writes;
    return File::Write(data, size, bytesWritten);
  }
  using File::Write;
  bool UpdateMaxPos() override {
    ++updates;
    return File::UpdateMaxPos();
  }
  int reads = 0;
  int writes = 0;
  int updates = 0;
};

TEST_F(FileDirTest, CompositeOperationsCallThePrimitivesVirtually) {
  Put(Path("f"), "one\ntwo\n");
  CountingFile file;
  ASSERT_TRUE(file.Open(Path("f").c_str(), O_RDWR, File::ShareBoth, 0666));
  // Open learns the size through the virtual UpdateMaxPos, exactly once.
  EXPECT_EQ(file.updates, 1);
  char* line = file.LineInput(1024);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "one");
  delete[] line;
  // One read suffices: the file of 8 bytes fits into the chunk of 1024, and the terminator is
  // found in it.
  EXPECT_EQ(file.reads, 1);
  std::size_t n = 0;
  // Called through the base class, the text form of Write still has to end up in the override. A
  // direct call of File's own version would leave the counter at 0.
  File& base = file;
  EXPECT_TRUE(base.Write("text", n));
  EXPECT_EQ(file.writes, 1);
}

// ---------------------------------------------------------------------------------------------
// Whole-file operations.

TEST_F(FileDirTest, LoadEntireFileReturnsTheExactBytes) {
  struct Case {
    const char* label;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"text", "line one\nline two"},
      {"binary with zero bytes", std::string("a\0b\0", 4)},
      {"larger than a chunk", Bytes(20000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Put(Path("whole"), c.content);
    char* data = nullptr;
    std::size_t size = 99;
    ASSERT_TRUE(File::LoadEntireFile(Path("whole").c_str(), data, size));
    // An empty file also yields a real pointer with size 0, so null is left to mean failure. The
    // caller owns the array in either case.
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, c.content.size());
    // The string is built from pointer and size because the content may hold zero bytes.
    EXPECT_EQ(std::string(data, size), c.content);
    delete[] data;
  }
  char* data = reinterpret_cast<char*>(1);
  std::size_t size = 99;
  EXPECT_FALSE(File::LoadEntireFile(Path("missing").c_str(), data, size));
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
}

struct Arena {
  int allocations = 0;
  int releases = 0;
};

// malloc(0) may return null, which would look like a lack of memory, so at least one byte is
// requested.
void* ArenaMalloc(void* context, std::size_t size) {
  ++static_cast<Arena*>(context)->allocations;
  return std::malloc(size == 0 ? 1 : size);
}

void ArenaFree(void* context, void* buffer) {
  ++static_cast<Arena*>(context)->releases;
  std::free(buffer);
}

TEST_F(FileDirTest, LoadEntireFileUsesTheCallersAllocator) {
  Put(Path("whole"), "payload");
  Arena arena;
  char* data = nullptr;
  std::size_t size = 0;
  ASSERT_TRUE(
      File::LoadEntireFile(Path("whole").c_str(), data, size, &arena, ArenaMalloc, ArenaFree));
  EXPECT_EQ(std::string(data, size), "payload");
  // One allocation and no release: on success the buffer passes to the caller, who frees it in the
  // way that matches ArenaMalloc.
  EXPECT_EQ(arena.allocations, 1);
  EXPECT_EQ(arena.releases, 0);
  std::free(data);
}

TEST_F(FileDirTest, CopyNeverCopiesAFileOntoItself) {
  // The same file is reached by its own name, by a hard link and by a symbolic link, so comparing
  // names would not be enough. Truncating the target before noticing this would destroy the source
  // as well.
  Put(Path("self"), "keep me");
  ASSERT_EQ(::link(Path("self").c_str(), Path("hard").c_str()), 0);
  ASSERT_EQ(::symlink(Path("self").c_str(), Path("soft").c_str()), 0);
  for (const char* other : {"self", "hard", "soft"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(File::Copy(Path("self").c_str(), Path(other).c_str()));
    EXPECT_EQ(Get(Path("self")), "keep me");
  }
}

TEST_F(FileDirTest, CopyReplacesALongerFileWithModeAndTime) {
  const std::string hundred = Bytes(100);
  Put(Path("source"), hundred);
  // This mode differs from the 0644 that Put asks for, so it can reach the target only by being
  // copied.
  ASSERT_EQ(::chmod(Path("source").c_str(), 0640), 0);
  const std::uint64_t then = 1234567890ull * 1000000u;
  ASSERT_TRUE(File::SetFileTimes(Path("source").c_str(), nullptr, nullptr, &then));
  // The target starts with 304 bytes. If it were not shortened to the 100 of the source, the old
  // rest would follow the new content.
  Put(Path("dest"), Bytes(300) + "tail");
  ASSERT_TRUE(File::Copy(Path("source").c_str(), Path("dest").c_str()));
  EXPECT_EQ(Get(Path("dest")), hundred);
  struct stat status;
  ASSERT_EQ(::stat(Path("dest").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(status.st_mtime, 1234567890);
  ASSERT_TRUE(File::Copy(Path("source").c_str(), Path("fresh").c_str()));
  EXPECT_EQ(Get(Path("fresh")), hundred);
}

TEST_F(FileDirTest, CopyNeedsARegularSource) {
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  // A refused source has to be noticed before the target is created, which the last check of this
  // test confirms.
  EXPECT_FALSE(File::Copy(Path("dir").c_str(), Path("d2").c_str()));
  EXPECT_FALSE(File::Copy(Path("missing").c_str(), Path("d2").c_str()));
  EXPECT_FALSE(PathPresent(Path("d2")));
}

TEST_F(FileDirTest, CopyThatLosesDataReportsFailure) {
  // 24676 bytes, three times the limit set below and a little more, so writing has to fail after
  // some data has already been stored.
  Put(Path("big"), Bytes(3 * 8192 + 100));
  // A file-size limit makes the writes fail part-way; in a child, so the limit ends with it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // SIGXFSZ is ignored in the child because its default action would end the process; with it
  // ignored, the write fails and Copy has an error to report. _exit leaves without running the
  // exit handlers inherited from the parent.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {8192, 8192};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const bool copied = File::Copy(Path("big").c_str(), Path("partial").c_str());
    ::_exit(copied ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code is inverted: 0 means that Copy returned false, as wanted. A child killed by a
  // signal has no exit code and is rejected here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "Copy reported success although data was lost";
}

TEST_F(FileDirTest, MoveRenamesAndDeleteRemovesOnlyFiles) {
  Put(Path("a"), "content");
  ASSERT_TRUE(File::Move(Path("a").c_str(), Path("b").c_str()));
  EXPECT_FALSE(PathPresent(Path("a")));
  EXPECT_EQ(Get(Path("b")), "content");
  EXPECT_FALSE(File::Move(Path("a").c_str(), Path("c").c_str()));

  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  // Delete must not remove a directory, even an empty one like this.
  EXPECT_FALSE(File::Delete(Path("dir").c_str()));
  EXPECT_TRUE(PathPresent(Path("dir")));
  ASSERT_EQ(::symlink(Path("b").c_str(), Path("link").c_str()), 0);
  EXPECT_TRUE(File::Delete(Path("link").c_str()));  // the link goes, its target stays
  EXPECT_EQ(Get(Path("b")), "content");
  EXPECT_TRUE(File::Delete(Path("b").c_str()));
  EXPECT_FALSE(File::Exists(Path("b").c_str()));
  EXPECT_FALSE(File::Delete(Path("b").c_str()));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileDirTest, StatFollowsLinksUnlessAsked) {
  // The link leads nowhere, so following it fails while looking at the link itself works. The last
  // argument of Stat chooses between the two, and Exists follows.
  ASSERT_EQ(::symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  struct stat status;
  EXPECT_FALSE(File::Stat(status, Path("dangling").c_str(), false));
  EXPECT_FALSE(File::Exists(Path("dangling").c_str()));
  ASSERT_TRUE(File::Stat(status, Path("dangling").c_str(), true));
  EXPECT_TRUE(S_ISLNK(status.st_mode));
}

TEST_F(FileDirTest, ChmodAndChgrp) {
  Put(Path("f"), "x");
  // A usual umask of 022 would turn 0664 into 0644 for a new file. Chmod has to set the exact
  // bits, whatever the umask is.
  ASSERT_TRUE(File::Chmod(Path("f").c_str(), 0664));
  struct stat status;
  ASSERT_EQ(::stat(Path("f").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0664u);
  EXPECT_FALSE(File::Chown(Path("f").c_str(), "no_such_user_corvane"));
  EXPECT_FALSE(File::Chgrp(Path("f").c_str(), "no_such_group_corvane"));
  // Giving a file to another user or an unrelated group needs root, so other users run only the
  // failing lookups above.
  if (::geteuid() == 0) {
    // "adm" is a group without a user of that name on Debian.
    ASSERT_TRUE(File::Chgrp(Path("f").c_str(), "adm"));
    ASSERT_EQ(::stat(Path("f").c_str(), &status), 0);
    EXPECT_NE(status.st_gid, 0u);
    EXPECT_EQ(status.st_uid, 0u);  // the owner stays
    ASSERT_TRUE(File::Chown(Path("f").c_str(), "daemon"));
    struct stat after;
    ASSERT_EQ(::stat(Path("f").c_str(), &after), 0);
    EXPECT_NE(after.st_uid, 0u);
    EXPECT_EQ(after.st_gid, status.st_gid);  // the group stays
  }
}

TEST_F(FileDirTest, SymlinkAndReadlinkNeedRoomForTheNul) {
  const std::string target = "abcdefgh";
  ASSERT_TRUE(File::Symlink(Path("link").c_str(), target.c_str()));
  char result[16];
  ASSERT_TRUE(File::Readlink(result, sizeof(result), Path("link").c_str()));
  EXPECT_STREQ(result, "abcdefgh");
  // The target has 8 characters, so 9 bytes are enough and 8 are refused rather than returned
  // without a NUL or cut short.
  EXPECT_TRUE(File::Readlink(result, target.size() + 1, Path("link").c_str()));
  EXPECT_FALSE(File::Readlink(result, target.size(), Path("link").c_str()));
  EXPECT_FALSE(File::Symlink(Path("link").c_str(), "other"));  // already there
  char real[8192];
  EXPECT_FALSE(File::Realpath(real, sizeof(real), Path("link").c_str()));  // dangling
  Put(Path("file"), "x");
  ASSERT_TRUE(File::Realpath(real, sizeof(real), (dir_ + "/./file").c_str()));
  char resolvedDir[8192];
  // The expected path is resolved as well, so the comparison also holds where /tmp is itself a
  // link.
  ASSERT_NE(::realpath(dir_.c_str(), resolvedDir), nullptr);
  EXPECT_EQ(std::string(real), std::string(resolvedDir) + "/file");
  // strlen leaves out the NUL, so this size is exactly one byte too small.
  EXPECT_FALSE(File::Realpath(real, std::strlen(real), (dir_ + "/file").c_str()));
}

TEST_F(FileDirTest, SetFileTimesTakesMicrosecondsBeyondThirtyTwoBits) {
  Put(Path("f"), "x");
  // 2001-09-09 plus a fraction: far more microseconds than 32 bits hold.
  const std::uint64_t access = 1000000000ull * 1000000u + 250000u;
  // The fraction of 999999 microseconds becomes 999999000 nanoseconds. It must not be rounded up
  // into the next second.
  const std::uint64_t modification = 1500000000ull * 1000000u + 999999u;
  ASSERT_TRUE(File::SetFileTimes(Path("f").c_str(), nullptr, &access, &modification));
  struct stat status;
  ASSERT_EQ(::stat(Path("f").c_str(), &status), 0);
  EXPECT_EQ(status.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(status.st_atim.tv_nsec, 250000000);
  EXPECT_EQ(status.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(status.st_mtim.tv_nsec, 999999000);
  // A missing time keeps the file's second.
  const std::uint64_t later = 1600000000ull * 1000000u;
  ASSERT_TRUE(File::SetFileTimes(Path("f").c_str(), nullptr, nullptr, &later));
  ASSERT_EQ(::stat(Path("f").c_str(), &status), 0);
  EXPECT_EQ(status.st_atim.tv_sec, 1000000000);
  // The earlier fraction of 250000000 is lost, because the access time that was left out is
  // written back in whole seconds.
  EXPECT_EQ(status.st_atim.tv_nsec, 0);
  EXPECT_EQ(status.st_mtim.tv_sec, 1600000000);
  EXPECT_FALSE(File::SetFileTimes(Path("missing").c_str(), nullptr, &later, &later));
}

// ---------------------------------------------------------------------------------------------
// Directories.

TEST_F(FileDirTest, MkdirWithAndWithoutParents) {
  EXPECT_TRUE(Dir::Mkdir(Path("x/y/z").c_str(), 0755, true));
  struct stat status;
  ASSERT_EQ(::stat(Path("x/y/z").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // Creating parents does not turn an existing directory into a success, so a caller can tell
  // whether this call made it.
  EXPECT_FALSE(Dir::Mkdir(Path("x/y/z").c_str(), 0755, true));  // exists already
  EXPECT_FALSE(Dir::Mkdir(Path("x").c_str(), 0755, false));
  EXPECT_FALSE(Dir::Mkdir(Path("missing/child").c_str(), 0755, false));
  EXPECT_FALSE(PathPresent(Path("missing")));
  EXPECT_TRUE(Dir::Mkdir(Path("p/./q/../r").c_str(), 0700, true));  // cleaned first
  EXPECT_TRUE(PathPresent(Path("p/r")));
  // Cleaning turns "p/./q/../r" into "p/r" before anything is created, so "q" never comes into
  // being.
  EXPECT_FALSE(PathPresent(Path("p/q")));
}

TEST_F(FileDirTest, RecursiveRmdirRemovesLinksWithoutFollowingThem) {
  ASSERT_EQ(::mkdir(Path("outside").c_str(), 0755), 0);
  Put(Path("outside/keep"), "kept");
  ASSERT_TRUE(Dir::Mkdir(Path("tree/sub/deeper").c_str(), 0755, true));
  Put(Path("tree/file"), "1");
  Put(Path("tree/sub/file"), "2");
  Put(Path("tree/sub/deeper/file"), "3");
  // Links to a directory, to a file and to nothing lie at different depths of the tree. Following
  // the first would empty "outside", and following the last would fail.
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path("tree/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(Path("outside/keep").c_str(), Path("tree/sub/filelink").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", Path("tree/dangling").c_str()), 0);

  EXPECT_FALSE(Dir::Rmdir(Path("tree").c_str(), false));  // not empty
  EXPECT_TRUE(Dir::Rmdir(Path("tree").c_str(), true));
  EXPECT_FALSE(PathPresent(Path("tree")));
  EXPECT_EQ(Get(Path("outside/keep")), "kept");

  // A link to a directory is not emptied through, and is not a directory to remove.
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path("toplink").c_str()), 0);
  EXPECT_FALSE(Dir::Rmdir(Path("toplink").c_str(), true));
  EXPECT_TRUE(PathPresent(Path("toplink")));
  EXPECT_EQ(Get(Path("outside/keep")), "kept");
}

TEST_F(FileDirTest, RecursiveRmdirLeavesWhatItCannotOpen) {
  ASSERT_TRUE(Dir::Mkdir(Path("tree").c_str(), 0755, false));
  ASSERT_EQ(::mkdir(Path("tree/bad?name").c_str(), 0755), 0);
  Put(Path("tree/bad?name/file"), "x");
  Put(Path("tree/other"), "y");
  // The name check refuses to open "bad?name", so its content stays and the result is false. The
  // walk still goes on and removes the sibling that it can handle.
  EXPECT_FALSE(Dir::Rmdir(Path("tree").c_str(), true));
  EXPECT_TRUE(PathPresent(Path("tree/bad?name/file")));
  EXPECT_FALSE(PathPresent(Path("tree/other")));
}

TEST_F(FileDirTest, DirListsEveryEntryAndSkipsOnesThatDoNotFit) {
  Put(Path("hello"), "x");
  Dir dir;
  EXPECT_FALSE(dir.Read(nullptr, 0));  // nothing open
  ASSERT_TRUE(dir.Open(dir_.c_str()));
  std::vector<std::string> names;
  char name[256];
  while (dir.Read(name, sizeof(name)))
    names.push_back(name);
  // A directory gives its entries in no particular order, so they are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "hello"}));
  EXPECT_FALSE(dir.Close());  // the end closed it

  // With room for 2 bytes only "." fits; the others are skipped, not repeated.
  ASSERT_TRUE(dir.Open(dir_.c_str()));
  // "." needs 2 bytes with its NUL, ".." needs 3 and "hello" 6. The three calls meet the three
  // entries in an unknown order, so only the number of successes is fixed.
  int fitted = 0;
  for (int i = 0; i < 3; ++i)
    fitted += dir.Read(name, 2) ? 1 : 0;
  EXPECT_EQ(fitted, 1);
  // There is room for any name now, yet nothing is returned: the skipped entries are used up and
  // the end has been reached.
  EXPECT_FALSE(dir.Read(name, sizeof(name)));
  EXPECT_FALSE(dir.Close());

  EXPECT_FALSE(dir.Open(Path("missing").c_str()));
  EXPECT_FALSE(dir.Open("a*b"));
}

TEST_F(FileDirTest, GetcwdNeedsRoomForTheWholePath) {
  char previous[8192];
  ASSERT_NE(::getcwd(previous, sizeof(previous)), nullptr);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  char result[8192];
  char small[4];
  // Both outcomes are stored and checked only after the return to the previous directory, so a
  // failure cannot leave the process here.
  const bool whole = Dir::Getcwd(result, sizeof(result));
  const bool cut = Dir::Getcwd(small, sizeof(small));
  ASSERT_EQ(::chdir(previous), 0);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(cut);
  char resolved[8192];
  // The system reports the current directory with links resolved, so the expected path has to be
  // resolved too.
  ASSERT_NE(::realpath(dir_.c_str(), resolved), nullptr);
  EXPECT_STREQ(result, resolved);
}

}  // namespace
