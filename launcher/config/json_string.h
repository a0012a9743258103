// Decoding of the characters of a JSON string.
#pragma once

#include <string>
#include <string_view>

namespace kelto {

// The text of the JSON string whose characters, between its quotes, are
// `raw`: escapes resolved, and the result always valid UTF-8. Each byte of
// `raw` that is not part of a valid UTF-8 sequence becomes one U+FFFD, as
// does each escaped surrogate that is not part of a high-low pair (so
// "\ud800\ud800\udc00" gives U+FFFD U+10000). \u0000 gives a NUL byte, which
// is kept. Safe on any bytes; for a string that CheckJsonSyntax accepted every
// escape is well formed, and any malformed one becomes U+FFFD.
std::string DecodeJsonString(std::string_view raw);

}  // namespace kelto
