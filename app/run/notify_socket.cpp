// The readiness socket: its place in a directory only root can change, its owner and mode, and
// the reading of its messages, which trusts the kernel's record of each sender and nothing the
// sender wrote about itself.
#include "app/run/notify_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/convert_int.h"
#include "support/errno_retry.h"
#include "support/safe_path.h"
#include "support/sha256.h"

namespace {

using Lintara::RetryAfterSignal;
using Lintara::UTF8::SafePath;

constexpr std::size_t kDigestChars = 2 * Lintara::Digest::Sha256::kSize;
// The kernel passes at most this many descriptors in one message (SCM_MAX_FD); room for all of
// them means every one that came is in hand to be closed.
constexpr std::size_t kMaxPassedDescriptors = 253;

bool NameIs(const char* name, std::size_t length, const char* want) {
  return std::strlen(want) == length && std::memcmp(name, want, length) == 0;
}

bool IsOne(const char* value, std::size_t length) {
  return length == 1 && value[0] == '1';
}

bool IsUtf8Continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The status text as it came, cut to fit before a character that would be split: a UTF-8
// character is at most four bytes, so at most three are given back.
void KeepStatus(const char* value, std::size_t length, NotifyNews& news) {
  std::size_t keep = length;
  if (keep > kNotifyStatusMax) {
    keep = kNotifyStatusMax;
    for (int back = 0; back < 3 && IsUtf8Continuation(value[keep]); ++back)
      --keep;
  }
  std::memcpy(news.statusText, value, keep);
  news.statusText[keep] = '\0';
  news.statusChanged = true;
}

// A decimal number of digits alone; no sign, no blanks.
bool ParseMicroseconds(const char* value, std::size_t length, std::uint64_t& usec) {
  char digits[32];
  if (length == 0 || length >= sizeof digits)
    return false;
  std::memcpy(digits, value, length);
  digits[length] = '\0';
  const Lintara::Convert::ParsedNumber number =
      Lintara::Convert::Int::FromString(digits, Lintara::Convert::NumberForm());
  if (!number.Digits || number.Overflow || number.End != digits + length)
    return false;
  usec = number.Magnitude;
  return true;
}

// One NAME=VALUE line; false when it is not one.
bool ApplyAssignment(const char* line, std::size_t length, NotifyNews& news) {
  const char* equals = static_cast<const char*>(std::memchr(line, '=', length));
  if (equals == nullptr)
    return false;
  const std::size_t nameLength = static_cast<std::size_t>(equals - line);
  const char* value = equals + 1;
  const std::size_t valueLength = length - nameLength - 1;
  if (NameIs(line, nameLength, "READY")) {
    if (IsOne(value, valueLength)) {
      news.ready = true;
      news.readyAfterReloading = news.readyAfterReloading || news.reloading;
    }
  } else if (NameIs(line, nameLength, "RELOADING")) {
    if (IsOne(value, valueLength)) {
      news.reloading = true;
      // A reload that starts again is not over until another READY=1.
      news.readyAfterReloading = false;
    }
  } else if (NameIs(line, nameLength, "STOPPING")) {
    news.stopping = news.stopping || IsOne(value, valueLength);
  } else if (NameIs(line, nameLength, "STATUS")) {
    KeepStatus(value, valueLength, news);
  } else if (NameIs(line, nameLength, "EXTEND_TIMEOUT_USEC")) {
    if (!ParseMicroseconds(value, valueLength, news.extendUsec))
      return false;
    news.extend = true;
  }
  return true;
}

}  // namespace

bool NotifyNews::Any() const {
  return ready || reloading || stopping || statusChanged || extend;
}

bool ParseNotifyMessage(const char* text, std::size_t length, NotifyNews& news) {
  if (length == 0)
    return true;
  if (std::memchr(text, '\0', length) != nullptr)
    return false;
  // Applied to a copy, so that a message malformed anywhere changes nothing.
  NotifyNews next = news;
  for (std::size_t at = 0; at < length;) {
    const char* line = text + at;
    const char* newline = static_cast<const char*>(std::memchr(line, '\n', length - at));
    const std::size_t lineLength =
        newline != nullptr ? static_cast<std::size_t>(newline - line) : length - at;
    at += lineLength + 1;
    if (lineLength != 0 && !ApplyAssignment(line, lineLength, next))
      return false;
  }
  news = next;
  return true;
}

