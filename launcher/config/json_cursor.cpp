#include "launcher/config/json_cursor.h"

#include <utility>

#include "launcher/config/json_syntax.h"

namespace kelto {

namespace {

bool IsNumberChar(char c) {
  return IsJsonDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

JsonCursor::JsonCursor(std::string_view text) : text_(text) { SkipSpace(); }

void JsonCursor::SkipSpace() {
  while (pos_ < text_.size() && IsJsonSpace(text_[pos_])) ++pos_;
}

JsonKind JsonCursor::Kind() const {
  // In a checked text the first byte of a value tells its kind; every byte
  // not listed here begins a number.
  static constexpr std::pair<char, JsonKind> kKindOfFirstByte[] = {
      {'{', JsonKind::kObject}, {'[', JsonKind::kArray}, {'"', JsonKind::kString},
      {'t', JsonKind::kTrue},   {'f', JsonKind::kFalse}, {'n', JsonKind::kNull},
  };
  const char first = pos_ < text_.size() ? text_[pos_] : '\0';
  for (const auto& [byte, kind] : kKindOfFirstByte) {
    if (byte == first) return kind;
  }
  return JsonKind::kNumber;
}

size_t JsonCursor::StringEnd(size_t quote) const {
  for (size_t i = quote + 1; i < text_.size(); ++i) {
    if (text_[i] == '\\') {
      ++i;
    } else if (text_[i] == '"') {
      return i + 1;
    }
  }
  return text_.size();
}

size_t JsonCursor::ScalarEnd() const {
  switch (Kind()) {
    case JsonKind::kString:
      return StringEnd(pos_);
    case JsonKind::kTrue:
    case JsonKind::kNull:
      return std::min(pos_ + 4, text_.size());
    case JsonKind::kFalse:
      return std::min(pos_ + 5, text_.size());
    default: {
      size_t end = pos_;
      while (end < text_.size() && IsNumberChar(text_[end])) ++end;
      return end == pos_ ? std::min(pos_ + 1, text_.size()) : end;
    }
  }
}

std::string_view JsonCursor::TakeScalar() {
  const size_t start = pos_;
  pos_ = ScalarEnd();
  std::string_view scalar = text_.substr(start, pos_ - start);
  SkipSpace();
  return scalar;
}

void JsonCursor::Skip() {
  const JsonKind kind = Kind();
  if (kind != JsonKind::kObject && kind != JsonKind::kArray) {
    TakeScalar();
    return;
  }
  // Brackets balance in a checked text, and strings are stepped over whole,
  // so a count of the open ones finds the end.
  size_t depth = 0;
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == '"') {
      pos_ = StringEnd(pos_);
      continue;
    }
    ++pos_;
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      break;
    }
  }
  SkipSpace();
}

void JsonCursor::EnterObject() {
  if (pos_ < text_.size()) ++pos_;
  SkipSpace();
}

bool JsonCursor::NextMember(std::string_view& raw_name) {
  if (pos_ < text_.size() && text_[pos_] == ',') {
    ++pos_;
    SkipSpace();
  }
  if (pos_ >= text_.size() || text_[pos_] != '"') {
    // The closing brace (or, on a text that was not checked, whatever
    // stands there): the object ends.
    if (pos_ < text_.size()) ++pos_;
    SkipSpace();
    return false;
  }
  const size_t end = StringEnd(pos_);
  // Between the quotes; a string cut short by the end of an unchecked text
  // has no closing one.
  const bool closed = end > pos_ + 1 && text_[end - 1] == '"';
  raw_name = text_.substr(pos_ + 1, end - pos_ - 1 - (closed ? 1 : 0));
  pos_ = end;
  SkipSpace();
  if (pos_ < text_.size() && text_[pos_] == ':') ++pos_;
  SkipSpace();
  return true;
}

std::string_view JsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::kObject:
      return "object";
    case JsonKind::kArray:
      return "array";
    case JsonKind::kString:
      return "string";
    case JsonKind::kNumber:
      return "number";
    case JsonKind::kTrue:
    case JsonKind::kFalse:
      return "boolean";
    case JsonKind::kNull:
      return "null";
  }
  return "value";
}

}  // namespace kelto
