// Number text is built backwards in a local scratch buffer, least significant digit first, and
// copied to the caller's buffer once its length is known to fit; number text is read forwards,
// one digit at a time.
#include "support/convert_int.h"

#include <cstring>

namespace Lintara {
namespace Convert {

namespace {

// 64 binary digits and 21 separators is the longest text.
constexpr std::size_t kScratch = 96;

constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Radix 10 without grouping, the form the program itself writes: two digits per division.
char* DecimalBackwards(char* p, std::uint64_t n) {
  while (n >= 100) {
    const unsigned pair = static_cast<unsigned>(n % 100) * 2;
    n /= 100;
    *--p = kPairs[pair + 1];
    *--p = kPairs[pair];
  }
  if (n >= 10) {
    const unsigned pair = static_cast<unsigned>(n) * 2;
    *--p = kPairs[pair + 1];
    *--p = kPairs[pair];
  } else {
    *--p = static_cast<char>('0' + n);
  }
  return p;
}

// Number of decimal digits of n (1 for 0): the bit length gives log10 to within one.
unsigned DecimalDigits(std::uint64_t n) {
  static constexpr std::uint64_t kPow10[20] = {1ull,
                                               10ull,
                                               100ull,
                                               1000ull,
                                               10000ull,
                                               100000ull,
                                               1000000ull,
                                               10000000ull,
                                               100000000ull,
                                               1000000000ull,
                                               10000000000ull,
                                               100000000000ull,
                                               1000000000000ull,
                                               10000000000000ull,
                                               100000000000000ull,
                                               1000000000000000ull,
                                               10000000000000000ull,
                                               100000000000000000ull,
                                               1000000000000000000ull,
                                               10000000000000000000ull};
  const unsigned bits = 64 - static_cast<unsigned>(__builtin_clzll(n | 1));
  const unsigned guess = (bits * 1233) >> 12;  // 1233 / 4096 is just above log10(2)
  return guess + (n >= kPow10[guess] ? 1 : 0) + (n == 0 ? 1 : 0);
}

// Any radix, Sep (unless NUL) after every third digit that has more digits before it. A
// constant radix lets the compiler replace the division.
template <unsigned kRadix>
char* GroupedBackwards(char* p, std::uint64_t n, char sep, unsigned radix = kRadix) {
  unsigned count = 0;
  for (;;) {
    *--p = kDigits[n % radix];
    n /= radix;
    if (n == 0)
      return p;
    if (sep != '\0' && ++count % 3 == 0)
      *--p = sep;
  }
}

// Digits of n ending at end (n may be 0); returns where they start.
char* DigitsBackwards(char* end, std::uint64_t n, char sep, unsigned radix) {
  if (radix == 10)
    return sep == '\0' ? DecimalBackwards(end, n) : GroupedBackwards<10>(end, n, sep);
  if (radix == 16)
    return GroupedBackwards<16>(end, n, sep);
  if (radix == 8)
    return GroupedBackwards<8>(end, n, sep);
  if (radix == 2)
    return GroupedBackwards<2>(end, n, sep);
  return GroupedBackwards<0>(end, n, sep, radix);
}

// Copies the text [from, to) and its terminator into Str when they fit in Size bytes.
bool Deliver(char* Str, std::size_t Size, const char* from, const char* to) {
  const std::size_t length = static_cast<std::size_t>(to - from);
  if (length >= Size)
    return false;
  std::memcpy(Str, from, length);
  Str[length] = '\0';
  return true;
}

// The unit of a byte count: its power of 1024 (0 = bytes, 6 = EB).
unsigned UnitOf(std::uint64_t num, bool decimals) {
  if (num <= 1023)
    return 0;
  unsigned unit = 1;
  if (decimals) {
    // The next unit starts at 1000 of the current one, so the integer part stays below 1000.
    while (unit < 6 && num >= 1000ull << (10 * unit))
      ++unit;
  } else {
    while (unit < 6 && num >= 1ull << (10 * (unit + 1)))
      ++unit;
  }
  return unit;
}

// Writes the first count decimal digits of remainder / 2^shift by long division: remainder is
// below 2^shift <= 2^60, so ten times it never overflows, and the digits are the exact truncated
// fraction however many are asked for.
void FractionDigits(char* out, std::size_t count, std::uint64_t remainder, unsigned shift) {
  const std::uint64_t mask = (1ull << shift) - 1;
  for (std::size_t i = 0; i < count; ++i) {
    remainder *= 10;
    out[i] = static_cast<char>('0' + (remainder >> shift));
    remainder &= mask;
  }
}

bool BadRadixOrSize(std::size_t size, std::size_t radix) {
  return radix < 2 || radix > 36 || size < 2;
}

}  // namespace

bool Int::ToString(char* Str, std::size_t Size, std::uint64_t Num, char Sep, std::size_t Radix) {
  if (BadRadixOrSize(Size, Radix))
    return false;
  if (Radix == 10 && Sep == '\0') {
    // The program's own form: the length is known first, so the digits go straight in place.
    const unsigned length = DecimalDigits(Num);
    if (length >= Size)
      return false;
    Str[length] = '\0';
    DecimalBackwards(Str + length, Num);
    return true;
  }
  char scratch[kScratch];
  char* const end = scratch + kScratch;
  return Deliver(Str, Size, DigitsBackwards(end, Num, Sep, static_cast<unsigned>(Radix)), end);
}

bool Int::ToString(char* Str, std::size_t Size, std::int64_t Num, char Sep, std::size_t Radix) {
  if (Num >= 0)
    return ToString(Str, Size, static_cast<std::uint64_t>(Num), Sep, Radix);
  if (Size <= 1)
    return false;
  Str[0] = '-';
  // Negated as unsigned, so the most negative value comes out as 2^63.
  return ToString(Str + 1, Size - 1, 0 - static_cast<std::uint64_t>(Num), Sep, Radix);
}

bool Int::ToFilesizeString(char* Str, std::size_t Size, std::uint64_t Num, std::size_t NumDecimals,
                           char Sep, char DecimalPoint, char UnitSep, const char* BytesStr) {
  const std::size_t bytesLength = std::strlen(BytesStr);
  if (Size < bytesLength + 5)
    return false;
  const unsigned unit = UnitOf(Num, NumDecimals != 0);
  if (unit <= 1)
    NumDecimals = 0;  // bytes are whole, and KB never shows decimals
  const unsigned shift = 10 * unit;

  char scratch[kScratch];
  char* const end = scratch + kScratch;
  const char* digits = DigitsBackwards(end, Num >> shift, Sep, 10);
  const std::size_t digitsLength = static_cast<std::size_t>(end - digits);
  const std::size_t unitLength = unit == 0 ? bytesLength : 2;
  // Integer part, decimals, unit separator, unit text and terminator must all fit.
  const std::size_t room = Size - 1;
  std::size_t need = digitsLength + (UnitSep != '\0' ? 1 : 0) + unitLength;
  if (need > room || (NumDecimals != 0 && NumDecimals >= room - need))
    return false;
  if (NumDecimals != 0)
    need += NumDecimals + 1;

  char* out = Str;
  std::memcpy(out, digits, digitsLength);
  out += digitsLength;
  if (NumDecimals != 0) {
    *out++ = DecimalPoint;
    FractionDigits(out, NumDecimals, Num & ((1ull << shift) - 1), shift);
    out += NumDecimals;
  }
  if (UnitSep != '\0')
    *out++ = UnitSep;
  if (unit == 0) {
    std::memcpy(out, BytesStr, bytesLength);
  } else {
    out[0] = "KMGTPE"[unit - 1];
    out[1] = 'B';
  }
  Str[need] = '\0';
  return true;
}

bool Int::ToFilesizeString(char* Str, std::size_t Size, std::int64_t Num, std::size_t NumDecimals,
                           char Sep, char DecimalPoint, char UnitSep, const char* BytesStr) {
  if (Num >= 0)
    return ToFilesizeString(Str, Size, static_cast<std::uint64_t>(Num), NumDecimals, Sep,
                            DecimalPoint, UnitSep, BytesStr);
  if (Size <= 1)
    return false;
  Str[0] = '-';
  return ToFilesizeString(Str + 1, Size - 1, 0 - static_cast<std::uint64_t>(Num), NumDecimals, Sep,
                          DecimalPoint, UnitSep, BytesStr);
}

namespace {

// The digit c stands for in bases up to 36; 36 for anything else.
unsigned DigitValue(char c) {
  if (c >= '0' && c <= '9')
    return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z')
    return static_cast<unsigned>(c - 'a') + 10;
  if (c >= 'A' && c <= 'Z')
    return static_cast<unsigned>(c - 'A') + 10;
  return 36;
}

}  // namespace

ParsedNumber Int::FromString(const char* Text, const NumberForm& Form) {
  ParsedNumber number;
  number.End = Text;
  const char* p = Text;
  if (Form.Blanks) {
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
      ++p;
  }
  if (Form.Sign && (*p == '-' || *p == '+'))
    number.Negative = *p++ == '-';
  unsigned base = 10;
  if (Form.Prefixes && *p == '0') {
    base = 8;
    // "0x" without a hexadecimal digit after it is the number 0 followed by other text.
    if ((p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16) {
      base = 16;
      p += 2;
    }
  }
  for (unsigned digit = DigitValue(*p); digit < base; digit = DigitValue(*++p)) {
    number.Digits = true;
    if (number.Magnitude > (UINT64_MAX - digit) / base)
      number.Overflow = true;
    else if (!number.Overflow)
      number.Magnitude = number.Magnitude * base + digit;
  }
  if (number.Overflow)
    number.Magnitude = UINT64_MAX;
  if (number.Digits)
    number.End = p;
  return number;
}

}  // namespace Convert
}  // namespace Lintara
