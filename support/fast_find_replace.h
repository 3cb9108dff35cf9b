// Pattern search that rejects most candidate positions after the first byte and at most four more
// bytes chosen to be rare in the pattern, and a replace-all built on it. Data and patterns carry
// explicit lengths, so both may hold NUL bytes.
#ifndef CORVANE_SUPPORT_FAST_FIND_REPLACE_H
#define CORVANE_SUPPORT_FAST_FIND_REPLACE_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

namespace Lintara {

template <typename T>
class FastReplace;

/// A prepared pattern and the data it is searched in; neither is copied.
template <typename T>
class FastFind {
 public:
  /// Prepares Pattern (kept by pointer); clears any data binding.
  void SetPattern(const T* Pattern, std::size_t PatternSize);

  /// Binds the data to search, from its start.
  void SetData(const T* Data, std::size_t DataSize);

  /// Next match at or after the search position, or null once the data is exhausted.
  const T* FindNext(bool UseMemCmp);

  /// Pattern position of check 1, 2 or 3; all bits set when that check is not in use.
  std::size_t CheckOffset(int Which) const;

 private:
  friend class FastReplace<T>;

  static constexpr std::size_t kStackFlags = 1024;

  void ChooseChecks();
  void OfferRarity(std::size_t position, std::size_t count, std::size_t& lowest, std::size_t& first,
                   std::size_t& second) const;
  void RarityByHistogram(std::size_t& first, std::size_t& second) const;
  void RarityByFlags(std::size_t& first, std::size_t& second) const;
  bool MatchesAt(const T* p, bool UseMemCmp) const;
  const T* NextFirstByte(const T* p) const;
  void SkipTo(const T* Position);

  const T* pattern_ = nullptr;
  const T* lastByte_ = nullptr;
  const T* check1_ = nullptr;
  const T* check2_ = nullptr;
  const T* check3_ = nullptr;
  std::size_t lastIndex_ = 0;
  std::size_t offset1_ = 0;
  std::size_t offset2_ = 0;
  std::size_t offset3_ = 0;
  const T* data_ = nullptr;
  const T* endBound_ = nullptr;  // first position where no match can start
  const T* searchPos_ = nullptr;
};

/// Replace-all producing a new buffer; matches never overlap and inserted text is never searched.
template <typename T>
class FastReplace {
 public:
  /// Size value meaning "up to the terminating NUL" for sizes and "no limit" for Limit.
  static constexpr std::size_t kAll = static_cast<std::size_t>(-1);

  /// Data with up to Limit matches replaced, as a new array in Result; kept as is on failure.
  static std::size_t ReplaceAll(T*& Result, std::size_t& ResultSize, const T* Data,
                                std::size_t DataSize, const T* Pattern, std::size_t PatternSize,
                                const T* ReplaceWith, std::size_t ReplaceWithSize,
                                std::size_t Limit = kAll, std::size_t GrowSize = 1024,
                                std::size_t ExtraSize = 1, bool UseMemCmp = true);

 private:
  // The growing output: capacity counts content units, ExtraSize more are allocated beyond it.
  class Output {
   public:
    Output(std::size_t capacity, std::size_t extra);
    void Append(const T* from, std::size_t count, std::size_t grow);
    void AppendLast(const T* from, std::size_t count);
    T* Release() { return buffer_.release(); }
    std::size_t Length() const { return length_; }

   private:
    void Reallocate(std::size_t capacity);

    std::unique_ptr<T[]> buffer_;
    std::size_t capacity_;
    std::size_t extra_;
    std::size_t length_ = 0;
  };

  static std::size_t Measure(const T* text, std::size_t size);
};

namespace FastFindDetail {

// Sizes that saturate instead of wrapping, so an absurd request fails as an allocation.
inline std::size_t SumOf(std::size_t a, std::size_t b) {
  return a > static_cast<std::size_t>(-1) - b ? static_cast<std::size_t>(-1) : a + b;
}

}  // namespace FastFindDetail

template <typename T>
void FastFind<T>::SetPattern(const T* Pattern, std::size_t PatternSize) {
  if (PatternSize == 0) {
    pattern_ = nullptr;
    lastIndex_ = 0;
    return;
  }
  pattern_ = Pattern;
  lastIndex_ = PatternSize - 1;
  lastByte_ = PatternSize >= 2 ? Pattern + lastIndex_ : nullptr;
  check1_ = check2_ = check3_ = nullptr;
  offset1_ = offset2_ = offset3_ = 0;
  data_ = endBound_ = searchPos_ = nullptr;
  if (PatternSize > 4)
    ChooseChecks();
}

// Offers each interior byte value once, at its first interior position, with its number of
// interior occurrences; "<=" hands ties to the later position, and with ten or more bytes the
// rarest value so far is pushed down to check 2.
template <typename T>
void FastFind<T>::OfferRarity(std::size_t position, std::size_t count, std::size_t& lowest,
                              std::size_t& first, std::size_t& second) const {
  if (count > lowest)
    return;
  if (lastIndex_ + 1 >= 10 && first != 0)
    second = first;
  first = position;
  lowest = count;
}

// Bytes: a count per byte value gives every first occurrence its total in linear time.
template <typename T>
void FastFind<T>::RarityByHistogram(std::size_t& first, std::size_t& second) const {
  const std::size_t interior = lastIndex_ - 1;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern_);
  std::size_t counts[256];
  for (std::size_t i = 1; i <= interior; ++i)
    counts[p[i]] = 0;
  for (std::size_t i = 1; i <= interior; ++i)
    ++counts[p[i]];
  std::size_t lowest = static_cast<std::size_t>(-1);
  for (std::size_t i = 1; i <= interior; ++i) {
    if (counts[p[i]] == 0)
      continue;  // offered already, at its first position
    OfferRarity(i, counts[p[i]], lowest, first, second);
    counts[p[i]] = 0;
  }
}

