// ReplaceAll and FastFind over arbitrary data, patterns and replacements: FastFind must find
// exactly the positions a plain search finds, and ReplaceAll must give what a plain left-to-right
// replacement of non-overlapping matches gives, with or without memcmp, for any limit and growth.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/fast_find_replace.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using Finder = Lintara::FastFind<char>;
using Replacer = Lintara::FastReplace<char>;

std::vector<std::size_t> PlainFindAll(const std::string& data, const std::string& pattern) {
  std::vector<std::size_t> at;
  if (pattern.empty())
    return at;
  for (std::size_t p = data.find(pattern); p != std::string::npos; p = data.find(pattern, p + 1))
    at.push_back(p);
  return at;
}

// Replaces the first limit matches; past the limit the data is kept as it is.
std::string PlainReplace(const std::string& data, const std::string& pattern,
                         const std::string& with, std::size_t limit, std::size_t& count) {
  count = 0;
  if (pattern.empty())
    return data;
  std::string out;
  std::size_t from = 0;
  for (std::size_t p = data.find(pattern); p != std::string::npos && count < limit;
       p = data.find(pattern, from)) {
    out.append(data, from, p - from).append(with);
    from = p + pattern.size();
    ++count;
  }
  return out.append(data, from, std::string::npos);
}

std::string Take(corvane_fuzz::Input& input, std::string& rest, std::size_t maxLength) {
  const std::size_t length = std::min<std::size_t>(input.Byte() % (maxLength + 1), rest.size());
  std::string taken = rest.substr(0, length);
  rest.erase(0, length);
  return taken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane_fuzz::Input input(data, size);
  const std::uint8_t flags = input.Byte();
  const std::uint8_t patternLength = input.Byte();
  const std::uint8_t withLength = input.Byte();
  const std::size_t limit = (flags & 1) ? input.Byte() % 8 : Replacer::kAll;
  const std::size_t grow = (flags & 2) ? input.Byte() % 4 : 1024;
  const std::size_t extra = (flags & 4) ? input.Byte() % 3 : 1;
  const bool useMemCmp = (flags & 8) != 0;
  std::string rest = input.Rest();
  corvane_fuzz::Input lengths(&patternLength, 1);
  // Long patterns (past 1024 interior bytes the rarity scan allocates) come from the 0x10 flag.
  const std::string pattern =
      (flags & 0x10) ? Take(lengths, rest, 255) + rest.substr(0, 1100) : Take(lengths, rest, 255);
  corvane_fuzz::Input withLengths(&withLength, 1);
  const std::string with = Take(withLengths, rest, 255);
  const std::string& text = rest;

  Finder finder;
  finder.SetPattern(pattern.data(), pattern.size());
  finder.SetData(text.data(), text.size());
  std::vector<std::size_t> found;
  for (const char* p = finder.FindNext(useMemCmp); p != nullptr; p = finder.FindNext(useMemCmp)) {
    FUZZ_CHECK(p >= text.data() && p + pattern.size() <= text.data() + text.size());
    found.push_back(static_cast<std::size_t>(p - text.data()));
  }
  FUZZ_CHECK(found == PlainFindAll(text, pattern));
  for (int which = 1; which <= 3; ++which) {
    const std::size_t offset = finder.CheckOffset(which);
    FUZZ_CHECK(offset == static_cast<std::size_t>(-1) ||
               (offset > 0 && offset + 1 < pattern.size()));
  }

  std::size_t wantCount = 0;
  const std::string want = PlainReplace(text, pattern, with, limit, wantCount);
  char* result = nullptr;
  std::size_t resultSize = 0;
  const std::size_t count =
      Replacer::ReplaceAll(result, resultSize, text.data(), text.size(), pattern.data(),
                           pattern.size(), with.data(), with.size(), limit, grow, extra, useMemCmp);
  FUZZ_CHECK(result != nullptr);
  FUZZ_CHECK(count == wantCount);
  FUZZ_CHECK(std::string(result, resultSize) == want);
  // The extra units behind the content belong to the caller: writing them must be safe.
  std::memset(result + resultSize, 0, extra);
  delete[] result;
  return 0;
}
