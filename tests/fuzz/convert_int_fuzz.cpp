// ToString and ToFilesizeString over arbitrary numbers, radices, separators and buffer sizes:
// the text must be exactly the number's digits (grouped as asked) when it fits, never written
// past the buffer, read back to the same number, and refused exactly when it does not fit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "support/convert_int.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using Lintara::Convert::Int;

// Test buffers carry this filler behind the size given to the converter. It is not zero, so even a
// lone terminator written one byte too far shows up.
constexpr char kGuard = '\x5a';
constexpr std::size_t kGuardBytes = 32;

// Digits come out lowest first and go in at the front. Grouping is by three in any radix, so
// 1234567 with ',' gives "1,234,567". The do-while makes 0 give "0".
std::string Digits(std::uint64_t num, unsigned radix, char sep) {
  std::string out;
  int count = 0;
  do {
    if (sep != '\0' && count > 0 && count % 3 == 0)
      out.insert(out.begin(), sep);
    out.insert(out.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[num % radix]);
    num /= radix;
    ++count;
  } while (num != 0);
  return out;
}

std::string Sign(bool negative) {
  return negative ? std::string("-") : std::string();
}

// The byte count in units of 1024 with exact truncated decimals (128-bit arithmetic).
std::string Filesize(std::uint64_t num, std::size_t decimals, char sep, char point, char unitSep,
                     const std::string& bytes) {
  if (num <= 1023) {
    std::string out = Digits(num, 10, sep);
    if (unitSep != '\0')
      out += unitSep;
    return out + bytes;
  }
  unsigned unit = 1;
  // Without decimals the unit steps up at a full 1024, so 1048575 stays "1023KB". With decimals it
  // steps up at 1000, so 1024000 becomes "0.97MB" with two. Stopping at unit 6 keeps the shifts
  // within 64 bits.
  if (decimals == 0) {
    while (unit < 6 && num >= (1ull << (10 * (unit + 1))))
      ++unit;
  } else {
    while (unit < 6 && num >= (1000ull << (10 * unit)))
      ++unit;
  }
  // KB never shows decimals: 1536 gives "1KB". This must follow the unit choice, which depends on
  // the decimals asked for.
  if (unit == 1)
    decimals = 0;
  const unsigned shift = 10 * unit;
  std::string out = Digits(num >> shift, 10, sep);
  if (decimals != 0) {
    out += point;
    unsigned __int128 remainder = num & ((1ull << shift) - 1);
    // Each round moves one decimal digit above the shift and then masks it off. For 1572864 the
    // remainder 524288 gives 5, then 0: "1.50MB", cut and not rounded.
    for (std::size_t i = 0; i < decimals; ++i) {
      remainder *= 10;
      out += static_cast<char>('0' + static_cast<int>(remainder >> shift));
      remainder &= (static_cast<unsigned __int128>(1) << shift) - 1;
    }
  }
  if (unitSep != '\0')
    out += unitSep;
  out += "KMGTPE"[unit - 1];
  return out + "B";
}

bool GuardIntact(const std::string& buffer, std::size_t size) {
  return buffer.compare(size, kGuardBytes, std::string(kGuardBytes, kGuard)) == 0;
}

