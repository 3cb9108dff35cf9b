// The stored-command-line round trip: any argument vector encoded by
// AppendStoredCommandLine comes back from ExtractArgs unchanged when the
// encoder reports that it fitted, and an encoding that did not fit fills the
// line to its capacity.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using Line = Lintara::StaticMixedVar<char[8192]>;

// Arguments are C strings, so the input's zero bytes separate them.
std::vector<std::string> SplitAtZero(const std::string& text) {
  std::vector<std::string> args;
  if (text.empty())
    return args;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0') {
      args.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

// Two quotes and one separator per argument, four bytes for each inner quote.
std::size_t EncodedSize(const std::vector<std::string>& args) {
  std::size_t size = args.empty() ? 0 : args.size() - 1;
  for (const std::string& arg : args) {
    size += arg.size() + 2;
    for (char c : arg) {
      if (c == '\'')
        size += 3;
    }
  }
  return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane_fuzz::Input input(data, size);
  // An optional prefix stands for the "cmd=" or "action_NAME=" the line starts
  // with.
  const std::size_t prefixLength = input.Byte() % 16;
  const std::vector<std::string> want = SplitAtZero(input.Rest());
  std::vector<char*> argv;
  for (const std::string& arg : want)
    argv.push_back(const_cast<char*>(arg.c_str()));

  Line line;
  for (std::size_t i = 0; i < prefixLength; ++i)
    line.AppendChar('k');
  const bool fits = AppendStoredCommandLine(line, argv.data(), static_cast<int>(argv.size()));
  const std::size_t needed = prefixLength + EncodedSize(want);
  if (!fits) {
    FUZZ_CHECK(needed > Line::Capacity - 1);
    FUZZ_CHECK(line.Length == Line::Capacity - 1);
    return 0;
  }
  FUZZ_CHECK(line.Length == needed);
  FUZZ_CHECK(line.Data[line.Length] == '\0');

  // Split the stored value alone, as the reader does after the key's "=".
  Line value;
  value.SetText(line.Data + prefixLength);
  FUZZ_CHECK(value.Length == line.Length - prefixLength);
  char** args = ExtractArgs(value);
  if (want.empty()) {
    FUZZ_CHECK(args == nullptr);
    return 0;
  }
  FUZZ_CHECK(args != nullptr);
  std::size_t count = 0;
  for (; args[count] != nullptr; ++count) {
    FUZZ_CHECK(count < want.size());
    FUZZ_CHECK(want[count] == args[count]);
  }
  FUZZ_CHECK(count == want.size());
  delete[] args;
  return 0;
}
