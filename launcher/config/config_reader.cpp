#include "launcher/config/config_reader.h"

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fsops/utf8.h"
#include "launcher/config/case_fold.h"
#include "launcher/config/json_cursor.h"
#include "launcher/config/json_string.h"
#include "launcher/config/json_syntax.h"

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

// A service's stop signal, by name (the number stored, 0 untouched).
struct StopSignalRef {
  int* signo;
};
// A service's stop grace, in whole seconds from 0 to kMaxStopGraceSeconds.
struct StopGraceRef {
  std::optional<int32_t>* seconds;
};

struct FieldRef {
  std::string_view key;
  std::variant<std::string*, bool*, int32_t*, RecordRef, StopSignalRef, StopGraceRef> target;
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
          {"shell_log", Bind(r.ShellLog)},
          {"stop_signal", StopSignalRef{&r.StopSignal}},
          {"stop_grace_seconds", StopGraceRef{&r.StopGraceSeconds}}};
}

FieldList FieldsOf(BackendJSON& r) {
  return {{"enable", &r.Enable},
          {"entry", &r.EntryPoint},
          {"listen", &r.ListenAddr},
          {"shell_log", Bind(r.ShellLog)},
          {"stop_signal", StopSignalRef{&r.StopSignal}},
          {"stop_grace_seconds", StopGraceRef{&r.StopGraceSeconds}}};
}

FieldList FieldsOf(ConfigJSON& r) {
  return {{"frontend", Bind(r.Frontend)}, {"backend", Bind(r.Backend)}};
}

// How many bytes at the start of `name` equal `key`, an ASCII lower-case
// key, under Unicode simple case folding; npos when they do not.
size_t FoldedPrefix(std::string_view name, std::string_view key) {
  size_t at = 0;
  for (char letter : key) {
    if (at == name.size()) return std::string_view::npos;
    char32_t cp;
    const size_t length = fsops::DecodeUtf8(name, at, cp);
    if (length == 0 || FoldToAsciiLetter(cp) != static_cast<unsigned char>(letter)) {
      return std::string_view::npos;
    }
    at += length;
  }
  return at;
}

