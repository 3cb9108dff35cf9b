// The component walk behind every path root uses on behalf of less privileged users, and the
// open, create, remove, stat and rename that act relative to the directory it reaches.
#include "support/safe_path.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "support/child_process.h"
#include "support/errno_retry.h"
#include "support/idle_path.h"

namespace Lintara {
namespace UTF8 {

namespace {

constexpr std::size_t kWalkBufferSize = 8192;
// As the kernel's own limit for one lookup.
constexpr int kMaxLinks = 40;

constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void CloseKeepingErrno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

int Fail(int fd, int error) {
  if (fd >= 0)
    ::close(fd);
  errno = error;
  return -1;
}

int OpenRoot(bool& trusted) {
  const int fd = RetryAfterSignal(-1, ::open, "/", kDirectoryFlags);
  struct stat status;
  if (fd < 0 || ::fstat(fd, &status) != 0)
    return fd < 0 ? -1 : Fail(fd, errno);
  trusted = SafePath::IsTrustedDirectory(status);
  return fd;
}

// The walk's text: the path itself when absolute, else the current directory's name with the
// path after it. Links are spliced into it in place as they are met.
bool StartText(char (&text)[kWalkBufferSize], const char* path) {
  const std::size_t length = std::strlen(path);
  if (path[0] == '/') {
    if (length >= sizeof text) {
      errno = ENAMETOOLONG;
      return false;
    }
    std::memcpy(text, path, length + 1);
    return true;
  }
  if (::getcwd(text, sizeof text) == nullptr)
    return false;
  const std::size_t base = std::strlen(text);
  if (base + 1 + length >= sizeof text) {
    errno = ENAMETOOLONG;
    return false;
  }
  text[base] = '/';
  std::memcpy(text + base + 1, path, length + 1);
  return true;
}

// Replaces text[start, end) (a link's name) with the link's target.
bool SpliceLink(char (&text)[kWalkBufferSize], std::size_t start, std::size_t end, int dir,
                const char* name) {
  char target[kWalkBufferSize];
  const ssize_t n = ::readlinkat(dir, name, target, sizeof target);
  if (n < 0)
    return false;
  const std::size_t targetLength = static_cast<std::size_t>(n);
  const std::size_t restLength = std::strlen(text + end);
  if (targetLength == 0 || start + targetLength + restLength >= sizeof text) {
    errno = targetLength == 0 ? ENOENT : ENAMETOOLONG;
    return false;
  }
  std::memmove(text + start + targetLength, text + end, restLength + 1);
  std::memcpy(text + start, target, targetLength);
  return true;
}

// Walks text from its start; on success dir is the directory holding the last component, which
// is copied into leaf. parentTrusted is that directory's own trust.
int Walk(char (&text)[kWalkBufferSize], char (&leaf)[kLeafSize], bool& parentTrusted) {
  bool chainTrusted = false;
  int dir = OpenRoot(chainTrusted);
  if (dir < 0)
    return -1;
  parentTrusted = chainTrusted;
  int links = 0;
  std::size_t at = 0;
  for (;;) {
    while (text[at] == '/')
      ++at;
    if (text[at] == '\0')
      return Fail(dir, EISDIR);  // the path names a directory, not a file in one
    std::size_t end = at;
    while (text[end] != '\0' && text[end] != '/')
      ++end;
    if (end - at >= kLeafSize)
      return Fail(dir, ENAMETOOLONG);
    char name[kLeafSize];
    std::memcpy(name, text + at, end - at);
    name[end - at] = '\0';
    std::size_t next = end;
    while (text[next] == '/')
      ++next;
    if (text[next] == '\0') {
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return Fail(dir, EISDIR);
      std::memcpy(leaf, name, sizeof name);
      return dir;
    }
    if (std::strcmp(name, ".") == 0) {
      at = next;
      continue;
    }
    const int child = RetryAfterSignal(-1, ::openat, dir, name, kDirectoryFlags);
    if (child < 0) {
      const int error = errno;
      struct stat status;
      if (::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(status.st_mode))
        return Fail(dir, error);
      // A link placed by root in directories only root controls (/var/run -> /run) is root's
      // own choice; past a directory someone else can change, it may be anybody's.
      if (!chainTrusted || ++links > kMaxLinks)
        return Fail(dir, ELOOP);
      if (!SpliceLink(text, at, end, dir, name))
        return Fail(dir, errno);
      if (text[at] == '/') {
        ::close(dir);
        bool rootTrusted = false;
        dir = OpenRoot(rootTrusted);
        if (dir < 0)
          return -1;
        chainTrusted = chainTrusted && rootTrusted;
        parentTrusted = rootTrusted;
      }
      continue;
    }
    struct stat status;
    if (::fstat(child, &status) != 0) {
      ::close(dir);
      return Fail(child, errno);
    }
    ::close(dir);
    dir = child;
    parentTrusted = SafePath::IsTrustedDirectory(status);
    chainTrusted = chainTrusted && parentTrusted;
    at = next;
  }
}

// Refuses what is not a regular file, without opening it: opening a device can have effects
// of its own, and a FIFO blocks.
bool CheckRegular(const struct stat& status) {
  if (S_ISREG(status.st_mode))
    return true;
  errno = S_ISLNK(status.st_mode) ? ELOOP : S_ISDIR(status.st_mode) ? EISDIR : ENXIO;
  return false;
}

// One byte of data with room for one descriptor beside it: what is sent, and what is received.
struct DescriptorMessage {
  char byte = 0;
  iovec data = {&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message = {};

  DescriptorMessage() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

// Hands a descriptor over the socket; false when it could not be sent.
bool SendDescriptor(int socket, int fd) {
  DescriptorMessage sent;
  cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return RetryAfterSignal(static_cast<ssize_t>(-1), ::sendmsg, socket,
                          static_cast<const msghdr*>(&sent.message), 0) == 1;
}

// The descriptor sent over the socket (close-on-exec), or -1.
int ReceiveDescriptor(int socket) {
  DescriptorMessage received;
  if (RetryAfterSignal(static_cast<ssize_t>(-1), ::recvmsg, socket, &received.message,
                       MSG_CMSG_CLOEXEC | MSG_DONTWAIT) != 1) {
    return -1;
  }
  const cmsghdr* header = CMSG_FIRSTHDR(&received.message);
  if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
      header->cmsg_len != CMSG_LEN(sizeof(int))) {
    errno = EIO;
    return -1;
  }
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

// How long a helper is given to create a file and hand it over: the work of a few system calls.
constexpr std::uint64_t kHelperDeadlineNs = 2000ull * 1000 * 1000;

constexpr int kLeafFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// SECBIT_NO_SETUID_FIXUP, from a kernel header the musl build does not see.
constexpr int kNoSetuidFixup = 1 << 2;

// creator's groups and file-system ids, which are what the kernel checks a file's access and
// sets a new file's owner by. The real, effective and saved ids stay root's, so creator's user
// may neither signal nor trace the process. setfsuid and setfsgid report no failure: the second
// call of each tells whether the first took. With SECBIT_NO_SETUID_FIXUP the new file-system
// uid would keep root's powers over files: refused.
bool TakeFileIdentity(const Creator& creator) {
  const gid_t gid = creator.gid;
  const int groups = creator.groupCount > 0
                         ? ::setgroups(static_cast<std::size_t>(creator.groupCount), creator.groups)
                         : ::setgroups(1, &gid);
  const int secureBits = ::prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
  if (groups != 0 || secureBits < 0 || (secureBits & kNoSetuidFixup) != 0)
    return false;
  ::setfsgid(gid);
  if (static_cast<gid_t>(::setfsgid(gid)) != gid)
    return false;
  ::setfsuid(creator.uid);
  return static_cast<uid_t>(::setfsuid(creator.uid)) == creator.uid;
}

// Creates leaf in a child that has taken creator's file-system identity, so that the kernel
// refuses whatever that user could not do itself. The child hands its descriptor back: opening
// the name again here would leave a moment in which the file could be removed or replaced. Its
// exit code carries the errno of its failure.
int CreateAsUser(int dir, const char* leaf, int flags, mode_t mode, const Creator& creator) {
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
    return -1;
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(sockets[0]);
    ::close(sockets[1]);
    errno = error;
    return -1;
  }
  if (pid == 0) {
    // Before anything else: the directory and the socket are all the child uses, and nothing
    // else of the parent's (its lock above all) may live on in it.
    const int keep[] = {dir, sockets[1]};
    ChildProcess::CloseDescriptorsExcept(keep, 2);
    if (!TakeFileIdentity(creator))
      ::_exit(EPERM);
    const int fd = ::openat(dir, leaf, flags | O_CREAT | O_EXCL | kLeafFlags, mode);
    if (fd < 0)
      ::_exit(errno > 0 && errno < 256 ? errno : EIO);
    ::_exit(SendDescriptor(sockets[1], fd) ? 0 : EIO);
  }
  ::close(sockets[1]);
  const std::uint64_t deadline = ChildProcess::NowNanoseconds() + kHelperDeadlineNs;
  int fd = -1;
  int receiveError = ETIMEDOUT;
  if (ChildProcess::WaitReadable(sockets[0], deadline)) {
    fd = ReceiveDescriptor(sockets[0]);
    receiveError = errno;
  }
  ::close(sockets[0]);
  int status = 0;
  const bool ended = ChildProcess::EndHelper(pid, deadline, status);
  if (fd >= 0)
    return fd;
  errno =
      ended && WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : receiveError;
  return -1;
}

// A new file for creator's user at leaf. In a directory of root's (one a group or everybody may
// write) or of that user's own, root creates it here, O_EXCL against anything planted under the
// name: there the user may create files, or root may and the user cannot swap the directory.
// In the user's own it is given to the user (the group as the directory decides when it is
// set-group-ID), as the user's own creation would be. Anyone else's directory is the kernel's
// to judge as for the user.
int CreateForUser(int dir, const char* leaf, int flags, mode_t mode, const Creator& creator) {
  struct stat place;
  if (::fstat(dir, &place) != 0)
    return -1;
  if (place.st_uid != 0 && place.st_uid != creator.uid)
    return CreateAsUser(dir, leaf, flags, mode, creator);
  const int fd =
      RetryAfterSignal(-1, ::openat, dir, leaf, flags | O_CREAT | O_EXCL | kLeafFlags, mode);
  if (fd < 0 || place.st_uid == 0)
    return fd;
  const gid_t group = (place.st_mode & S_ISGID) != 0 ? static_cast<gid_t>(-1) : creator.gid;
  if (::fchown(fd, creator.uid, group) == 0)
    return fd;
  // A file the user could not have made (over quota) is taken away again, if it is still the one
  // at the name.
  const int error = errno;
  struct stat made;
  struct stat named;
  if (::fstat(fd, &made) == 0 && ::fstatat(dir, leaf, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      made.st_dev == named.st_dev && made.st_ino == named.st_ino) {
    ::unlinkat(dir, leaf, 0);
  }
  return Fail(fd, error);
}

// What an opened file must be: regular; where someone else controls the directory and it is
// written, of one name (a second one may be a file of root's linked there to be written
// through) and, when the caller asks, root's, the creator's or the caller's own (a supervisor
// that does not run as root makes its files as itself). O_NONBLOCK is cleared again.
int CheckOpened(int fd, bool trusted, int flags, const Creator& creator) {
  struct stat status;
  if (::fstat(fd, &status) != 0 || !CheckRegular(status))
    return Fail(fd, errno);
  const bool writes = (flags & O_ACCMODE) != O_RDONLY;
  if (!trusted && writes && status.st_nlink > 1)
    return Fail(fd, EMLINK);
  if (!trusted && writes && creator.ownersOnly && status.st_uid != 0 &&
      status.st_uid != creator.uid && status.st_uid != ::geteuid()) {
    return Fail(fd, EPERM);
  }
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    return Fail(fd, errno);
  return fd;
}

// Opens the last component relative to dir: the checks before and after the open, and creation
// by the right account. A file that appears or goes between the look and the open is looked at
// once more.
int OpenLeaf(int dir, const char* leaf, bool trusted, int flags, mode_t mode,
             const Creator& creator) {
  // Only root acts for another account; anyone else creates as itself.
  const bool forUser = (flags & O_CREAT) != 0 && !trusted && creator.uid != 0 && ::geteuid() == 0;
  for (int look = 0;; ++look) {
    struct stat status;
    const bool exists = ::fstatat(dir, leaf, &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT)
      return -1;
    if (exists && !CheckRegular(status))
      return -1;
    if (exists && (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) {
      errno = EEXIST;
      return -1;
    }
    int fd = -1;
    if (!forUser) {
      fd = RetryAfterSignal(-1, ::openat, dir, leaf, flags | kLeafFlags, mode);
    } else if (exists) {
      // Root never creates for the user by this open: a file removed in between is made anew.
      fd = RetryAfterSignal(-1, ::openat, dir, leaf, (flags & ~O_CREAT) | kLeafFlags, mode);
      if (fd < 0 && errno == ENOENT && look == 0)
        continue;
    } else {
      fd = CreateForUser(dir, leaf, flags, mode, creator);
      if (fd < 0 && errno == EEXIST && (flags & O_EXCL) == 0 && look == 0)
        continue;
    }
    if (fd < 0)
      return -1;
    return CheckOpened(fd, trusted, flags, creator);
  }
}

}  // namespace

bool SafePath::IsTrustedDirectory(const struct stat& status) {
  return S_ISDIR(status.st_mode) && status.st_uid == 0 &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int SafePath::OpenParent(const char* path, char (&leaf)[kLeafSize], bool& trusted) {
  if (path == nullptr || path[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  char text[kWalkBufferSize];
  if (!StartText(text, path))
    return -1;
  return Walk(text, leaf, trusted);
}

int SafePath::OpenDirectory(const char* path, bool& trusted) {
  char leaf[kLeafSize];
  bool parentTrusted = false;
  const int parent = OpenParent(path, leaf, parentTrusted);
  if (parent < 0)
    return -1;
  const int fd = RetryAfterSignal(-1, ::openat, parent, leaf, kDirectoryFlags);
  CloseKeepingErrno(parent);
  struct stat status;
  if (fd < 0 || ::fstat(fd, &status) != 0)
    return fd < 0 ? -1 : Fail(fd, errno);
  trusted = IsTrustedDirectory(status);
  return fd;
}

int SafePath::Open(const char* path, int flags, mode_t mode, const Creator& creator) {
  if ((flags & O_TRUNC) != 0) {
    errno = EINVAL;
    return -1;
  }
  char leaf[kLeafSize];
  bool trusted = false;
  const int dir = OpenParent(path, leaf, trusted);
  if (dir < 0)
    return -1;
  const int fd = OpenLeaf(dir, leaf, trusted, flags, mode, creator);
  CloseKeepingErrno(dir);
  return fd;
}

bool SafePath::Remove(const char* path) {
  char leaf[kLeafSize];
  bool trusted = false;
  const int dir = OpenParent(path, leaf, trusted);
  if (dir < 0)
    return false;
  const bool removed = ::unlinkat(dir, leaf, 0) == 0;
  CloseKeepingErrno(dir);
  return removed;
}

bool SafePath::Stat(const char* path, struct stat& result) {
  char leaf[kLeafSize];
  bool trusted = false;
  const int dir = OpenParent(path, leaf, trusted);
  if (dir < 0)
    return false;
  const bool found = ::fstatat(dir, leaf, &result, AT_SYMLINK_NOFOLLOW) == 0;
  CloseKeepingErrno(dir);
  return found;
}

LINTARA_IDLE_PATH bool SafePath::Exists(const char* path) {
  struct stat status;
  return ::fstatat(AT_FDCWD, path, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool SafePath::Rename(const char* from, const char* to) {
  char fromLeaf[kLeafSize];
  char toLeaf[kLeafSize];
  bool trusted = false;
  const int fromDir = OpenParent(from, fromLeaf, trusted);
  if (fromDir < 0)
    return false;
  const int toDir = OpenParent(to, toLeaf, trusted);
  if (toDir < 0) {
    CloseKeepingErrno(fromDir);
    return false;
  }
  const bool renamed = ::renameat(fromDir, fromLeaf, toDir, toLeaf) == 0;
  CloseKeepingErrno(fromDir);
  CloseKeepingErrno(toDir);
  return renamed;
}

}  // namespace UTF8
}  // namespace Lintara
