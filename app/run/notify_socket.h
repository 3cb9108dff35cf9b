// The readiness socket: a datagram socket of the supervisor's whose path the service gets in
// NOTIFY_SOCKET, on which it says READY=1, RELOADING=1, STOPPING=1, STATUS=... in the systemd
// notify protocol's NAME=VALUE lines. Only root reads it; only the service's account may write.
#ifndef CORVANE_APP_RUN_NOTIFY_SOCKET_H
#define CORVANE_APP_RUN_NOTIFY_SOCKET_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

/// Where the supervisors keep their services' sockets.
constexpr const char* kNotifyDirectory = "/run/corvane/notify";

/// Room for a socket's path with its NUL, as in sockaddr_un's sun_path.
constexpr std::size_t kNotifyPathSize = 108;

/// The largest message read; a longer one is dropped whole.
constexpr std::size_t kNotifyMessageMax = 4096;

/// The most of STATUS= that is kept, in bytes.
constexpr std::size_t kNotifyStatusMax = 256;

/// The most messages one Drain reads: a service that floods its socket cannot hold the loop
/// from its other work, and what is left waits for the loop's next pass.
constexpr unsigned kMaxPerDrain = 8;

/// Writes the path of serviceName's socket: directory, "/" and the 64 hex digits of the SHA-256
/// of the name, so every path has the same length whatever the name. False (path empty) when
/// the directory is too long for it to fit.
bool NotifySocketPath(const char* directory, const char* serviceName,
                      char (&path)[kNotifyPathSize]);

/// What the messages of one drain said, in the order they came; a drain adds to what it finds.
struct NotifyNews {
  bool ready = false;                ///< READY=1 came.
  bool reloading = false;            ///< RELOADING=1 came.
  bool readyAfterReloading = false;  ///< A READY=1 came after the last RELOADING=1.
  bool stopping = false;             ///< STOPPING=1 came.
  bool statusChanged = false;        ///< STATUS= came; statusText holds the last one.
  /// At most kNotifyStatusMax bytes of it, cut before a UTF-8 character that would not fit,
  /// bytes otherwise as they came (control bytes too), NUL-terminated.
  char statusText[kNotifyStatusMax + 1] = "";
  bool extend = false;  ///< EXTEND_TIMEOUT_USEC=N came; extendUsec holds the last N.
  std::uint64_t extendUsec = 0;
  unsigned foreign = 0;  ///< Messages dropped because their sender is not the service.
  unsigned dropped = 0;  ///< Messages dropped as too large or malformed.

  /// True when something came that the loop acts on (all but the two counts).
  bool Any() const;
};

/// Applies one message's text to news; false, news unchanged, when it is malformed: a NUL byte,
/// a non-empty line without '=', an EXTEND_TIMEOUT_USEC that is not a decimal number within 64
/// bits. Empty lines, unknown names and MAINPID are ignored; READY, RELOADING and STOPPING count
/// only with the value 1.
bool ParseNotifyMessage(const char* text, std::size_t length, NotifyNews& news);

/// The supervisor's end of one service's socket, bound for the whole run.
class NotifySocket {
 public:
  NotifySocket() = default;
  /// Closes the socket; its file stays (Remove takes it away).
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  /// Makes directory (0755, after its parent) if missing and refuses it unless it is a real
  /// directory that only root can change, then binds a close-on-exec, non-blocking datagram
  /// socket at serviceName's path in it. A socket left there (a killed supervisor's) is
  /// replaced; anything else at the name is refused and left alone. The socket file is root's:
  /// mode 0660 and group gid for a service whose uid is not 0, else 0600 and group 0. Senders'
  /// credentials are passed. False with errno and Reason() when it cannot.
  bool Open(const char* directory, const char* serviceName, uid_t uid, gid_t gid);
  /// The socket, for the loop's poll; -1 when none is open.
  int Fd() const { return fd_; }
  /// The socket's path, for NOTIFY_SOCKET; empty when none is open.
  const char* Path() const { return path_; }
  /// What the last Open failed at, a few words for the log line; empty after a success.
  const char* Reason() const { return reason_; }
  /// Reads, without blocking, at most kMaxPerDrain queued messages into news. A message counts
  /// only when its sender's pid is child or its uid is serviceUid (a sender that exited before
  /// the read still has its uid), else it counts in news.foreign; descriptors that came with
  /// any message are closed at once.
  void Drain(pid_t child, uid_t serviceUid, NotifyNews& news);
  /// Closes the socket and removes its file, at the end of the run.
  void Remove();

 private:
  bool Fail(int error, const char* reason);
  void Close();

  int fd_ = -1;
  char path_[kNotifyPathSize] = "";
  const char* reason_ = "";
};

#endif
