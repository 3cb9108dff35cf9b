// JSON string literals: a strict UTF-8 reader, and the escapes.
#include "support/json_text.h"

#include <cstdint>
#include <cstdio>

namespace Lintara {
namespace Json {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at text, or 0 when none starts there.
std::size_t ValidSequence(const unsigned char* text) {
  const unsigned char lead = text[0];
  std::size_t length = 0;
  std::uint32_t min = 0;
  std::uint32_t code = 0;
  if (lead < 0x80)
    return 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    min = 0x80;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    min = 0x800;
    code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    min = 0x10000;
    code = lead & 0x07;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    // A NUL ends the text, and is no continuation byte either.
    if ((text[i] & 0xC0) != 0x80)
      return 0;
    code = (code << 6) | (text[i] & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
    return 0;
  return length;
}

}  // namespace

void WriteString(const char* text, Sink sink, void* context) {
  sink("\"", 1, context);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* run = p;  // bytes that pass as they are, not yet written
  auto flush = [&](const unsigned char* upTo) {
    if (upTo > run)
      sink(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upTo - run), context);
  };
  while (*p != '\0') {
    const unsigned char c = *p;
    if (c == '"' || c == '\\') {
      flush(p);
      const char escaped[2] = {'\\', static_cast<char>(c)};
      sink(escaped, 2, context);
      run = ++p;
    } else if (c < 0x20 || c == 0x7F) {
      flush(p);
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      sink(escaped, 6, context);
      run = ++p;
    } else {
      const std::size_t length = ValidSequence(p);
      if (length == 0) {
        flush(p);
        sink(kReplacement, sizeof kReplacement - 1, context);
        run = ++p;
      } else {
        p += length;
      }
    }
  }
  flush(p);
  sink("\"", 1, context);
}

void PrintString(const char* text) {
  WriteString(
      text,
      [](const char* piece, std::size_t length, void*) {
        std::printf("%.*s", static_cast<int>(length), piece);
      },
      nullptr);
}

}  // namespace Json
}  // namespace Lintara
