// The logger's side of the service's output: lines read from a pipe and appended to a file that
// is rotated by size, File.1 the newest of the rotated ones.
#ifndef CORVANE_APP_RUN_OUTPUT_LOGGER_H
#define CORVANE_APP_RUN_OUTPUT_LOGGER_H

#include <cstddef>
#include <cstdint>

#include "support/safe_path.h"

/// A line longer than this is written as several lines of at most this many bytes.
constexpr std::size_t kMaxOutputLine = 65536;

/// The output file and its rotated predecessors. Lines are never cut by a rotation, and a line
/// that cannot be written (a full disk, a file that cannot be opened) is counted, not retried:
/// the count is written as a line of its own once writing works again.
class RotatingOutput {
 public:
  /// path must outlive the object; size 0 never rotates; keep is the number of rotated files.
  RotatingOutput(const char* path, std::uint64_t size, unsigned keep,
                 const Lintara::UTF8::Creator& creator);
  ~RotatingOutput();
  RotatingOutput(const RotatingOutput&) = delete;
  RotatingOutput& operator=(const RotatingOutput&) = delete;

  /// Takes over fd, open for appending on the path; -1: the path is opened at the first write.
  void Adopt(int fd);
  /// Appends size bytes of whole lines (data ends in '\n'), rotating first where they would
  /// take the file past its size; a single line longer than the size goes into a file alone.
  void Append(const char* data, std::size_t size);
  /// Lines lost and not yet reported in the file.
  std::uint64_t Dropped() const { return dropped_; }

 private:
  bool Rotate();
  bool OpenPath();
  void Write(const char* data, std::size_t size);
  bool WriteDroppedNote();
  bool WriteAll(const char* data, std::size_t size);

  const char* path_;
  std::uint64_t limit_;
  unsigned keep_;
  Lintara::UTF8::Creator creator_;
  int fd_ = -1;
  std::uint64_t fileSize_ = 0;  // bytes in the current file, as far as this object knows
  std::uint64_t dropped_ = 0;
  // Monotonic seconds before which a failed open or rotation is not tried again: a directory
  // that refuses them must not cost a walk of the path for every batch of lines.
  std::int64_t openRetryAt_ = 0;
  std::int64_t rotateRetryAt_ = 0;
};

/// Reads input until its end and appends what it reads, line by line: a line is passed on once
/// its '\n' has arrived, or as soon as kMaxOutputLine bytes of it have, and a last line without
/// '\n' gets one at the end. stamped: each line begins with the local time it was read at and a
/// tab, as the management log writes them.
void RelayLines(int input, RotatingOutput& output, bool stamped = false);

/// "YYYY-MM-DD HH:MM:SS\t" for now, into stamp (at least kStampBytes); its length.
constexpr std::size_t kStampBytes = 32;
std::size_t FormatLineStamp(char* stamp);

#endif
