// The output file of the logger process: appending whole lines, rotating by rename at the size
// limit, and counting what a full disk or a missing file made it drop.
#include "app/run/output_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "support/convert_int.h"
#include "support/errno_retry.h"
#include "support/static_mixed_var.h"

using Lintara::RetryAfterSignal;
using Lintara::UTF8::SafePath;

namespace {

// A file name and the rotated file's number after it.
using RotatedName = Lintara::StaticMixedVar<char[8192 + 16]>;

std::int64_t MonotonicSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec);
}

std::uint64_t CountLines(const char* data, std::size_t size) {
  std::uint64_t lines = 0;
  for (const char* end = data + size;
       (data = static_cast<const char*>(std::memchr(data, '\n', end - data))) != nullptr; ++data) {
    ++lines;
  }
  return lines;
}

void NameRotated(RotatedName& name, const char* path, unsigned number) {
  char digits[16];
  Lintara::Convert::Int::ToString(digits, sizeof digits, number, '\0', 10);
  name.SetText(path);
  name.AppendChar('.');
  name.AppendText(digits);
}

}  // namespace

RotatingOutput::RotatingOutput(const char* path, std::uint64_t size, unsigned keep,
                               const Lintara::UTF8::Creator& creator)
    : path_(path), limit_(size), keep_(keep), creator_(creator) {}

RotatingOutput::~RotatingOutput() {
  if (fd_ >= 0)
    close(fd_);
}

