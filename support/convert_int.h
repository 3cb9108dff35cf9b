// Integers as text in a caller's buffer, without allocation or locale: plain numbers in radix 2
// to 36 with optional digit grouping, and byte counts in units of powers of 1024.
#ifndef CORVANE_SUPPORT_CONVERT_INT_H
#define CORVANE_SUPPORT_CONVERT_INT_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Lintara {
namespace Convert {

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
