#include "launcher/failure_server/mime_sniff.h"

#include <algorithm>
#include <cstdint>

namespace kelto {

namespace {

using namespace std::string_view_literals;
using Bytes = std::string_view;

uint8_t At(Bytes d, size_t i) { return static_cast<uint8_t>(d[i]); }

// Whitespace as the sniffing rules define it: no vertical tab.
Bytes SkipWhitespace(Bytes d) {
  return d.substr(std::min(d.size(), d.find_first_not_of("\t\n\f\r "sv)));
}

// A tag, its letters in either case, then a space or '>'.
bool IsHtml(Bytes d) {
  d = SkipWhitespace(d);
  auto same = [](char want, char got) {
    return want == (got >= 'a' && got <= 'z' ? got - 32 : got);
  };
  for (std::string_view tag : {"<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv,
                               "<H1"sv, "<DIV"sv, "<FONT"sv, "<TABLE"sv, "<A"sv, "<STYLE"sv,
                               "<TITLE"sv, "<B"sv, "<BODY"sv, "<BR"sv, "<P"sv, "<!--"sv}) {
    if (d.size() > tag.size() && (d[tag.size()] == ' ' || d[tag.size()] == '>') &&
        std::equal(tag.begin(), tag.end(), d.begin(), same)) {
      return true;
    }
  }
  return false;
}

bool IsXml(Bytes d) { return SkipWhitespace(d).starts_with("<?xml"); }

uint32_t BigEndian32(Bytes d) {
  return (uint32_t{At(d, 0)} << 24) | (uint32_t{At(d, 1)} << 16) | (uint32_t{At(d, 2)} << 8) |
         uint32_t{At(d, 3)};
}

// An ISO base media file whose first box is "ftyp" naming an "mp4" brand,
// as major brand or among the compatible brands.
bool IsMp4(Bytes d) {
  if (d.size() < 12) return false;
  uint32_t box_size = BigEndian32(d);
  if (d.size() < box_size || box_size % 4 != 0 || !d.substr(4).starts_with("ftyp")) return false;
  if (d.substr(8).starts_with("mp4")) return true;
  // box_size <= d.size(), so each brand read lies inside the data.
  for (uint32_t at = 16; at < box_size; at += 4) {
    if (d.substr(at).starts_with("mp4")) return true;
  }
  return false;
}

// An EBML document whose DocType element (id 0x4282), within its first 38
// bytes, says "webm".
bool IsWebm(Bytes d) {
  if (!d.starts_with("\x1A\x45\xDF\xA3"sv)) return false;
  for (size_t at = 4; at < d.size() && at < 38;) {
    if (at + 1 >= d.size() || At(d, at) != 0x42 || At(d, at + 1) != 0x82) {
      ++at;
      continue;
    }
    at += 2;
    if (at >= d.size()) break;
    // The element's size is a variable-length integer: its length is one
    // more than the count of leading zero bits of its first byte.
    size_t size_length = 1;
    while (size_length < 8 && (At(d, at) & (0x80 >> (size_length - 1))) == 0) ++size_length;
    at += size_length;
    if (at + 4 >= d.size()) break;
    size_t p = at;
    while (p < d.size() && At(d, p) == 0x00) ++p;  // zero padding before the name
    if (d.substr(p).starts_with("webm")) return true;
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
  return length >= 4 && length <= d.size() && Mp3FrameLength(d, length) != 0;
}

bool IsEmbeddedOpenType(Bytes d) { return d.size() >= 36 && d.substr(34, 2) == "LP"; }

bool HasBinaryData(Bytes d) {
  return std::any_of(d.begin(), d.end(), [](char byte) {
    uint8_t c = static_cast<uint8_t>(byte);
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
  });
}

// A test of the data, or else a pattern compared byte by byte under a mask
// (empty: every byte counts) whose zero bytes match anything: the size fields
// inside RIFF and FORM headers.
struct Rule {
  std::string_view pattern;
  std::string_view mask;
  const char* type;
  bool (*test)(Bytes) = nullptr;
};

bool Matches(Bytes d, const Rule& rule) {
  if (rule.test != nullptr) return rule.test(d);
  if (d.size() < rule.pattern.size()) return false;
  for (size_t i = 0; i < rule.pattern.size(); ++i) {
    uint8_t mask = rule.mask.empty() ? 0xFF : static_cast<uint8_t>(rule.mask[i]);
    if ((At(d, i) & mask) != (static_cast<uint8_t>(rule.pattern[i]) & mask)) return false;
  }
  return true;
}

constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

// In the order the rules try them. A pattern that holds a NUL byte is a
// string_view literal, which keeps it whole; literals are split where a letter
// would otherwise extend a hexadecimal escape.
constexpr Rule kRules[] = {
    {{}, {}, "text/html; charset=utf-8", IsHtml},
    {{}, {}, "text/xml; charset=utf-8", IsXml},
    {"%PDF-", {}, "application/pdf"},
    {"%!PS-Adobe-", {}, "application/postscript"},
    {"\xFE\xFF", {}, "text/plain; charset=utf-16be"},
    {"\xFF\xFE", {}, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", {}, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM", {}, "image/bmp"},
    {"GIF87a", {}, "image/gif"},
    {"GIF89a", {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A", {}, "image/png"},
    {"\xFF\xD8\xFF", {}, "image/jpeg"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     kRiffMask, "audio/aiff"},
    {"ID3", {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     kRiffMask, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, kRiffMask, "audio/wave"},
    {{}, {}, "video/mp4", IsMp4},
    {{}, {}, "video/webm", IsWebm},
    {{}, {}, "audio/mpeg", IsMp3WithoutId3},
    {{}, {}, "application/vnd.ms-fontobject", IsEmbeddedOpenType},
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO", {}, "font/otf"},
    {"ttcf", {}, "font/collection"},
    {"wOFF", {}, "font/woff"},
    {"wOF2", {}, "font/woff2"},
    {"\x1F\x8B\x08", {}, "application/x-gzip"},
    {"PK\x03\x04", {}, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},      // RAR 1.5 to 4
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},  // RAR 5
    {{}, {}, "application/octet-stream", HasBinaryData},
};

}  // namespace

std::string SniffContentType(std::string_view data) {
  Bytes d = data.substr(0, kSniffLength);
  for (const Rule& rule : kRules) {
    if (Matches(d, rule)) return rule.type;
  }
  return "text/plain; charset=utf-8";
}

}  // namespace kelto
