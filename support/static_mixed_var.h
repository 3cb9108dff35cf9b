// Fixed-capacity text buffer kept inside the object: paths, keys, values and command lines are
// built on the stack without heap use. Writes that do not fit are cut off silently.
#ifndef CORVANE_SUPPORT_STATIC_MIXED_VAR_H
#define CORVANE_SUPPORT_STATIC_MIXED_VAR_H

#include <cstddef>
#include <cstdint>

namespace Lintara {

template <class Storage>
class StaticMixedVar;

/// A text of at most N - 1 bytes, always followed by a zero byte within Data.
template <std::size_t N>
class StaticMixedVar<char[N]> {
  static_assert(N >= 1, "the buffer needs room for its zero byte");

 public:
  static constexpr std::size_t Capacity = N;

  std::uint32_t Kind;  ///< 0 after Clear(), 5 after SetText(); read by nothing in this program.
  std::uint64_t SlotA;
  std::uint64_t SlotB;
  char Data[N];
  std::size_t Length;  ///< Bytes in Data; Length <= N - 1 and Data[Length] == 0.

  StaticMixedVar() { Clear(); }

  /// Sets the object up as the empty text.
  void Clear() {
    Kind = 0;
    SlotA = 0;
    SlotB = 0;
    Length = 0;
    Data[0] = '\0';
  }

  /// Replaces the text; what does not fit is cut off.
  void SetText(const char* text) {
    Kind = 5;
    Length = 0;
    AppendText(text);
  }

  /// Appends up to the capacity; what does not fit is cut off.
  void AppendText(const char* text) {
    std::size_t length = Length;
    for (; length < N - 1 && *text != '\0'; ++text)
      Data[length++] = *text;
    Length = length;
    Data[length] = '\0';
  }

  /// Appends one byte if there is room.
  void AppendChar(char c) {
    if (Length < N - 1)
      Data[Length++] = c;
    Data[Length] = '\0';
  }

  /// Takes the size (zero byte included) reported by a routine that wrote into Data directly.
  void AdoptLength(std::size_t reported) {
    if (reported - 1 < N) {
      Length = reported - 1;
      Data[Length] = '\0';
    }
  }
};

/// The buffer the program keeps paths, lines and values in: 8 KiB, cut at 8191 bytes.
using Text = StaticMixedVar<char[8192]>;

}  // namespace Lintara

#endif
