// ConvertToUTF8 and ConvertFromUTF8 over arbitrary units of every size. What must hold: nothing
// is written past the capacity, the output is always clean UTF-8 (shortest forms, no refused
// code point, no leading combining mark), a measuring run counts what a full run writes, clean
// input comes back unchanged, and clean text survives a trip to UTF-16 or UTF-32 and back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/utf8_util.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using Lintara::UTF8::Util;

constexpr std::uint8_t kGuard = 0xA5;
constexpr std::size_t kGuardBytes = 64;

bool IsRefused(std::uint32_t cp) {
  return (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0xFDD0 && cp <= 0xFDEF) ||
         (cp & 0xFFFE) == 0xFFFE || cp > 0x10FFFF;
}

// A strict decoder: true when text is shortest-form UTF-8 of allowed code points that does not
// start with a combining mark.
bool IsCleanUTF8(const char* text, std::size_t size) {
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t b = static_cast<std::uint8_t>(text[i]);
    std::size_t length;
    std::uint32_t cp;
    if (b < 0x80) {
      length = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      length = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + length > size)
      return false;
    for (std::size_t k = 1; k < length; ++k) {
      const std::uint8_t c = static_cast<std::uint8_t>(text[i + k]);
      if ((c & 0xC0) != 0x80)
        return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    const std::uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if ((length > 1 && cp < shortest[length]) || IsRefused(cp))
      return false;
    if (i == 0 && Util::IsCombiningCodePoint(cp))
      return false;
    i += length;
  }
  return true;
}

// A destination of capacity units with guard bytes behind it.
struct Guarded {
  Guarded(std::size_t capacity, std::size_t unit) : bytes(capacity * unit + kGuardBytes, kGuard) {
    limit = capacity * unit;
  }
  bool GuardIntact() const {
    for (std::size_t i = limit; i < bytes.size(); ++i) {
      if (bytes[i] != kGuard)
        return false;
    }
    return true;
  }
  std::vector<std::uint8_t> bytes;
  std::size_t limit;
};

std::string ToUTF8(const void* src, std::size_t units, std::size_t type, std::size_t capacity) {
  Guarded out(capacity, 1);
  std::size_t size = capacity;
  Util::ConvertToUTF8(src, units, type, reinterpret_cast<char*>(out.bytes.data()), size);
  FUZZ_CHECK(size <= capacity);
  FUZZ_CHECK(out.GuardIntact());
  return std::string(reinterpret_cast<const char*>(out.bytes.data()), size);
}

std::size_t Measure(const void* src, std::size_t units, std::size_t type) {
  std::size_t size = 0;
  Util::ConvertToUTF8(src, units, type, nullptr, size);
  return size;
}

// Clean UTF-8 to units of type and back must give the same bytes.
void CheckTrip(const std::string& clean, std::size_t type) {
  std::size_t measured = 1;
  Util::ConvertFromUTF8(clean.data(), clean.size(), nullptr, measured, type);
  Guarded units(measured, type);
  std::size_t count = measured;
  Util::ConvertFromUTF8(clean.data(), clean.size(), units.bytes.data(), count, type);
  FUZZ_CHECK(units.GuardIntact());
  if (clean.empty()) {
    FUZZ_CHECK(count == 0);
    return;
  }
  FUZZ_CHECK(count == measured);
  const std::string back = ToUTF8(units.bytes.data(), count, type, clean.size() + 16);
  FUZZ_CHECK(back == clean);
}

// ConvertFromUTF8 into a capacity that may be too small: it stops, so what it wrote is the
// start of the full conversion.
void CheckFromPrefix(const std::string& text, std::size_t type, std::size_t capacity) {
  std::size_t fullCount = 1;
  Util::ConvertFromUTF8(text.data(), text.size(), nullptr, fullCount, type);
  std::vector<std::uint8_t> full(fullCount * type + 1);
  std::size_t written = fullCount;
  Util::ConvertFromUTF8(text.data(), text.size(), full.data(), written, type);
  FUZZ_CHECK(written == fullCount || text.empty());

  Guarded part(capacity, type);
  std::size_t count = capacity;
  Util::ConvertFromUTF8(text.data(), text.size(), part.bytes.data(), count, type);
  FUZZ_CHECK(count <= capacity);
  FUZZ_CHECK(part.GuardIntact());
  FUZZ_CHECK(count <= written);
  FUZZ_CHECK(std::memcmp(part.bytes.data(), full.data(), count * type) == 0);
}

const std::size_t kTypes[] = {1, 2, 4};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane_fuzz::Input input(data, size);
  const std::size_t type = kTypes[input.Byte() % 3];
  const std::size_t capacity = input.Bytes(2) % 4096;
  const std::string raw = input.Rest();
  // Units in their own aligned storage, the tail that does not fill a unit left out.
  const std::size_t units = raw.size() / type;
  std::vector<std::uint32_t> aligned(units + 1, 0);
  std::memcpy(aligned.data(), raw.data(), units * type);

  const std::size_t measured = Measure(aligned.data(), units, type);
  const std::string whole = ToUTF8(aligned.data(), units, type, measured);
  FUZZ_CHECK(whole.size() == measured);
  FUZZ_CHECK(IsCleanUTF8(whole.data(), whole.size()));
  // More room changes nothing once everything fits.
  FUZZ_CHECK(ToUTF8(aligned.data(), units, type, measured + 7) == whole);
  // Too little room: still clean, never longer, and dropping is by whole code points.
  const std::string cut = ToUTF8(aligned.data(), units, type, capacity);
  FUZZ_CHECK(cut.size() <= capacity);
  FUZZ_CHECK(IsCleanUTF8(cut.data(), cut.size()));
  // Clean output is a fixed point, and clean input comes back byte for byte.
  FUZZ_CHECK(ToUTF8(whole.data(), whole.size(), 1, whole.size()) == whole);
  if (type == 1 && IsCleanUTF8(raw.data(), raw.size()))
    FUZZ_CHECK(whole == raw);

  // The allocating form converts up to the first zero unit and matches the buffer form.
  std::size_t zeroAt = 0;
  while (zeroAt < units &&
         std::memcmp(reinterpret_cast<const char*>(aligned.data()) + zeroAt * type, "\0\0\0\0",
                     type) != 0)
    ++zeroAt;
  std::size_t allocatedSize = 0;
  char* allocated =
      Util::ConvertToUTF8(aligned.data(), type, nullptr, nullptr, nullptr, &allocatedSize);
  FUZZ_CHECK(allocated != nullptr);
  FUZZ_CHECK(std::string(allocated, allocatedSize) ==
             ToUTF8(aligned.data(), zeroAt, type, Measure(aligned.data(), zeroAt, type)));
  delete[] allocated;

  for (std::size_t trip : kTypes)
    CheckTrip(whole, trip);
  CheckFromPrefix(raw, type, capacity % 512);
  return 0;
}
