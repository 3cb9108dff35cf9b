// Replace-all, UTF-8 validation and integer-to-text, each against standard-library peers on the
// same inputs in the same run. Compare within one run only: the machine is shared.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/convert_int.h"
#include "support/fast_find_replace.h"
#include "support/utf8_util.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Replace-all

constexpr std::size_t kAll = Lintara::FastReplace<char>::kAll;

// One pattern per measured length; the 9, 13 and 16 byte ones are the real placeholders.
const std::string& PatternOfLength(int length) {
  // Function-local statics are built once, on the first call, so the returned references stay
  // valid for the whole run.
  static const std::string p1 = "%", p4 = "@UN@", p9 = "@CORVANE@", p13 = "@SERVICENAME@",
                           p16 = "@SERVICEPIDFILE@",
                           p64 = "@" +
                                 std::string("SUPERVISOR_COMMAND_LINE_WITH_ALL_ITS_ARGUMENTS_") +
                                 "AND_OPTIONS__@";
  switch (length) {
    case 1:
      return p1;
    case 4:
      return p4;
    case 9:
      return p9;
    case 13:
      return p13;
    case 16:
      return p16;
    // Every length without a case of its own ends up here, so a length added to ReplaceArgs needs
    // a case too, or it would silently measure p64 again.
    default:
      return p64;
  }
}

// Ends in the middle of a comment line on purpose: TemplateText appends the longest pattern and
// the newline that complete it.
const char kUnitText[] =
    "[Unit]\n"
    "Description=Service @SERVICENAME@ supervised by corvane\n"
    "After=network.target remote-fs.target nss-lookup.target\n"
    "Documentation=man:corvane(8)\n"
    "\n"
    "[Service]\n"
    "Type=forking\n"
    "PIDFile=@SERVICEPIDFILE@\n"
    "ExecStart=@CORVANE@ start @SERVICENAME@\n"
    "ExecStop=@CORVANE@ stop @SERVICENAME@\n"
    "ExecReload=@CORVANE@ reload @SERVICENAME@\n"
    "Restart=no\n"
    "TimeoutStopSec=infinity\n"
    "KillMode=process\n"
    "# The supervisor writes @SERVICEPIDFILE@ once its child runs; the init system reads the\n"
    "# first line only. Status: @CORVANE@ status @SERVICENAME@ (waits with @CORVANE@ waitfor).\n"
    "# Marker lines for the other measured pattern lengths: %, @UN@, ";

// Must stay free of '%' and '@', the characters the patterns start with; otherwise the data set
// built without occurrences would contain hits.
const char kFiller[] =
    "Environment=LANG=C.UTF-8 LC_ALL=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin\n"
    "# Lines of ordinary configuration text between the placeholders, with the usual mix of\n"
    "# letters, digits, punctuation and the occasional long word like reconfiguration.\n"
    "LimitNOFILE=65536\nNice=0\nWorkingDirectory=/var/lib/service\nUser=root\nGroup=root\n";

// About 1 KiB of unit template: every measured pattern occurs a few times.
std::string TemplateText() {
  std::string text = kUnitText;
  text += PatternOfLength(64) + "\n";
  text += "# again: % and @UN@ and " + PatternOfLength(64) + "\n";
  text += "# once more: %@UN@\n";
  return text;
}

// 1 MiB of configuration-like filler holding the pattern `occurrences` times, evenly spread.
std::string BigText(const std::string& pattern, int occurrences) {
  const std::size_t size = 1 << 20;
  std::string text;
  // The last round can add a pattern and one filler character beyond size; the extra room keeps
  // that from reallocating.
  text.reserve(size + 4096);
  // For 1000 occurrences the step is 1048576 / 1000 = 1048, so patterns start at 524, 1572, 2620
  // and so on. The test also avoids dividing by zero.
  const std::size_t step = occurrences > 0 ? size / occurrences : size;
  std::size_t next = step / 2;
  std::size_t fill = 0;
  while (text.size() < size) {
    if (occurrences > 0 && text.size() >= next) {
      text += pattern;
      next += step;
    }
    text += kFiller[fill];
    // The filler wraps before its terminating NUL, which sizeof counts.
    fill = (fill + 1) % (sizeof kFiller - 1);
  }
  return text;
}

