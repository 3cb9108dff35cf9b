// Encoding code points as UTF-8, UTF-16 or UTF-32, converting whole buffers between them while
// dropping what must never be emitted, and walking a NUL-terminated UTF-8 string.
//
// A unit size ("type") is 1 (UTF-8 bytes), 2 (UTF-16, host order) or 4 (UTF-32, host order); any
// other value makes the converters do nothing. Sizes and capacities count units of the buffer's
// unit size. Every buffer function takes the destination capacity in its size argument, resets it
// and returns the units written there (or, with a null destination, the units that would be
// written). No function adds a terminator of its own.
//
// Never emitted: surrogates, U+FDD0..U+FDEF, values whose low 16 bits are FFFE or FFFF, values
// above U+10FFFF, and a combining code point while the output is still empty.
#ifndef CORVANE_SUPPORT_UTF8_UTIL_H
#define CORVANE_SUPPORT_UTF8_UTIL_H

#include <cstddef>
#include <cstdint>

namespace Lintara {
namespace UTF8 {

class Util {
 public:
  /// Allocation callback of the allocating converters: (context, byte count) -> new buffer.
  using AllocFunc = void* (*)(void* Context, std::size_t Bytes);

  Util() = delete;

  /// Appends CodePoint as UTF-8 to Dest at Size (counts only when Dest is null); never splits.
  static bool AppendUTF8CodePoint(std::uint32_t CodePoint, char* Dest, std::size_t& Size,
                                  std::size_t MaxSize);

  /// Appends CodePoint in units of Type (1, 2 or 4); any other Type appends nothing, true.
  static bool AppendUTFCodePoint(std::uint32_t CodePoint, void* Dest, std::size_t& Size,
                                 std::size_t Type, std::size_t MaxSize);

  /// Converts SrcSize units of SrcType to UTF-8, dropping refused or unfitting code points.
  static void ConvertToUTF8(const void* Src, std::size_t SrcSize, std::size_t SrcType, char* Dest,
                            std::size_t& DestSize, std::size_t* LastPos = nullptr);

  /// New exact-size UTF-8 copy of a zero-terminated source; ResultSize gets its byte count.
  static char* ConvertToUTF8(const void* Src, std::size_t SrcType, std::size_t* LastPos = nullptr,
                             void* AllocContext = nullptr, AllocFunc Alloc = nullptr,
                             std::size_t* ResultSize = nullptr);

  /// Converts SrcSize UTF-8 bytes to DestType units; stops at the first refused or unfitting one.
  static void ConvertFromUTF8(const char* Src, std::size_t SrcSize, void* Dest,
                              std::size_t& DestSize, std::size_t DestType);

  /// New exact-size copy in DestType units (without Alloc: char/uint16_t/uint32_t array).
  static void* ConvertFromUTF8(const char* Src, std::size_t DestType, void* AllocContext = nullptr,
                               AllocFunc Alloc = nullptr, std::size_t* ResultSize = nullptr);

  /// Steps through Str: delivers the decoded current code point while true; start with Pos 0.
  static bool NextCodePoint(std::uint32_t& CodePoint, std::uint32_t& LookAhead, const char* Str,
                            std::size_t& Pos, std::size_t& StrSize, bool& Combining);

  /// Finds CodePoint in Str; Pos receives the byte offset of its first byte.
  static bool FindCodePoint(std::size_t& Pos, std::uint32_t CodePoint, const char* Str,
                            bool AllowCombining);

  /// Number of code points before the terminator or the first invalid sequence.
  static std::size_t strlen(const char* Str);

  /// Steps the iterator to the next code point below 0x80 and delivers it in Result.
  static bool NextASCIICodePoint(char& Result, std::uint32_t& LookAhead, const char* Str,
                                 std::size_t& Pos, std::size_t& StrSize);

  /// True for U+0300..U+036F, U+1DC0..U+1DFF, U+20D0..U+20FF and U+FE20..U+FE2F.
  static bool IsCombiningCodePoint(std::uint32_t CodePoint);
};

}  // namespace UTF8
}  // namespace Lintara

#endif