void RotatingOutput::Adopt(int fd) {
  if (fd_ >= 0)
    close(fd_);
  fd_ = fd;
  struct stat status;
  fileSize_ = fd >= 0 && fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// The file is opened the way root opens every file of a service's: through the safe-path walk,
// created by the service's user where that user controls the directory. 0640: what a service
// prints may be meant for its administrators only.
bool RotatingOutput::OpenPath() {
  const int fd = SafePath::Open(path_, O_WRONLY | O_CREAT | O_APPEND, 0640, creator_);
  if (fd < 0) {
    openRetryAt_ = MonotonicSeconds() + 1;
    return false;
  }
  Adopt(fd);
  return true;
}

// File.N-1 becomes File.N (replacing it), ..., File becomes File.1, and a new File is opened.
// Only the files that exist in an unbroken row from File.1 are moved, so a rotation costs what
// is kept, not what could be.
bool RotatingOutput::Rotate() {
  const std::int64_t now = MonotonicSeconds();
  if (now < rotateRetryAt_)
    return false;
  RotatedName from;
  RotatedName to;
  bool moved = false;
  if (keep_ == 0) {
    moved = SafePath::Remove(path_);
  } else {
    unsigned present = 0;
    struct stat status;
    while (present + 1 < keep_) {
      NameRotated(from, path_, present + 1);
      if (!SafePath::Stat(from.Data, status))
        break;
      ++present;
    }
    for (unsigned number = present; number >= 1; --number) {
      NameRotated(from, path_, number);
      NameRotated(to, path_, number + 1);
      SafePath::Rename(from.Data, to.Data);
    }
    NameRotated(to, path_, 1);
    moved = SafePath::Rename(path_, to.Data);
  }
  // A file that is gone already needs no moving away.
  if (!moved && errno != ENOENT) {
    rotateRetryAt_ = now + 1;
    return false;
  }
  Adopt(-1);
  OpenPath();
  return true;
}

bool RotatingOutput::WriteAll(const char* data, std::size_t size) {
  const std::uint64_t before = fileSize_;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        RetryAfterSignal(static_cast<ssize_t>(-1), write, fd_, data + done, size - done);
    if (n <= 0) {
      // What part of a line got in is taken out again: a line is either whole or absent.
      if (done > 0 && RetryAfterSignal(-1, ftruncate, fd_, static_cast<off_t>(before)) != 0)
        fileSize_ = before + done;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  fileSize_ = before + size;
  return true;
}

bool RotatingOutput::WriteDroppedNote() {
  char count[24];
  Lintara::Convert::Int::ToString(count, sizeof count, dropped_, '\0', 10);
  Lintara::StaticMixedVar<char[128]> note;
  note.SetText("corvane: ");
  note.AppendText(count);
  note.AppendText(dropped_ == 1 ? " line" : " lines");
  note.AppendText(" of output dropped: the output file could not be written.\n");
  if (!WriteAll(note.Data, note.Length))
    return false;
  dropped_ = 0;
  return true;
}

void RotatingOutput::Write(const char* data, std::size_t size) {
  if (fd_ < 0 && (MonotonicSeconds() < openRetryAt_ || !OpenPath())) {
    dropped_ += CountLines(data, size);
    return;
  }
  if ((dropped_ != 0 && !WriteDroppedNote()) || !WriteAll(data, size))
    dropped_ += CountLines(data, size);
}

void RotatingOutput::Append(const char* data, std::size_t size) {
  while (size > 0) {
    std::size_t take = size;
    if (limit_ != 0 && fileSize_ + size > limit_) {
      // The whole lines that still fit below the limit.
      const std::size_t room =
          fileSize_ < limit_
              ? static_cast<std::size_t>(std::min<std::uint64_t>(limit_ - fileSize_, size))
              : 0;
      const void* last = room > 0 ? memrchr(data, '\n', room) : nullptr;
      take = last != nullptr ? static_cast<const char*>(last) - data + 1 : 0;
      if (take == 0) {
        if (fileSize_ > 0 && Rotate())
          continue;
        // An empty file takes one line whatever its length; a file that cannot be rotated now
        // takes everything, since dropping lines would be worse than a file past its size.
        take = fileSize_ == 0 ? static_cast<const char*>(std::memchr(data, '\n', size)) - data + 1
                              : size;
      }
    }
    Write(data, take);
    data += take;
    size -= take;
  }
}

std::size_t FormatLineStamp(char* stamp) {
  const std::time_t now = std::time(nullptr);
  std::tm local;
  if (localtime_r(&now, &local) == nullptr)
    return 0;
  const std::size_t length = std::strftime(stamp, kStampBytes - 1, "%Y-%m-%d %H:%M:%S", &local);
  stamp[length] = '\t';
  return length + 1;
}

namespace {

// Whole lines, each with its time in front when stamped: a line and its stamp are appended as
// one, so that a rotation never parts them.
class LineSink {
 public:
  LineSink(RotatingOutput& output, bool stamped) : output_(output), stamped_(stamped) {
    if (stamped_)
      line_.reset(new char[kStampBytes + kMaxOutputLine + 1]);
  }
  void Append(const char* data, std::size_t size) {
    if (!stamped_) {
      output_.Append(data, size);
      return;
    }
    char stamp[kStampBytes];
    const std::size_t stampLength = FormatLineStamp(stamp);
    while (size > 0) {
      const char* end = static_cast<const char*>(std::memchr(data, '\n', size));
      const std::size_t length = static_cast<std::size_t>(end - data) + 1;
      std::memcpy(line_.get(), stamp, stampLength);
      std::memcpy(line_.get() + stampLength, data, length);
      output_.Append(line_.get(), stampLength + length);
      data += length;
      size -= length;
    }
  }

 private:
  RotatingOutput& output_;
  const bool stamped_;
  std::unique_ptr<char[]> line_;
};

}  // namespace

void RelayLines(int input, RotatingOutput& lines, bool stamped) {
  LineSink output(lines, stamped);
  // One byte more than a line may hold, to learn whether a full line goes on, and one for the
  // '\n' given to a line that is split or ends the input.
  const std::size_t capacity = kMaxOutputLine + 1;
  std::unique_ptr<char[]> buffer(new char[capacity + 1]);
  char* const data = buffer.get();
  std::size_t fill = 0;
  for (;;) {
    const ssize_t n =
        RetryAfterSignal(static_cast<ssize_t>(-1), read, input, data + fill, capacity - fill);
    if (n <= 0)
      break;
    const std::size_t before = fill;
    fill += static_cast<std::size_t>(n);
    // The part kept from earlier reads holds no '\n': only what just came in can end lines.
    const void* last = memrchr(data + before, '\n', fill - before);
    if (last != nullptr) {
      const std::size_t whole = static_cast<const char*>(last) - data + 1;
      output.Append(data, whole);
      std::memmove(data, data + whole, fill - whole);
      fill -= whole;
    } else if (fill == capacity) {
      const char next = data[kMaxOutputLine];
      data[kMaxOutputLine] = '\n';
      output.Append(data, kMaxOutputLine + 1);
      data[0] = next;
      fill = 1;
    }
  }
  if (fill > 0) {
    data[fill] = '\n';
    output.Append(data, fill + 1);
  }
}
