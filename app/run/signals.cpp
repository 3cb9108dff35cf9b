// The supervisor's signal handlers, the flags they record, and the one ppoll point for them.
#include "app/run/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "app/caught_signals.h"
#include "support/idle_path.h"

// Constructed in this order before main runs and destroyed in the reverse order at exit.
Lintara::Sync::Event GxStopEvent;
Lintara::Sync::Event GxWakeupEvent;
volatile std::sig_atomic_t GxLastSignal = -1;

using Lintara::Sync::MonotonicNanoseconds;

namespace {

// What the handlers recorded since the loop last looked; turned into Fire() calls outside them.
volatile std::sig_atomic_t gStopRecorded = 0;
volatile std::sig_atomic_t gWakeupRecorded = 0;
volatile std::sig_atomic_t gChildRecorded = 0;
volatile std::sig_atomic_t gHangupRecorded = 0;
volatile std::sig_atomic_t gRepeatedRecorded = 0;  // the stop signal that came twice in a row
// The process group that SIGINT is passed on to; 0 for none. Changed only outside the handlers,
// which run inside ppoll alone; the group cannot be a stranger's, since its leader, our child,
// is not reaped while it is set.
volatile std::sig_atomic_t gInterruptGroup = 0;
// Whether each event was fired since a wait last took it. The events are fired nowhere but in
// FireRecorded, so an unset flag tells, without the event's lock, that a poll would find
// nothing: the idle pass then touches neither the events' memory nor the mutex code.
bool gStopFired = false;
bool gWakeupFired = false;
// The descriptors the loop's own waits watch for input (the service's readiness channel); a
// negative number is passed over by the kernel. Only those waits watch them: a pause or a sweep
// must not be ended again and again by input that only the loop reads.
pollfd gWatched[kWatchedDescriptors] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}};
bool gReadable = false;

constexpr std::uint64_t kNsPerSecond = 1000000000u;
// The kernel's signal set: 64 signals, whatever size the C library gives sigset_t.
constexpr unsigned long kKernelSigsetBytes = 8;

// A timeout in the layout the system call takes: two 64-bit fields for ppoll_time64, two longs
// for ppoll.
template <typename Field>
struct KernelTimespec {
  Field sec;
  Field nsec;
};

template <typename Field>
LINTARA_IDLE_PATH KernelTimespec<Field> ToKernel(std::uint64_t ns) {
  return {static_cast<Field>(ns / kNsPerSecond), static_cast<Field>(ns % kNsPerSecond)};
}

template <typename Field>
LINTARA_IDLE_PATH std::uint64_t FromKernel(const KernelTimespec<Field>& ts) {
  return static_cast<std::uint64_t>(ts.sec) * kNsPerSecond + static_cast<std::uint64_t>(ts.nsec);
}

// ppoll without descriptors, through the system call itself: the kernel writes the part of the
// timeout it did not wait back into it, which the C library's wrapper keeps to itself, so a
// wait that a signal cut short goes on without a look at the clock. ns becomes what is left.
// A call that fails for another reason than a signal leaves nothing to wait for.
template <typename Field>
LINTARA_IDLE_PATH long PollSignals(long number, std::uint64_t& ns, bool watch) {
  KernelTimespec<Field> slice = ToKernel<Field>(ns);
  const long result = syscall(number, watch ? gWatched : nullptr, watch ? kWatchedDescriptors : 0,
                              &slice, CaughtSignalsWaitMask(), kKernelSigsetBytes);
  // Input ends the wait as a signal does, the time left written back the same way.
  if (result > 0)
    gReadable = true;
  ns = (result < 0 && errno == EINTR) || result > 0 ? FromKernel(slice) : 0;
  return result;
}

#ifdef SYS_ppoll_time64
bool gNoTime64Poll = false;
#endif

LINTARA_IDLE_PATH void PollSignals(std::uint64_t& ns, bool watch) {
#ifdef SYS_ppoll_time64
  // 32-bit x86: the 64-bit time call where the kernel has it (5.1 and later).
  if (!gNoTime64Poll) {
    const std::uint64_t asked = ns;
    if (PollSignals<long long>(SYS_ppoll_time64, ns, watch) >= 0 || errno != ENOSYS)
      return;
    gNoTime64Poll = true;
    ns = asked;
  }
#endif
  PollSignals<long>(SYS_ppoll, ns, watch);
}

// Until the child has made its session its group does not exist: it is then still in ours, and
// alone gets the signal. Never a number of 0 or below, which would address our own group or
// every process.
void ForwardInterrupt(int sig) {
  const pid_t group = gInterruptGroup;
  if (sig != SIGINT || group <= 0)
    return;
  if (kill(-group, SIGINT) != 0 && errno == ESRCH)
    kill(group, SIGINT);
}

LINTARA_IDLE_PATH void FireRecorded() {
  if (gStopRecorded != 0) {
    gStopRecorded = 0;
    gStopFired = GxStopEvent.Fire();
  }
  if (gWakeupRecorded != 0) {
    gWakeupRecorded = 0;
    gWakeupFired = GxWakeupEvent.Fire();
  }
}

