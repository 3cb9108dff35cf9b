// JSON string literals from arbitrary bytes.
#include "support/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// WriteString hands its output over in pieces, each with its length. The callback appends them to
// the string passed as context, so the result is the whole literal with its quotes.
std::string Json(const char* text) {
  std::string out;
  Lintara::Json::WriteString(
      text,
      [](const char* piece, std::size_t length, void* context) {
        static_cast<std::string*>(context)->append(piece, length);
      },
      &out);
  return out;
}

TEST(JsonText, EscapesAndReplacesWhatJsonCannotHold) {
  struct Case {
    const char* name;
    const char* text;
    const char* json;
  } cases[] = {
      {"plain", "web-1", "\"web-1\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"control characters", "a\nb\tc\x01\x1f\x7f", "\"a\\u000ab\\u0009c\\u0001\\u001f\\u007f\""},
      {"valid UTF-8 passes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a lone continuation byte", "a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"a cut sequence: each byte replaced", "\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"an overlong slash", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"a surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"a byte no sequence starts with", "\xFF", "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Json(c.text), c.json);
  }
}

}  // namespace
