// Content type detection for a body that comes without a declared type.
#pragma once

#include <string>
#include <string_view>

namespace kelto {

// How many leading bytes of a body SniffContentType looks at.
constexpr size_t kSniffLength = 512;

// The MIME type of a resource whose type was not supplied, from its first
// kSniffLength bytes (later bytes are ignored), by the WHATWG MIME Sniffing
// rules for identifying an unknown MIME type with scriptable types allowed:
// HTML tags and XML, PDF, PostScript, the Unicode byte order marks, image,
// audio and video, font and archive signatures, then plain UTF-8 text when no
// binary data byte appears, else "application/octet-stream". Text types carry
// "; charset=..." ("text/html; charset=utf-8"). Never empty: an empty body
// yields "text/plain; charset=utf-8"; whether to send a type for it at all is
// the caller's choice.
std::string SniffContentType(std::string_view data);

}  // namespace kelto
