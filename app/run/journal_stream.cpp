// A journal stream as systemd itself opens one for a service's standard output: a connection to
// the journal's stream socket and the seven header lines journald reads before the first entry.
#include "app/run/journal_stream.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/errno_retry.h"
#include "support/static_mixed_var.h"

using Lintara::RetryAfterSignal;

int OpenJournalStream(const char* socketPath, const char* identifier, const char* unit) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (std::strlen(socketPath) >= sizeof address.sun_path ||
      std::strpbrk(identifier, "\r\n") != nullptr || std::strpbrk(unit, "\r\n") != nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::memcpy(address.sun_path, socketPath, std::strlen(socketPath) + 1);
  // Identifier, unit, priority 6 (info), level prefix off, forward to syslog, kmsg and console
  // off: the service's lines go to the journal alone, each exactly as printed.
  Lintara::StaticMixedVar<char[1024]> header;
  header.SetText(identifier);
  header.AppendChar('\n');
  header.AppendText(unit);
  header.AppendText("\n6\n0\n0\n0\n0\n");
  if (header.Length >= header.Capacity - 1) {
    errno = EINVAL;
    return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  const auto fail = [fd] {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  };
  if (RetryAfterSignal(-1, connect, fd, reinterpret_cast<const sockaddr*>(&address),
                       static_cast<socklen_t>(sizeof address)) != 0) {
    return fail();
  }
  // Nothing ever comes back on a journal stream.
  shutdown(fd, SHUT_RD);
  for (std::size_t done = 0; done < header.Length;) {
    const ssize_t n = RetryAfterSignal(static_cast<ssize_t>(-1), send, fd, header.Data + done,
                                       header.Length - done, MSG_NOSIGNAL);
    if (n <= 0)
      return fail();
    done += static_cast<std::size_t>(n);
  }
  return fd;
}