// True when `name` equals `key`, an ASCII lower-case key, under Unicode
// simple case folding.
bool FoldedEquals(std::string_view name, std::string_view key) {
  return FoldedPrefix(name, key) == name.size();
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

// A name written in more than this many bytes between its quotes equals no
// key of `fields`: no character of a key takes more than six ("\u212A"), so
// such a name is never decoded (a name may be as long as the text).
size_t LongestMatchingName(const FieldList& fields) {
  size_t longest = 0;
  for (const FieldRef& field : fields) longest = std::max(longest, field.key.size());
  return 6 * longest;
}

// The signals a service may be stopped with: those that programs use to be
// told to end, gracefully or not, by their names without "SIG" in lower
// case, as keys are written.
struct NamedSignal {
  std::string_view name;
  int signo;
};
constexpr NamedSignal kStopSignals[] = {
    {"quit", SIGQUIT}, {"term", SIGTERM}, {"int", SIGINT},     {"hup", SIGHUP},
    {"usr1", SIGUSR1}, {"usr2", SIGUSR2}, {"winch", SIGWINCH},
};
constexpr char kStopSignalExpected[] = "stop signal (QUIT, TERM, INT, HUP, USR1, USR2 or WINCH)";
constexpr char kStopGraceExpected[] = "whole seconds from 0 to 3600";

// The signal named `name`, matched as member names are (exactly, then under
// case folding), with or without "SIG" before it; 0 for none.
int StopSignalNamed(std::string_view name) {
  const size_t sig = FoldedPrefix(name, "sig");
  for (const NamedSignal& s : kStopSignals) {
    if (FoldedEquals(name, s.name)) return s.signo;
    if (sig != std::string_view::npos && FoldedEquals(name.substr(sig), s.name)) return s.signo;
  }
  return 0;
}

// A number's text as a 32-bit integer: no fraction, no exponent, in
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

// Walks a valid text with a cursor and stores what fits into the records,
// noting the first value-kind error in text order. Its recursion follows
// the records only (three levels); values of unknown members are skipped
// whole, however deep they nest, and nothing of them is kept.
class ConfigDecoder {
 public:
  explicit ConfigDecoder(std::string_view text) : text_(text), cursor_(text) {}

  void DecodeRoot(ConfigJSON& config);

  Error TakeError() { return std::move(error_); }

 private:
  // Decodes the object under the cursor member by member into `record`,
  // whose key path is `path` (empty for the root), and moves past it.
  void DecodeRecord(const std::string& path, RecordRef record);

  // Decodes the value under the cursor into `field` and moves past it.
  void DecodeField(const std::string& path, const FieldRef& field);

  // Moves past the value under the cursor, noting it as of the wrong kind.
  void Reject(std::string_view expected, const std::string& path);

  // "cannot use number 1e3 as 32-bit integer for frontend.shell_log.max_size
  // at line 5, column 19": the kind found (with the value's text as written,
  // shortened when long: a number's always, a string's when it was of the
  // kind expected but not a value that may be used), the expected type, the
  // key path and where the value starts. The text shown is the one in the
  // file, escapes unresolved, so it holds no line break; a byte that is not
  // printable ASCII shows as '?'.
  void NoteKindError(JsonKind kind, size_t offset, std::string_view shown,
                     std::string_view expected, const std::string& path);

  std::string_view text_;
  JsonCursor cursor_;
  Error error_;
};

void ConfigDecoder::DecodeRoot(ConfigJSON& config) {
  if (cursor_.Kind() == JsonKind::kNull) return;
  if (cursor_.Kind() != JsonKind::kObject) return Reject("object", "");
  DecodeRecord("", Bind(config));
}

void ConfigDecoder::DecodeRecord(const std::string& path, RecordRef record) {
  const FieldList fields = record.fields(record.record);
  const size_t longest = LongestMatchingName(fields);
  cursor_.EnterObject();
  std::string_view raw_name;
  while (cursor_.NextMember(raw_name)) {
    const FieldRef* field =
        raw_name.size() <= longest ? MatchField(fields, DecodeJsonString(raw_name)) : nullptr;
    if (field == nullptr) {
      cursor_.Skip();
      continue;
    }
    std::string field_path =
        path.empty() ? std::string(field->key) : path + "." + std::string(field->key);
    DecodeField(field_path, *field);
  }
}

void ConfigDecoder::DecodeField(const std::string& path, const FieldRef& field) {
  const JsonKind kind = cursor_.Kind();
  if (kind == JsonKind::kNull) return cursor_.Skip();
  if (std::string* const* s = std::get_if<std::string*>(&field.target)) {
    if (kind != JsonKind::kString) return Reject("string", path);
    std::string_view quoted = cursor_.TakeScalar();
    **s = DecodeJsonString(quoted.substr(1, quoted.size() - 2));
  } else if (bool* const* b = std::get_if<bool*>(&field.target)) {
    if (kind != JsonKind::kTrue && kind != JsonKind::kFalse) return Reject("boolean", path);
    cursor_.Skip();
    **b = kind == JsonKind::kTrue;
  } else if (int32_t* const* i = std::get_if<int32_t*>(&field.target)) {
    if (kind != JsonKind::kNumber) return Reject("32-bit integer", path);
    const size_t offset = cursor_.Offset();
    std::string_view number = cursor_.TakeScalar();
    int32_t parsed;
    if (!ParseInt32(number, parsed)) {
      return NoteKindError(kind, offset, number, "32-bit integer", path);
    }
    **i = parsed;
  } else if (const RecordRef* r = std::get_if<RecordRef>(&field.target)) {
    if (kind != JsonKind::kObject) return Reject("object", path);
    DecodeRecord(path, *r);
  } else if (const StopSignalRef* sig = std::get_if<StopSignalRef>(&field.target)) {
    if (kind != JsonKind::kString) return Reject(kStopSignalExpected, path);
    const size_t offset = cursor_.Offset();
    std::string_view quoted = cursor_.TakeScalar();
    const int signo = StopSignalNamed(DecodeJsonString(quoted.substr(1, quoted.size() - 2)));
    if (signo == 0) return NoteKindError(kind, offset, quoted, kStopSignalExpected, path);
    *sig->signo = signo;
  } else if (const StopGraceRef* grace = std::get_if<StopGraceRef>(&field.target)) {
    if (kind != JsonKind::kNumber) return Reject(kStopGraceExpected, path);
    const size_t offset = cursor_.Offset();
    std::string_view number = cursor_.TakeScalar();
    int32_t parsed;
    if (!ParseInt32(number, parsed) || parsed < 0 || parsed > kMaxStopGraceSeconds) {
      return NoteKindError(kind, offset, number, kStopGraceExpected, path);
    }
    *grace->seconds = parsed;
  }
}

void ConfigDecoder::Reject(std::string_view expected, const std::string& path) {
  const JsonKind kind = cursor_.Kind();
  const size_t offset = cursor_.Offset();
  std::string_view number;
  if (kind == JsonKind::kNumber) {
    number = cursor_.TakeScalar();
  } else {
    cursor_.Skip();
  }
  NoteKindError(kind, offset, number, expected, path);
}

void ConfigDecoder::NoteKindError(JsonKind kind, size_t offset, std::string_view shown,
                                  std::string_view expected, const std::string& path) {
  if (!error_.ok()) return;
  std::string text = "cannot use ";
  text += JsonKindName(kind);
  if (!shown.empty()) {
    constexpr size_t kShownCharacters = 24;
    text += ' ';
    // Printable ASCII only: a cut must not split a character, and the line
    // is the console's.
    for (char c : shown.substr(0, kShownCharacters)) text += c >= 0x20 && c < 0x7F ? c : '?';
    if (shown.size() > kShownCharacters) text += "...";
  }
  text += " as ";
  text += expected;
  text += path.empty() ? std::string(" for the root value") : " for " + path;
  text += " at ";
  text += DescribeJsonPosition(text_, offset);
  error_ = Error::Make(std::move(text));
}

}  // namespace

Error DecodeConfig(std::string_view text, ConfigJSON& config) {
  if (Error err = CheckJsonSyntax(text); !err.ok()) return err;
  ConfigDecoder decoder(text);
  decoder.DecodeRoot(config);
  return decoder.TakeError();
}

}  // namespace kelto
