// The readiness channel: the notify socket's drain or the descriptor's pipe, read once a pass.
#include "app/run/ready_channel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/run/management_log.h"
#include "app/run/notify_socket.h"
#include "app/run/signals.h"
#include "support/errno_retry.h"
#include "support/static_mixed_var.h"

namespace {

// The loop's watch slots: one for the socket, one for the pipe.
constexpr int kSocketSlot = 0;
constexpr int kPipeSlot = 1;

}  // namespace

ReadyChannel::ReadyChannel(const ReadySettings& settings, Lintara::UTF8::File& log)
    : settings_(settings), log_(log) {}

ReadyChannel::~ReadyChannel() {
  ClosePipe();
  if (socket_ != nullptr)
    WatchDescriptor(kSocketSlot, -1);
}

bool ReadyChannel::Open(const char* serviceName, uid_t uid, gid_t gid) {
  uid_ = uid;
  if (settings_.protocol != ReadyProtocol::Notify)
    return true;
  socket_.reset(new NotifySocket());
  if (!socket_->Open(kNotifyDirectory, serviceName, uid, gid)) {
    Lintara::Text line;
    line.SetText("Unable to make the readiness socket under '");
    line.AppendText(kNotifyDirectory);
    line.AppendText("': ");
    line.AppendText(socket_->Reason());
    line.AppendChar('.');
    WriteLog(log_, line.Data, true);
    socket_.reset();
    return false;
  }
  static const char kName[] = "NOTIFY_SOCKET=";
  const std::size_t size = sizeof kName + std::strlen(socket_->Path());
  entry_.reset(new char[size]);
  std::snprintf(entry_.get(), size, "%s%s", kName, socket_->Path());
  WatchDescriptor(kSocketSlot, socket_->Fd());
  return true;
}

int ReadyChannel::BeginStart() {
  foreignLogged_ = false;
  if (settings_.protocol != ReadyProtocol::Fd)
    return -1;
  // What the last child's descendants may still write goes nowhere now.
  ClosePipe();
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    WriteLog(log_, "Unable to make the readiness descriptor's pipe.", true);
    return -1;
  }
  // The child's end blocks as a pipe it was given would.
  const int flags = fcntl(ends[1], F_GETFL);
  if (flags >= 0)
    fcntl(ends[1], F_SETFL, flags & ~O_NONBLOCK);
  pipeRead_ = ends[0];
  pipeWrite_ = ends[1];
  lineSeen_ = false;
  WatchDescriptor(kPipeSlot, pipeRead_);
  return pipeWrite_;
}

void ReadyChannel::EndStart() {
  if (pipeWrite_ >= 0)
    close(pipeWrite_);
  pipeWrite_ = -1;
}

void ReadyChannel::Take(pid_t child, supervision::ServiceNews& news) {
  if (socket_ != nullptr)
    TakeSocket(child, news);
  if (pipeRead_ >= 0)
    TakePipe(news);
}

void ReadyChannel::TakeSocket(pid_t child, supervision::ServiceNews& news) {
  NotifyNews got;
  socket_->Drain(child, uid_, got);
  news.ready = news.ready || got.ready;
  news.reloading = news.reloading || got.reloading;
  news.readyAfterReloading = news.readyAfterReloading || got.readyAfterReloading;
  news.stopping = news.stopping || got.stopping;
  if (got.statusChanged) {
    std::snprintf(status_, sizeof status_, "%s", got.statusText);
    news.statusChanged = true;
    news.status = status_;
  }
  if (got.extend) {
    const std::uint64_t ms = got.extendUsec / 1000;
    news.extend = true;
    news.extendMS = ms >= 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<std::uint32_t>(ms);
  }
  news.foreign += got.foreign;
  // Said once a start: a stranger that floods the socket gets no line per message.
  if (got.foreign > 0 && !foreignLogged_) {
    foreignLogged_ = true;
    WriteLog(log_,
             "Messages of other senders than the service came to its readiness socket; "
             "they are ignored.",
             true);
  }
}

// A line feed is the one word the descriptor has; whatever comes after it is read and dropped,
// so that a service that writes on gets no SIGPIPE and blocks on nothing.
void ReadyChannel::TakePipe(supervision::ServiceNews& news) {
  char buffer[512];
  const ssize_t got = Lintara::RetryAfterSignal(static_cast<ssize_t>(-1), read, pipeRead_,
                                                static_cast<void*>(buffer), sizeof buffer);
  if (got > 0) {
    if (!lineSeen_ && std::memchr(buffer, '\n', static_cast<std::size_t>(got)) != nullptr) {
      lineSeen_ = true;
      news.ready = true;
    }
    return;
  }
  if (got < 0 && errno == EAGAIN)
    return;
  // Closed by every holder of the write end: without a line feed before it, no start.
  if (!lineSeen_)
    news.readyClosed = true;
  ClosePipe();
}

void ReadyChannel::ClosePipe() {
  if (pipeRead_ >= 0) {
    WatchDescriptor(kPipeSlot, -1);
    close(pipeRead_);
  }
  pipeRead_ = -1;
  EndStart();
}

void ReadyChannel::Close() {
  ClosePipe();
  if (socket_ != nullptr) {
    WatchDescriptor(kSocketSlot, -1);
    socket_->Remove();
    socket_.reset();
  }
}
