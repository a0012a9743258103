// Strict JSON (RFC 8259) syntax check of a whole text, giving the text's
// values as a flat list of tokens that a decoder can walk without
// re-reading the grammar.
//
// The check accepts exactly one value with only space, tab, carriage return
// and line feed around and between tokens; anything else (comments, trailing
// commas, a byte-order mark, text after the value, an empty text) is an
// error naming the offending character, what was expected there, and its
// line and column. Nesting deeper than kMaxJsonDepth is an error too, so a
// hostile text costs neither stack nor more than linear time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fsops/error.h"

namespace kelto {

// Objects and arrays may nest this deep; one more level is an error.
inline constexpr size_t kMaxJsonDepth = 10000;

enum class JsonKind : uint8_t { kObject, kArray, kString, kNumber, kTrue, kFalse, kNull };

// One value of the text, or one member name (a kString).
//
// The tokens of a text lie in document order: a container's token is
// followed by the tokens of everything inside it, and `end` is the index just
// past them, so the next sibling of token i is tokens[tokens[i].end]. Inside
// an object the tokens alternate between a member's name and the member's
// value.
struct JsonToken {
  JsonKind kind;
  size_t offset;  // where the token begins in the text
  size_t length;  // its bytes in the text, quotes and brackets included
  size_t end;     // index of the token after this one and all inside it
};

// Checks the whole of `text` and, when it is valid, replaces `tokens` with
// its tokens (tokens[0] is the root value). On an error `tokens` is left
// empty. Strings are checked but not decoded (see DecodeJsonString); their
// bytes above 0x7F need not be valid UTF-8.
Error ParseJson(std::string_view text, std::vector<JsonToken>& tokens);

// "line L, column C" of byte `offset` of `text`, both counted from 1. A line
// ends at each line feed; a column is one character as an editor shows it:
// a valid UTF-8 sequence, or a single byte that is not part of one.
// REQUIRES: offset <= text.size().
std::string DescribeJsonPosition(std::string_view text, size_t offset);

// The JSON kind of a value as an operator reads it: "object", "array",
// "string", "number", "boolean" or "null".
std::string_view JsonKindName(JsonKind kind);

}  // namespace kelto
