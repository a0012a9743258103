// A cursor that walks a text that passed CheckJsonSyntax, so that a decoder
// need not re-read the grammar. It keeps one position and nothing per
// value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelto {

enum class JsonKind : uint8_t { kObject, kArray, kString, kNumber, kTrue, kFalse, kNull };

// A forward-only reader of a text that CheckJsonSyntax accepted. The cursor
// stands on one value at a time; the caller takes or skips it whole, or
// enters it when it is an object and walks its members. Each byte is read a bounded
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

// The JSON kind of a value as an operator reads it: "object", "array",
// "string", "number", "boolean" or "null".
std::string_view JsonKindName(JsonKind kind);

}  // namespace kelto
