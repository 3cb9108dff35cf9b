// UTF-8 conversion and walking. The path layer runs every file name through ConvertToUTF8 and
// refuses it when the bytes change, so the UTF-8 to UTF-8 walk is the hot path: the part of the
// input that converts to itself is found by reading alone (ASCII a word at a time) and copied in
// one piece; only what must change goes a code point at a time.
#include "support/utf8_util.h"

#include <cstring>
#include <new>

namespace Lintara {
namespace UTF8 {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

bool IsContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Surrogates, the U+FDD0 block, xxFFFE/xxFFFF and everything past the last plane.
bool IsRefused(std::uint32_t cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF)
    return true;
  if (cp >= 0xFDD0 && cp <= 0xFDEF)
    return true;
  if ((cp & 0xFFFE) == 0xFFFE)
    return true;
  return cp > 0x10FFFF;
}

// Refusal plus the leading-combining rule, shared by every encoder.
bool MayAppend(std::uint32_t cp, std::size_t size) {
  return !IsRefused(cp) && !(size == 0 && Util::IsCombiningCodePoint(cp));
}

// False when count units do not fit behind size in a buffer of capacity units.
bool HasRoom(std::size_t size, std::size_t count, std::size_t capacity) {
  return size <= capacity && capacity - size >= count;
}

// Reads one multi-byte sequence whose lead byte is at i (bytes below n only). Returns its length,
// or 0 when the lead byte starts no complete sequence of continuation bytes. No overlong or range
// test: callers decide what the value may be.
std::size_t DecodeMultiByte(const unsigned char* s, std::size_t i, std::size_t n,
                            std::uint32_t& cp) {
  const unsigned char b = s[i];
  if ((b & 0xE0) == 0xC0) {
    if (i + 1 >= n || !IsContinuation(s[i + 1]))
      return 0;
    cp = (std::uint32_t(b & 0x1F) << 6) | (s[i + 1] & 0x3F);
    return 2;
  }
  if ((b & 0xF0) == 0xE0) {
    if (i + 2 >= n || !IsContinuation(s[i + 1]) || !IsContinuation(s[i + 2]))
      return 0;
    cp =
        (std::uint32_t(b & 0x0F) << 12) | (std::uint32_t(s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    return 3;
  }
  if ((b & 0xF8) == 0xF0) {
    if (i + 3 >= n || !IsContinuation(s[i + 1]) || !IsContinuation(s[i + 2]) ||
        !IsContinuation(s[i + 3]))
      return 0;
    cp = (std::uint32_t(b & 0x07) << 18) | (std::uint32_t(s[i + 1] & 0x3F) << 12) |
         (std::uint32_t(s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
    return 4;
  }
  return 0;
}

// DecodeMultiByte for a lead byte with at least three more bytes behind it: the length comes
// from a table and the continuation bytes are tested together, which keeps mixed text from
// paying a mispredicted branch per test.
std::size_t DecodeWithin4(const unsigned char* s, std::uint32_t& cp) {
  // Sequence length by the lead byte's top five bits (0: no lead byte).
  static constexpr unsigned char kLength[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 3, 3, 4, 0};
  static constexpr std::uint32_t kContinuationMask[5] = {0, 0, 0xC000, 0xC0C000, 0xC0C0C000};
  static constexpr std::uint32_t kContinuation[5] = {0, 0, 0x8000, 0x808000, 0x80808000};
  static constexpr unsigned char kLeadBits[5] = {0, 0, 0x1F, 0x0F, 0x07};
  const std::size_t length = kLength[s[0] >> 3];
  const std::uint32_t window = std::uint32_t(s[0]) | (std::uint32_t(s[1]) << 8) |
                               (std::uint32_t(s[2]) << 16) | (std::uint32_t(s[3]) << 24);
  if (length == 0 || (window & kContinuationMask[length]) != kContinuation[length])
    return 0;
  const std::uint32_t all = (std::uint32_t(s[0] & kLeadBits[length]) << 18) |
                            (std::uint32_t(s[1] & 0x3F) << 12) | (std::uint32_t(s[2] & 0x3F) << 6) |
                            (s[3] & 0x3F);
  cp = all >> (6 * (4 - length));
  return length;
}

// One sequence at p, ASCII included; 0 when invalid.
std::size_t DecodeSequence(const unsigned char* s, std::size_t p, std::size_t n,
                           std::uint32_t& cp) {
  if (s[p] < 0x80) {
    cp = s[p];
    return 1;
  }
  return DecodeMultiByte(s, p, n, cp);
}

std::uint64_t LoadWord(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The destination of ConvertToUTF8: appends, or only counts when dest is null.
struct Utf8Sink {
  char* dest;
  std::size_t size;
  std::size_t capacity;
  std::size_t* lastPos;

  // With a destination, a full buffer can take nothing more: every code point needs a byte.
  bool Full() const { return dest != nullptr && size >= capacity; }

  void Put(std::uint32_t cp, std::size_t lastIndex) {
    if (Util::AppendUTF8CodePoint(cp, dest, size, capacity) && lastPos != nullptr)
      *lastPos = lastIndex;
  }
};

bool IsAsciiWord(const unsigned char* p) {
  return (LoadWord(p) & kHighBits) == 0;
}

// Length of the longest start of s (at most room bytes, whole code points only) that converts to
// itself: ASCII and shortest-form sequences of code points that are not refused. Input that
// converts unchanged, the file-name check's usual case, is thus checked by reading alone and
// copied in one piece.
std::size_t CleanPrefix(const unsigned char* s, std::size_t n, std::size_t room, bool atStart) {
  static constexpr std::uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
  const std::size_t limit = n < room ? n : room;
  std::size_t i = 0;
  while (i < limit) {
    if (s[i] < 0x80) {
      // Words only at the start of a run: inside short runs the test would mostly fail.
      if (limit - i >= 8 && IsAsciiWord(s + i)) {
        i += 8;
        while (limit - i >= 16 && ((LoadWord(s + i) | LoadWord(s + i + 8)) & kHighBits) == 0)
          i += 16;
        while (limit - i >= 8 && IsAsciiWord(s + i))
          i += 8;
        continue;
      }
      do
        ++i;
      while (i < limit && s[i] < 0x80);
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t length = n - i >= 4 ? DecodeWithin4(s + i, cp) : DecodeMultiByte(s, i, n, cp);
    if (length == 0 || limit - i < length || cp < kLeast[length] || IsRefused(cp))
      break;
    if (atStart && i == 0 && Util::IsCombiningCodePoint(cp))
      break;
    i += length;
  }
  return i;
}

// Converts the one item at i that CleanPrefix did not take (an invalid byte, an overlong or
// refused sequence, or one without room); returns the position after it.
std::size_t SettleOne(const unsigned char* s, std::size_t i, std::size_t n, char* dest,
                      std::size_t& size, std::size_t capacity, std::size_t& last) {
  std::uint32_t cp = s[i];
  const std::size_t length = cp < 0x80 ? 1 : DecodeMultiByte(s, i, n, cp);
  if (length == 0)
    return i + 1;  // a stray or cut-off byte goes alone; what follows may still be good
  if (Util::AppendUTF8CodePoint(cp, dest, size, capacity))
    last = i + length - 1;
  return i + length;
}

void Utf8ToUtf8(const unsigned char* s, std::size_t n, Utf8Sink& out) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  char* const dest = out.dest;
  const std::size_t capacity = dest != nullptr ? out.capacity : kNone;
  std::size_t size = 0, last = kNone, i = 0;
  while (i < n && size < capacity) {
    const std::size_t clean = CleanPrefix(s + i, n - i, capacity - size, size == 0);
    if (clean != 0) {
      if (dest != nullptr)
        std::memcpy(dest + size, s + i, clean);
      size += clean;
      i += clean;
      last = i - 1;
      if (i == n || size == capacity)
        break;
    }
    i = SettleOne(s, i, n, dest, size, capacity, last);
  }
  out.size = size;
  if (last != kNone && out.lastPos != nullptr)
    *out.lastPos = last;
}

std::uint32_t LoadUnit16(const void* src, std::size_t i) {
  std::uint16_t u;
  std::memcpy(&u, static_cast<const unsigned char*>(src) + 2 * i, sizeof u);
  return u;
}

std::uint32_t LoadUnit32(const void* src, std::size_t i) {
  std::uint32_t u;
  std::memcpy(&u, static_cast<const unsigned char*>(src) + 4 * i, sizeof u);
  return u;
}

void Utf16ToUtf8(const void* src, std::size_t n, Utf8Sink& out) {
  std::size_t i = 0;
  while (i < n && !out.Full()) {
    const std::uint32_t u = LoadUnit16(src, i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate always takes the unit after it along, paired or not.
      if (i + 1 < n) {
        const std::uint32_t low = LoadUnit16(src, i + 1);
        if (low >= 0xDC00 && low <= 0xDFFF)
          out.Put(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), i + 1);
      }
      i += 2;
      continue;
    }
    out.Put(u, i);  // lone low surrogates and non-characters are refused by Put
    ++i;
  }
}

void Utf32ToUtf8(const void* src, std::size_t n, Utf8Sink& out) {
  for (std::size_t i = 0; i < n && !out.Full(); ++i)
    out.Put(LoadUnit32(src, i), i);
}

std::size_t CountUnits(const void* src, std::size_t type) {
  std::size_t n = 0;
  if (type == 1)
    return std::strlen(static_cast<const char*>(src));
  if (type == 2)
    while (LoadUnit16(src, n) != 0)
      ++n;
  if (type == 4)
    while (LoadUnit32(src, n) != 0)
      ++n;
  return n;
}

bool IsUnitSize(std::size_t type) {
  return type == 1 || type == 2 || type == 4;
}

void* AllocateUnits(std::size_t units, std::size_t type, void* context, Util::AllocFunc alloc) {
  if (alloc != nullptr)
    return alloc(context, units * type);
  if (type == 2)
    return new std::uint16_t[units];
  if (type == 4)
    return new std::uint32_t[units];
  return new char[units];
}

// One step of the iterator's look-ahead: the value at pos (0 at the NUL or at an invalid
// sequence), advancing pos past a valid non-NUL sequence only.
std::uint32_t ReadAhead(const char* str, std::size_t& pos, std::size_t length) {
  std::uint32_t cp = 0;
  const std::size_t n =
      DecodeSequence(reinterpret_cast<const unsigned char*>(str), pos, length, cp);
  if (n == 0 || cp == 0)
    return 0;
  pos += n;
  return cp;
}

}  // namespace

bool Util::AppendUTF8CodePoint(std::uint32_t CodePoint, char* Dest, std::size_t& Size,
                               std::size_t MaxSize) {
  if (!MayAppend(CodePoint, Size))
    return false;
  const std::size_t length = CodePoint < 0x80      ? 1
                             : CodePoint < 0x800   ? 2
                             : CodePoint < 0x10000 ? 3
                                                   : 4;
  if (Dest == nullptr) {
    Size += length;
    return true;
  }
  if (!HasRoom(Size, length, MaxSize))
    return false;
  char* d = Dest + Size;
  switch (length) {
    case 1:
      d[0] = static_cast<char>(CodePoint);
      break;
    case 2:
      d[0] = static_cast<char>(0xC0 | (CodePoint >> 6));
      d[1] = static_cast<char>(0x80 | (CodePoint & 0x3F));
      break;
    case 3:
      d[0] = static_cast<char>(0xE0 | (CodePoint >> 12));
      d[1] = static_cast<char>(0x80 | ((CodePoint >> 6) & 0x3F));
      d[2] = static_cast<char>(0x80 | (CodePoint & 0x3F));
      break;
    default:
      d[0] = static_cast<char>(0xF0 | (CodePoint >> 18));
      d[1] = static_cast<char>(0x80 | ((CodePoint >> 12) & 0x3F));
      d[2] = static_cast<char>(0x80 | ((CodePoint >> 6) & 0x3F));
      d[3] = static_cast<char>(0x80 | (CodePoint & 0x3F));
      break;
  }
  Size += length;
  return true;
}

bool Util::AppendUTFCodePoint(std::uint32_t CodePoint, void* Dest, std::size_t& Size,
                              std::size_t Type, std::size_t MaxSize) {
  if (Type == 1)
    return AppendUTF8CodePoint(CodePoint, static_cast<char*>(Dest), Size, MaxSize);
  if (Type != 2 && Type != 4)
    return true;
  if (!MayAppend(CodePoint, Size))
    return false;
  const std::size_t units = (Type == 2 && CodePoint > 0xFFFF) ? 2 : 1;
  if (Dest == nullptr) {
    Size += units;
    return true;
  }
  if (!HasRoom(Size, units, MaxSize))
    return false;
  unsigned char* d = static_cast<unsigned char*>(Dest) + Size * Type;
  if (Type == 4) {
    std::memcpy(d, &CodePoint, 4);
  } else if (units == 1) {
    const std::uint16_t u = static_cast<std::uint16_t>(CodePoint);
    std::memcpy(d, &u, 2);
  } else {
    const std::uint32_t v = CodePoint - 0x10000;
    const std::uint16_t pair[2] = {static_cast<std::uint16_t>(0xD800 + (v >> 10)),
                                   static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF))};
    std::memcpy(d, pair, 4);
  }
  Size += units;
  return true;
}

void Util::ConvertToUTF8(const void* Src, std::size_t SrcSize, std::size_t SrcType, char* Dest,
                         std::size_t& DestSize, std::size_t* LastPos) {
  Utf8Sink out{Dest, 0, DestSize, LastPos};
  DestSize = 0;
  if (SrcSize == 0)
    return;
  if (SrcType == 1)
    Utf8ToUtf8(static_cast<const unsigned char*>(Src), SrcSize, out);
  if (SrcType == 2)
    Utf16ToUtf8(Src, SrcSize, out);
  if (SrcType == 4)
    Utf32ToUtf8(Src, SrcSize, out);
  DestSize = out.size;
}

char* Util::ConvertToUTF8(const void* Src, std::size_t SrcType, std::size_t* LastPos,
                          void* AllocContext, AllocFunc Alloc, std::size_t* ResultSize) {
  if (!IsUnitSize(SrcType))
    return nullptr;
  const std::size_t units = CountUnits(Src, SrcType);
  std::size_t size = 0;
  ConvertToUTF8(Src, units, SrcType, nullptr, size);
  char* dest = static_cast<char*>(AllocateUnits(size, 1, AllocContext, Alloc));
  ConvertToUTF8(Src, units, SrcType, dest, size, LastPos);
  if (ResultSize != nullptr)
    *ResultSize = size;
  return dest;
}

void Util::ConvertFromUTF8(const char* Src, std::size_t SrcSize, void* Dest, std::size_t& DestSize,
                           std::size_t DestType) {
  const std::size_t capacity = DestSize;
  DestSize = 0;
  if (SrcSize == 0 || capacity == 0)
    return;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(Src);
  std::size_t size = 0;
  for (std::size_t i = 0; i < SrcSize;) {
    std::uint32_t cp = s[i];
    std::size_t length = 1;
    if (cp >= 0x80) {
      length = DecodeMultiByte(s, i, SrcSize, cp);
      if (length == 0) {
        ++i;
        continue;
      }
    } else if (!IsUnitSize(DestType)) {
      ++i;
      continue;
    }
    // An ASCII byte can only fail for want of room; either way the conversion ends here.
    if (!AppendUTFCodePoint(cp, Dest, size, DestType, capacity))
      break;
    i += length;
  }
  DestSize = size;
}

void* Util::ConvertFromUTF8(const char* Src, std::size_t DestType, void* AllocContext,
                            AllocFunc Alloc, std::size_t* ResultSize) {
  if (!IsUnitSize(DestType))
    return nullptr;
  const std::size_t length = std::strlen(Src);
  std::size_t units = 1;  // any non-zero capacity lets the measuring run proceed
  ConvertFromUTF8(Src, length, nullptr, units, DestType);
  void* dest = AllocateUnits(units, DestType, AllocContext, Alloc);
  ConvertFromUTF8(Src, length, dest, units, DestType);
  if (ResultSize != nullptr)
    *ResultSize = units;
  return dest;
}

bool Util::NextCodePoint(std::uint32_t& CodePoint, std::uint32_t& LookAhead, const char* Str,
                         std::size_t& Pos, std::size_t& StrSize, bool& Combining) {
  if (Pos == 0) {
    StrSize = std::strlen(Str);
    Combining = false;
    CodePoint = ReadAhead(Str, Pos, StrSize);
  } else {
    CodePoint = LookAhead;
  }
  if (CodePoint == 0)
    return false;
  LookAhead = ReadAhead(Str, Pos, StrSize);
  Combining = false;
  return true;
}

bool Util::FindCodePoint(std::size_t& Pos, std::uint32_t CodePoint, const char* Str,
                         bool AllowCombining) {
  if (!AllowCombining && IsCombiningCodePoint(CodePoint))
    return false;
  const std::size_t length = std::strlen(Str);
  std::size_t pos = 0;
  for (;;) {
    const std::size_t start = pos;
    const std::uint32_t cp = ReadAhead(Str, pos, length);
    if (cp == 0)
      return false;
    if (cp == CodePoint) {
      Pos = start;
      return true;
    }
  }
}

std::size_t Util::strlen(const char* Str) {
  std::uint32_t cp = 0, ahead = 0;
  std::size_t pos = 0, length = 0, count = 0;
  bool combining = false;
  while (NextCodePoint(cp, ahead, Str, pos, length, combining))
    ++count;
  return count;
}

bool Util::NextASCIICodePoint(char& Result, std::uint32_t& LookAhead, const char* Str,
                              std::size_t& Pos, std::size_t& StrSize) {
  std::uint32_t cp = 0;
  bool combining = false;
  while (NextCodePoint(cp, LookAhead, Str, Pos, StrSize, combining)) {
    if (cp < 0x80) {
      Result = static_cast<char>(cp);
      return true;
    }
  }
  return false;
}

bool Util::IsCombiningCodePoint(std::uint32_t CodePoint) {
  return (CodePoint >= 0x0300 && CodePoint <= 0x036F) ||
         (CodePoint >= 0x1DC0 && CodePoint <= 0x1DFF) ||
         (CodePoint >= 0x20D0 && CodePoint <= 0x20FF) ||
         (CodePoint >= 0xFE20 && CodePoint <= 0xFE2F);
}

}  // namespace UTF8
}  // namespace Lintara
