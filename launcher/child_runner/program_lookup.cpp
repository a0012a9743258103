#include "launcher/child_runner/program_lookup.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>

#include "fsops/lexical_path.h"

namespace kelto {

namespace {

// Whether `path` names something that may be run: it exists (links followed),
// is not a directory and has an execute bit for someone.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The next character of `s` from `pos`: its code point and length in bytes,
// or length 1 and code point -1 for a byte that does not begin valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
struct Rune {
  int32_t code;
  size_t size;
};

Rune DecodeRune(std::string_view s, size_t pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  auto cont = [&](size_t i) { return pos + i < s.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    return {static_cast<int32_t>(((b0 & 0x1F) << 6) | (byte(1) & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    int32_t c = ((b0 & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) return {c, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    int32_t c =
        ((b0 & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    if (c >= 0x10000 && c <= 0x10FFFF) return {c, 4};
  }
  return {-1, 1};
}

// Characters shown as escapes rather than as themselves. Unassigned code
// points are not told apart: that would need the whole Unicode table for a
// message that only names a misconfigured program.
bool IsPrintable(int32_t c) {
  if (c < 0x20 || c == 0x7F) return false;   // C0 controls, DEL
  if (c >= 0x80 && c <= 0xA0) return false;  // C1 controls, no-break space
  if (c == 0xAD) return false;               // soft hyphen
  if (c >= 0x600 && c <= 0x605) return false;
  if (c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x1680 || c == 0x180E) return false;
  if (c >= 0x2000 && c <= 0x200F) return false;  // spaces, zero-width and direction marks
  if (c >= 0x2028 && c <= 0x202F) return false;  // separators, embeddings
  if (c >= 0x205F && c <= 0x206F) return false;
  if (c == 0x3000 || c == 0xFEFF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;    // private use
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;    // non-characters
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;    // interlinear annotation
  if ((c & 0xFFFE) == 0xFFFE) return false;        // U+xxFFFE, U+xxFFFF
  if (c >= 0xE0000 && c <= 0xE007F) return false;  // tags
  if (c >= 0xF0000) return false;                  // private use planes
  return true;
}

void AppendHex(std::string& out, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string CleanProgramPath(std::string_view path) { return fsops::CleanLexically(path); }

std::string QuoteName(std::string_view name) {
  std::string out = "\"";
  for (size_t pos = 0; pos < name.size();) {
    Rune r = DecodeRune(name, pos);
    if (r.code < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(name[pos]), 2);
    } else if (r.code == '"' || r.code == '\\') {
      out += '\\';
      out += static_cast<char>(r.code);
    } else if (IsPrintable(r.code)) {
      out.append(name.substr(pos, r.size));
    } else {
      switch (r.code) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r.code < 0x20 || r.code == 0x7F) {
            out += "\\x";
            AppendHex(out, static_cast<uint32_t>(r.code), 2);
          } else if (r.code < 0x10000) {
            out += "\\u";
            AppendHex(out, static_cast<uint32_t>(r.code), 4);
          } else {
            out += "\\U";
            AppendHex(out, static_cast<uint32_t>(r.code), 8);
          }
      }
    }
    pos += r.size;
  }
  out += '"';
  return out;
}

ProgramPath LookupProgram(std::string_view entry, std::string_view search_path) {
  if (entry.find('/') != std::string_view::npos) return {std::string(entry), Error()};
  // An empty search path names no directory at all, not one empty element.
  size_t start = 0;
  while (!search_path.empty() && start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string_view dir = search_path.substr(start, end - start);
    start = end + 1;
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate += '/';
    candidate += entry;
    candidate = CleanProgramPath(candidate);
    // A name holding a zero byte names no file; the system would cut it.
    if (candidate.find('\0') == std::string::npos && IsExecutableFile(candidate)) {
      return {std::move(candidate), Error()};
    }
  }
  return {std::string(),
          Error::Make("exec: " + QuoteName(entry) + ": executable file not found in $PATH")};
}

ProgramPath LookupProgram(std::string_view entry) {
  // getenv is safe beside other getenv calls; the launcher never changes its
  // own environment.
  const char* path = std::getenv("PATH");
  return LookupProgram(entry, path ? std::string_view(path) : std::string_view());
}

}  // namespace kelto
