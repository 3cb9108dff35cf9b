// The supervisor's record of what it is doing: a small file beside the service lock that the
// supervisor rewrites at each transition and status and list read. Root writes it; everyone may
// read it (0644), so that a service that is not root can ask about another.
#ifndef CORVANE_APP_STATE_RECORD_H
#define CORVANE_APP_STATE_RECORD_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

/// The record's size limit: readers read no more than this.
constexpr std::size_t kStateRecordBytes = 1024;

struct StateRecord {
  char state[16] = "";           ///< starting, running, stopping, reloading, backing-off, given-up
  pid_t child = 0;               ///< the current child, 0 when there is none
  std::int64_t started = 0;      ///< when it started, in seconds since the epoch; 0: none yet
  std::uint32_t starts = 0;      ///< children started in this run
  std::uint32_t quickEnds = 0;   ///< quick ends in a row
  std::uint32_t pauseMS = 0;     ///< the pause before the next start, while backing off
  std::int64_t pauseEndsMS = 0;  ///< when it ends, in milliseconds since the epoch
  bool exitKnown = false;        ///< a child has ended in this run
  bool exitBySignal = false;
  int exitValue = 0;        ///< the exit code, or the signal
  std::int64_t exitAt = 0;  ///< when, in seconds since the epoch
  /// The last reload file the supervisor saw: its inode (0: none in this run) and modification
  /// time in nanoseconds, and how that reload went.
  std::uint64_t reloadInode = 0;
  std::int64_t reloadMtimeNs = 0;
  char reloadOutcome[12] = "";  ///< pending, reloaded, restarted, ended, stopped
  /// The service has a readiness protocol: ready and readyByMS mean something.
  bool readiness = false;
  bool ready = false;          ///< the current child said it is ready
  std::int64_t readyByMS = 0;  ///< until when it may take, in ms since the epoch; 0: no limit
  /// What the service says of itself (STATUS=), where it says anything: at most 256 bytes.
  char statusText[257] = "";
};

/// The record as its file holds it, into out (at most kStateRecordBytes, the status text cut at
/// a character boundary to fit); its length.
std::size_t FormatStateRecord(const StateRecord& record, char* out, std::size_t capacity);
/// Reads what FormatStateRecord wrote; false when the text is no record (a field that is
/// missing, malformed or out of range).
bool ParseStateRecord(const char* text, std::size_t length, StateRecord& record);

/// Writes serviceName's record: to a temporary name, then renamed over the record, so that a
/// reader never sees half of one. False when it could not be written.
bool WriteStateRecord(const char* serviceName, const StateRecord& record);
/// Reads serviceName's record (a regular file of root's, at most kStateRecordBytes); false when
/// there is none or it is not one.
bool ReadStateRecord(const char* serviceName, StateRecord& record);
/// The same two in the directory dir (a descriptor), which the two above open themselves.
bool WriteStateRecordAt(int dir, const char* serviceName, const StateRecord& record);
bool ReadStateRecordAt(int dir, const char* serviceName, StateRecord& record);
/// Removes serviceName's record.
void RemoveStateRecord(const char* serviceName);

#endif
