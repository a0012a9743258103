#include "launcher/config_reader.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "launcher/json_document.h"
#include "launcher/json_string.h"
#include "launcher/json_utf8.h"

namespace kelto {

namespace {

// The decoder sees each record as the list of its fields, in the record's
// order, bound to one instance; a record field carries the way to list the
// fields of the record it holds.
struct FieldRef;
using FieldList = std::vector<FieldRef>;

struct RecordRef {
  void* record;
  FieldList (*fields)(void* record);
};

struct FieldRef {
  std::string_view key;
  std::variant<std::string*, bool*, int32_t*, RecordRef> target;
};

FieldList FieldsOf(ShellLogJSON& r);
FieldList FieldsOf(BackendProxyJSON& r);
FieldList FieldsOf(FrontendJSON& r);
FieldList FieldsOf(BackendJSON& r);
FieldList FieldsOf(ConfigJSON& r);

template <typename Record>
RecordRef Bind(Record& r) {
  return {&r, [](void* p) { return FieldsOf(*static_cast<Record*>(p)); }};
}

FieldList FieldsOf(ShellLogJSON& r) {
  return {{"file", &r.FileName},
          {"max_size", &r.MaxSize},
          {"max_age", &r.MaxAge},
          {"max_backups", &r.MaxBackups},
          {"use_local_time", &r.UseLocalTime},
          {"compress_history", &r.Compress}};
}

FieldList FieldsOf(BackendProxyJSON& r) {
  return {{"prefix", &r.Prefix}, {"target", &r.ProxyTaret}};
}

FieldList FieldsOf(FrontendJSON& r) {
  return {{"enable", &r.Enable},
          {"entry", &r.EntryPoint},
          {"listen", &r.ListenAddr},
          {"wwwroot", &r.WWWRoot},
          {"backend_proxy", Bind(r.BackendProxy)},
          {"shell_log", Bind(r.ShellLog)}};
}

FieldList FieldsOf(BackendJSON& r) {
  return {{"enable", &r.Enable},
          {"entry", &r.EntryPoint},
          {"listen", &r.ListenAddr},
          {"shell_log", Bind(r.ShellLog)}};
}

FieldList FieldsOf(ConfigJSON& r) {
  return {{"frontend", Bind(r.Frontend)}, {"backend", Bind(r.Backend)}};
}

// True when `name` equals `key`, an ASCII lower-case key, under Unicode
// simple case folding.
bool FoldedEquals(std::string_view name, std::string_view key) {
  size_t at = 0;
  for (char letter : key) {
    if (at == name.size()) return false;
    char32_t cp;
    const size_t length = DecodeUtf8(name, at, cp);
    if (length == 0 || FoldToAsciiLetter(cp) != static_cast<unsigned char>(letter)) return false;
    at += length;
  }
  return at == name.size();
}

// The field that a member called `name` goes to: the exact key first, then
// the first key equal under case folding; null when there is none.
const FieldRef* MatchField(const FieldList& fields, std::string_view name) {
  for (const FieldRef& field : fields) {
    if (field.key == name) return &field;
  }
  for (const FieldRef& field : fields) {
    if (FoldedEquals(name, field.key)) return &field;
  }
  return nullptr;
}

// A number token's text as a 32-bit integer: no fraction, no exponent, in
// range. The grammar is already checked, so the text is an optional minus
// and digits without a leading zero.
bool ParseInt32(std::string_view number, int32_t& value) {
  const bool negative = !number.empty() && number[0] == '-';
  std::string_view digits = number.substr(negative ? 1 : 0);
  // More than 10 digits cannot be in range; this also bounds the sum below.
  if (digits.empty() || digits.size() > 10) return false;
  int64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + (c - '0');
  }
  const int64_t signed_value = negative ? -magnitude : magnitude;
  if (signed_value < INT32_MIN || signed_value > INT32_MAX) return false;
  value = static_cast<int32_t>(signed_value);
  return true;
}

// Walks the tokens of a valid text and stores what fits into the records,
// noting the first value-kind error in text order. Its recursion follows
// the records only (three levels); values of unknown members are stepped
// over by their token's `end`, however deep they nest.
class ConfigDecoder {
 public:
  ConfigDecoder(std::string_view text, const std::vector<JsonToken>& tokens)
      : text_(text), tokens_(tokens) {}

