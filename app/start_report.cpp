// The start report's lines, and the supervisor's end of its pipe.
#include "app/start_report.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/convert_int.h"

namespace {

// The value flag says whether a space and a number must follow the word.
struct FactName {
  StartFact fact;
  const char* word;
  bool value;
};

// StartFact::None has no row, so FormatStartReport returns 0 for it and no line can parse to it.
constexpr FactName kFacts[] = {
    {StartFact::Up, "up", false},       {StartFact::Started, "started", false},
    {StartFact::Ready, "ready", false}, {StartFact::Ended, "ended", true},
    {StartFact::Late, "late", true},    {StartFact::Closed, "closed", false},
};

// The line is not null-terminated, so each comparison is bounded by length first.
bool ParseLine(const char* line, std::size_t length, StartReport& report) {
  for (const FactName& name : kFacts) {
    const std::size_t word = std::strlen(name.word);
    if (length < word || std::strncmp(line, name.word, word) != 0)
      continue;
    if (!name.value) {
      // A longer word that merely begins alike is no match: "upper" starts with "up" but has 5
      // characters, not 2.
      if (length != word)
        continue;
      report = {name.fact, 0};
      return true;
    }
    if (length <= word + 1 || line[word] != ' ')
      continue;
    // Copied out to give the number parser a terminated string. 15 characters are ample, as the
    // largest value accepted, 2147483647, has 10.
    char number[16];
    const std::size_t digits = length - word - 1;
    if (digits >= sizeof number)
      return false;
    std::memcpy(number, line + word + 1, digits);
    number[digits] = '\0';
    const Lintara::Convert::ParsedNumber parsed = Lintara::Convert::Int::FromString(number, {});
    if (!parsed.Digits || *parsed.End != '\0' || parsed.Overflow || parsed.Magnitude > 0x7FFFFFFF)
      return false;
    report = {name.fact, static_cast<int>(parsed.Magnitude)};
    return true;
  }
  return false;
}

}  // namespace

std::size_t FormatStartReport(const StartReport& report, char* out, std::size_t capacity) {
  for (const FactName& name : kFacts) {
    if (name.fact != report.fact)
      continue;
    const int length = name.value ? std::snprintf(out, capacity, "%s %d\n", name.word, report.value)
                                  : std::snprintf(out, capacity, "%s\n", name.word);
    // snprintf returns the length it needed, so a result equal to capacity means the text was cut:
    // "ended 3\n" is 8 characters and needs a capacity of 9.
    return length > 0 && static_cast<std::size_t>(length) < capacity
               ? static_cast<std::size_t>(length)
               : 0;
  }
  return 0;
}

// Lines that name no fact are skipped and a later fact replaces an earlier one: "started\nready\n"
// gives Ready, "started\nrea" still gives Started. The report is left untouched when nothing is
// found.
bool ParseStartReport(const char* text, std::size_t length, StartReport& report) {
  bool found = false;
  std::size_t start = 0;
  while (start < length) {
    const char* end = static_cast<const char*>(std::memchr(text + start, '\n', length - start));
    if (end == nullptr)
      break;  // a line not ended yet is not read
    const std::size_t size = static_cast<std::size_t>(end - (text + start));
    StartReport line;
    if (ParseLine(text + start, size, line)) {
      report = line;
      found = true;
    }
    start += size + 1;
  }
  return found;
}

bool IsFinalStartFact(StartFact fact) {
  return fact != StartFact::None && fact != StartFact::Started;
}

int TakeStartReport() {
  const char* text = std::getenv(kStartReportVariable);
  if (text == nullptr)
    return -1;
  const Lintara::Convert::ParsedNumber parsed = Lintara::Convert::Int::FromString(text, {});
  // Descriptors 0 to 2 are the standard streams and are not accepted. This is settled before
  // unsetenv, while the environment's string may still be read.
  const bool number = parsed.Digits && *parsed.End == '\0' && !parsed.Overflow &&
                      parsed.Magnitude >= 3 && parsed.Magnitude < 1024;
  unsetenv(kStartReportVariable);
  if (!number)
    return -1;
  const int fd = static_cast<int>(parsed.Magnitude);
  struct stat status;
  // The number alone proves nothing, so the descriptor must be open, a pipe, and write-only. A
  // failing fcntl gives -1, whose access bits do not equal O_WRONLY either.
  if (fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode) ||
      (fcntl(fd, F_GETFL) & O_ACCMODE) != O_WRONLY)
    return -1;
  // The pipe's reader sees end of file only when every copy of the write end is closed, so a child
  // must not keep one across exec.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}