// Builds each input on first use and keeps it, so the three replace benchmarks read identical
// bytes. The template does not depend on length and is simply stored once per length.
const std::string& Dataset(int which, int length) {
  // Indexed directly: which must be 0 to 2 and length 0 to 64. An empty string marks an entry not
  // built yet.
  static std::string cache[3][65];
  std::string& text = cache[which][length];
  if (text.empty()) {
    if (which == 0)
      text = TemplateText();
    if (which == 1)
      text = BigText(PatternOfLength(length), 1000);
    if (which == 2)
      text = BigText(PatternOfLength(length), 0);
  }
  return text;
}

// Twelve bytes: longer than the patterns of 1, 4 and 9 bytes and shorter than the others, so both
// growing and shrinking output is measured.
const char kReplacement[] = "web-frontend";

// Copies the text before each match, then the replacement, and resumes behind the match, so
// matches never overlap. The pattern must not be empty, since an empty match would not move the
// position forward.
std::string MemmemReplace(const std::string& data, const std::string& pattern,
                          const std::string& with, std::size_t* count) {
  std::string out;
  // The same slack ReplaceAll ends up with: its own reserve of 50 times the growth is at most 50 *
  // 11 = 550 here, below the 1024 passed to it.
  out.reserve(data.size() + 1024);
  const char* at = data.data();
  const char* end = at + data.size();
  *count = 0;
  for (;;) {
    const void* hit =
        memmem(at, static_cast<std::size_t>(end - at), pattern.data(), pattern.size());
    if (hit == nullptr)
      break;
    const char* match = static_cast<const char*>(hit);
    out.append(at, match);
    out += with;
    at = match + pattern.size();
    ++*count;
  }
  // The tail after the last match, or the whole input when nothing matched.
  out.append(at, end);
  return out;
}

// The same algorithm on std::string positions instead of pointers; here too the pattern must not
// be empty.
std::string FindReplace(const std::string& data, const std::string& pattern,
                        const std::string& with, std::size_t* count) {
  std::string out;
  out.reserve(data.size() + 1024);
  std::size_t at = 0;
  *count = 0;
  for (std::size_t hit; (hit = data.find(pattern, at)) != std::string::npos;
       at = hit + pattern.size()) {
    out.append(data, at, hit - at);
    out += with;
    ++*count;
  }
  // When a match ends the data, at equals data.size(), which append accepts and treats as nothing
  // to add.
  out.append(data, at, std::string::npos);
  return out;
}

const char* const kDatasetNames[] = {"template1K", "1MiB_1000hits", "1MiB_nohits"};

// Throughput counts input bytes, not output bytes. The hits counter shows whether the three
// implementations replaced equally often.
void SetLabel(benchmark::State& state, const std::string& data, std::size_t count) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["hits"] = static_cast<double>(count);
}

void BM_ReplaceAll(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0)), length = static_cast<int>(state.range(1));
  // Fetched before the loop, so building the input is not timed.
  const std::string& data = Dataset(which, length);
  const std::string& pattern = PatternOfLength(length);
  std::size_t count = 0;
  for (auto _ : state) {
    char* result = nullptr;
    std::size_t size = 0;
    // Both kAll sizes make ReplaceAll measure pattern and replacement up to their NUL on every
    // call, which is part of the timed work; the third kAll means no limit.
    count = Lintara::FastReplace<char>::ReplaceAll(result, size, data.data(), data.size(),
                                                   pattern.c_str(), kAll, kReplacement, kAll, kAll,
                                                   1024, 1, true);
    benchmark::DoNotOptimize(result);
    // ReplaceAll hands over a new[] array, so each round must free it. The peers' strings are
    // likewise destroyed inside the timed loop.
    delete[] result;
  }
  SetLabel(state, data, count);
}

void BM_MemmemReplace(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0)), length = static_cast<int>(state.range(1));
  const std::string& data = Dataset(which, length);
  const std::string& pattern = PatternOfLength(length);
  std::size_t count = 0;
  for (auto _ : state) {
    std::string out = MemmemReplace(data, pattern, kReplacement, &count);
    benchmark::DoNotOptimize(out.data());
  }
  SetLabel(state, data, count);
}