  void DecodeRoot(ConfigJSON& config) {
    const JsonToken& root = tokens_[0];
    if (root.kind == JsonKind::kNull) return;
    if (root.kind != JsonKind::kObject) return NoteKindError(0, "object", "");
    DecodeRecord(0, "", Bind(config));
  }

  Error TakeError() { return std::move(error_); }

 private:
  std::string_view RawString(size_t index) const {
    const JsonToken& token = tokens_[index];
    return text_.substr(token.offset + 1, token.length - 2);
  }

  // Decodes the object at token `object` member by member into `record`,
  // whose key path is `path` (empty for the root).
  void DecodeRecord(size_t object, const std::string& path, RecordRef record) {
    const FieldList fields = record.fields(record.record);
    const size_t end = tokens_[object].end;
    for (size_t name = object + 1; name < end;) {
      const size_t value = name + 1;
      const std::string decoded = DecodeJsonString(RawString(name));
      if (const FieldRef* field = MatchField(fields, decoded)) {
        std::string field_path =
            path.empty() ? std::string(field->key) : path + "." + std::string(field->key);
        DecodeField(value, field_path, *field);
      }
      name = tokens_[value].end;
    }
  }

  void DecodeField(size_t value, const std::string& path, const FieldRef& field) {
    const JsonToken& token = tokens_[value];
    if (token.kind == JsonKind::kNull) return;
    if (std::string* const* s = std::get_if<std::string*>(&field.target)) {
      if (token.kind != JsonKind::kString) return NoteKindError(value, "string", path);
      **s = DecodeJsonString(RawString(value));
    } else if (bool* const* b = std::get_if<bool*>(&field.target)) {
      if (token.kind != JsonKind::kTrue && token.kind != JsonKind::kFalse) {
        return NoteKindError(value, "boolean", path);
      }
      **b = token.kind == JsonKind::kTrue;
    } else if (int32_t* const* i = std::get_if<int32_t*>(&field.target)) {
      int32_t parsed;
      if (token.kind != JsonKind::kNumber || !ParseInt32(Text(value), parsed)) {
        return NoteKindError(value, "32-bit integer", path);
      }
      **i = parsed;
    } else if (const RecordRef* r = std::get_if<RecordRef>(&field.target)) {
      if (token.kind != JsonKind::kObject) return NoteKindError(value, "object", path);
      DecodeRecord(value, path, *r);
    }
  }

  std::string_view Text(size_t index) const {
    return text_.substr(tokens_[index].offset, tokens_[index].length);
  }

  // "cannot use number 1e3 as 32-bit integer for frontend.shell_log.max_size
  // at line 5, column 19": the kind found (with a number's text, shortened
  // when long), the expected type, the key path and where the value starts.
  void NoteKindError(size_t value, std::string_view expected, const std::string& path) {
    if (!error_.ok()) return;
    const JsonToken& token = tokens_[value];
    std::string text = "cannot use ";
    text += JsonKindName(token.kind);
    if (token.kind == JsonKind::kNumber) {
      constexpr size_t kShownDigits = 24;
      const std::string_view number = Text(value);
      text += ' ';
      text += number.substr(0, kShownDigits);
      if (number.size() > kShownDigits) text += "...";
    }
    text += " as ";
    text += expected;
    text += path.empty() ? std::string(" for the root value") : " for " + path;
    text += " at ";
    text += DescribeJsonPosition(text_, token.offset);
    error_ = Error::Make(std::move(text));
  }

  std::string_view text_;
  const std::vector<JsonToken>& tokens_;
  Error error_;
};

}  // namespace

Error DecodeConfig(std::string_view text, ConfigJSON& config) {
  std::vector<JsonToken> tokens;
  if (Error err = ParseJson(text, tokens); !err.ok()) return err;
  ConfigDecoder decoder(text, tokens);
  decoder.DecodeRoot(config);
  return decoder.TakeError();
}

}  // namespace kelto