bool NotifySocketPath(const char* directory, const char* serviceName,
                      char (&path)[kNotifyPathSize]) {
  const std::size_t length = std::strlen(directory);
  path[0] = '\0';
  if (length + 1 + kDigestChars >= sizeof path)
    return false;
  char digest[kDigestChars + 1];
  Lintara::Digest::Sha256::HexDigest(serviceName, digest);
  std::memcpy(path, directory, length);
  path[length] = '/';
  std::memcpy(path + length + 1, digest, sizeof digest);
  return true;
}

namespace {

// A directory made 0755 whatever the umask: the service, of any account, passes through it to
// its socket. One already there keeps its mode; it is judged when it is opened.
void MakeOpenDirectory(const char* path) {
  if (::mkdir(path, 0755) == 0)
    ::chmod(path, 0755);
}

// Makes directory and, first, its parent (as /run/corvane for the default). A plain mkdir, for
// the same reason as the service lock's: the file layer's asks for the current directory first.
void MakeDirectory(const char* directory) {
  char parent[kNotifyPathSize];
  const char* slash = std::strrchr(directory, '/');
  const std::size_t parentLength =
      slash != nullptr ? static_cast<std::size_t>(slash - directory) : 0;
  if (parentLength > 0 && parentLength < sizeof parent) {
    std::memcpy(parent, directory, parentLength);
    parent[parentLength] = '\0';
    MakeOpenDirectory(parent);
  }
  MakeOpenDirectory(directory);
}

// The directory as an O_PATH descriptor when only root can change it; -1 otherwise (EPERM for
// one that someone else could change).
int OpenTrustedDirectory(const char* directory) {
  bool trusted = false;
  const int dir = SafePath::OpenDirectory(directory, trusted);
  if (dir >= 0 && !trusted) {
    ::close(dir);
    errno = EPERM;
    return -1;
  }
  return dir;
}

// Frees the name for a new socket: a socket found there is a supervisor's that did not get to
// remove it (only root can make one here, and the service lock keeps a second supervisor out);
// anything else was put there by hand and is not ours to remove (EEXIST).
bool ClearSocketName(int dir, const char* name) {
  struct stat status;
  if (::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT;
  if (!S_ISSOCK(status.st_mode)) {
    errno = EEXIST;
    return false;
  }
  return ::unlinkat(dir, name, 0) == 0 || errno == ENOENT;
}

// Binds fd at path with mode 0600 from the start: the kernel gives a socket's file the mode of
// the socket itself less the umask, so nobody can send before the owner and mode are set.
bool BindPrivately(int fd, const char* path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path, std::strlen(path) + 1);
  return ::fchmod(fd, 0600) == 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address),
                                           static_cast<socklen_t>(sizeof address)) == 0;
}

// Root's, and the service's group may send unless the service is root's too. The group first,
// while only root can send, then the mode that lets the group in.
bool SetOwnerAndMode(int dir, const char* name, uid_t uid, gid_t gid) {
  const gid_t group = uid != 0 ? gid : 0;
  const mode_t mode = uid != 0 ? 0660 : 0600;
  return ::fchownat(dir, name, 0, group, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fchmodat(dir, name, mode, 0) == 0;
}

}  // namespace

NotifySocket::~NotifySocket() {
  Close();
}

void NotifySocket::Close() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

bool NotifySocket::Fail(int error, const char* reason) {
  Close();
  path_[0] = '\0';
  reason_ = reason;
  errno = error;
  return false;
}