void BM_FindReplace(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0)), length = static_cast<int>(state.range(1));
  const std::string& data = Dataset(which, length);
  const std::string& pattern = PatternOfLength(length);
  std::size_t count = 0;
  for (auto _ : state) {
    std::string out = FindReplace(data, pattern, kReplacement, &count);
    benchmark::DoNotOptimize(out.data());
  }
  SetLabel(state, data, count);
}

// Registers 3 * 6 = 18 combinations. The order of the pair must match range(0) and range(1) in the
// benchmarks.
void ReplaceArgs(benchmark::internal::Benchmark* b) {
  for (int which = 0; which < 3; ++which)
    for (int length : {1, 4, 9, 13, 16, 64})
      b->Args({which, length});
  b->ArgNames({"data", "len"});
}

BENCHMARK(BM_ReplaceAll)->Apply(ReplaceArgs);
BENCHMARK(BM_MemmemReplace)->Apply(ReplaceArgs);
BENCHMARK(BM_FindReplace)->Apply(ReplaceArgs);

// ---------------------------------------------------------------------------------------------
// UTF-8 validation

// An 8 KiB file name of printable ASCII, the path layer's typical input at its longest.
std::string AsciiName() {
  std::string name;
  const char part[] = "/var/lib/corvane/services/web-frontend_01.conf";
  // Grows by one character per round and stops at 8191, so that the terminator added below makes
  // exactly 8192 bytes.
  while (name.size() < 8191)
    name += part[name.size() % (sizeof part - 1)];
  name.resize(8191);
  name += '\0';  // the path layer converts the terminator too
  return name;
}

// 1 MiB of valid text: mostly ASCII words with Latin, Greek, CJK and emoji code points between.
std::string MixedText() {
  const char* pieces[] = {"plain words ",
                          "caf\xC3\xA9 ",
                          "\xCE\xB1\xCE\xB2\xCE\xB3 ",
                          "\xE6\x97\xA5\xE6\x9C\xAC ",
                          "\xF0\x9F\x98\x80 ",
                          "na\xC3\xAFve ",
                          "configuration=value\n"};
  // A fixed seed gives the same text in every run. The 7 below must equal the number of pieces; as
  // whole pieces are appended, no sequence is cut at the end.
  std::mt19937 rng(5);
  std::string text;
  while (text.size() < (1u << 20))
    text += pieces[rng() % 7];
  return text;
}

// The same acceptance rules as the converter, checked one byte at a time without copying.
bool ByteWiseValid(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t cp;
    // C0 and C1 are left out because they could only start overlong forms of ASCII; a stray
    // continuation byte falls through to the final else.
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    // Rejects a sequence cut off by the end before its bytes are read.
    if (n - i < length)
      return false;
    // Each continuation byte adds six bits: CE B1 starts with 0x0E and becomes 0x380 | 0x31 =
    // 0x3B1.
    for (std::size_t k = 1; k < length; ++k) {
      if ((s[i + k] & 0xC0) != 0x80)
        return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Smallest code point per sequence length. E0 80 AF decodes to 0x2F, below 0x800, and is
    // refused as overlong.
    static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[length] || cp > 0x10FFFF)
      return false;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0xFDD0 && cp <= 0xFDEF))
      return false;
    // Matches the last two code points of every plane, such as 0xFFFE and 0x1FFFF.
    if ((cp & 0xFFFE) == 0xFFFE)
      return false;
    // Only the very first code point is tested, as it has no character before it to combine with.
    if (i == 0 && Lintara::UTF8::Util::IsCombiningCodePoint(cp))
      return false;
    i += length;
  }
  return true;
}

const std::string& ValidationInput(int which) {
  static const std::string name = AsciiName(), mixed = MixedText();
  return which == 0 ? name : mixed;
}

