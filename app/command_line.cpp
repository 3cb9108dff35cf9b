// Stored command lines. The encoder puts every argument in single quotes; the splitter also
// reads hand-written lines (bare words, backslash escapes, quoted spans joined to bare bytes).
#include "app/command_line.h"

#include <cstddef>

namespace {

using Lintara::Text;

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Walks the line's arguments once. With write set, the bytes of each argument are compacted
// towards the start of data, each argument is ended by a zero byte and args[i] points at the
// start of argument i; without it only the count is taken. The write position never passes the
// read position, so compaction in place never overwrites a byte still to be read.
std::size_t WalkArguments(char* data, std::size_t length, bool write, char** args) {
  std::size_t read = 0;
  std::size_t out = 0;
  std::size_t count = 0;
  while (read < length) {
    if (IsBlank(data[read])) {
      ++read;
      continue;
    }
    if (write)
      args[count] = data + out;
    ++count;
    while (read < length && !IsBlank(data[read])) {
      const char c = data[read++];
      if (c == '\'') {
        // A quoted span runs to the next quote, or to the end of the text if none follows.
        while (read < length && data[read] != '\'') {
          if (write)
            data[out] = data[read];
          ++out;
          ++read;
        }
        if (read < length)
          ++read;
      } else if (c == '\\') {
        // The escaped byte is taken whatever it is; a backslash at the very end is dropped.
        if (read < length) {
          if (write)
            data[out] = data[read];
          ++out;
          ++read;
        }
      } else {
        if (write)
          data[out] = c;
        ++out;
      }
    }
    // The blank (or the end of the text) that ended the argument.
    if (write)
      data[out] = '\0';
    ++out;
    if (read < length)
      ++read;
  }
  if (write)
    args[count] = nullptr;
  return count;
}

// Appends one byte and records whether it had to be dropped for want of room.
void Put(Text& line, char c, bool& fits) {
  if (line.Length >= Text::Capacity - 1)
    fits = false;
  line.AppendChar(c);
}

}  // namespace

char** ExtractArgs(Text& line) {
  if (line.Length == 0)
    return nullptr;
  const std::size_t count = WalkArguments(line.Data, line.Length, false, nullptr);
  if (count == 0)
    return nullptr;
  char** args = new char*[count + 1];
  WalkArguments(line.Data, line.Length, true, args);
  return args;
}

bool AppendStoredCommandLine(Text& line, char* const* args, int count) {
  bool fits = true;
  for (int i = 0; i < count; ++i) {
    if (i > 0)
      Put(line, ' ', fits);
    Put(line, '\'', fits);
    for (const char* p = args[i]; *p != '\0'; ++p) {
      if (*p == '\'') {
        // Close the span, add an escaped quote, reopen: the splitter gives back one quote.
        Put(line, '\'', fits);
        Put(line, '\\', fits);
        Put(line, '\'', fits);
      }
      Put(line, *p, fits);
    }
    Put(line, '\'', fits);
  }
  return fits;
}
