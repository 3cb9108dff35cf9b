// JSON string literals from arbitrary bytes: what a file name, a service name or a status text
// holds is not always UTF-8, and the output must be JSON all the same.
#ifndef CORVANE_SUPPORT_JSON_TEXT_H
#define CORVANE_SUPPORT_JSON_TEXT_H

#include <cstddef>

namespace Lintara {
namespace Json {

/// Receives the output piece by piece.
using Sink = void (*)(const char* piece, std::size_t length, void* context);

/// Writes text as a JSON string, quotes included: each byte of an invalid UTF-8 sequence
/// (overlong forms, surrogates and values past U+10FFFF included) becomes U+FFFD, control
/// characters and DEL become \u00XX, quotes and backslashes are escaped, the rest passes.
void WriteString(const char* text, Sink sink, void* context);

/// The same to standard output.
void PrintString(const char* text);

}  // namespace Json
}  // namespace Lintara

#endif
