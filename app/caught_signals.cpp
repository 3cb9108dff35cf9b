// The signals this program catches: what they were before, so that every child it forks starts
// with the dispositions and mask the program itself started with.
#include "app/caught_signals.h"

#include "support/idle_path.h"

namespace {

struct CaughtSignal {
  int sig;
  struct sigaction original;
};

constexpr int kMaxCaught = 8;
CaughtSignal gCaught[kMaxCaught];
int gCaughtCount = 0;
// The mask the process started with, and the same without the caught signals: the only mask
// under which a caught signal can be delivered.
sigset_t gOriginalMask;
sigset_t gWaitMask;
bool gMasksSaved = false;

LINTARA_IDLE_PATH void SaveMasks() {
  if (gMasksSaved)
    return;
  sigprocmask(SIG_BLOCK, nullptr, &gOriginalMask);
  gWaitMask = gOriginalMask;
  gMasksSaved = true;
}

}  // namespace

bool CatchSignal(int sig, void (*handler)(int)) {
  SaveMasks();
  if (gCaughtCount == kMaxCaught)
    return false;
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  if (sigprocmask(SIG_BLOCK, &only, nullptr) != 0)
    return false;
  struct sigaction action = {};
  action.sa_handler = handler;
  sigfillset(&action.sa_mask);
  // A child that is stopped or continued has not ended: without this, processes that stop and
  // continue one another would wake the supervisor for nothing as often as they like.
  if (sig == SIGCHLD)
    action.sa_flags = SA_NOCLDSTOP;
  CaughtSignal& caught = gCaught[gCaughtCount];
  if (sigaction(sig, &action, &caught.original) != 0)
    return false;
  caught.sig = sig;
  ++gCaughtCount;
  sigdelset(&gWaitMask, sig);
  return true;
}

LINTARA_IDLE_PATH const sigset_t* CaughtSignalsWaitMask() {
  SaveMasks();
  return &gWaitMask;
}

void RestoreSignalsForChild() {
  for (int i = 0; i < gCaughtCount; ++i)
    sigaction(gCaught[i].sig, &gCaught[i].original, nullptr);
  if (gMasksSaved)
    sigprocmask(SIG_SETMASK, &gOriginalMask, nullptr);
}
