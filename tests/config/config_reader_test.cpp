// The configuration reader: which texts load, what they store, and what each
// rejected text reports.
#include "launcher/config/config_reader.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz/config_writer.h"
#include "launcher/config/json_cursor.h"
#include "launcher/config/json_syntax.h"

namespace kelto {
namespace {

using namespace std::string_literals;
using testing::SameConfig;
using testing::WriteJson;

// The two error kinds differ in what they leave behind as well as in their text. A syntax error
// must store nothing, while a kind error skips the one bad value and still stores the good ones
// around it.
enum class Outcome { kLoaded, kSyntaxError, kKindError };

// Rows fill this aggregate by position, so the order of the members is part of how the table is
// written. The last two have defaults, which lets a row such as {"NullRoot", "null",
// Outcome::kLoaded} stop early and mean that nothing is stored.
struct Case {
  // Ends up as the suffix of the test name, so it has to be unique within the table, not empty,
  // and made of ASCII letters, digits and underscores only, or GoogleTest refuses the suite.
  std::string name;
  // Holds raw bytes, not necessarily valid UTF-8 and sometimes with a NUL inside. Rows with a NUL
  // build the string with the s suffix or push the byte on separately, because a plain literal
  // would be cut at it.
  std::string text;
  Outcome outcome;
  // For errors: a piece of the error text, or empty to check only the class.
  std::string error = "";
  // Stores into a ConfigJSON every field that the text stores (zero values
  // included), so that applied over any start it gives the decoded result.
  std::function<void(ConfigJSON&)> expect = [](ConfigJSON&) {};
};

// Every field set to a value no case writes, to see what a decode leaves.
ConfigJSON Prefilled() {
  ConfigJSON c;
  for (ShellLogJSON* log : {&c.Frontend.ShellLog, &c.Backend.ShellLog}) {
    *log = {"old.log", 7, 8, 9, true, true};
  }
  c.Frontend.Enable = c.Backend.Enable = true;
  c.Frontend.EntryPoint = c.Backend.EntryPoint = "old-entry";
  c.Frontend.ListenAddr = c.Backend.ListenAddr = "old-listen";
  c.Frontend.WWWRoot = "old-root";
  c.Frontend.BackendProxy = {"old-prefix", "old-target"};
  c.Frontend.StopSignal = c.Backend.StopSignal = SIGPIPE;
  c.Frontend.StopGraceSeconds = c.Backend.StopGraceSeconds = 77;
  return c;
}

// Nested(2) is "[[]]". An object around it uses up one level itself, so as a member value
// Nested(kMaxJsonDepth - 1) just fits, while Nested(kMaxJsonDepth) is one level too deep. As the
// root, Nested(kMaxJsonDepth) still parses and fails only for being an array.
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Names every field that Prefilled sets, with different values for the two sections so that a
// mix-up between them shows. The backend flags are false, which makes the run over Prefilled turn
// true back to false. A new configuration field belongs here, in ExpectFull and in Prefilled
// together.
const std::string kFullConfig = R"({
  "frontend": {
    "enable": true,
    "entry": "/data/frontend/KeltoFrontend",
    "listen": ":8080",
    "wwwroot": "/data/wwwroot",
    "backend_proxy": {"prefix": "/api", "target": "http://127.0.0.1:8081"},
    "shell_log": {"file": "/data/logs/frontend.log", "max_size": 10, "max_age": 30,
                  "max_backups": 5, "use_local_time": true, "compress_history": true}
  },
  "backend": {
    "enable": true,
    "entry": "/data/backend/server",
    "listen": "127.0.0.1:8081",
    "shell_log": {"file": "/data/logs/backend.log", "max_size": 1, "max_age": 2,
                  "max_backups": 3, "use_local_time": false, "compress_history": false}
  }
})";

// The counts in the braces are positional and do not follow the alphabet: 10, 30, 5 are max_size,
// max_age and max_backups. Each field is assigned, so the result is the same over either start.
void ExpectFull(ConfigJSON& c) {
  c.Frontend.Enable = true;
  c.Frontend.EntryPoint = "/data/frontend/KeltoFrontend";
  c.Frontend.ListenAddr = ":8080";
  c.Frontend.WWWRoot = "/data/wwwroot";
  c.Frontend.BackendProxy = {"/api", "http://127.0.0.1:8081"};
  c.Frontend.ShellLog = {"/data/logs/frontend.log", 10, 30, 5, true, true};
  c.Backend.Enable = true;
  c.Backend.EntryPoint = "/data/backend/server";
  c.Backend.ListenAddr = "127.0.0.1:8081";
  c.Backend.ShellLog = {"/data/logs/backend.log", 1, 2, 3, false, false};
}

// A text setting frontend.entry to the JSON string whose characters are
// `raw`, and the expectation that it decodes to `decoded`.
Case EntryString(std::string name, std::string raw, std::string decoded) {
  // The characters go between the quotes untouched, so `raw` can carry escapes for the reader to
  // resolve or bytes that are not UTF-8, but an unescaped double quote would end the string early.
  // The lambda keeps its own copy of `decoded`, since the row outlives this call.
  return {std::move(name), "{\"frontend\":{\"entry\":\"" + raw + "\"}}", Outcome::kLoaded, "",
          [decoded](ConfigJSON& c) { c.Frontend.EntryPoint = decoded; }};
}

