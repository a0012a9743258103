#include "launcher/config/json_syntax.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "fsops/hex.h"
#include "fsops/utf8.h"

namespace kelto {

namespace {

// The character at `text[pos]` as an error text shows it: printable ASCII
// quoted as it stands, any other character as its code point, and a byte
// that starts no valid UTF-8 sequence as its value.
std::string DescribeCharAt(std::string_view text, size_t pos) {
  const unsigned char b = static_cast<unsigned char>(text[pos]);
  char buf[32];
  char32_t cp;
  if (b > 0x20 && b < 0x7F) {
    std::snprintf(buf, sizeof buf, "'%c'", b);
  } else if (fsops::DecodeUtf8(text, pos, cp) == 0) {
    std::snprintf(buf, sizeof buf, "byte 0x%02X", b);
  } else {
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  }
  return buf;
}

// One left-to-right pass over the text. The grammar's recursion is carried
// by `open_`, one entry per container not yet closed (true for an object),
// so the depth of the text never reaches the machine stack, and nothing is
// kept of a value once it is checked.
class SyntaxChecker {
 public:
  explicit SyntaxChecker(std::string_view text) : text_(text) {}

  Error Check();

 private:
  // What the grammar allows at pos_, after any whitespace.
  enum class Want {
    kValue,            // the root value, a member's value, an element after ','
    kValueOrArrayEnd,  // right after '['
    kNameOrObjectEnd,  // right after '{'
    kName,             // after ',' in an object
    kColon,            // after a member name
    kAfterValue,       // after a complete value
  };

