// The state record: its text form, and its file beside the service lock.
#include "app/state_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/service_lock.h"
#include "support/convert_int.h"
#include "support/errno_retry.h"

namespace {

using Lintara::RetryAfterSignal;

constexpr const char* kSuffix = ".state";
constexpr const char* kTemporarySuffix = ".state.new";

// A character's first byte: not a UTF-8 continuation byte.
bool StartsCharacter(unsigned char c) {
  // Continuation bytes have 10 as their top two bits: 0xA9 & 0xC0 is 0x80, while 0xC3 gives 0xC0
  // and starts a character.
  return (c & 0xC0) != 0x80;
}

// The status text cut to at most room bytes, at a character's start, without line breaks (a
// line break would end the field).
std::size_t AppendStatusText(char* out, std::size_t room, const char* text) {
  std::size_t length = 0;
  while (text[length] != '\0' && length < room)
    ++length;
  // text[length] is the first byte left out. If it lies inside a character, the cut moves back to
  // that character's start: with room 2, the bytes 61 C3 A9 stop at A9, step back to C3, and only
  // 61 is kept.
  if (text[length] != '\0') {
    while (length > 0 && !StartsCharacter(static_cast<unsigned char>(text[length])))
      --length;
  }
  for (std::size_t i = 0; i < length; ++i)
    out[i] = text[i] == '\n' || text[i] == '\r' ? ' ' : text[i];
  return length;
}

// "key=" at the start of line: the value after it.
const char* ValueOf(const char* line, const char* key) {
  // The '=' must follow the key directly, so "exit" does not match a line "exit_at=5" and the
  // order of the keys in kFields does not matter.
  const std::size_t length = std::strlen(key);
  return std::strncmp(line, key, length) == 0 && line[length] == '=' ? line + length + 1 : nullptr;
}

// The whole text must be a number. value is overwritten even when the answer is false, so callers
// use it only after true.
bool ReadNumber(const char* text, std::uint64_t limit, std::uint64_t& value) {
  const Lintara::Convert::ParsedNumber number = Lintara::Convert::Int::FromString(text, {});
  value = number.Magnitude;
  return number.Digits && *number.End == '\0' && !number.Overflow && value <= limit;
}

template <typename T>
bool ReadField(const char* text, T& field) {
  std::uint64_t value = 0;
  // Eight-byte fields take values up to the largest signed 64-bit number, narrower ones up to
  // 2147483647 even when unsigned, so the cast below cannot change the value.
  constexpr std::uint64_t kLimit = sizeof(T) >= 8 ? 0x7FFFFFFFFFFFFFFFull : 0x7FFFFFFFull;
  if (!ReadNumber(text, kLimit, value))
    return false;
  field = static_cast<T>(value);
  return true;
}

// Takes "none", "code 3" or "signal 9", the three forms FormatStateRecord writes. The flags are
// set before the number is checked, so after false the record is only partly filled.
bool ReadExit(const char* text, StateRecord& record) {
  if (std::strcmp(text, "none") == 0) {
    record.exitKnown = false;
    return true;
  }
  const char* value = nullptr;
  if (std::strncmp(text, "code ", 5) == 0) {
    value = text + 5;
    record.exitBySignal = false;
  } else if (std::strncmp(text, "signal ", 7) == 0) {
    value = text + 7;
    record.exitBySignal = true;
  } else {
    return false;
  }
  record.exitKnown = true;
  return ReadField(value, record.exitValue);
}

// The outcome is stored in 12 bytes, so a name added here may have at most 11 letters, and
// ReadReload's pattern takes only a to z.
bool IsReloadOutcome(const char* text) {
  static const char* const kNames[] = {"pending", "reloaded", "restarted", "ended", "stopped"};
  for (const char* name : kNames) {
    if (std::strcmp(text, name) == 0)
      return true;
  }
  return false;
}

// "INODE MTIME_NS OUTCOME".
bool ReadReload(const char* text, StateRecord& record) {
  // 23 digits and the terminator; a 64-bit number has at most 20 digits. The widths in the sscanf
  // format must stay one below these sizes.
  char inode[24];
  char mtime[24];
  char outcome[sizeof record.reloadOutcome];
  if (std::sscanf(text, "%23[0-9] %23[0-9] %11[a-z]", inode, mtime, outcome) != 3 ||
      !IsReloadOutcome(outcome))
    return false;
  std::uint64_t value = 0;
  // The inode may use the full unsigned 64-bit range, hence ReadNumber instead of ReadField. Zero
  // is refused because in the record it means that no reload was seen.
  if (!ReadNumber(inode, ~std::uint64_t{0}, value) || value == 0 ||
      !ReadField(mtime, record.reloadMtimeNs))
    return false;
  // Nothing may follow the outcome.
  char whole[80];
  // A space in a sscanf format matches any run of white space, and text after the last field goes
  // unnoticed. Rebuilding the line with single spaces and comparing catches both: "12  34 pending"
  // is refused for its second space.
  std::snprintf(whole, sizeof whole, "%s %s %s", inode, mtime, outcome);
  if (std::strcmp(whole, text) != 0)
    return false;
  record.reloadInode = value;
  std::snprintf(record.reloadOutcome, sizeof record.reloadOutcome, "%s", outcome);
  return true;
}

// The line's mere presence sets readiness, as FormatStateRecord writes it only for a service with
// a readiness protocol. Anything but "yes" or "no" is an error.
bool ReadReady(const char* text, StateRecord& record) {
  record.readiness = true;
  record.ready = std::strcmp(text, "yes") == 0;
  return record.ready || std::strcmp(text, "no") == 0;
}

// The names must fit state[16] with the terminator; the longest here, "backing-off", takes 12
// bytes.
bool IsStateName(const char* text) {
  static const char* const kNames[] = {"starting",  "running",     "ready",   "stopping",
                                       "reloading", "backing-off", "given-up"};
  for (const char* name : kNames) {
    if (std::strcmp(text, name) == 0)
      return true;
  }
  return false;
}

// One line of the record into its field; false for a line that belongs to no field or holds a
// value the field cannot take.
bool ReadLine(const char* line, StateRecord& record, unsigned& seen) {
  const char* v = nullptr;
  if ((v = ValueOf(line, "state")) != nullptr) {
    if (!IsStateName(v))
      return false;
    std::snprintf(record.state, sizeof record.state, "%s", v);
    // Bit 0 records that a state line was read; ParseStateRecord requires it.
    seen |= 1u;
    return true;
  }
  if ((v = ValueOf(line, "status")) != nullptr) {
    // Any text is accepted here, and snprintf cuts it to the 256 bytes the field holds.
    std::snprintf(record.statusText, sizeof record.statusText, "%s", v);
    return true;
  }
  struct NumberField {
    const char* key;
    bool (*read)(const char*, StateRecord&);
  };
  // Lambdas without captures convert to plain function pointers, so they can share the column with
  // ReadExit and the other named readers.
  static const NumberField kFields[] = {
      {"pid", [](const char* t, StateRecord& r) { return ReadField(t, r.child); }},
      {"started", [](const char* t, StateRecord& r) { return ReadField(t, r.started); }},
      {"starts", [](const char* t, StateRecord& r) { return ReadField(t, r.starts); }},
      {"quick_ends", [](const char* t, StateRecord& r) { return ReadField(t, r.quickEnds); }},
      {"pause_ms", [](const char* t, StateRecord& r) { return ReadField(t, r.pauseMS); }},
      {"pause_ends_ms", [](const char* t, StateRecord& r) { return ReadField(t, r.pauseEndsMS); }},
      {"exit", ReadExit},
      {"exit_at", [](const char* t, StateRecord& r) { return ReadField(t, r.exitAt); }},
      {"reload", ReadReload},
      {"ready", ReadReady},
      {"ready_by_ms", [](const char* t, StateRecord& r) { return ReadField(t, r.readyByMS); }},
  };
  // A key found in no row makes the whole record unreadable, so a line added to FormatStateRecord
  // needs its reader here as well.
  for (const NumberField& field : kFields) {
    if ((v = ValueOf(line, field.key)) != nullptr)
      return field.read(v, record);
  }
  return false;
}

}  // namespace