bool NotifySocket::Open(const char* directory, const char* serviceName, uid_t uid, gid_t gid) {
  Close();
  reason_ = "";
  if (!NotifySocketPath(directory, serviceName, path_))
    return Fail(ENAMETOOLONG, "its path is too long");
  const char* name = path_ + std::strlen(directory) + 1;
  MakeDirectory(directory);
  const int dir = OpenTrustedDirectory(directory);
  if (dir < 0) {
    return Fail(errno, errno == EPERM ? "its directory is not root's alone"
                                      : "its directory cannot be opened");
  }
  const char* reason = nullptr;
  bool bound = false;
  if (!ClearSocketName(dir, name)) {
    reason = errno == EEXIST ? "something else has its name" : "the old socket cannot be removed";
  } else if ((fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) < 0) {
    reason = "no socket can be made";
  } else if (!(bound = BindPrivately(fd_, path_))) {
    reason = "it cannot be bound";
  } else if (!SetOwnerAndMode(dir, name, uid, gid)) {
    reason = "its owner and mode cannot be set";
  } else {
    const int on = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
      reason = "senders' credentials cannot be had";
  }
  const int error = errno;
  if (reason != nullptr && bound)
    ::unlinkat(dir, name, 0);
  ::close(dir);
  return reason == nullptr || Fail(error, reason);
}

namespace {

// One datagram as it was read: its bytes (length is its real size, larger than the buffer
// when it did not fit), and its sender as the kernel recorded it.
struct Datagram {
  char text[kNotifyMessageMax + 1];
  std::size_t length = 0;
  bool truncated = false;
  bool hasSender = false;
  ucred sender = {};
};

// Takes what came beside the bytes: the sender's credentials, and descriptors, closed at once
// so that a service cannot make the supervisor hold its files (and a sender waiting for its
// descriptor to be closed is answered).
void TakeControlData(msghdr& message, Datagram& datagram) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET)
      continue;
    const std::size_t bytes = c->cmsg_len - CMSG_LEN(0);
    if (c->cmsg_type == SCM_RIGHTS) {
      for (std::size_t at = 0; at + sizeof(int) <= bytes; at += sizeof(int)) {
        int passed;
        std::memcpy(&passed, CMSG_DATA(c) + at, sizeof passed);
        ::close(passed);
      }
    } else if (c->cmsg_type == SCM_CREDENTIALS && bytes >= sizeof(ucred)) {
      std::memcpy(&datagram.sender, CMSG_DATA(c), sizeof(ucred));
      datagram.hasSender = true;
    }
  }
}

// The next queued datagram; false when none is queued (or the socket fails).
bool Receive(int fd, Datagram& datagram) {
  alignas(cmsghdr) unsigned char
      control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(kMaxPassedDescriptors * sizeof(int))];
  iovec bytes = {datagram.text, sizeof datagram.text};
  msghdr message = {};
  message.msg_iov = &bytes;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // MSG_TRUNC: the datagram's real length, so that one too large is known as such.
  const ssize_t n = RetryAfterSignal(static_cast<ssize_t>(-1), ::recvmsg, fd, &message,
                                     MSG_DONTWAIT | MSG_CMSG_CLOEXEC | MSG_TRUNC);
  if (n < 0)
    return false;
  datagram.hasSender = false;
  datagram.length = static_cast<std::size_t>(n);
  datagram.truncated = (message.msg_flags & MSG_TRUNC) != 0;
  TakeControlData(message, datagram);
  return true;
}

bool FromService(const Datagram& datagram, pid_t child, uid_t serviceUid) {
  return datagram.hasSender &&
         ((child > 0 && datagram.sender.pid == child) || datagram.sender.uid == serviceUid);
}

}  // namespace

void NotifySocket::Drain(pid_t child, uid_t serviceUid, NotifyNews& news) {
  if (fd_ < 0)
    return;
  Datagram datagram;
  for (unsigned count = 0; count < kMaxPerDrain && Receive(fd_, datagram); ++count) {
    if (!FromService(datagram, child, serviceUid))
      ++news.foreign;
    else if (datagram.truncated || datagram.length > kNotifyMessageMax ||
             !ParseNotifyMessage(datagram.text, datagram.length, news))
      ++news.dropped;
  }
}

void NotifySocket::Remove() {
  Close();
  if (path_[0] != '\0')
    ::unlink(path_);
  path_[0] = '\0';
}