  bool InObject() const { return open_.back(); }
  // Whether the text goes on with `c` at pos_.
  bool At(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  // Takes the token at pos_ that `want` allows, and sets `want` to what may
  // follow it.
  Error Step(Want& want);

  // Right after '[' or '{': the container's end, or its first element or
  // member.
  Error ParseFirstInContainer(Want& want);

  Error ParseName(std::string_view expected, Want& next);

  // After a value inside a container: ',' and what follows it, or the
  // container's end.
  Error ParseAfterValue(Want& next);

  // Parses the value at pos_ and sets `next` to what may follow it;
  // `expected` names what the caller allows there, for the error text.
  Error ParseValue(std::string_view expected, Want& next);

  Error Open(bool object);

  // Closes the innermost container at its bracket under pos_.
  Want Close();

  // A string from its opening quote under pos_ through its closing quote.
  Error ParseString();

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  Error ParseNumber();

  Error ParseLiteral(std::string_view word);

  Error Unexpected(std::string_view expected) const;

  std::string_view text_;
  size_t pos_ = 0;
  std::vector<bool> open_;
};

Error SyntaxChecker::Check() {
  Want want = Want::kValue;
  for (;;) {
    while (pos_ < text_.size() && IsJsonSpace(text_[pos_])) ++pos_;
    if (want == Want::kAfterValue && open_.empty()) {
      if (pos_ != text_.size()) return Unexpected("the end of the text after the root value");
      return Error();
    }
    if (Error err = Step(want); !err.ok()) return err;
  }
}

Error SyntaxChecker::Step(Want& want) {
  switch (want) {
    case Want::kValueOrArrayEnd:
    case Want::kNameOrObjectEnd:
      return ParseFirstInContainer(want);
    case Want::kValue:
      return ParseValue("a value", want);
    case Want::kName:
      return ParseName("a member name in double quotes", want);
    case Want::kColon:
      if (!At(':')) return Unexpected("':' after the member name");
      ++pos_;
      want = Want::kValue;
      return Error();
    case Want::kAfterValue:
      return ParseAfterValue(want);
  }
  return Error();
}

Error SyntaxChecker::ParseFirstInContainer(Want& want) {
  const bool object = want == Want::kNameOrObjectEnd;
  if (At(object ? '}' : ']')) {
    want = Close();
    return Error();
  }
  if (object) return ParseName("a member name in double quotes or '}'", want);
  return ParseValue("a value or ']'", want);
}

Error SyntaxChecker::ParseName(std::string_view expected, Want& next) {
  if (!At('"')) return Unexpected(expected);
  next = Want::kColon;
  return ParseString();
}

Error SyntaxChecker::ParseAfterValue(Want& next) {
  if (InObject()) {
    if (!At(',') && !At('}')) return Unexpected("',' or '}'");
  } else {
    if (!At(',') && !At(']')) return Unexpected("',' or ']'");
  }
  if (At(',')) {
    ++pos_;
    next = InObject() ? Want::kName : Want::kValue;
  } else {
    next = Close();
  }
  return Error();
}

Error SyntaxChecker::ParseValue(std::string_view expected, Want& next) {
  if (pos_ == text_.size()) return Unexpected(expected);
  next = Want::kAfterValue;
  switch (text_[pos_]) {
    case '{':
      next = Want::kNameOrObjectEnd;
      return Open(true);
    case '[':
      next = Want::kValueOrArrayEnd;
      return Open(false);
    case '"':
      return ParseString();
    case 't':
      return ParseLiteral("true");
    case 'f':
      return ParseLiteral("false");
    case 'n':
      return ParseLiteral("null");
    default:
      if (text_[pos_] == '-' || IsJsonDigit(text_[pos_])) return ParseNumber();
      return Unexpected(expected);
  }
}

Error SyntaxChecker::Open(bool object) {
  if (open_.size() == kMaxJsonDepth) {
    return Unexpected("no deeper nesting than " + std::to_string(kMaxJsonDepth) +
                      " levels of objects and arrays");
  }
  open_.push_back(object);
  ++pos_;
  return Error();
}

SyntaxChecker::Want SyntaxChecker::Close() {
  open_.pop_back();
  ++pos_;
  return Want::kAfterValue;
}

Error SyntaxChecker::ParseString() {
  ++pos_;
  for (;;) {
    if (pos_ == text_.size()) return Unexpected("'\"' to end the string");
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') break;
    if (c < 0x20) {
      return Unexpected("more of the string (control characters must be written as escapes)");
    }
    if (c != '\\') {
      ++pos_;
      continue;
    }
    ++pos_;
    if (pos_ == text_.size()) return Unexpected("an escape character");
    if (JsonEscapedChar(text_[pos_]) != 0) {
      ++pos_;
    } else if (text_[pos_] == 'u') {
      ++pos_;
      for (int i = 0; i < 4; ++i, ++pos_) {
        if (pos_ == text_.size() || fsops::HexDigitValue(text_[pos_]) < 0) {
          return Unexpected("a hexadecimal digit of the \\u escape");
        }
      }
    } else {
      return Unexpected("an escape character: one of \" \\ / b f n r t u");
    }
  }
  ++pos_;
  return Error();
}

Error SyntaxChecker::ParseNumber() {
  const auto digits = [&](std::string_view expected) -> Error {
    if (pos_ == text_.size() || !IsJsonDigit(text_[pos_])) return Unexpected(expected);
    while (pos_ < text_.size() && IsJsonDigit(text_[pos_])) ++pos_;
    return Error();
  };
  if (text_[pos_] == '-') ++pos_;
  if (pos_ < text_.size() && text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && IsJsonDigit(text_[pos_])) {
      return Unexpected(
          "'.', an exponent or the end of the number (no digit may follow a leading 0)");
    }
  } else if (Error err = digits("a digit"); !err.ok()) {
    return err;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (Error err = digits("a digit after the decimal point"); !err.ok()) return err;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (Error err = digits("a digit of the exponent"); !err.ok()) return err;
  }
  return Error();
}

Error SyntaxChecker::ParseLiteral(std::string_view word) {
  for (char letter : word) {
    if (pos_ == text_.size() || text_[pos_] != letter) {
      return Unexpected("'" + std::string(1, letter) + "' of " + std::string(word));
    }
    ++pos_;
  }
  return Error();
}

Error SyntaxChecker::Unexpected(std::string_view expected) const {
  std::string text = pos_ < text_.size() ? "unexpected character " + DescribeCharAt(text_, pos_)
                                         : std::string("unexpected end of input");
  text += " at ";
  text += DescribeJsonPosition(text_, pos_);
  text += ": expected ";
  text += expected;
  return Error::Make(std::move(text));
}

}  // namespace

char JsonEscapedChar(char letter) {
  static constexpr struct {
    char letter;
    char stands_for;
  } kEscapes[] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
                  {'f', '\f'}, {'n', '\n'},  {'r', '\r'}, {'t', '\t'}};
  for (const auto& e : kEscapes) {
    if (e.letter == letter) return e.stands_for;
  }
  return 0;
}

Error CheckJsonSyntax(std::string_view text) { return SyntaxChecker(text).Check(); }

std::string DescribeJsonPosition(std::string_view text, size_t offset) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset;) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
      ++i;
      continue;
    }
    // A valid sequence is one character; so is each byte of an invalid one,
    // as that is how the text's strings decode it.
    char32_t cp;
    const size_t length = fsops::DecodeUtf8(text, i, cp);
    i += length == 0 ? 1 : length;
    ++column;
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace kelto
