// What every fuzz target shares: a property check that stops the run with the failed condition,
// a reader that takes bytes off the front of the input, and the line model of the line reader.
#ifndef CORVANE_TESTS_FUZZ_FUZZ_CHECK_H
#define CORVANE_TESTS_FUZZ_FUZZ_CHECK_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace corvane_fuzz {

/// Prints the property that did not hold and aborts, which libFuzzer records as a finding.
[[noreturn]] inline void Fail(const char* condition, const char* file, int line) {
  std::printf("property failed: %s (%s:%d)\n", condition, file, line);
  std::fflush(stdout);
  std::abort();
}

#define FUZZ_CHECK(condition)                             \
  do {                                                    \
    if (!(condition))                                     \
      corvane_fuzz::Fail(#condition, __FILE__, __LINE__); \
  } while (0)

/// Takes parameters off the front of the fuzz input; past the end every read gives 0.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  std::uint64_t Bytes(int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
      value = (value << 8) | Byte();
    return value;
  }

  /// Everything not yet taken.
  std::string Rest() {
    std::string rest(reinterpret_cast<const char*>(data_ + pos_), size_ - pos_);
    pos_ = size_;
    return rest;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

/// The lines a file holds: ended by LF, CR LF or a CR alone, the last one possibly unended,
/// zero bytes read as blanks.
inline std::vector<std::string> ModelLines(const std::string& content) {
  std::vector<std::string> lines;
  std::string line;
  bool open = false;
  for (std::size_t i = 0; i < content.size(); ++i) {
    const char c = content[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n')
        ++i;
      lines.push_back(line);
      line.clear();
      open = false;
      continue;
    }
    line.push_back(c == '\0' ? ' ' : c);
    open = true;
  }
  if (open)
    lines.push_back(line);
  return lines;
}

}  // namespace corvane_fuzz

#endif