// How the path layer uses the converter: convert into a same-size buffer and compare.
void BM_ConvertToUTF8Validate(benchmark::State& state) {
  const std::string& in = ValidationInput(static_cast<int>(state.range(0)));
  std::vector<char> out(in.size());
  bool valid = false;
  for (auto _ : state) {
    // Set again in each round because the call receives it together with the buffer and the result
    // is compared through it.
    std::size_t size = out.size();
    Lintara::UTF8::Util::ConvertToUTF8(in.data(), in.size(), 1, out.data(), size);
    // Sizes are compared first, so memcmp runs only over equal lengths.
    valid = size == in.size() && std::memcmp(out.data(), in.data(), size) == 0;
    benchmark::DoNotOptimize(valid);
  }
  if (!valid)
    state.SkipWithError("input unexpectedly invalid");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_ByteWiseValidate(benchmark::State& state) {
  const std::string& in = ValidationInput(static_cast<int>(state.range(0)));
  bool valid = false;
  for (auto _ : state) {
    valid = ByteWiseValid(reinterpret_cast<const unsigned char*>(in.data()), in.size());
    benchmark::DoNotOptimize(valid);
  }
  // ByteWiseValid returns at the first bad byte, so a rejected input would report a speed for work
  // not done.
  if (!valid)
    state.SkipWithError("input unexpectedly invalid");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

BENCHMARK(BM_ConvertToUTF8Validate)->Arg(0)->Arg(1)->ArgName("ascii8K0_mixed1M1");
BENCHMARK(BM_ByteWiseValidate)->Arg(0)->Arg(1)->ArgName("ascii8K0_mixed1M1");

// ---------------------------------------------------------------------------------------------
// Integer to text

// Process IDs and wait times (what the program writes), then full-range values.
const std::vector<std::uint64_t>& Numbers(int which) {
  static std::vector<std::uint64_t> small, full;
  std::vector<std::uint64_t>& v = which == 0 ? small : full;
  if (v.empty()) {
    std::mt19937_64 rng(11);
    // Small values stay below 2^22. The others are shifted right by 0 to 63 bits to vary their
    // lengths; unshifted, nearly all would have 19 or 20 digits.
    for (int i = 0; i < 1024; ++i)
      v.push_back(which == 0 ? rng() % 4194304 : rng() >> (rng() % 64));
  }
  return v;
}

void BM_ToString(benchmark::State& state) {
  const auto& numbers = Numbers(static_cast<int>(state.range(0)));
  // The largest 64-bit value needs 20 digits and a terminator, so 32 bytes always suffice.
  char buf[32];
  for (auto _ : state) {
    for (std::uint64_t n : numbers) {
      // Radix 10 without a separator takes ToString's direct path, which writes in place without
      // the scratch buffer.
      Lintara::Convert::Int::ToString(buf, sizeof buf, n, '\0', 10);
      benchmark::DoNotOptimize(buf);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * numbers.size()));
}

// std::to_chars writes no terminator, so the end passed to it leaves one byte free for the NUL.
void BM_ToChars(benchmark::State& state) {
  const auto& numbers = Numbers(static_cast<int>(state.range(0)));
  char buf[32];
  for (auto _ : state) {
    for (std::uint64_t n : numbers) {
      // Terminated like ToString's text, so both produce the same bytes.
      *std::to_chars(buf, buf + sizeof buf - 1, n).ptr = '\0';
      benchmark::DoNotOptimize(buf);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * numbers.size()));
}

void BM_Snprintf(benchmark::State& state) {
  const auto& numbers = Numbers(static_cast<int>(state.range(0)));
  char buf[32];
  for (auto _ : state) {
    for (std::uint64_t n : numbers) {
      // The cast matches %llu on platforms where uint64_t is unsigned long.
      std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(n));
      benchmark::DoNotOptimize(buf);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * numbers.size()));
}

BENCHMARK(BM_ToString)->Arg(0)->Arg(1)->ArgName("pids0_full1");
BENCHMARK(BM_ToChars)->Arg(0)->Arg(1)->ArgName("pids0_full1");
BENCHMARK(BM_Snprintf)->Arg(0)->Arg(1)->ArgName("pids0_full1");

}  // namespace

// Defines main, which runs the benchmarks registered above.
BENCHMARK_MAIN();
