// Integers as text in a caller's buffer, without allocation or locale: plain numbers in radix 2
// to 36 with optional digit grouping, and byte counts in units of powers of 1024; and integers
// read back from text in the forms a caller accepts.
#ifndef CORVANE_SUPPORT_CONVERT_INT_H
#define CORVANE_SUPPORT_CONVERT_INT_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Lintara {
namespace Convert {

/// The ways a number may be written, for Int::FromString; nothing of it by default.
struct NumberForm {
  bool Blanks = false;    ///< White space (" \t\n\v\f\r") may come first,
  bool Sign = false;      ///< then a '+' or a '-'.
  bool Prefixes = false;  ///< "0x" or "0X" before a hexadecimal digit: hexadecimal; "0": octal.
};

/// A number read from the start of a text by Int::FromString.
struct ParsedNumber {
  std::uint64_t Magnitude = 0;  ///< The digits' value; UINT64_MAX when they do not fit 64 bits.
  bool Negative = false;        ///< A '-' came before the digits.
  bool Overflow = false;        ///< The digits do not fit 64 bits.
  bool Digits = false;          ///< At least one digit was read.
  const char* End = nullptr;    ///< The first character after the digits; the text if none.
};

class Int {
 public:
  Int() = delete;

  /// Writes Num in Radix (2..36, digits 0-9A-Z) into Str; Sep, unless NUL, groups three digits.
  static bool ToString(char* Str, std::size_t Size, std::uint64_t Num, char Sep, std::size_t Radix);

  /// As above; a negative Num gets a leading minus sign.
  static bool ToString(char* Str, std::size_t Size, std::int64_t Num, char Sep, std::size_t Radix);

  /// Any other integer type, by its signedness (so int or uint32_t is not ambiguous).
  template <typename N, typename = std::enable_if_t<std::is_integral_v<N>>>
  static bool ToString(char* Str, std::size_t Size, N Num, char Sep, std::size_t Radix) {
    if constexpr (std::is_signed_v<N>)
      return ToString(Str, Size, static_cast<std::int64_t>(Num), Sep, Radix);
    else
      return ToString(Str, Size, static_cast<std::uint64_t>(Num), Sep, Radix);
  }

  /// Reads the number at the start of Text in the ways Form allows, as strtoull does in the C
  /// locale, up to the first character that cannot go on with it. Written out so that no locale
  /// tables and no errno are involved, and the resident supervisor maps no more of libc.
  static ParsedNumber FromString(const char* Text, const NumberForm& Form);

  /// Writes a byte count as "1,023 bytes", "1 KB" or "4.76 MB" (truncated, never rounded).
  static bool ToFilesizeString(char* Str, std::size_t Size, std::uint64_t Num,
                               std::size_t NumDecimals, char Sep, char DecimalPoint, char UnitSep,
                               const char* BytesStr);

  /// As above; a negative Num gets a leading minus sign.
  static bool ToFilesizeString(char* Str, std::size_t Size, std::int64_t Num,
                               std::size_t NumDecimals, char Sep, char DecimalPoint, char UnitSep,
                               const char* BytesStr);

  /// Any other integer type, converted by its signedness.
  template <typename N, typename = std::enable_if_t<std::is_integral_v<N>>>
  static bool ToFilesizeString(char* Str, std::size_t Size, N Num, std::size_t NumDecimals,
                               char Sep, char DecimalPoint, char UnitSep, const char* BytesStr) {
    if constexpr (std::is_signed_v<N>)
      return ToFilesizeString(Str, Size, static_cast<std::int64_t>(Num), NumDecimals, Sep,
                              DecimalPoint, UnitSep, BytesStr);
    else
      return ToFilesizeString(Str, Size, static_cast<std::uint64_t>(Num), NumDecimals, Sep,
                              DecimalPoint, UnitSep, BytesStr);
  }
};

}  // namespace Convert
}  // namespace Lintara

#endif