// A text setting frontend.shell_log.max_size to `number`.
std::string MaxSize(std::string number) {
  // The argument is pasted without quotes or checks, so it can be any value or malformed text:
  // "01" gives {"frontend":{"shell_log":{"max_size":01}}}, and "null" or a quoted "\"10\"" work as
  // well.
  return "{\"frontend\":{\"shell_log\":{\"max_size\":" + number + "}}}";
}

// Zero counts as a stored value: for "0" and "-0" the run over Prefilled has to replace the 7 in
// MaxSize with 0, which sets it apart from null, where the 7 stays.
Case MaxSizeLoads(std::string name, std::string number, int32_t value) {
  return {std::move(name), MaxSize(number), Outcome::kLoaded, "",
          [value](ConfigJSON& c) { c.Frontend.ShellLog.MaxSize = value; }};
}

Case MaxSizeRejected(std::string name, std::string number) {
  return {std::move(name), MaxSize(number), Outcome::kKindError,
          "cannot use number " + number + " as 32-bit integer for frontend.shell_log.max_size"};
}

// A text setting frontend.stop_signal to the JSON value `value`.
std::string StopSignal(std::string value) {
  return "{\"frontend\":{\"stop_signal\":" + value + "}}";
}

Case StopSignalLoads(std::string name, std::string value, int signo) {
  return {std::move(name), StopSignal(value), Outcome::kLoaded, "",
          [signo](ConfigJSON& c) { c.Frontend.StopSignal = signo; }};
}

Case StopSignalRejected(std::string name, std::string value, std::string error) {
  return {std::move(name), StopSignal(value), Outcome::kKindError, std::move(error)};
}

// A text setting backend.stop_grace_seconds to the JSON value `value`.
std::string StopGrace(std::string value) {
  return "{\"backend\":{\"stop_grace_seconds\":" + value + "}}";
}

Case StopGraceLoads(std::string name, std::string value, int32_t seconds) {
  return {std::move(name), StopGrace(value), Outcome::kLoaded, "",
          [seconds](ConfigJSON& c) { c.Backend.StopGraceSeconds = seconds; }};
}

Case StopGraceRejected(std::string name, std::string value) {
  return {std::move(name), StopGrace(value), Outcome::kKindError,
          "cannot use number " + value +
              " as whole seconds from 0 to 3600 for backend.stop_grace_seconds at line 1, "
              "column 34"};
}

