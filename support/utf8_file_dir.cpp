// The file object, the name check and path clean-up, whole-file operations and directories.
#include "support/utf8_file_dir.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/time.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/errno_retry.h"
#include "support/utf8_util.h"

namespace Lintara {
namespace UTF8 {

namespace {

constexpr std::size_t PathBufferSize = 8192;
constexpr std::size_t ShortNameSize = 256;
constexpr std::size_t CopyChunkSize = 8192;

bool IsRefusedNameByte(unsigned char c) {
  if (c < 0x20 || c > 0x7E)
    return true;
  return c == '"' || c == '*' || c == '<' || c == '>' || c == '?' || c == '|';
}

int OpenCloseOnExec(const char* name, int flags, int mode) {
  return RetryAfterSignal(-1, ::open, name, flags | O_CLOEXEC, mode);
}

bool LockNonBlocking(int fd, bool exclusive) {
  const int operation = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  return RetryAfterSignal(-1, ::flock, fd, operation) == 0;
}

// Writes all bytes, continuing after partial writes. written holds what went out, also on error.
bool WriteAll(int fd, const char* data, std::size_t size, std::size_t& written) {
  written = 0;
  while (written < size) {
    const ssize_t n = RetryAfterSignal(static_cast<ssize_t>(-1), ::write, fd,
                                       static_cast<const void*>(data + written), size - written);
    if (n < 0)
      return false;
    if (n == 0) {
      // A regular file never accepts nothing; stop rather than spin.
      errno = EIO;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

ssize_t ReadOnce(int fd, void* buffer, std::size_t size) {
  return RetryAfterSignal(static_cast<ssize_t>(-1), ::read, fd, buffer, size);
}

void CloseDescriptor(int fd) {
  // Not retried: Linux releases the descriptor even when close reports EINTR.
  ::close(fd);
}

// Turns every "/./" into "/" and a final "/." into "/", in place; a final "/.." gets a '/'
// so that the join below sees every parent step as "../".
bool CleanName(char* name) {
  std::size_t out = 0;
  for (std::size_t in = 0; name[in] != '\0';) {
    if (name[in] == '/' && name[in + 1] == '.' && name[in + 2] == '/') {
      in += 2;
    } else if (name[in] == '/' && name[in + 1] == '.' && name[in + 2] == '\0') {
      name[out++] = '/';
      in += 2;
    } else {
      name[out++] = name[in++];
    }
  }
  name[out] = '\0';
  if (out >= 3 && std::strcmp(name + out - 3, "/..") == 0) {
    if (out > PathBufferSize - 2)
      return false;
    name[out++] = '/';
    name[out] = '\0';
  }
  return true;
}

// The base directory with a trailing '/': the checked baseDir, or the current directory.
bool GetBaseDir(char (&base)[PathBufferSize], const char* baseDir) {
  if (baseDir != nullptr) {
    if (!File::GetPlatformFilename(base, baseDir))
      return false;
  } else if (::getcwd(base, sizeof(base)) == nullptr) {
    return false;
  }
  if (base[0] != '/')
    return false;
  std::size_t length = std::strlen(base);
  if (base[length - 1] != '/') {
    if (length >= PathBufferSize - 1)
      return false;
    base[length++] = '/';
    base[length] = '\0';
  }
  return true;
}

// Drops the last component of path[0, length): a trailing '/' first, then back to the '/'
// before it, which stays.
void RemoveLastComponent(const char* path, std::size_t& length) {
  if (length > 0 && path[length - 1] == '/')
    --length;
  while (length > 0 && path[length - 1] != '/')
    --length;
}

// Appends the cleaned name to joined, applying every "../" that follows a '/'.
bool JoinName(char (&joined)[PathBufferSize], std::size_t length, const char* name) {
  for (std::size_t i = 0; name[i] != '\0'; ++i) {
    if (name[i] == '/') {
      while (name[i + 1] == '.' && name[i + 2] == '.' && name[i + 3] == '/') {
        RemoveLastComponent(joined, length);
        i += 3;
      }
    }
    if (length >= PathBufferSize - 1)
      return false;
    joined[length++] = name[i];
  }
  joined[length] = '\0';
  return true;
}

// Copies joined into result with each run of '/' written once, then sets the trailing slash.
bool FinishAbsolute(char* result, std::size_t resultSize, const char* joined, bool trailingSlash) {
  std::size_t length = 0;
  for (std::size_t i = 0; joined[i] != '\0'; ++i) {
    if (joined[i] == '/' && length > 0 && result[length - 1] == '/')
      continue;
    if (length >= resultSize)
      return false;
    result[length++] = joined[i];
  }
  if (trailingSlash) {
    if (length == 0 || result[length - 1] != '/') {
      if (length >= resultSize)
        return false;
      result[length++] = '/';
    }
  } else if (length > 1 && result[length - 1] == '/') {
    --length;
  }
  if (length >= resultSize)
    return false;
  result[length] = '\0';
  return std::strstr(result, "/./") == nullptr && std::strstr(result, "/../") == nullptr;
}

// Moves the source's data into the destination in chunks; false when a read or write failed.
// Positions are file offsets, not size_t, so that the 32-bit build copies files of 4 GiB and more.
bool TransferData(int source, int destination, off_t& destinationPos) {
  struct stat status;
  if (::fstat(source, &status) != 0)
    return false;
  off_t size = status.st_size;
  const off_t start = ::lseek(source, 0, SEEK_CUR);
  off_t position = start < 0 ? 0 : start;
  char chunk[CopyChunkSize];
  for (;;) {
    if (size - position < static_cast<off_t>(CopyChunkSize) && ::fstat(source, &status) == 0)
      size = status.st_size;
    if (position >= size)
      return true;
    const std::size_t want = size - position < static_cast<off_t>(CopyChunkSize)
                                 ? static_cast<std::size_t>(size - position)
                                 : CopyChunkSize;
    const ssize_t n = ReadOnce(source, chunk, want);
    if (n == 0)
      return true;
    if (n < 0)
      return false;
    position += n;
    std::size_t written = 0;
    const bool ok = WriteAll(destination, chunk, static_cast<std::size_t>(n), written);
    destinationPos += static_cast<off_t>(written);
    if (!ok)
      return false;
  }
}

// A file size as size_t, or false (EOVERFLOW) when it does not fit: 4 GiB and more in the
// 32-bit build.
bool SizeFromOffset(off_t value, std::size_t& result) {
  if constexpr (sizeof(off_t) > sizeof(std::size_t)) {
    if (value > static_cast<off_t>(SIZE_MAX)) {
      errno = EOVERFLOW;
      return false;
    }
  }
  result = value < 0 ? 0 : static_cast<std::size_t>(value);
  return true;
}

// Gives the destination the source's owner, mode and modification time; best effort.
void CopyAttributes(const char* destination, const struct stat& source) {
  if (::chown(destination, source.st_uid, source.st_gid) != 0) {
    // Only root may give a file away; the copy stands without it.
  }
  ::chmod(destination, source.st_mode & 07777);
  struct stat status;
  struct utimbuf times;
  times.actime = ::stat(destination, &status) == 0 ? status.st_atime : source.st_atime;
  times.modtime = source.st_mtime;
  ::utime(destination, &times);
}

// Splits microseconds into a timeval, or takes the second the file already has.
struct timeval ToTimeval(const std::uint64_t* microseconds, time_t current) {
  struct timeval result;
  if (microseconds == nullptr) {
    result.tv_sec = current;
    result.tv_usec = 0;
  } else {
    result.tv_sec = static_cast<time_t>(*microseconds / 1000000u);
    result.tv_usec = static_cast<suseconds_t>(*microseconds % 1000000u);
  }
  return result;
}

// Where the terminator of a line starts and where its last byte is, within length bytes.
struct Terminator {
  bool found;
  std::size_t start;
  std::size_t last;
};

Terminator FindTerminator(const char* data, std::size_t length) {
  const void* lf = std::memchr(data, '\n', length);
  const void* cr = std::memchr(data, '\r', length);
  if (lf == nullptr && cr == nullptr)
    return {false, length, length};
  if (cr != nullptr && (lf == nullptr || cr < lf)) {
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(cr) - data);
    const bool pair = at + 1 < length && data[at + 1] == '\n';
    return {true, at, pair ? at + 1 : at};
  }
  const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
  return {true, at, at};
}

// True once the bytes held end a line for sure: an LF, or a CR that is not the last byte
// (a last CR may be the first half of a CR LF that the next chunk completes).
bool HoldsLineEnd(const char* data, std::size_t length, std::size_t from) {
  if (std::memchr(data + from, '\n', length - from) != nullptr)
    return true;
  return length > 1 && from < length - 1 &&
         std::memchr(data + from, '\r', length - 1 - from) != nullptr;
}

}  // namespace

File::File() : MxFd(-1), MxRead(false), MxWrite(false), MxCurrPos(0), MxMaxPos(0) {}

File::~File() {
  if (MxFd != -1)
    CloseDescriptor(MxFd);
}

bool File::SetAccess(int flags) {
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      MxRead = true;
      MxWrite = false;
      return true;
    case O_WRONLY:
      MxRead = false;
      MxWrite = true;
      return true;
    case O_RDWR:
      MxRead = true;
      MxWrite = true;
      return true;
    default:
      return false;
  }
}

bool File::Open(const char* name, int flags, ShareType share, int mode) {
  Close();
  if (!SetAccess(flags))
    return false;
  // Most names fit a small buffer. A long one is checked in a frame of its own, so that an
  // 8 KiB buffer is not part of every open: a long-running caller (the supervisor opens its PID
  // file at each start) keeps every stack page it has touched.
  if (name == nullptr || std::strlen(name) >= ShortNameSize)
    return OpenLongName(name, flags, share, mode);
  char checked[ShortNameSize];
  return GetPlatformFilename(checked, sizeof(checked), name, false) &&
         OpenCheckedName(checked, flags, share, mode);
}

__attribute__((noinline)) bool File::OpenLongName(const char* name, int flags, ShareType share,
                                                  int mode) {
  char checked[PathBufferSize];
  return GetPlatformFilename(checked, name) && OpenCheckedName(checked, flags, share, mode);
}

bool File::OpenCheckedName(const char* checked, int flags, ShareType share, int mode) {
  MxFd = OpenCloseOnExec(checked, flags, mode & 0777);
  if (MxFd == -1)
    return false;
  // A lock that cannot be had leaves the file open but unlocked: readers that only test
  // IsOpen still read it.
  if (share < ShareBoth || share > ShareNone) {
    errno = EINVAL;
    return false;
  }
  if (!LockNonBlocking(MxFd, share != ShareBoth)) {
    // Open but unlocked: its size is still learned, so that a reader that goes on reads it.
    const int error = errno;
    FinishOpen();
    errno = error;
    return false;
  }
  return FinishOpen();
}

// Positions are size_t: a file they cannot reach is refused rather than read short.
bool File::FinishOpen() {
  if (!UpdateMaxPos() && errno == EOVERFLOW) {
    Close();
    errno = EOVERFLOW;
    return false;
  }
  const off_t position = ::lseek(MxFd, 0, SEEK_CUR);
  MxCurrPos = position < 0 ? 0 : static_cast<std::size_t>(position);
  return true;
}

bool File::OpenSafe(const char* name, int flags, ShareType share, int mode,
                    const Creator& creator) {
  Close();
  if (!SetAccess(flags))
    return false;
  if (share < ShareBoth || share > ShareNone) {
    errno = EINVAL;
    return false;
  }
  if (name == nullptr || std::strlen(name) >= ShortNameSize)
    return OpenSafeLongName(name, flags, share, mode, creator);
  char checked[ShortNameSize];
  return GetPlatformFilename(checked, sizeof(checked), name, false) &&
         OpenSafeChecked(checked, flags, share, mode, creator);
}

__attribute__((noinline)) bool File::OpenSafeLongName(const char* name, int flags, ShareType share,
                                                      int mode, const Creator& creator) {
  char checked[PathBufferSize];
  return GetPlatformFilename(checked, name) &&
         OpenSafeChecked(checked, flags, share, mode, creator);
}

bool File::OpenSafeChecked(const char* checked, int flags, ShareType share, int mode,
                           const Creator& creator) {
  MxFd = SafePath::Open(checked, flags & ~O_TRUNC, static_cast<mode_t>(mode & 0777), creator);
  if (MxFd == -1)
    return false;
  if (!LockNonBlocking(MxFd, share != ShareBoth) && errno != EWOULDBLOCK) {
    const int error = errno;
    Close();
    errno = error;
    return false;
  }
  if ((flags & O_TRUNC) != 0 &&
      RetryAfterSignal(-1, ::ftruncate, MxFd, static_cast<off_t>(0)) != 0) {
    const int error = errno;
    Close();
    errno = error;
    return false;
  }
  return FinishOpen();
}

bool File::Truncate() {
  if (MxFd == -1 || !MxWrite)
    return false;
  if (RetryAfterSignal(-1, ::ftruncate, MxFd, static_cast<off_t>(MxCurrPos)) != 0)
    return false;
  MxMaxPos = MxCurrPos;
  return true;
}

bool File::IsOpen() const {
  return MxFd != -1;
}

bool File::Seek(SeekType type, std::size_t offset) {
  if (MxFd == -1)
    return false;
  std::size_t target = MxCurrPos;
  switch (type) {
    case SeekStart:
      target = offset < MxMaxPos ? offset : MxMaxPos;
      break;
    case SeekEnd:
      target = offset < MxMaxPos ? MxMaxPos - offset : 0;
      break;
    case SeekForward:
      target =
          MxCurrPos < MxMaxPos && offset < MxMaxPos - MxCurrPos ? MxCurrPos + offset : MxMaxPos;
      break;
    case SeekBackward:
      target = offset < MxCurrPos ? MxCurrPos - offset : 0;
      break;
  }
  if (target > MxMaxPos)
    target = MxMaxPos;
  if (::lseek(MxFd, static_cast<off_t>(target), SEEK_SET) < 0)
    return false;
  MxCurrPos = target;
  return true;
}

bool File::Read(void* buffer, std::size_t size, std::size_t& bytesRead) {
  if (MxFd == -1 || !MxRead)
    return false;
  std::size_t remaining = MxCurrPos < MxMaxPos ? MxMaxPos - MxCurrPos : 0;
  if (remaining < size) {
    // The file may have grown since its size was last learned.
    UpdateMaxPos();
    remaining = MxCurrPos < MxMaxPos ? MxMaxPos - MxCurrPos : 0;
    if (remaining < size)
      size = remaining;
  }
  bytesRead = 0;
  if (size == 0)
    return true;
  const ssize_t n = ReadOnce(MxFd, buffer, size);
  if (n < 0)
    return false;
  bytesRead = static_cast<std::size_t>(n);
  MxCurrPos += bytesRead;
  return true;
}

char* File::LineInput(std::size_t chunkSize, void* allocContext, ReallocFunc reallocFunc) {
  if (!IsOpen() || !MxRead || chunkSize == 0)
    return nullptr;
  char* buffer = nullptr;
  std::size_t length = 0;
  for (;;) {
    // Each step at least doubles the buffer, so a line of n bytes costs O(n) copying and
    // searching in all, however long it is (one chunk a step would cost O(n^2 / chunk)).
    const std::size_t step = length > chunkSize ? length : chunkSize;
    // A chunk size near the top of size_t would wrap the new size to a tiny buffer.
    if (step > SIZE_MAX - 1 - length) {
      if (reallocFunc == nullptr)
        delete[] buffer;
      errno = ENOMEM;
      return nullptr;
    }
    const std::size_t newSize = length + step + 1;
    if (reallocFunc != nullptr) {
      buffer = static_cast<char*>(reallocFunc(allocContext, buffer, newSize));
      if (buffer == nullptr)
        return nullptr;
    } else {
      char* grown = new char[newSize];
      if (length > 0)
        std::memcpy(grown, buffer, length);
      delete[] buffer;
      buffer = grown;
    }
    std::size_t n = 0;
    if (!Read(buffer + length, step, n))
      n = 0;
    const std::size_t from = length > 0 ? length - 1 : 0;
    length += n;
    if (n < step || HoldsLineEnd(buffer, length, from))
      break;
  }
  if (length == 0) {
    buffer[0] = '\0';
    return buffer;
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (buffer[i] == '\0')
      buffer[i] = ' ';
  }
  const Terminator end = FindTerminator(buffer, length);
  if (end.found)
    Seek(SeekBackward, length - 1 - end.last);
  buffer[end.start] = '\0';
  return buffer;
}

bool File::Write(const char* text, std::size_t& bytesWritten) {
  if (text == nullptr) {
    bytesWritten = 0;
    return false;
  }
  return Write(static_cast<const void*>(text), std::strlen(text), bytesWritten);
}

bool File::Write(const void* data, std::size_t size, std::size_t& bytesWritten) {
  if (MxFd == -1 || !MxWrite)
    return false;
  bytesWritten = 0;
  if (size == 0)
    return true;
  if (!WriteAll(MxFd, static_cast<const char*>(data), size, bytesWritten))
    return false;
  MxCurrPos += size;
  if (MxCurrPos > MxMaxPos)
    MxMaxPos = MxCurrPos;
  return true;
}

bool File::Flush() {
  if (MxFd == -1 || !MxWrite)
    return false;
  ::sync();
  return true;
}

bool File::UpdateMaxPos() {
  if (MxFd == -1)
    return false;
  struct stat status;
  if (::fstat(MxFd, &status) != 0)
    return false;
  return SizeFromOffset(status.st_size, MxMaxPos);
}

bool File::StatOpen(struct stat& result) const {
  if (MxFd == -1) {
    errno = EBADF;
    return false;
  }
  return ::fstat(MxFd, &result) == 0;
}

bool File::Close() {
  if (MxFd != -1)
    CloseDescriptor(MxFd);
  MxFd = -1;
  return true;
}

bool File::GetPlatformFilename(char* result, std::size_t resultSize, const char* name, bool) {
  if (result == nullptr || name == nullptr)
    return false;
  const std::size_t length = std::strlen(name);
  if (length + 1 > resultSize)
    return false;
  std::size_t converted = resultSize;
  Util::ConvertToUTF8(name, length + 1, 1, result, converted, nullptr);
  // Anything the converter drops, shortens or rewrites (broken or overlong sequences) is refused.
  if (length == 0 || converted != length + 1 || std::memcmp(result, name, length + 1) != 0) {
    return false;
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (IsRefusedNameByte(static_cast<unsigned char>(result[i])))
      return false;
    if (result[i] == '\\')
      result[i] = '/';
  }
  return true;
}

bool File::GetPlatformFilename(char (&result)[8192], const char* name) {
  return GetPlatformFilename(result, sizeof(result), name, false);
}

bool File::IsValidFilenameFormat(const char* name) {
  char checked[PathBufferSize];
  return GetPlatformFilename(checked, name);
}

void File::GetPlatformFilenameInfo(FilenameInfo& result, const char* name) {
  const std::size_t length = name == nullptr ? 0 : std::strlen(name);
  result.StartVolume = 0;
  result.StartPath = 0;
  result.StartFilename = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (name[i] == '/')
      result.StartFilename = i + 1;
  }
  result.StartExtension = length;
  result.StartLastExtension = length;
  for (std::size_t i = result.StartFilename; i < length; ++i) {
    if (name[i] != '.')
      continue;
    if (result.StartExtension == length)
      result.StartExtension = i;
    result.StartLastExtension = i;
  }
  result.TotalLength = length;
}

bool File::GetAbsoluteFilename(char* result, std::size_t resultSize, const char* baseDir,
                               const char* name, bool trailingSlash) {
  char cleaned[PathBufferSize];
  if (!GetPlatformFilename(cleaned, name) || !CleanName(cleaned))
    return false;
  char joined[PathBufferSize];
  if (!GetBaseDir(joined, baseDir))
    return false;
  std::size_t length = 0;
  if (cleaned[0] == '/') {
    joined[length++] = '/';
  } else {
    length = std::strlen(joined);
    if (length >= PathBufferSize - 1)
      return false;
  }
  if (!JoinName(joined, length, cleaned))
    return false;
  return FinishAbsolute(result, resultSize, joined, trailingSlash);
}

bool File::Realpath(char* result, std::size_t resultSize, const char* name) {
  if (result == nullptr || name == nullptr)
    return false;
  char* resolved = ::realpath(name, nullptr);
  if (resolved == nullptr)
    return false;
  const std::size_t length = std::strlen(resolved);
  const bool fits = length < resultSize;
  if (fits)
    std::memcpy(result, resolved, length + 1);
  std::free(resolved);
  if (!fits)
    errno = ENAMETOOLONG;
  return fits;
}

bool File::Chmod(const char* name, int mode) {
  char checked[PathBufferSize];
  if (!GetPlatformFilename(checked, name))
    return false;
  return ::chmod(checked, static_cast<mode_t>(mode)) == 0;
}

bool File::Chown(const char* name, const char* userName) {
  char checked[PathBufferSize];
  if (!GetPlatformFilename(checked, name) || userName == nullptr)
    return false;
  const struct passwd* user = ::getpwnam(userName);
  if (user == nullptr)
    return false;
  return ::chown(checked, user->pw_uid, static_cast<gid_t>(-1)) == 0;
}

bool File::Chgrp(const char* name, const char* groupName) {
  char checked[PathBufferSize];
  if (!GetPlatformFilename(checked, name) || groupName == nullptr)
    return false;
  const struct group* group = ::getgrnam(groupName);
  if (group == nullptr)
    return false;
  return ::chown(checked, static_cast<uid_t>(-1), group->gr_gid) == 0;
}

bool File::Copy(const char* source, const char* destination) {
  char from[PathBufferSize];
  char to[PathBufferSize];
  if (!GetPlatformFilename(from, source) || !GetPlatformFilename(to, destination))
    return false;
  struct stat sourceStatus;
  if (::stat(from, &sourceStatus) != 0 || !S_ISREG(sourceStatus.st_mode))
    return false;
  struct stat destinationStatus;
  if (::stat(to, &destinationStatus) == 0 && destinationStatus.st_dev == sourceStatus.st_dev &&
      destinationStatus.st_ino == sourceStatus.st_ino) {
    return false;
  }
  const int input = OpenCloseOnExec(from, O_RDONLY, 0666);
  if (input == -1)
    return false;
  if (!LockNonBlocking(input, false)) {
    CloseDescriptor(input);
    return false;
  }
  const int output = OpenCloseOnExec(to, O_WRONLY | O_CREAT, sourceStatus.st_mode & 0777);
  if (output == -1 || !LockNonBlocking(output, true)) {
    if (output != -1)
      CloseDescriptor(output);
    CloseDescriptor(input);
    return false;
  }
  const off_t start = ::lseek(output, 0, SEEK_CUR);
  off_t outputPos = start < 0 ? 0 : start;
  const bool transferred = TransferData(input, output, outputPos);
  // A longer old destination loses its tail.
  const bool cut = ::ftruncate(output, outputPos) == 0;
  CloseDescriptor(output);
  CloseDescriptor(input);
  CopyAttributes(to, sourceStatus);
  // A copy that lost data is not a copy.
  return transferred && cut;
}

bool File::Move(const char* source, const char* destination) {
  char from[PathBufferSize];
  char to[PathBufferSize];
  if (!GetPlatformFilename(from, source) || !GetPlatformFilename(to, destination))
    return false;
  if (::rename(from, to) == 0)
    return true;
  if (!Copy(from, to))
    return false;
  ::unlink(from);
  return true;
}

bool File::Delete(const char* name) {
  char checked[PathBufferSize];
  if (!GetPlatformFilename(checked, name))
    return false;
  return ::unlink(checked) == 0;
}

bool File::DeleteSafe(const char* name) {
  char checked[PathBufferSize];
  return GetPlatformFilename(checked, name) && SafePath::Remove(checked);
}

bool File::StatSafe(struct stat& result, const char* name) {
  char checked[PathBufferSize];
  return GetPlatformFilename(checked, name) && SafePath::Stat(checked, result);
}

bool File::Stat(struct stat& result, const char* name, bool noFollow) {
  char checked[PathBufferSize];
  if (!GetPlatformFilename(checked, name))
    return false;
  return (noFollow ? ::lstat(checked, &result) : ::stat(checked, &result)) == 0;
}

bool File::Exists(const char* name) {
  struct stat status;
  return Stat(status, name, false);
}

bool File::Symlink(const char* linkPath, const char* target) {
  if (linkPath == nullptr || target == nullptr)
    return false;
  return ::symlink(target, linkPath) == 0;
}

bool File::Readlink(char* result, std::size_t resultSize, const char* linkPath) {
  if (result == nullptr || linkPath == nullptr)
    return false;
  const ssize_t n = ::readlink(linkPath, result, resultSize);
  if (n < 0)
    return false;
  if (static_cast<std::size_t>(n) >= resultSize) {
    errno = ENAMETOOLONG;
    return false;
  }
  result[n] = '\0';
  return true;
}

bool File::SetFileTimes(const char* name, const std::uint64_t*, const std::uint64_t* lastAccess,
                        const std::uint64_t* lastUpdate) {
  char checked[PathBufferSize];
  if (!GetPlatformFilename(checked, name))
    return false;
  struct stat status;
  if (::stat(checked, &status) != 0)
    return false;
  const struct timeval times[2] = {ToTimeval(lastAccess, status.st_atime),
                                   ToTimeval(lastUpdate, status.st_mtime)};
  return ::utimes(checked, times) == 0;
}

bool File::LoadEntireFile(const char* name, char*& result, std::size_t& bytesRead,
                          void* allocContext, MallocFunc mallocFunc, FreeFunc freeFunc) {
  result = nullptr;
  bytesRead = 0;
  // A context asks for the caller's allocator: then both callbacks are needed.
  if (allocContext != nullptr && (mallocFunc == nullptr || freeFunc == nullptr))
    return false;
  File file;
  if (!file.Open(name, O_RDONLY, ShareBoth, 0666))
    return false;
  const std::size_t size = file.GetMaxPos();
  char* buffer =
      allocContext != nullptr ? static_cast<char*>(mallocFunc(allocContext, size)) : new char[size];
  if (buffer == nullptr)
    return false;
  std::size_t n = 0;
  if (size > 0 && (!file.Read(buffer, size, n) || n != size)) {
    if (allocContext != nullptr) {
      freeFunc(allocContext, buffer);
    } else {
      delete[] buffer;
    }
    return false;
  }
  file.Close();
  result = buffer;
  bytesRead = size;
  return true;
}

Dir::Dir() : MxDir(nullptr) {}

Dir::~Dir() {
  if (MxDir != nullptr)
    ::closedir(MxDir);
}

bool Dir::Open(const char* name) {
  Close();
  char path[PathBufferSize];
  if (!File::GetAbsoluteFilename(path, sizeof(path), nullptr, name, false))
    return false;
  // glibc opens directory streams close-on-exec.
  MxDir = ::opendir(path);
  return MxDir != nullptr;
}

bool Dir::Read(char* result, std::size_t resultSize) {
  if (MxDir == nullptr)
    return false;
  const struct dirent* entry = ::readdir(MxDir);
  if (entry == nullptr) {
    Close();
    return false;
  }
  const std::size_t length = std::strlen(entry->d_name);
  if (result == nullptr || length + 1 > resultSize)
    return false;
  std::memcpy(result, entry->d_name, length + 1);
  return true;
}

bool Dir::Close() {
  if (MxDir == nullptr)
    return false;
  ::closedir(MxDir);
  MxDir = nullptr;
  return true;
}

bool Dir::Getcwd(char* result, std::size_t resultSize) {
  if (result == nullptr || resultSize == 0)
    return false;
  return ::getcwd(result, resultSize) != nullptr;
}

bool Dir::Mkdir(const char* name, int mode, bool createParents) {
  char path[PathBufferSize];
  if (!File::GetAbsoluteFilename(path, sizeof(path), nullptr, name, false))
    return false;
  if (createParents) {
    // Existing parents are normal, so each result is ignored.
    for (std::size_t i = 1; path[i] != '\0'; ++i) {
      if (path[i] != '/')
        continue;
      path[i] = '\0';
      ::mkdir(path, static_cast<mode_t>(mode));
      path[i] = '/';
    }
  }
  return ::mkdir(path, static_cast<mode_t>(mode)) == 0;
}

bool Dir::Rmdir(const char* name, bool recursive) {
  char path[PathBufferSize];
  if (!File::GetAbsoluteFilename(path, sizeof(path), nullptr, name, false))
    return false;
  struct stat status;
  if (recursive && ::lstat(path, &status) == 0 && !S_ISLNK(status.st_mode)) {
    Rmdir_RecurseInternal(path, std::strlen(path));
  }
  return ::rmdir(path) == 0;
}

void Dir::Rmdir_RecurseInternal(char (&path)[8192], std::size_t length) {
  if (length > PathBufferSize - 3)
    return;
  Dir dir;
  if (!dir.Open(path))
    return;
  path[length] = '/';
  while (const struct dirent* entry = ::readdir(dir.MxDir)) {
    const std::size_t nameLength = std::strlen(entry->d_name);
    if (nameLength + 1 > PathBufferSize - 1 - length)
      break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
      continue;
    std::memcpy(path + length + 1, entry->d_name, nameLength + 1);
    struct stat status;
    // Never follow a link: it is removed, its target is left alone.
    if (::lstat(path, &status) != 0)
      continue;
    if (S_ISDIR(status.st_mode)) {
      Rmdir_RecurseInternal(path, length + 1 + nameLength);
      ::rmdir(path);
    } else {
      ::unlink(path);
    }
  }
  dir.Close();
  path[length] = '\0';
}

}  // namespace UTF8
}  // namespace Lintara
