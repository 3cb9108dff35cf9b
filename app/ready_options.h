// How a service says it is ready: the values of -ready= and -readytimeout= (or of the keys
// install stores them as), read and checked once.
#ifndef CORVANE_APP_READY_OPTIONS_H
#define CORVANE_APP_READY_OPTIONS_H

#include <cstddef>
#include <cstdint>

#include "app/accounts.h"

/// How long a service with a readiness protocol has to become ready when none is given.
constexpr std::uint32_t kDefaultReadyTimeoutMS = 90000;
/// The lowest and highest descriptor -ready=fd: may name: 0 to 2 are the service's own.
constexpr int kFirstReadyFd = 3;
constexpr int kLastReadyFd = 255;

enum class ReadyProtocol : unsigned char {
  None,    ///< the service is ready once it runs
  Notify,  ///< READY=1 on the socket NOTIFY_SOCKET names
  Fd,      ///< a line feed on a descriptor it was given
};

/// The readiness settings of one run.
struct ReadySettings {
  ReadyProtocol protocol = ReadyProtocol::None;
  int fd = 0;  ///< with Fd: the descriptor's number in the child
  /// How long the child has to become ready; 0: without limit.
  std::uint32_t timeoutMS = kDefaultReadyTimeoutMS;
};

/// What start allows beyond the service's readiness for the supervisor's own start-up: its
/// account lookups (the user, the group, the user's groups), each bounded on its own, and the
/// moment it may wait for its lock.
constexpr std::uint32_t kStartMarginMS = 3 * kAccountLookupTimeoutMS + 5000;
/// A bound that is none.
constexpr std::uint32_t kNoReadyBound = 0xFFFFFFFFu;

/// The longest the child's readiness may take from its start, a ready wait it asked to extend
/// included: the longer of the ready timeout and a wait with a limit (waitMS, 0xFFFFFFFF: none),
/// kNoReadyBound when neither has one. Without a readiness protocol, the wait alone.
std::uint32_t ReadyBoundMS(const ReadySettings& settings, std::uint32_t waitMS);

/// Reads a value of -ready=: "notify", or "fd:N" with N from kFirstReadyFd to kLastReadyFd;
/// the empty text is no protocol. False for anything else.
bool ParseReadyValue(const char* text, ReadySettings& settings);

/// Prints one "Error:  ..." line and returns false when -ready= or -readytimeout= was given with a
/// value the parser refuses; install and run check this before they act.
bool CheckReadyOptions();

/// The value install stores for -ready= ("NOTIFY" as "notify", "fd:007" as "fd:7"); the value
/// itself when it names nothing (the check refuses it).
const char* StoredReadyValue(const char* given, char* scratch, std::size_t capacity);

/// Fills settings for a run: in installed mode from the keys ready and ready_timeout (an option
/// fills in for a key that is absent), in console mode from the options alone. Prints why and
/// returns false for a value that cannot be used.
bool GatherReadySettings(ReadySettings& settings, bool installed);

#endif