void CheckToString(std::uint64_t bits, bool isSigned, char sep, std::size_t radix,
                   std::size_t size) {
  // The guard bytes also keep &buffer[0] valid when size is 0.
  std::string buffer(size + kGuardBytes, kGuard);
  const bool negative = isSigned && static_cast<std::int64_t>(bits) < 0;
  const bool ok = isSigned
                      ? Int::ToString(&buffer[0], size, static_cast<std::int64_t>(bits), sep, radix)
                      : Int::ToString(&buffer[0], size, bits, sep, radix);
  // Checked before any return, so refused calls are held to the bound too.
  FUZZ_CHECK(GuardIntact(buffer, size));
  const bool radixOk = radix >= 2 && radix <= 36;
  // Returning here also keeps Digits from dividing by 0 or indexing past its 36 digits.
  if (!radixOk) {
    FUZZ_CHECK(!ok);
    return;
  }
  // Unsigned negation also works for the lowest int64, whose magnitude 2^63 has no signed form.
  const std::uint64_t magnitude = negative ? 0 - bits : bits;
  const std::string want = Sign(negative) + Digits(magnitude, static_cast<unsigned>(radix), sep);
  // The unsigned part needs a buffer of at least two bytes of its own.
  const bool fits = want.size() + 1 <= size && size - (negative ? 1 : 0) >= 2;
  // Equality catches a needless refusal as well as a false success. "-7" needs 3 bytes. At size 0
  // the first condition already fails, so the wrapped subtraction is never reached.
  FUZZ_CHECK(ok == fits);
  if (!ok)
    return;
  FUZZ_CHECK(std::strcmp(buffer.c_str(), want.c_str()) == 0);
  if (sep == '\0' && radix >= 2) {
    // Read back: the digits name the same number.
    std::uint64_t back = 0;
    for (const char* p = buffer.c_str() + (negative ? 1 : 0); *p != '\0'; ++p)
      back = back * radix + static_cast<std::uint64_t>(*p <= '9' ? *p - '0' : *p - 'A' + 10);
    FUZZ_CHECK(back == magnitude);
  }
}

void CheckFilesize(std::uint64_t bits, bool isSigned, std::size_t decimals, char sep, char point,
                   char unitSep, const std::string& bytes, std::size_t size) {
  std::string buffer(size + kGuardBytes, kGuard);
  const bool negative = isSigned && static_cast<std::int64_t>(bits) < 0;
  const bool ok = isSigned
                      ? Int::ToFilesizeString(&buffer[0], size, static_cast<std::int64_t>(bits),
                                              decimals, sep, point, unitSep, bytes.c_str())
                      : Int::ToFilesizeString(&buffer[0], size, bits, decimals, sep, point, unitSep,
                                              bytes.c_str());
  FUZZ_CHECK(GuardIntact(buffer, size));
  const std::uint64_t magnitude = negative ? 0 - bits : bits;
  const std::string want =
      Sign(negative) + Filesize(magnitude, decimals, sep, point, unitSep, bytes);
  const std::size_t own = size - (negative ? 1 : 0);
  // The converter is expected to want bytes.size() + 5 bytes after the sign, even for shorter
  // text: 7 with suffix "B" needs 3 bytes but is refused below 6.
  const bool fits = want.size() + 1 <= size && own >= bytes.size() + 5 && (!negative || size > 1);
  FUZZ_CHECK(ok == fits);
  if (ok)
    FUZZ_CHECK(std::strcmp(buffer.c_str(), want.c_str()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane_fuzz::Input input(data, size);
  const std::uint64_t bits = input.Bytes(8);
  const std::uint8_t flags = input.Byte();
  const bool isSigned = (flags & 1) != 0;
  // Separators are printable, so a separator never reads as the end of the text.
  const char sep = (flags & 2) ? static_cast<char>(0x20 + input.Byte() % 0x5F) : '\0';
  const char unitSep = (flags & 4) ? static_cast<char>(0x20 + input.Byte() % 0x5F) : '\0';
  const char point = static_cast<char>(0x20 + input.Byte() % 0x5F);
  // 0 to 39 covers the valid radices and refused ones on both sides.
  const std::size_t radix = input.Byte() % 40;
  // Up to 99 bytes leaves room for the longest ToString text: 64 binary digits, 21 separators,
  // sign and terminator make 87.
  const std::size_t bufferSize = input.Byte() % 100;
  const std::size_t decimals = input.Byte() % 24;
  std::string bytes = input.Rest().substr(0, 16);
  // The converter gets a C string, so the model's suffix must end at the same zero byte.
  bytes = bytes.substr(0, bytes.find('\0'));

  CheckToString(bits, isSigned, sep, radix, bufferSize);
  // Radix 10 runs on every input, whatever radix was drawn.
  CheckToString(bits, isSigned, sep, 10, bufferSize);
  CheckFilesize(bits, isSigned, decimals, sep, point, unitSep, bytes, bufferSize);
  return 0;
}