std::vector<Case> Cases() {
  const auto syntax = [](std::string name, std::string text, std::string error = "") {
    return Case{std::move(name), std::move(text), Outcome::kSyntaxError, std::move(error)};
  };
  std::vector<Case> cases = {
      // Whole-text syntax.
      syntax("Empty", "", "unexpected end of input at line 1, column 1: expected a value"),
      syntax("Blank", " \t\r\n ", "unexpected end of input at line 2, column 2"),
      syntax("ByteOrderMark", "\xEF\xBB\xBF{}",
             "unexpected character U+FEFF at line 1, column 1: expected a value"),
      syntax("SecondObject", "{\"frontend\":{\"enable\":true}}\n{}",
             "unexpected character '{' at line 2, column 1: expected the end of the text"),
      syntax("TextAfterRoot", "{} x", "unexpected character 'x' at line 1, column 4"),
      syntax("NulAfterRoot", "{}"s + '\0', "unexpected character U+0000 at line 1, column 3"),
      syntax("LineComment", "// settings\n{}", "unexpected character '/' at line 1, column 1"),
      syntax("BlockComment", "{/* none */}", "unexpected character '/' at line 1, column 2"),
      syntax("TrailingComment", "{} // done"),
      syntax("TrailingCommaInObject", "{\n  \"frontend\": {},\n}",
             "unexpected character '}' at line 3, column 1: expected a member name in double "
             "quotes"),
      syntax("TrailingCommaInArray", "{\"x\":[1,]}",
             "unexpected character ']' at line 1, column 9"),
      syntax("LeadingComma", "{,}"),
      syntax("SingleQuotes", "{'frontend':{}}", "unexpected character '''"),
      syntax("UnquotedName", "{frontend:{}}", "unexpected character 'f' at line 1, column 2"),
      syntax("MissingColon", "{\"frontend\" {}}", "expected ':' after the member name"),
      syntax("MissingComma", "{\"a\":1 \"b\":2}",
             "unexpected character '\"' at line 1, column 8: "
             "expected ',' or '}'"),
      syntax("MissingValue", "{\"a\":}",
             "unexpected character '}' at line 1, column 6: expected a "
             "value"),
      syntax("UnclosedObject", "{\"frontend\":{}",
             "unexpected end of input at line 1, column 15: expected ',' or '}'"),
      syntax("UnclosedArray", "[1", "expected ',' or ']'"),
      syntax("UnclosedString", "{\"frontend",
             "unexpected end of input at line 1, column 11: "
             "expected '\"' to end the string"),
      syntax("ExtraClose", "{\"frontend\":{}}}", "unexpected character '}' at line 1, column 16"),
      syntax("MismatchedClose", "{\"x\":[}", "unexpected character '}'"),
      syntax("LoneClose", "]"),
      // Whitespace is space, tab, CR and LF only.
      syntax("FormFeed", "\f{}", "unexpected character U+000C"),
      syntax("VerticalTab", "{}\v", "unexpected character U+000B"),
      syntax("NoBreakSpace", "\xC2\xA0{}", "unexpected character U+00A0 at line 1, column 1"),
      syntax("LineSeparator", "{}\xE2\x80\xA8", "U+2028"),
      syntax("InvalidByteOutsideString", "\xFF{}",
             "unexpected character byte 0xFF at line 1, column 1"),
      // Literals.
      syntax("CapitalTrue", "{\"x\":True}", "unexpected character 'T'"),
      syntax("ShortTrue", "{\"x\":tru}",
             "unexpected character '}' at line 1, column 9: expected "
             "'e' of true"),
      syntax("TruncatedNull", "nul", "unexpected end of input at line 1, column 4"),
      syntax("NullWithSuffix", "nullx"),
      // Numbers.
      syntax("LeadingZero", MaxSize("01"), "unexpected character '1'"),
      syntax("NegativeLeadingZero", MaxSize("-01")),
      syntax("PlusSign", MaxSize("+1"), "unexpected character '+'"),
      syntax("BareFraction", MaxSize(".5"), "unexpected character '.'"),
      syntax("EmptyFraction", MaxSize("1."), "expected a digit after the decimal point"),
      syntax("FractionBeforeExponent", MaxSize("1.e3")),
      syntax("EmptyExponent", MaxSize("1e"), "expected a digit of the exponent"),
      syntax("SignedEmptyExponent", MaxSize("1e+")),
      syntax("LoneMinus", MaxSize("-"), "unexpected character '}'"),
      syntax("Hexadecimal", MaxSize("0x10"), "unexpected character 'x'"),
      syntax("NaN", MaxSize("NaN")),
      syntax("Infinity", MaxSize("-Infinity")),
      syntax("DigitSeparator", MaxSize("1_000")),
      // Strings.
      syntax("RawControlInString", "{\"x\":\"a\x01\"}",
             "unexpected character U+0001 at line 1, column 8"),
      syntax("RawTabInString", "{\"x\":\"a\tb\"}", "U+0009"),
      syntax("RawNewlineInString", "{\"x\":\"a\nb\"}", "U+000A"),
      syntax("RawNulInString", "{\"x\":\"a"s + '\0' + "\"}", "U+0000"),
      syntax("RawNewlineInName", "{\"fron\ntend\":{}}"),
      syntax("UnknownEscape", "{\"x\":\"\\x41\"}",
             "unexpected character 'x' at line 1, column 8: "
             "expected an escape character"),
      syntax("SingleQuoteEscape", "{\"x\":\"\\'\"}"),
      syntax("CapitalUEscape", "{\"x\":\"\\U0041\"}"),
      syntax("ShortUnicodeEscape", "{\"x\":\"\\u12\"}",
             "unexpected character '\"' at line 1, "
             "column 11: expected a hexadecimal digit"),
      syntax("BadHexDigit", "{\"x\":\"\\u12G4\"}", "unexpected character 'G'"),
      syntax("EscapeAtEnd", "{\"x\":\"\\"),
      syntax("StringAsNameMissing", "{\"frontend\":{\"enable\" true}}"),
      // Columns count characters, not bytes; lines count line feeds.
      syntax("ColumnAfterMultibyte", "{\"\xC3\xA9\xE2\x82\xAC\": x}",
             "unexpected character 'x' at line 1, column 8"),
      syntax("ColumnAfterCrLf", "{\r\n\"a\":1,\r\n  ]",
             "unexpected character ']' at line 3, "
             "column 3"),
      // Nesting.
      syntax("NestingTooDeep", "{\"x\":" + Nested(kMaxJsonDepth) + "}",
             "unexpected character '[' at line 1, column 10005: expected no deeper nesting than "
             "10000 levels"),
      syntax("NestingTooDeepInField", "{\"frontend\":" + Nested(kMaxJsonDepth) + "}", "nesting"),

      // The root value.
      {"NullRoot", "null", Outcome::kLoaded},
      {"NullRootWithSpace", " \r\n\tnull\n", Outcome::kLoaded},
      {"EmptyObject", "{}", Outcome::kLoaded},
      {"EmptyArrayRoot", "[]", Outcome::kKindError,
       "cannot use array as object for the root value at line 1, column 1"},
      {"StringRoot", "\"frontend\"", Outcome::kKindError,
       "cannot use string as object for the root value"},
      {"NumberRoot", " 1", Outcome::kKindError,
       "cannot use number 1 as object for the root value at line 1, column 2"},
      {"TrueRoot", "true", Outcome::kKindError, "cannot use boolean as object for the root value"},
      {"FalseRoot", "false", Outcome::kKindError, "cannot use boolean as object"},
      {"DeepArrayRoot", Nested(kMaxJsonDepth), Outcome::kKindError, "cannot use array"},
      {"FullConfig", kFullConfig, Outcome::kLoaded, "", ExpectFull},

      // Member names: exact, then case-folded, escapes resolved first.
      {"CapitalisedNames", R"({"Frontend":{"ENABLE":true,"Shell_Log":{"MAX_SIZE":3}}})",
       Outcome::kLoaded, "",
       [](ConfigJSON& c) {
         c.Frontend.Enable = true;
         c.Frontend.ShellLog.MaxSize = 3;
       }},
      {"MixedCaseNames", R"({"BaCkEnD":{"LiStEn":"x","ShElL_lOg":{"Compress_History":true}}})",
       Outcome::kLoaded, "",
       [](ConfigJSON& c) {
         c.Backend.ListenAddr = "x";
         c.Backend.ShellLog.Compress = true;
       }},
      {"KelvinSignEscaped", R"({"bac\u212Aend":{"enable":true}})", Outcome::kLoaded, "",
       [](ConfigJSON& c) { c.Backend.Enable = true; }},
      {"KelvinSignRaw",
       "{\"BAC\xE2\x84\xAA"
       "END\":{\"enable\":true}}",
       Outcome::kLoaded, "", [](ConfigJSON& c) { c.Backend.Enable = true; }},
      {"LongSEscaped", R"({"frontend":{"\u017Fhell_log":{"file":"f"}}})", Outcome::kLoaded, "",
       [](ConfigJSON& c) { c.Frontend.ShellLog.FileName = "f"; }},
      {"LongSRaw", "{\"frontend\":{\"li\xC5\xBFten\":\"l\"}}", Outcome::kLoaded, "",
       [](ConfigJSON& c) { c.Frontend.ListenAddr = "l"; }},
      {"EscapedLetters", R"({"\u0066ront\u0045nd":{"en\u0061ble":true}})", Outcome::kLoaded, "",
       [](ConfigJSON& c) { c.Frontend.Enable = true; }},
      {"EscapedSolidusInName", R"({"frontend":{"wwwroot":"a\/b"}})", Outcome::kLoaded, "",
       [](ConfigJSON& c) { c.Frontend.WWWRoot = "a/b"; }},
      // U+0130 and U+0131 have no simple folding to 'i'; near misses match nothing.
      {"DotlessINoMatch", "{\"frontend\":{\"enable\":true,\"l\xC4\xB1sten\":\"x\"}}",
       Outcome::kLoaded, "", [](ConfigJSON& c) { c.Frontend.Enable = true; }},
      {"DottedCapitalINoMatch", "{\"frontend\":{\"L\xC4\xB0STEN\":\"x\"}}", Outcome::kLoaded},
      {"NearMissNames",
       R"({"frontend ":{"enable":true}," frontend":{},"front_end":{},"frontends":{},)"
       R"("frontend\u0000":{"enable":"x"},"backend":{"enable ":1,"enablee":1,"Enable_":1}})",
       Outcome::kLoaded},
      {"EmptyName", R"({"":{"enable":"x"}})", Outcome::kLoaded},
      {"InvalidUtf8Name", "{\"fronten\xFF\":{\"enable\":1}}", Outcome::kLoaded},
      // Unknown members are skipped with their whole value, at every depth.
      {"UnknownMembersEverywhere",
       R"({"version":[1,{"frontend":{"enable":true}},[[]]],"frontend":{"enable":true,)"
       R"("comment":{"enable":"x","listen":[1]},"shell_log":{"rotate":{"max_size":"big"},)"
       R"("max_size":4,"extra":null}},"backend":{"ports":[8081,{"x":"y"}],"enable":false},)"
       R"("zzz":"\ud800"})",
       Outcome::kLoaded, "",
       [](ConfigJSON& c) {
         c.Frontend.Enable = true;
         c.Frontend.ShellLog.MaxSize = 4;
         c.Backend.Enable = false;
       }},
      {"UnknownDeepValue",
       "{\"x\":" + Nested(kMaxJsonDepth - 1) + ",\"backend\":{\"enable\":true}}", Outcome::kLoaded,
       "", [](ConfigJSON& c) { c.Backend.Enable = true; }},

      // Strings.
      EntryString("SimpleEscapes", R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"),
      EntryString("UnicodeEscapes", R"(\u00e9\u20AC\u0041)",
                  "\xC3\xA9\xE2\x82\xAC"
                  "A"),
      EntryString("SurrogatePair", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"),
      EntryString("HighestPair", R"(\uDBFF\uDFFF)", "\xF4\x8F\xBF\xBF"),
      EntryString("NulKept", R"(a\u0000b)", "a\0b"s),
      EntryString("OnlyNul", R"(\u0000)", "\0"s),
      EntryString("RawUtf8Kept", "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD",
                  "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD"),
      EntryString("Delete", "\x7F", "\x7F"),
      EntryString("LoneHighSurrogate", R"(\ud800)", "\xEF\xBF\xBD"),
      EntryString("LoneLowSurrogate", R"(x\udc00y)", "x\xEF\xBF\xBDy"),
      EntryString("HighThenLetter", R"(\ud800A)",
                  "\xEF\xBF\xBD"
                  "A"),
      EntryString("HighThenEscapedLetter", R"(\ud800\u0041)",
                  "\xEF\xBF\xBD"
                  "A"),
      EntryString("LowThenHigh", R"(\udc00\ud800)", "\xEF\xBF\xBD\xEF\xBF\xBD"),
      EntryString("HighHighLow", R"(\ud800\ud800\udc00)", "\xEF\xBF\xBD\xF0\x90\x80\x80"),
      EntryString("HighThenNewline", R"(\ud800\n)", "\xEF\xBF\xBD\n"),
      // Each byte that is not part of a valid UTF-8 sequence: one U+FFFD.
      EntryString("InvalidByte",
                  "a\xFF"
                  "b",
                  "a\xEF\xBF\xBD"
                  "b"),
      EntryString("LoneContinuation", "\x80", "\xEF\xBF\xBD"),
      EntryString("TruncatedTwoByte", "\xC3", "\xEF\xBF\xBD"),
      EntryString("TruncatedThreeByte",
                  "\xE2\x82"
                  "x",
                  "\xEF\xBF\xBD\xEF\xBF\xBDx"),
      EntryString("TruncatedFourByteAtEnd", "\xF0\x9F\x98", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"),
      EntryString("OverlongSlash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"),
      EntryString("OverlongThreeByte", "\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"),
      EntryString("EncodedSurrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"),
      EntryString("AboveUnicode", "\xF4\x90\x80\x80",
                  "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"),
      EntryString("FiveByteLead", "\xF8\x88", "\xEF\xBF\xBD\xEF\xBF\xBD"),
      EntryString("InvalidThenValid", "\xFE\xC3\xA9", "\xEF\xBF\xBD\xC3\xA9"),

      // Booleans.
      {"BooleansBothWays", R"({"frontend":{"enable":true},"backend":{"enable":false}})",
       Outcome::kLoaded, "",
       [](ConfigJSON& c) {
         c.Frontend.Enable = true;
         c.Backend.Enable = false;
       }},
      {"BooleanAsString", R"({"frontend":{"enable":"true"}})", Outcome::kKindError,
       "cannot use string as boolean for frontend.enable at line 1, column 23"},
      {"BooleanAsNumber", R"({"backend":{"enable":1}})", Outcome::kKindError,
       "cannot use number 1 as boolean for backend.enable"},
      {"BooleanAsObject", R"({"backend":{"shell_log":{"use_local_time":{}}}})", Outcome::kKindError,
       "cannot use object as boolean for backend.shell_log.use_local_time"},
      {"BooleanNull", R"({"frontend":{"enable":null}})", Outcome::kLoaded},

      // 32-bit integers.
      MaxSizeLoads("IntZero", "0", 0),
      MaxSizeLoads("IntNegativeZero", "-0", 0),
      MaxSizeLoads("IntMax", "2147483647", 2147483647),
      MaxSizeLoads("IntMin", "-2147483648", INT32_MIN),
      MaxSizeLoads("IntNegative", "-15", -15),
      MaxSizeRejected("IntAboveMax", "2147483648"),
      MaxSizeRejected("IntBelowMin", "-2147483649"),
      MaxSizeRejected("IntTenDigitsHigh", "9999999999"),
      MaxSizeRejected("IntWholeFraction", "10.0"),
      MaxSizeRejected("IntFraction", "10.5"),
      MaxSizeRejected("IntExponent", "1e2"),
      MaxSizeRejected("IntCapitalExponent", "1E2"),
      MaxSizeRejected("IntNegativeExponent", "1e-2"),
      MaxSizeRejected("IntZeroExponent", "0e0"),
      MaxSizeRejected("IntNegativeZeroFraction", "-0.0"),
      {"IntHuge", MaxSize(std::string(30, '9')), Outcome::kKindError,
       "cannot use number 999999999999999999999999... as 32-bit integer"},
      {"IntAsString", MaxSize("\"10\""), Outcome::kKindError,
       "cannot use string as 32-bit integer for frontend.shell_log.max_size"},
      {"IntAsBoolean", R"({"backend":{"shell_log":{"max_age":true}}})", Outcome::kKindError,
       "cannot use boolean as 32-bit integer for backend.shell_log.max_age"},
      {"IntNull", MaxSize("null"), Outcome::kLoaded},

      // Stop signals: the names programs are told to end by, with or without
      // SIG, matched as keys are (exactly, then under case folding).
      StopSignalLoads("StopSignalQuit", R"("QUIT")", SIGQUIT),
      StopSignalLoads("StopSignalSigQuit", R"("SIGQUIT")", SIGQUIT),
      StopSignalLoads("StopSignalTerm", R"("TERM")", SIGTERM),
      StopSignalLoads("StopSignalInt", R"("SIGINT")", SIGINT),
      StopSignalLoads("StopSignalHup", R"("HUP")", SIGHUP),
      StopSignalLoads("StopSignalUsr1", R"("SIGUSR1")", SIGUSR1),
      StopSignalLoads("StopSignalUsr2", R"("USR2")", SIGUSR2),
      StopSignalLoads("StopSignalWinch", R"("SIGWINCH")", SIGWINCH),
      StopSignalLoads("StopSignalLowerCase", R"("quit")", SIGQUIT),
      StopSignalLoads("StopSignalMixedCase", R"("SigUsr1")", SIGUSR1),
      StopSignalLoads("StopSignalEscaped", R"("\u0053IGQUIT")", SIGQUIT),
      StopSignalLoads("StopSignalLongS", "\"\xC5\xBFigterm\"", SIGTERM),
      {"StopSignalNull", StopSignal("null"), Outcome::kLoaded},
      StopSignalRejected("StopSignalUnknown", R"("SIGFOO")",
                         "cannot use string \"SIGFOO\" as stop signal (QUIT, TERM, INT, HUP, USR1, "
                         "USR2 or WINCH) for frontend.stop_signal at line 1, column 28"),
      StopSignalRejected("StopSignalKill", R"("KILL")",
                         "cannot use string \"KILL\" as stop signal"),
      StopSignalRejected("StopSignalStop", R"("SIGSTOP")",
                         "cannot use string \"SIGSTOP\" as stop signal"),
      StopSignalRejected("StopSignalEmpty", R"("")", "cannot use string \"\" as stop signal"),
      StopSignalRejected("StopSignalSigAlone", R"("SIG")", "cannot use string \"SIG\" as stop"),
      StopSignalRejected("StopSignalDoubleSig", R"("SIGSIGTERM")", "\"SIGSIGTERM\""),
      StopSignalRejected("StopSignalSpaced", R"(" TERM")", "cannot use string \" TERM\""),
      StopSignalRejected("StopSignalLong", "\"" + std::string(40, 'Q') + "\"",
                         "cannot use string \"QQQQQQQQQQQQQQQQQQQQQQQ... as stop signal"),
      StopSignalRejected("StopSignalNotAscii", "\"T\xC3\x89RM\"",
                         "cannot use string \"T??RM\" as stop signal"),
      StopSignalRejected("StopSignalNumber", "15",
                         "cannot use number 15 as stop signal (QUIT, TERM, INT, HUP, USR1, USR2 or "
                         "WINCH) for frontend.stop_signal"),
      StopSignalRejected("StopSignalArray", R"(["TERM"])", "cannot use array as stop signal"),
      {"StopSignalOnBackend", R"({"backend":{"STOP_SIGNAL":"sigquit"}})", Outcome::kLoaded, "",
       [](ConfigJSON& c) { c.Backend.StopSignal = SIGQUIT; }},
      {"StopSignalRepeated", R"({"frontend":{"stop_signal":"HUP","stop_signal":"QUIT"}})",
       Outcome::kLoaded, "", [](ConfigJSON& c) { c.Frontend.StopSignal = SIGQUIT; }},
      {"StopSignalThenUnknown", R"({"frontend":{"stop_signal":"HUP","stop_signal":"NOPE"}})",
       Outcome::kKindError, "\"NOPE\"", [](ConfigJSON& c) { c.Frontend.StopSignal = SIGHUP; }},

      // Stop grace periods: whole seconds from 0 to 3600.
      StopGraceLoads("StopGraceZero", "0", 0),
      StopGraceLoads("StopGraceNegativeZero", "-0", 0),
      StopGraceLoads("StopGraceThirty", "30", 30),
      StopGraceLoads("StopGraceMax", "3600", 3600),
      StopGraceRejected("StopGraceAboveMax", "3601"),
      StopGraceRejected("StopGraceNegative", "-1"),
      StopGraceRejected("StopGraceFraction", "2.5"),
      StopGraceRejected("StopGraceWholeFraction", "10.0"),
      StopGraceRejected("StopGraceExponent", "1e2"),
      StopGraceRejected("StopGraceHuge", "99999999999"),
      {"StopGraceAsString", StopGrace(R"("30")"), Outcome::kKindError,
       "cannot use string as whole seconds from 0 to 3600 for backend.stop_grace_seconds"},
      {"StopGraceNull", StopGrace("null"), Outcome::kLoaded},
      {"StopGraceOnFrontend", R"({"Frontend":{"Stop_Grace_Seconds":12}})", Outcome::kLoaded, "",
       [](ConfigJSON& c) { c.Frontend.StopGraceSeconds = 12; }},
      {"StopSettingsBadKeepTheRest",
       R"({"frontend":{"stop_signal":"TERM","stop_grace_seconds":4000,"enable":true},)"
       R"("backend":{"stop_signal":"KILL","stop_grace_seconds":9}})",
       Outcome::kKindError, "for frontend.stop_grace_seconds",
       [](ConfigJSON& c) {
         c.Frontend.StopSignal = SIGTERM;
         c.Frontend.Enable = true;
         c.Backend.StopGraceSeconds = 9;
       }},

      // Other kinds for strings and records; null anywhere.
      {"StringAsObject", R"({"frontend":{"entry":{}}})", Outcome::kKindError,
       "cannot use object as string for frontend.entry"},
      {"StringAsArray", R"({"frontend":{"backend_proxy":{"target":["x"]}}})", Outcome::kKindError,
       "cannot use array as string for frontend.backend_proxy.target"},
      {"StringAsNumber", R"({"backend":{"listen":8081}})", Outcome::kKindError,
       "cannot use number 8081 as string for backend.listen"},
      {"StringNull", R"({"frontend":{"entry":null,"listen":"x"}})", Outcome::kLoaded, "",
       [](ConfigJSON& c) { c.Frontend.ListenAddr = "x"; }},
      {"RecordAsArray", R"({"frontend":[]})", Outcome::kKindError,
       "cannot use array as object for frontend at line 1, column 13"},
      {"RecordAsString", R"({"backend":{"shell_log":"/x.log"}})", Outcome::kKindError,
       "cannot use string as object for backend.shell_log"},
      {"RecordAsBoolean", R"({"frontend":true})", Outcome::kKindError,
       "cannot use boolean as object for frontend"},
      {"RecordNull", R"({"frontend":null,"backend":{"shell_log":null}})", Outcome::kLoaded},

      // Repeated members: in text order; scalars replaced, records merged.
      {"TwoFrontendObjects", R"({"frontend":{"enable":true},"frontend":{"entry":"/x"}})",
       Outcome::kLoaded, "",
       [](ConfigJSON& c) {
         c.Frontend.Enable = true;
         c.Frontend.EntryPoint = "/x";
       }},
      {"RepeatedScalars",
       R"({"frontend":{"listen":"a","listen":"b","enable":true,"ENABLE":false}})", Outcome::kLoaded,
       "",
       [](ConfigJSON& c) {
         c.Frontend.ListenAddr = "b";
         c.Frontend.Enable = false;
       }},
      {"RepeatedAcrossCase",
       R"({"backend":{"shell_log":{"max_size":1}},"BACKEND":{"Shell_Log":{"max_age":2,"max_size":3}}})",
       Outcome::kLoaded, "",
       [](ConfigJSON& c) {
         c.Backend.ShellLog.MaxSize = 3;
         c.Backend.ShellLog.MaxAge = 2;
       }},
      {"RepeatedThenNull", R"({"frontend":{"entry":"/x","entry":null}})", Outcome::kLoaded, "",
       [](ConfigJSON& c) { c.Frontend.EntryPoint = "/x"; }},
      {"RepeatedThenBad", R"({"frontend":{"shell_log":{"max_size":5,"max_size":"6"}}})",
       Outcome::kKindError, "for frontend.shell_log.max_size",
       [](ConfigJSON& c) { c.Frontend.ShellLog.MaxSize = 5; }},

      // Value-kind errors do not stop decoding; the first one in text order is reported.
      {"KindErrorKeepsTheRest",
       R"({"frontend":{"enable":true,"listen":":9090"},"backend":{"enable":"true","entry":"/b"}})",
       Outcome::kKindError, "cannot use string as boolean for backend.enable",
       [](ConfigJSON& c) {
         c.Frontend.Enable = true;
         c.Frontend.ListenAddr = ":9090";
         c.Backend.EntryPoint = "/b";
       }},
      {"FirstKindErrorInTextOrder",
       "{\"backend\":{\"shell_log\":{\"max_size\":1.5}},\n"
       " \"frontend\":{\"enable\":1,\"wwwroot\":\"/w\"}}",
       Outcome::kKindError,
       "cannot use number 1.5 as 32-bit integer for backend.shell_log.max_size at line 1, column "
       "37",
       [](ConfigJSON& c) { c.Frontend.WWWRoot = "/w"; }},
      {"KindErrorPosition",
       "{\n  \"frontend\": {\n    \"shell_log\": {\n      \"max_size\": 2147483648\n    }\n  }\n}",
       Outcome::kKindError,
       "cannot use number 2147483648 as 32-bit integer for frontend.shell_log.max_size at line 4, "
       "column 19"},
      {"KindErrorPathUsesCanonicalKeys", R"({"FRONTEND":{"Shell_Log":{"Max_Size":"x"}}})",
       Outcome::kKindError, "for frontend.shell_log.max_size"},
      {"ManyKindErrors",
       R"({"frontend":{"enable":[],"entry":1,"listen":{},"wwwroot":":d","shell_log":[]},)"
       R"("backend":{"enable":"no","listen":"l"}})",
       Outcome::kKindError, "cannot use array as boolean for frontend.enable",
       [](ConfigJSON& c) {
         c.Frontend.WWWRoot = ":d";
         c.Backend.ListenAddr = "l";
       }},
  };
  return cases;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failure would print the row as a dump of raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own; it exists to hand each test its row through GetParam.
class ConfigReaderTest : public ::testing::TestWithParam<Case> {};

// Decodes the case's text over `start` and checks the outcome, the error text
// and that exactly the case's fields were stored over `start`'s values.
void CheckDecodeOver(const Case& c, const ConfigJSON& start) {
  // Works on a copy because `start` is needed again below to build the expected record.
  ConfigJSON config = start;
  Error err = DecodeConfig(c.text, config);
  switch (c.outcome) {
    case Outcome::kLoaded:
      EXPECT_TRUE(err.ok()) << err.text();
      break;
    case Outcome::kSyntaxError:
      // A fatal assertion returns from this function at once, which is why the function returns
      // void and why the text is read only after it. The comparison of the records is skipped in
      // that case.
      ASSERT_FALSE(err.ok());
      // Searching backwards from position 0 can only match at the very start, so this tests for a
      // prefix. The first words are what tells the two error classes apart, since the row's own
      // piece may be empty.
      EXPECT_EQ(err.text().rfind("unexpected ", 0), 0u) << err.text();
      break;
    case Outcome::kKindError:
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.text().rfind("cannot use ", 0), 0u) << err.text();
      break;
  }
  if (!err.ok()) {
    // An empty piece is found at position 0 in any text, so rows without one pass here and rely on
    // the prefix check alone.
    EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
    // Some texts have line feeds inside strings and names, and none of these may reach the
    // message.
    EXPECT_EQ(err.text().find('\n'), std::string::npos) << "error text is not one line";
  }
  ConfigJSON want = start;
  // Runs for error rows too, because a kind error can leave stored values behind. Rows that store
  // nothing have an empty function here, which leaves `want` equal to `start`.
  c.expect(want);
  EXPECT_TRUE(SameConfig(config, want))
      << "got  " << WriteJson(config) << "\nwant " << WriteJson(want);
}

// Over zeros a stored 0 or false looks the same as no store at all, so this run is only half of
// the check; the next test supplies the other half.
TEST_P(ConfigReaderTest, DecodesOverZeros) { CheckDecodeOver(GetParam(), ConfigJSON()); }

// A decode works over the record's current values: what the text leaves out,
// gives as null or gives with the wrong kind keeps its value, and a syntax
// error or a non-object root stores nothing at all.
TEST_P(ConfigReaderTest, DecodesOverEarlierValues) { CheckDecodeOver(GetParam(), Prefilled()); }

INSTANTIATE_TEST_SUITE_P(Table, ConfigReaderTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // Puts the row's name in place of its index, giving tests such as
                           // Table/ConfigReaderTest.DecodesOverZeros/Empty, so that a filter keeps
                           // working when rows are added or moved.
                           return info.param.name;
                         });

// What each loading text stores, written back out, decodes to the same, and
// its strings are valid UTF-8 whatever bytes the text held.
TEST(ConfigReaderRoundTrip, WrittenBackDecodesTheSame) {
  for (const Case& c : Cases()) {
    ConfigJSON first;
    // The order matters: only rows meant to load are decoded, and that same call fills `first`. A
    // row that should load but fails is passed over here, since the parameterised suite already
    // reports it.
    if (c.outcome != Outcome::kLoaded || !DecodeConfig(c.text, first).ok()) continue;
    SCOPED_TRACE(c.name);
    // Checks what was stored, not the input: a text with the byte 0xFF between a and b has to come
    // out with the three bytes of U+FFFD in its place.
    EXPECT_TRUE(testing::StringsAreValidUtf8(first));
    ConfigJSON second;
    // `second` starts fresh, so a value the writer left out could not be covered up by the one
    // already in `first`.
    Error err = DecodeConfig(WriteJson(first), second);
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_TRUE(SameConfig(first, second)) << WriteJson(first) << "\n" << WriteJson(second);
  }
}

// Hostile depth costs no stack: every level past the limit is refused at the
// first bracket that opens it, however many follow.
TEST(ConfigReaderLimits, DeepNestingIsAnErrorNotACrash) {
  // Covers bare arrays, arrays inside an unknown member, objects nested under a known name, and
  // objects mixed with arrays. None of the four is ever closed, so reading on to the end would
  // report an unexpected end of input instead of the depth.
  for (const std::string& text : {std::string(1000000, '['), "{\"x\":" + std::string(1000000, '['),
                                  [] {
                                    std::string s;
                                    // Each turn opens one level, so the limit is passed at the
                                    // brace of turn 10001, far ahead of the end of the text.
                                    for (int i = 0; i < 300000; ++i) s += "{\"frontend\":";
                                    return s;
                                  }(),
                                  [] {
                                    std::string s = "{\"x\":";
                                    // Each turn opens two levels, an array and an object, on top
                                    // of the root. Turn 5000 therefore opens levels 10000 and
                                    // 10001, and its brace is the first one refused; arrays and
                                    // objects have to share one count for that.
                                    for (int i = 0; i < 300000; ++i) s += "[{\"a\":";
                                    return s;
                                  }()}) {
    // Made anew for each text, so that a value stored by one cannot hide in the next.
    ConfigJSON config = Prefilled();
    Error err = DecodeConfig(text, config);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.text().find("expected no deeper nesting than 10000 levels"), std::string::npos)
        << err.text();
    // The names before the limit were well formed, yet as with other syntax errors nothing may
    // have been stored.
    EXPECT_TRUE(SameConfig(config, Prefilled()));
  }
}

TEST(ConfigReaderLimits, LargeTextsDecode) {
  // Four times 2 to the power of 20, that is 4194304 characters, as one string value.
  const std::string entry(4 << 20, 'e');
  std::string text = "{\"ignored\":[";
  for (int i = 0; i < 200000; ++i) text += "{\"k\":[1,\"v\",null]},";
  // The 0 gives the last comma of the loop an element to follow it, since a trailing comma would
  // be a syntax error.
  text += "0],\"frontend\":{\"entry\":\"" + entry + "\"";
  // The same member 100000 times over. Each one replaces the one before, so the last, "99999", is
  // what has to remain.
  for (int i = 0; i < 100000; ++i) text += ",\"listen\":\"" + std::to_string(i) + "\"";
  text += "}}";
  ConfigJSON config;
  Error err = DecodeConfig(text, config);
  // Fatal, because the checks below would otherwise compare a four-megabyte string with a record
  // that was not filled.
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(config.Frontend.EntryPoint, entry);
  EXPECT_EQ(config.Frontend.ListenAddr, "99999");
}

// The reader's view of what the packaged default configuration holds.
TEST(ConfigReaderDefaults, PackagedDefaultLoads) {
  // The directory macro has to be a string literal, as the compiler joins it to the path. Binary
  // mode hands the reader the file's bytes with no line-end conversion.
  std::FILE* f = std::fopen(KELTO_SOURCE_DIR "/packaging/rel/config.default.json", "rb");
  // Has to stop the test here, because the read loop and fclose below need an open file.
  ASSERT_NE(f, nullptr);
  std::string text;
  char buf[4096];
  // Appends only the n bytes just read, as the last block is usually shorter than the buffer: a
  // file of 5000 bytes arrives as 4096, then 904, and then 0 ends the loop.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  ConfigJSON config;
  Error err = DecodeConfig(text, config);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_TRUE(config.Frontend.Enable);
  EXPECT_EQ(config.Frontend.EntryPoint, "/data/frontend/KeltoFrontend");
}

}  // namespace
}  // namespace kelto