// The result is not null-terminated: the closing line feed takes the place of the terminator, and
// callers must go by the returned length. 0 means that the fixed fields did not fit.
std::size_t FormatStateRecord(const StateRecord& record, char* out, std::size_t capacity) {
  // Readers take in no more than kStateRecordBytes, so a larger buffer must not lead to a longer
  // record.
  if (capacity > kStateRecordBytes)
    capacity = kStateRecordBytes;
  char exitText[32] = "none";
  if (record.exitKnown)
    std::snprintf(exitText, sizeof exitText, "%s %d", record.exitBySignal ? "signal" : "code",
                  record.exitValue);
  // The text ends in an open "status=". Each optional block below steps back over it, writes its
  // own line and puts it back, which keeps the status last.
  const int fixed = std::snprintf(
      out, capacity,
      "state=%s\npid=%ld\nstarted=%lld\nstarts=%lu\nquick_ends=%lu\npause_ms=%lu\n"
      "pause_ends_ms=%lld\nexit=%s\nexit_at=%lld\nstatus=",
      record.state, static_cast<long>(record.child), static_cast<long long>(record.started),
      static_cast<unsigned long>(record.starts), static_cast<unsigned long>(record.quickEnds),
      static_cast<unsigned long>(record.pauseMS), static_cast<long long>(record.pauseEndsMS),
      exitText, static_cast<long long>(record.exitAt));
  // Beyond the text, one byte must remain for the line feed and at least one more for the status
  // text, so the subtraction in the AppendStatusText call cannot wrap.
  if (fixed < 0 || static_cast<std::size_t>(fixed) + 1 >= capacity)
    return 0;
  std::size_t length = static_cast<std::size_t>(fixed);
  // The readiness lines and the reload's go before the status text, which is cut to what room
  // is left.
  if (record.readiness) {
    length -= std::strlen("status=");
    const int ready =
        std::snprintf(out + length, capacity - length,
                      "ready=%s\nready_by_ms=%lld\nstatus=", record.ready ? "yes" : "no",
                      static_cast<long long>(record.readyByMS));
    if (ready < 0 || length + static_cast<std::size_t>(ready) + 1 >= capacity)
      return 0;
    length += static_cast<std::size_t>(ready);
  }
  if (record.reloadInode != 0) {
    length -= std::strlen("status=");
    const int reload = std::snprintf(
        out + length, capacity - length,
        "reload=%llu %lld %s\nstatus=", static_cast<unsigned long long>(record.reloadInode),
        static_cast<long long>(record.reloadMtimeNs), record.reloadOutcome);
    if (reload < 0 || length + static_cast<std::size_t>(reload) + 1 >= capacity)
      return 0;
    length += static_cast<std::size_t>(reload);
  }
  // One byte is held back for the line feed: with capacity 1024 and length 900, the status may
  // fill bytes 900 to 1022 and the line feed lands at 1023 at the latest.
  length += AppendStatusText(out + length, capacity - length - 1, record.statusText);
  out[length++] = '\n';
  return length;
}

