// The signal-name table: one list, read both ways.
#include "app/signal_names.h"

#include <signal.h>

#include <cstdio>

#include "app/settings.h"
#include "support/convert_int.h"

namespace {

struct NamedSignal {
  int sig;
  const char* name;
};

constexpr NamedSignal kSignals[] = {
    {SIGHUP, "HUP"},   {SIGINT, "INT"},       {SIGQUIT, "QUIT"}, {SIGILL, "ILL"},
    {SIGTRAP, "TRAP"}, {SIGABRT, "ABRT"},     {SIGBUS, "BUS"},   {SIGFPE, "FPE"},
    {SIGKILL, "KILL"}, {SIGUSR1, "USR1"},     {SIGSEGV, "SEGV"}, {SIGUSR2, "USR2"},
    {SIGPIPE, "PIPE"}, {SIGALRM, "ALRM"},     {SIGTERM, "TERM"}, {SIGSTKFLT, "STKFLT"},
    {SIGCHLD, "CHLD"}, {SIGCONT, "CONT"},     {SIGSTOP, "STOP"}, {SIGTSTP, "TSTP"},
    {SIGTTIN, "TTIN"}, {SIGTTOU, "TTOU"},     {SIGURG, "URG"},   {SIGXCPU, "XCPU"},
    {SIGXFSZ, "XFSZ"}, {SIGVTALRM, "VTALRM"}, {SIGPROF, "PROF"}, {SIGWINCH, "WINCH"},
    {SIGIO, "IO"},     {SIGPWR, "PWR"},       {SIGSYS, "SYS"},
};

// The real-time signals as kill -l names them: the C library keeps the kernel's first two.
constexpr int kFirstRealTime = 34;
constexpr int kLastSignal = 64;

// Names for the real-time signals, made once: "RTMIN", "RTMIN+1" ... "RTMIN+30".
const char* RealTimeName(int sig) {
  static char names[kLastSignal - kFirstRealTime + 1][12];
  char* name = names[sig - kFirstRealTime];
  if (name[0] == '\0') {
    if (sig == kFirstRealTime)
      std::snprintf(name, sizeof names[0], "RTMIN");
    else
      std::snprintf(name, sizeof names[0], "RTMIN+%d", sig - kFirstRealTime);
  }
  return name;
}

// The ones a service is asked to stop or reload with: those a daemon commonly gives a meaning.
// The first real-time signals are left out: the C library the programs are built on keeps them.
constexpr int kRequestSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGWINCH};
constexpr int kFirstRequestRealTime = 35;

}  // namespace

const char* SignalName(int sig) {
  for (const NamedSignal& known : kSignals) {
    if (known.sig == sig)
      return known.name;
  }
  if (sig >= kFirstRealTime && sig <= kLastSignal)
    return RealTimeName(sig);
  return nullptr;
}

int SignalFromName(const char* name) {
  if (name == nullptr || name[0] == '\0')
    return 0;
  const Lintara::Convert::ParsedNumber number = Lintara::Convert::Int::FromString(name, {});
  if (number.Digits && *number.End == '\0')
    return number.Magnitude >= 1 && number.Magnitude <= kLastSignal
               ? static_cast<int>(number.Magnitude)
               : 0;
  const char* bare = SameIgnoringCase(name, "SIG", 3) ? name + 3 : name;
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    const char* known = SignalName(sig);
    if (known != nullptr && SameIgnoringCase(bare, known))
      return sig;
  }
  return 0;
}

int RequestSignalFromName(const char* name) {
  const int sig = SignalFromName(name);
  if (sig >= kFirstRequestRealTime && sig <= kLastSignal)
    return sig;
  // The others by name only: "15" is no way to write one of them.
  if (sig == 0 || Lintara::Convert::Int::FromString(name, {}).Digits)
    return 0;
  for (const int known : kRequestSignals) {
    if (known == sig)
      return sig;
  }
  return 0;
}
