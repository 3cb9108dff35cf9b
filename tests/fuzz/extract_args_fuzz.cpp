// ExtractArgs over arbitrary stored command lines: the vector must be what the
// grammar gives (checked against a plain second reading), and every argument
// must lie inside the line's buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using Line = Lintara::StaticMixedVar<char[8192]>;

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// The grammar read once more, byte by byte, into separate strings.
std::vector<std::string> ModelSplit(const std::string& text) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < text.size()) {
    if (IsBlank(text[i])) {
      ++i;
      continue;
    }
    std::string arg;
    bool quoted = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (quoted) {
        if (c == '\'')
          quoted = false;
        else
          arg.push_back(c);
      } else if (c == '\'') {
        quoted = true;
      } else if (c == '\\') {
        if (i + 1 < text.size())
          arg.push_back(text[++i]);
      } else if (IsBlank(c)) {
        break;
      } else {
        arg.push_back(c);
      }
    }
    args.push_back(arg);
  }
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > Line::Capacity - 1)
    return 0;
  Line line;
  std::memcpy(line.Data, data, size);
  line.Data[size] = '\0';
  line.Length = size;
  // Bytes past Length must never be read: fill them with what would change the
  // split.
  std::memset(line.Data + size + 1, '\'', Line::Capacity - size - 1);
  const std::string text(line.Data, size);

  const std::vector<std::string> want = ModelSplit(text);
  char** args = ExtractArgs(line);
  if (want.empty()) {
    FUZZ_CHECK(args == nullptr);
    return 0;
  }
  FUZZ_CHECK(args != nullptr);
  std::size_t count = 0;
  const char* previousEnd = line.Data;
  for (; args[count] != nullptr; ++count) {
    FUZZ_CHECK(count < want.size());
    const char* arg = args[count];
    // In order, inside the first size + 1 bytes, not overlapping the argument
    // before.
    FUZZ_CHECK(arg >= previousEnd && arg <= line.Data + size);
    const void* end = std::memchr(arg, '\0', line.Data + size + 1 - arg);
    FUZZ_CHECK(end != nullptr);
    // A zero byte inside the line is kept as a byte and so ends the C string early.
    FUZZ_CHECK(std::string(arg) == want[count].substr(0, want[count].find('\0')));
    previousEnd = static_cast<const char*>(end) + 1;
  }
  FUZZ_CHECK(count == want.size());
  delete[] args;
  return 0;
}