// Wider units: each unflagged position counts and flags its later equals.
template <typename T>
void FastFind<T>::RarityByFlags(std::size_t& first, std::size_t& second) const {
  const std::size_t interior = lastIndex_ - 1;
  bool stackFlags[kStackFlags];
  std::unique_ptr<bool[]> heapFlags;
  bool* counted = stackFlags;
  if (interior > kStackFlags) {
    heapFlags.reset(new bool[interior]);
    counted = heapFlags.get();
  }
  std::memset(counted, 0, interior * sizeof(bool));
  std::size_t lowest = static_cast<std::size_t>(-1);
  for (std::size_t i = 1; i <= interior; ++i) {
    if (counted[i - 1])
      continue;
    counted[i - 1] = true;
    std::size_t count = 1;
    for (std::size_t j = i + 1; j <= interior; ++j) {
      if (!counted[j - 1] && pattern_[j] == pattern_[i]) {
        counted[j - 1] = true;
        ++count;
      }
    }
    OfferRarity(i, count, lowest, first, second);
  }
}

template <typename T>
void FastFind<T>::ChooseChecks() {
  const std::size_t size = lastIndex_ + 1;
  std::size_t first = 0, second = 0;  // positions of check 1 and 2; 0 = not set
  if constexpr (sizeof(T) == 1 && std::is_integral_v<T>)
    RarityByHistogram(first, second);
  else
    RarityByFlags(first, second);

  if (size <= 9) {
    if (first == size - 2)
      first = (size - 1) / 2;  // right before the last byte adds little
    offset1_ = first;
    check1_ = pattern_ + offset1_;
    return;
  }
  if (second == 0) {
    second = first;
    first = second + (size - 1 - second) / 2;
  }
  if (second == size - 3)
    second = 1;
  offset1_ = first;
  offset2_ = second;
  check1_ = pattern_ + offset1_;
  check2_ = pattern_ + offset2_;
  if (size <= 14)
    return;

  // Third check: the middle of the longest stretch not yet covered.
  std::size_t start = 0, length = offset2_ <= 1 ? 1 : offset2_;
  if (offset1_ > offset2_ && offset1_ - offset2_ > length) {
    start = offset2_;
    length = offset1_ - offset2_;
  }
  if (size - 1 - offset1_ > length) {
    start = offset1_;
    length = size - 1 - offset1_;
  }
  offset3_ = start + length / 2;
  check3_ = pattern_ + offset3_;
}

template <typename T>
void FastFind<T>::SetData(const T* Data, std::size_t DataSize) {
  data_ = DataSize > lastIndex_ ? Data : nullptr;
  endBound_ = data_ != nullptr ? Data + (DataSize - lastIndex_) : Data;
  searchPos_ = Data;
}

template <typename T>
std::size_t FastFind<T>::CheckOffset(int Which) const {
  const T* check = Which == 1 ? check1_ : Which == 2 ? check2_ : Which == 3 ? check3_ : nullptr;
  if (check == nullptr)
    return static_cast<std::size_t>(-1);
  return static_cast<std::size_t>(check - pattern_);
}

template <typename T>
bool FastFind<T>::MatchesAt(const T* p, bool UseMemCmp) const {
  if (lastByte_ == nullptr)
    return true;
  if (p[lastIndex_] != *lastByte_)
    return false;
  if (check1_ == nullptr) {
    for (std::size_t i = 1; i < lastIndex_; ++i)
      if (p[i] != pattern_[i])
        return false;
    return true;
  }
  if (p[offset1_] != *check1_)
    return false;
  if (check2_ != nullptr && p[offset2_] != *check2_)
    return false;
  if (check3_ != nullptr && p[offset3_] != *check3_)
    return false;
  if (UseMemCmp)
    return std::memcmp(p + 1, pattern_ + 1, (lastIndex_ - 1) * sizeof(T)) == 0;
  for (std::size_t i = 1; i < lastIndex_; ++i)
    if (p[i] != pattern_[i])
      return false;
  return true;
}

