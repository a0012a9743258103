// The simple case folding of the code points that can equal an ASCII key of
// the configuration.
#pragma once

namespace kelto {

// The simple case folding (Unicode CaseFolding.txt, statuses C and S) of
// every code point whose folding is an ASCII letter: 'A'-'Z' fold to
// 'a'-'z', U+212A KELVIN SIGN to 'k', U+017F LATIN SMALL LETTER LONG S to
// 's'. Every other code point is returned unchanged. No other code point
// folds into ASCII, so a name equals an ASCII lower-case key under simple
// case folding exactly when this mapping of the name's code points gives
// the key.
char32_t FoldToAsciiLetter(char32_t cp);

}  // namespace kelto
