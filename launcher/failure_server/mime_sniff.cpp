#include "launcher/failure_server/mime_sniff.h"

#include <array>
#include <cstdint>

namespace kelto {

namespace {

using namespace std::string_view_literals;

// The bytes under inspection; At() reads one as unsigned.
using Bytes = std::string_view;

uint8_t At(Bytes d, size_t i) { return static_cast<uint8_t>(d[i]); }

// Whitespace as the sniffing rules define it (no vertical tab).
bool IsWhitespaceByte(uint8_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

bool IsBinaryDataByte(uint8_t c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

Bytes SkipWhitespace(Bytes d) {
  size_t i = 0;
  while (i < d.size() && IsWhitespaceByte(At(d, i))) ++i;
  return d.substr(i);
}

bool HasPrefix(Bytes d, std::string_view prefix) { return d.substr(0, prefix.size()) == prefix; }

// The HTML patterns: after leading whitespace, the tag with its letters in
// either case, then a tag-terminating byte (space or '>').
constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

bool MatchesHtmlTag(Bytes d, std::string_view tag) {
  if (d.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    uint8_t want = static_cast<uint8_t>(tag[i]);
    uint8_t got = At(d, i);
    // Upper-casing by clearing bit 5 is only sound for letters.
    if (want >= 'A' && want <= 'Z') got &= 0xDF;
    if (got != want) return false;
  }
  uint8_t end = At(d, tag.size());
  return end == 0x20 || end == 0x3E;
}

// A signature compared byte by byte under a mask: a zero mask byte matches
// anything (the size fields inside RIFF and FORM headers).
struct Signature {
  std::string_view pattern;
  std::string_view mask;  // empty: every byte must match
  const char* type;
};

bool Matches(Bytes d, const Signature& sig) {
  if (d.size() < sig.pattern.size()) return false;
  for (size_t i = 0; i < sig.pattern.size(); ++i) {
    uint8_t mask = sig.mask.empty() ? 0xFF : static_cast<uint8_t>(sig.mask[i]);
    if ((At(d, i) & mask) != (static_cast<uint8_t>(sig.pattern[i]) & mask)) return false;
  }
  return true;
}

constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

// Types that can be told from their first bytes alone, after the scriptable
// ones, in the order the rules try them: PostScript and the byte order
// marks, then images, audio and video, fonts, archives.
constexpr std::array kSignatures = {
    Signature{"%!PS-Adobe-"sv, {}, "application/postscript"},
    Signature{"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"},
    Signature{"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"},
    Signature{"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"},
    // Images.
    Signature{"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    Signature{"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    Signature{"BM"sv, {}, "image/bmp"},
    Signature{"GIF87a"sv, {}, "image/gif"},
    Signature{"GIF89a"sv, {}, "image/gif"},
    Signature{"RIFF\x00\x00\x00\x00WEBPVP"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    Signature{"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"},
    Signature{"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    // Audio and video with fixed signatures; MP4, WebM and bare MP3 frames
    // need a look inside and follow below.
    Signature{"FORM\x00\x00\x00\x00"
              "AIFF"sv,
              kRiffMask, "audio/aiff"},
    Signature{"ID3"sv, {}, "audio/mpeg"},
    Signature{"OggS\x00"sv, {}, "application/ogg"},
    Signature{"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    Signature{"RIFF\x00\x00\x00\x00"
              "AVI "sv,
              kRiffMask, "video/avi"},
    Signature{"RIFF\x00\x00\x00\x00WAVE"sv, kRiffMask, "audio/wave"},
};

constexpr std::array kFontSignatures = {
    Signature{"\x00\x01\x00\x00"sv, {}, "font/ttf"}, Signature{"OTTO"sv, {}, "font/otf"},
    Signature{"ttcf"sv, {}, "font/collection"},      Signature{"wOFF"sv, {}, "font/woff"},
    Signature{"wOF2"sv, {}, "font/woff2"},
};

constexpr std::array kArchiveSignatures = {
    Signature{"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    Signature{"PK\x03\x04"sv, {}, "application/zip"},
    // RAR 1.5 to 4 and RAR 5.
    Signature{"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    Signature{"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
};

uint32_t BigEndian32(Bytes d) {
  return (uint32_t{At(d, 0)} << 24) | (uint32_t{At(d, 1)} << 16) | (uint32_t{At(d, 2)} << 8) |
         uint32_t{At(d, 3)};
}

// An ISO base media file whose first box is "ftyp" naming an "mp4" brand,
// as major brand or among the compatible brands.
bool IsMp4(Bytes d) {
  if (d.size() < 12) return false;
  uint32_t box_size = BigEndian32(d);
  if (d.size() < box_size || box_size % 4 != 0) return false;
  if (!HasPrefix(d.substr(4), "ftyp")) return false;
  if (HasPrefix(d.substr(8), "mp4")) return true;
  // box_size <= d.size() and a multiple of four, so each brand read below
  // lies inside the data.
  for (uint32_t at = 16; at < box_size; at += 4) {
    if (HasPrefix(d.substr(at), "mp4")) return true;
  }
  return false;
}

// An EBML document whose DocType element (id 0x4282), within its first 38
// bytes, says "webm".
bool IsWebm(Bytes d) {
  if (!HasPrefix(d, "\x1A\x45\xDF\xA3"sv)) return false;
  size_t at = 4;
  while (at < d.size() && at < 38) {
    if (at + 1 < d.size() && At(d, at) == 0x42 && At(d, at + 1) == 0x82) {
      at += 2;
      if (at >= d.size()) break;
      // The element's size is a variable-length integer: its length is one
      // more than the count of leading zero bits of its first byte.
      size_t size_length = 1;
      uint8_t mask = 0x80;
      while (size_length < 8 && (At(d, at) & mask) == 0) {
        mask >>= 1;
        ++size_length;
      }
      at += size_length;
      if (at + 4 >= d.size()) break;
      size_t p = at;
      while (p < d.size() && At(d, p) == 0x00) ++p;  // zero padding before the name
      if (HasPrefix(d.substr(p), "webm")) return true;
      continue;
    }
    ++at;
  }
  return false;
}

// The length of the MPEG-1/2/2.5 Layer III frame whose header starts at
// `at`, or 0 when no valid frame header starts there.
size_t Mp3FrameLength(Bytes d, size_t at) {
  if (d.size() < at + 4) return 0;
  if (At(d, at) != 0xFF || (At(d, at + 1) & 0xE0) != 0xE0) return 0;
  unsigned version = (At(d, at + 1) >> 3) & 0x03;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  unsigned layer = (At(d, at + 1) >> 1) & 0x03;    // 1: Layer III
  unsigned bitrate_index = At(d, at + 2) >> 4;
  unsigned rate_index = (At(d, at + 2) >> 2) & 0x03;
  unsigned padding = (At(d, at + 2) >> 1) & 0x01;
  if (version == 1 || layer != 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) {
    return 0;
  }
  static constexpr unsigned kMpeg1Kbps[15] = {0,   32,  40,  48,  56,  64,  80, 96,
                                              112, 128, 160, 192, 224, 256, 320};
  static constexpr unsigned kMpeg2Kbps[15] = {0,  8,  16, 24,  32,  40,  48, 56,
                                              64, 80, 96, 112, 128, 144, 160};
  static constexpr unsigned kMpeg1Hz[3] = {44100, 48000, 32000};
  unsigned hz = kMpeg1Hz[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  if (version == 3) return 144 * 1000 * kMpeg1Kbps[bitrate_index] / hz + padding;
  return 72 * 1000 * kMpeg2Kbps[bitrate_index] / hz + padding;
}

// MP3 without an ID3 tag: a frame header at the start and another one right
// after that frame.
bool IsMp3WithoutId3(Bytes d) {
  size_t length = Mp3FrameLength(d, 0);
  if (length < 4 || length > d.size()) return false;
  return Mp3FrameLength(d, length) != 0;
}

// Embedded OpenType: the magic "LP" at offset 34.
bool IsEmbeddedOpenType(Bytes d) { return d.size() >= 36 && d.substr(34, 2) == "LP"; }

}  // namespace

std::string SniffContentType(std::string_view data) {
  Bytes d = data.substr(0, kSniffLength);

  Bytes text = SkipWhitespace(d);
  for (std::string_view tag : kHtmlTags) {
    if (MatchesHtmlTag(text, tag)) return "text/html; charset=utf-8";
  }
  if (HasPrefix(text, "<?xml")) return "text/xml; charset=utf-8";
  if (HasPrefix(d, "%PDF-")) return "application/pdf";

  for (const Signature& sig : kSignatures) {
    if (Matches(d, sig)) return sig.type;
  }
  if (IsMp4(d)) return "video/mp4";
  if (IsWebm(d)) return "video/webm";
  if (IsMp3WithoutId3(d)) return "audio/mpeg";

  if (IsEmbeddedOpenType(d)) return "application/vnd.ms-fontobject";
  for (const Signature& sig : kFontSignatures) {
    if (Matches(d, sig)) return sig.type;
  }
  for (const Signature& sig : kArchiveSignatures) {
    if (Matches(d, sig)) return sig.type;
  }

  for (char c : d) {
    if (IsBinaryDataByte(static_cast<uint8_t>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace kelto
