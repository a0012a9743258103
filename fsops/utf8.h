// UTF-8, one code point at a time: the one decoder and encoder that every
// part of the launcher uses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelto::fsops {

// U+FFFD, which stands in for a byte or a code point that cannot be kept.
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

}  // namespace kelto::fsops
