// Strict JSON (RFC 8259) syntax check of a whole text, and a cursor that
// walks a text that passed it, so that a decoder need not re-read the
// grammar.
//
// The check accepts exactly one value with only space, tab, carriage return
// and line feed around and between tokens; anything else (comments, trailing
// commas, a byte-order mark, text after the value, an empty text) is an
// error naming the offending character, what was expected there, and its
// line and column. Nesting deeper than kMaxJsonDepth is an error too, so a
// hostile text costs neither stack nor more than linear time.
//
// Neither keeps anything per value: the check holds one bit per container
// not yet closed and the cursor one position, so a text of millions of
// values costs hardly more memory than its own bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fsops/error.h"

namespace kelto {

// Objects and arrays may nest this deep; one more level is an error.
inline constexpr size_t kMaxJsonDepth = 10000;

enum class JsonKind : uint8_t { kObject, kArray, kString, kNumber, kTrue, kFalse, kNull };

// Checks the whole of `text`. Strings are checked but not decoded (see
// DecodeJsonString); their bytes above 0x7F need not be valid UTF-8.
Error ParseJson(std::string_view text);

// A forward-only reader of a text that ParseJson accepted. The cursor stands
// on one value at a time; the caller takes or skips it whole, or enters it
// when it is an object and walks its members. Each byte is read a bounded
// number of times, however the text nests. On a text that was not checked
// the results are meaningless but every access stays within the text.
class JsonCursor {
 public:
  // On the root value.
  explicit JsonCursor(std::string_view text);

  // The kind of the value under the cursor, and where it begins.
  JsonKind Kind() const;
  size_t Offset() const { return pos_; }

  // The text of the scalar value under the cursor (a string with its
  // quotes); moves past it. REQUIRES: Kind() is neither object nor array.
  std::string_view TakeScalar();
  // Moves past the value under the cursor, however deep it nests.
  void Skip();
  // Moves into the object under the cursor, before its first member.
  // REQUIRES: Kind() is kObject.
  void EnterObject();
  // In an entered object, after its previous member's value was taken,
  // skipped or walked: sets `raw_name` to the next member's name as written
  // between its quotes, escapes unresolved, and stands on that member's
  // value. Returns false, past the object's closing brace, when there is no
  // member left.
  bool NextMember(std::string_view& raw_name);

 private:
  void SkipSpace();
  // The position just past the string whose opening quote is at `quote`.
  size_t StringEnd(size_t quote) const;
  size_t ScalarEnd() const;

  std::string_view text_;
  size_t pos_ = 0;
};

// "line L, column C" of byte `offset` of `text`, both counted from 1. A line
// ends at each line feed; a column is one character as an editor shows it:
// a valid UTF-8 sequence, or a single byte that is not part of one.
// REQUIRES: offset <= text.size().
std::string DescribeJsonPosition(std::string_view text, size_t offset);

// The JSON kind of a value as an operator reads it: "object", "array",
// "string", "number", "boolean" or "null".
std::string_view JsonKindName(JsonKind kind);

}  // namespace kelto