// The next position from p on that holds the pattern's first byte, or null before the end bound.
template <typename T>
const T* FastFind<T>::NextFirstByte(const T* p) const {
  const T first = pattern_[0];
  if constexpr (std::is_integral_v<T> && sizeof(T) == 1) {
    return static_cast<const T*>(
        std::memchr(p, static_cast<unsigned char>(first), static_cast<std::size_t>(endBound_ - p)));
  } else {
    for (; p < endBound_; ++p)
      if (*p == first)
        return p;
    return nullptr;
  }
}

template <typename T>
const T* FastFind<T>::FindNext(bool UseMemCmp) {
  if (pattern_ == nullptr || data_ == nullptr)
    return nullptr;
  for (const T* p = searchPos_; p < endBound_; ++p) {
    p = NextFirstByte(p);
    if (p == nullptr)
      break;
    if (MatchesAt(p, UseMemCmp)) {
      searchPos_ = p + 1;
      return p;
    }
  }
  data_ = nullptr;
  return nullptr;
}

template <typename T>
void FastFind<T>::SkipTo(const T* Position) {
  searchPos_ = Position;
  if (data_ != nullptr && Position >= endBound_)
    data_ = nullptr;
}

template <typename T>
FastReplace<T>::Output::Output(std::size_t capacity, std::size_t extra)
    : buffer_(new T[FastFindDetail::SumOf(capacity, extra)]), capacity_(capacity), extra_(extra) {}

template <typename T>
void FastReplace<T>::Output::Reallocate(std::size_t capacity) {
  // Nothing written yet: let the old buffer go first, so that peak memory stays one buffer.
  if (length_ == 0)
    buffer_.reset();
  std::unique_ptr<T[]> bigger(new T[FastFindDetail::SumOf(capacity, extra_)]);
  if (length_ != 0)
    std::memcpy(bigger.get(), buffer_.get(), length_ * sizeof(T));
  buffer_ = std::move(bigger);
  capacity_ = capacity;
}

template <typename T>
void FastReplace<T>::Output::Append(const T* from, std::size_t count, std::size_t grow) {
  const std::size_t needed = FastFindDetail::SumOf(length_, count);
  // At least the reserve beyond what is needed, and at least half again the old capacity, so
  // that many growing replacements cost a logarithmic number of copies, not a quadratic amount.
  if (needed > capacity_)
    Reallocate(std::max(FastFindDetail::SumOf(needed, grow),
                        FastFindDetail::SumOf(capacity_, capacity_ / 2)));
  if (count != 0)
    std::memcpy(buffer_.get() + length_, from, count * sizeof(T));
  length_ += count;
}

// The final piece: the buffer is cut to exactly what it will hold, fitting or not.
template <typename T>
void FastReplace<T>::Output::AppendLast(const T* from, std::size_t count) {
  Reallocate(FastFindDetail::SumOf(length_, count));
  if (count != 0)
    std::memcpy(buffer_.get() + length_, from, count * sizeof(T));
  length_ += count;
}

template <typename T>
std::size_t FastReplace<T>::Measure(const T* text, std::size_t size) {
  if (size != kAll)
    return size;
  std::size_t n = 0;
  while (text[n] != T())
    ++n;
  return n;
}

template <typename T>
std::size_t FastReplace<T>::ReplaceAll(T*& Result, std::size_t& ResultSize, const T* Data,
                                       std::size_t DataSize, const T* Pattern,
                                       std::size_t PatternSize, const T* ReplaceWith,
                                       std::size_t ReplaceWithSize, std::size_t Limit,
                                       std::size_t GrowSize, std::size_t ExtraSize,
                                       bool UseMemCmp) {
  PatternSize = Measure(Pattern, PatternSize);
  ReplaceWithSize = Measure(ReplaceWith, ReplaceWithSize);
  FastFind<T> finder;
  finder.SetPattern(Pattern, PatternSize);
  finder.SetData(Data, DataSize);
  // Reserve enough for about fifty growing replacements before the first reallocation.
  if (ReplaceWithSize > PatternSize) {
    const std::size_t growth = ReplaceWithSize - PatternSize;
    const std::size_t reserve = growth > kAll / 50 ? kAll : 50 * growth;
    if (reserve > GrowSize)
      GrowSize = reserve;
  }

  Output out(FastFindDetail::SumOf(DataSize, GrowSize), ExtraSize);
  const T* copy = Data;
  const T* const end = Data + DataSize;
  std::size_t count = 0;
  for (;;) {
    const T* match = finder.FindNext(UseMemCmp);
    // Past the limit the rest of the data is copied as it is, so the text keeps its tail.
    if (match == nullptr || count == Limit) {
      out.AppendLast(copy, static_cast<std::size_t>(end - copy));
      break;
    }
    out.Append(copy, static_cast<std::size_t>(match - copy), GrowSize);
    out.Append(ReplaceWith, ReplaceWithSize, GrowSize);
    finder.SkipTo(match + PatternSize);
    copy = match + PatternSize < end ? match + PatternSize : end;
    ++count;
  }
  ResultSize = out.Length();
  Result = out.Release();
  return count;
}

}  // namespace Lintara

#endif