// Starts from a default record, so keys that are absent keep their defaults; of a repeated key the
// last line counts. After false the record may hold a part of the text and must not be used.
bool ParseStateRecord(const char* text, std::size_t length, StateRecord& record) {
  record = StateRecord();
  unsigned seen = 0;
  std::size_t start = 0;
  while (start < length) {
    const char* end = static_cast<const char*>(std::memchr(text + start, '\n', length - start));
    if (end == nullptr)
      return false;  // a record always ends its last line: this one was cut
    char line[kStateRecordBytes + 1];
    const std::size_t size = static_cast<std::size_t>(end - (text + start));
    if (size >= sizeof line)
      return false;
    std::memcpy(line, text + start, size);
    line[size] = '\0';
    if (!ReadLine(line, record, seen))
      return false;
    start += size + 1;
  }
  // The state line is the only one required, so an empty text is no record.
  return (seen & 1u) != 0;
}

bool WriteStateRecord(const char* serviceName, const StateRecord& record) {
  const int dir = OpenRunDirectory();
  if (dir < 0)
    return false;
  const bool written = WriteStateRecordAt(dir, serviceName, record);
  ::close(dir);
  return written;
}

// A failure at any step leaves the record under its final name as it was, because that name is
// touched only by the rename.
bool WriteStateRecordAt(int dir, const char* serviceName, const StateRecord& record) {
  char text[kStateRecordBytes];
  const std::size_t length = FormatStateRecord(record, text, sizeof text);
  if (length == 0)
    return false;
  char name[256];
  char temporary[256];
  RunFileName(serviceName, kSuffix, name);
  RunFileName(serviceName, kTemporarySuffix, temporary);
  // Whatever stands at the temporary name (one left by a supervisor that was killed mid-write)
  // is replaced, never followed.
  ::unlinkat(dir, temporary, 0);
  // O_EXCL makes the open fail if something has taken the name again since the unlink, so the text
  // goes only into a file created here.
  const int fd = RetryAfterSignal(-1, ::openat, dir, temporary,
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool written = false;
  if (fd >= 0) {
    // A short write counts as a failure. The umask may have narrowed the mode given to openat, so
    // fchmod sets 0644 outright, before the rename makes the file visible to readers.
    written =
        RetryAfterSignal(static_cast<ssize_t>(-1), ::write, fd, static_cast<const void*>(text),
                         length) == static_cast<ssize_t>(length) &&
        ::fchmod(fd, 0644) == 0;
    ::close(fd);
    // Both names are in the same directory, so the rename replaces the old record in one step. If
    // it fails, the temporary file is removed.
    written = written && ::renameat(dir, temporary, dir, name) == 0;
    if (!written)
      ::unlinkat(dir, temporary, 0);
  }
  return written;
}

bool ReadStateRecord(const char* serviceName, StateRecord& record) {
  const int dir = OpenRunDirectory();
  if (dir < 0)
    return false;
  const bool read = ReadStateRecordAt(dir, serviceName, record);
  ::close(dir);
  return read;
}

bool ReadStateRecordAt(int dir, const char* serviceName, StateRecord& record) {
  char name[256];
  RunFileName(serviceName, kSuffix, name);
  // O_NONBLOCK keeps the open from hanging on a named pipe at this name, and O_NOFOLLOW refuses a
  // symbolic link there.
  const int fd = RetryAfterSignal(-1, ::openat, dir, name,
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat status;
  char text[kStateRecordBytes];
  ssize_t length = -1;
  // The checks use the open descriptor, not the name, so the file examined is the one read even if
  // the name is replaced meanwhile. length stays -1 when a check fails.
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == 0)
    length = RetryAfterSignal(static_cast<ssize_t>(-1), ::read, fd, static_cast<void*>(text),
                              sizeof text);
  ::close(fd);
  // An empty file gives false without touching record. A text cut by the size limit in the middle
  // of a line is refused by the parser for its missing line feed.
  return length > 0 && ParseStateRecord(text, static_cast<std::size_t>(length), record);
}

// Removes only the finished record; a leftover temporary file is cleared by the next write. The
// result of unlinkat is ignored, so a record that does not exist is no error.
void RemoveStateRecord(const char* serviceName) {
  const int dir = OpenRunDirectory();
  if (dir < 0)
    return;
  char name[256];
  RunFileName(serviceName, kSuffix, name);
  ::unlinkat(dir, name, 0);
  ::close(dir);
}
