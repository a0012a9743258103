// Strict JSON (RFC 8259) syntax check of a whole text.
//
// The check accepts exactly one value with only space, tab, carriage return
// and line feed around and between tokens; anything else (comments, trailing
// commas, a byte-order mark, text after the value, an empty text) is an
// error naming the offending character, what was expected there, and its
// line and column. Nesting deeper than kMaxJsonDepth is an error too, so a
// hostile text costs neither stack nor more than linear time. It keeps
// nothing per value but one bit per container not yet closed, so a text of
// millions of values costs hardly more memory than its own bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "fsops/error.h"

namespace kelto {

// Objects and arrays may nest this deep; one more level is an error.
inline constexpr size_t kMaxJsonDepth = 10000;

// The characters the grammar allows between tokens, and the decimal digits.
inline bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsJsonDigit(char c) { return c >= '0' && c <= '9'; }

// The character that the escape of one letter after a backslash stands
// for ('n' for a line feed, '/' for itself), or 0 when `letter` makes no
// such escape (a 'u' escape included).
char JsonEscapedChar(char letter);

// Checks the whole of `text`. Strings are checked but not decoded (see
// DecodeJsonString); their bytes above 0x7F need not be valid UTF-8.
Error CheckJsonSyntax(std::string_view text);

// "line L, column C" of byte `offset` of `text`, both counted from 1. A line
// ends at each line feed; a column is one character as an editor shows it:
// a valid UTF-8 sequence, or a single byte that is not part of one.
// REQUIRES: offset <= text.size().
std::string DescribeJsonPosition(std::string_view text, size_t offset);

}  // namespace kelto
