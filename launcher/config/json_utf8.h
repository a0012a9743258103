// UTF-8 and case folding at the level the configuration reader needs: one
// code point decoded or appended at a time, and the simple case folding of
// the code points that can equal an ASCII key.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelto {

// U+FFFD, which stands in for every byte that is not part of a valid UTF-8
// sequence and for every escaped surrogate that is not part of a pair.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the UTF-8 sequence that starts at `text[pos]` into `cp` and returns
// its length in bytes (1 to 4). Returns 0, leaving `cp` unspecified, when the
// byte there does not start a valid sequence: a continuation byte, an
// overlong form, an encoded surrogate, a value above U+10FFFF, or a sequence
// cut short. REQUIRES: pos < text.size().
size_t DecodeUtf8(std::string_view text, size_t pos, char32_t& cp);

// Appends the UTF-8 form of `cp` to `out`. Surrogates and values above
// U+10FFFF are appended as U+FFFD, so `out` stays valid UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

// The simple case folding (Unicode CaseFolding.txt, statuses C and S) of
// every code point whose folding is an ASCII letter: 'A'-'Z' fold to
// 'a'-'z', U+212A KELVIN SIGN to 'k', U+017F LATIN SMALL LETTER LONG S to
// 's'. Every other code point is returned unchanged. No other code point
// folds into ASCII, so a name equals an ASCII lower-case key under simple
// case folding exactly when this mapping of the name's code points gives
// the key.
char32_t FoldToAsciiLetter(char32_t cp);

}  // namespace kelto