// A poll of an event that FireRecorded alone fires: true, once, when it was fired.
LINTARA_IDLE_PATH bool TakeFired(Lintara::Sync::Event& event, bool& fired) {
  if (!fired)
    return false;
  fired = false;
  return event.Wait(0);
}

// The one place where caught signals get in, for at most ns; ns becomes what is left of it (0
// once the time ran out).
LINTARA_IDLE_PATH void LetSignalsIn(std::uint64_t& ns, bool watch = false) {
  PollSignals(ns, watch);
  FireRecorded();
}

LINTARA_IDLE_PATH bool WaitFor(std::uint64_t& nsLeft, bool watch) {
  // A firing recorded earlier ends the wait at once; so does a signal pending since the last
  // wait, which the first ppoll below delivers straight away.
  if (TakeFired(GxWakeupEvent, gWakeupFired))
    return true;
  while (nsLeft > 0) {
    LetSignalsIn(nsLeft, watch);
    if (TakeFired(GxWakeupEvent, gWakeupFired) || (watch && gReadable))
      return true;
  }
  return false;
}

}  // namespace

void CtrlHandler(int sig) {
  const int savedErrno = errno;
  ForwardInterrupt(sig);
  if (sig == GxLastSignal) {
    // Twice in a row: the loop ends the service first, then the process the way this signal
    // ends one that does not catch it. Ending here at once would leave the child running with
    // nobody to stop it.
    gRepeatedRecorded = sig;
    gWakeupRecorded = 1;
    errno = savedErrno;
    return;
  }
  static const char kMessage[] = "Attempting clean shutdown.  Please wait.\n";
  if (write(STDOUT_FILENO, kMessage, sizeof kMessage - 1) < 0) {
    // Nothing to do: an installed service has no one to tell.
  }
  gStopRecorded = 1;
  gWakeupRecorded = 1;
  GxLastSignal = sig;
  errno = savedErrno;
}

// Only what an administrator sends counts for the repeated-stop rule: the end of a child of our
// own (a file-creation helper, a leftover, the service itself) between two stop requests must
// not make the second one a first one again.
void WakeupHandler(int sig) {
  if (sig == SIGCHLD) {
    gChildRecorded = 1;
  } else {
    gHangupRecorded = 1;
    GxLastSignal = sig;
  }
  gWakeupRecorded = 1;
}

void ForwardInterruptTo(pid_t group) {
  gInterruptGroup = group > 0 ? group : 0;
}

bool WaitForWakeup(unsigned ms) {
  std::uint64_t left = static_cast<std::uint64_t>(ms) * 1000000u;
  return WaitForWakeupFor(left);
}

bool WaitForWakeupUntil(std::uint64_t deadline) {
  const std::uint64_t now = MonotonicNanoseconds();
  std::uint64_t left = deadline > now ? deadline - now : 0;
  return WaitForWakeupFor(left);
}

LINTARA_IDLE_PATH bool WaitForWakeupFor(std::uint64_t& nsLeft) {
  return WaitFor(nsLeft, false);
}

LINTARA_IDLE_PATH bool WaitForWakeupOrInputFor(std::uint64_t& nsLeft) {
  return WaitFor(nsLeft, true);
}

void WatchDescriptor(int slot, int fd) {
  if (slot < 0 || slot >= kWatchedDescriptors)
    return;
  gWatched[slot].fd = fd;
  gWatched[slot].revents = 0;
}

LINTARA_IDLE_PATH bool TakeReadable() {
  if (!gReadable)
    return false;
  gReadable = false;
  return true;
}

void LetPendingSignalsIn() {
  std::uint64_t none = 0;
  LetSignalsIn(none);
}

LINTARA_IDLE_PATH bool StopRequestedDuringWait() {
  return TakeFired(GxStopEvent, gStopFired);
}

LINTARA_IDLE_PATH int TakeRepeatedStopSignal() {
  // Handlers run only inside ppoll, so nothing can set the flag between the read and the clear.
  const int sig = gRepeatedRecorded;
  gRepeatedRecorded = 0;
  return sig;
}

void EndBySignal(int sig) {
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(sig, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  raise(sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  // A signal whose default is to be ignored cannot end the process.
  _exit(128 + sig);
}

LINTARA_IDLE_PATH bool TakeChildSignal() {
  // Handlers run only inside ppoll, so nothing can set the flag between the read and the clear.
  if (gChildRecorded == 0)
    return false;
  gChildRecorded = 0;
  return true;
}

LINTARA_IDLE_PATH bool TakeHangupSignal() {
  if (gHangupRecorded == 0)
    return false;
  gHangupRecorded = 0;
  return true;
}

void PauseTakingSignals(unsigned ms) {
  std::uint64_t left = static_cast<std::uint64_t>(ms) * 1000000u;
  LetSignalsIn(left);
  if (left == 0)
    return;
  // Cut short by a signal: the rest is measured on the clock, so that however many signals come,
  // the pause ends on time.
  const std::uint64_t deadline = MonotonicNanoseconds() + left;
  for (;;) {
    LetSignalsIn(left);
    const std::uint64_t now = MonotonicNanoseconds();
    if (now >= deadline)
      return;
    left = deadline - now;
  }
}
