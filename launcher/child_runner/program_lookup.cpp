#include "launcher/child_runner/program_lookup.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>

#include "fsops/hex.h"
#include "fsops/lexical_path.h"
#include "fsops/path_check.h"
#include "fsops/utf8.h"

namespace kelto {

namespace {

// Whether `path` names something that may be run: it exists (links followed),
// is not a directory and has an execute bit for someone.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Characters shown as escapes rather than as themselves. Unassigned code
// points are not told apart: that would need the whole Unicode table for a
// message that only names a misconfigured program.
bool IsPrintable(char32_t c) {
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

// Appends the escape of `cp`, a character that does not print: the usual
// backslash letter of a control that has one, else its code point in hex.
void AppendEscape(std::string& out, char32_t cp) {
  static constexpr struct {
    char32_t cp;
    char letter;
  } kLetters[] = {{'\a', 'a'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'},
                  {'\r', 'r'}, {'\t', 't'}, {'\v', 'v'}};
  for (const auto& l : kLetters) {
    if (l.cp == cp) {
      out += '\\';
      out += l.letter;
      return;
    }
  }
  if (cp < 0x20 || cp == 0x7F) {
    out += "\\x";
    fsops::AppendHex(out, cp, 2);
  } else if (cp < 0x10000) {
    out += "\\u";
    fsops::AppendHex(out, cp, 4);
  } else {
    out += "\\U";
    fsops::AppendHex(out, cp, 8);
  }
}

}  // namespace

std::string QuoteName(std::string_view name) {
  std::string out = "\"";
  for (size_t pos = 0; pos < name.size();) {
    char32_t cp;
    const size_t length = fsops::DecodeUtf8(name, pos, cp);
    if (length == 0) {
      out += "\\x";
      fsops::AppendHex(out, static_cast<unsigned char>(name[pos]), 2);
      ++pos;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (IsPrintable(cp)) {
      out.append(name.substr(pos, length));
    } else {
      AppendEscape(out, cp);
    }
    pos += length;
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
    candidate = fsops::CleanLexically(candidate);
    // A name holding a NUL names no file; the system would cut it.
    if (!fsops::HasNul(candidate) && IsExecutableFile(candidate)) {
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
