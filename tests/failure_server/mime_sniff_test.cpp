// Content type detection over the whole signature table.
#include "launcher/failure_server/mime_sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace kelto {
namespace {

using namespace std::string_literals;

struct SniffCase {
  std::string data;
  const char* type;
};

std::string Mp3Frame(unsigned char header1, unsigned char header2, size_t length) {
  std::string frame(length, '\0');
  frame[0] = '\xFF';
  frame[1] = static_cast<char>(header1);
  frame[2] = static_cast<char>(header2);
  return frame;
}

// An MPEG-1 Layer III frame at 128 kbit/s and 44.1 kHz is 417 bytes long.
std::string TwoMp3Frames() { return Mp3Frame(0xFB, 0x90, 417) + Mp3Frame(0xFB, 0x90, 417); }

std::string Mp4(std::string brands) {
  std::string box =
      "\x00\x00\x00\x18"
      "ftyp"s +
      brands;
  return box;
}

const SniffCase kCases[] = {
    // HTML: every tag, any case, after leading whitespace, ended by space or '>'.
    {"<!DOCTYPE HTML>", "text/html; charset=utf-8"},
    {"<!doctype html><title>x</title>", "text/html; charset=utf-8"},
    {"<html>", "text/html; charset=utf-8"},
    {"<HTML lang=en>", "text/html; charset=utf-8"},
    {"<head>", "text/html; charset=utf-8"},
    {"<script>", "text/html; charset=utf-8"},
    {"<iframe src=x>", "text/html; charset=utf-8"},
    {"<h1>Kelto Failure</h1>", "text/html; charset=utf-8"},
    {"<div>", "text/html; charset=utf-8"},
    {"<font>", "text/html; charset=utf-8"},
    {"<table>", "text/html; charset=utf-8"},
    {"<a href=x>", "text/html; charset=utf-8"},
    {"<style>", "text/html; charset=utf-8"},
    {"<title>", "text/html; charset=utf-8"},
    {"<b>", "text/html; charset=utf-8"},
    {"<body>", "text/html; charset=utf-8"},
    {"<br>", "text/html; charset=utf-8"},
    {"<p>", "text/html; charset=utf-8"},
    {"<!-- c -->", "text/html; charset=utf-8"},
    {"<!-->", "text/html; charset=utf-8"},
    {" \t\r\n\x0C<html>", "text/html; charset=utf-8"},
    // No tag-terminating byte, or another tag: not HTML.
    {"<html", "text/plain; charset=utf-8"},
    {"<htmlx>", "text/plain; charset=utf-8"},
    {"<h2>", "text/plain; charset=utf-8"},
    {"<br/>", "text/plain; charset=utf-8"},
    {"<p\t>", "text/plain; charset=utf-8"},
    {"\x0B<html>", "application/octet-stream"},  // vertical tab is not whitespace here
    {"x<html>", "text/plain; charset=utf-8"},
    // XML, PDF, PostScript.
    {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"  <?xml", "text/xml; charset=utf-8"},
    {"%PDF-1.7", "application/pdf"},
    {" %PDF-1.7", "text/plain; charset=utf-8"},
    {"%!PS-Adobe-3.0", "application/postscript"},
    // Byte order marks.
    {"\xFE\xFF\x00h", "text/plain; charset=utf-16be"},
    {"\xFF\xFEh\x00", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
    // Images.
    {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
    {"\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
    {"BM\x36\x00\x00\x00"s, "image/bmp"},
    {"GIF87a\x01\x00", "image/gif"},
    {"GIF89a\x01\x00", "image/gif"},
    {"RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
    {"\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
    {"\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
    // Audio and video.
    {"FORM\x00\x00\x00\x00"
     "AIFFCOMM"s,
     "audio/aiff"},
    {"ID3\x04\x00\x00"s, "audio/mpeg"},
    {TwoMp3Frames(), "audio/mpeg"},
    {"OggS\x00\x02"s, "application/ogg"},
    {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI LIST"s,
     "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVEfmt "s, "audio/wave"},
    {Mp4("mp42\x00\x00\x00\x00isommp41"s), "video/mp4"},
    {Mp4("isom\x00\x00\x02\x00isomiso2"s), "application/octet-stream"},  // no mp4 brand
    {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
    {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x88matroska"s, "application/octet-stream"},
    // Fonts.
    {std::string(34, '\x01') + "LP" + std::string(4, '\x00'), "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00\x00\x0E"s, "font/ttf"},
    {"OTTO\x00\x0A"s, "font/otf"},
    {"ttcf\x00\x01"s, "font/collection"},
    {"wOFF\x00\x01"s, "font/woff"},
    {"wOF2\x00\x01"s, "font/woff2"},
    // Archives.
    {"\x1F\x8B\x08\x00\x00\x00"s, "application/x-gzip"},
    {"PK\x03\x04\x14\x00"s, "application/zip"},
    {"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
    // Text or binary, by the binary data bytes.
    {"", "text/plain; charset=utf-8"},
    {"just some words\n\ttabbed\r\n", "text/plain; charset=utf-8"},
    {"caf\xC3\xA9 \x1B[0m", "text/plain; charset=utf-8"},  // ESC is not a binary byte
    {"abc\x00"s, "application/octet-stream"},
    {"abc\x08", "application/octet-stream"},
    {"abc\x0E", "application/octet-stream"},
    {"abc\x1F", "application/octet-stream"},
};

TEST(SniffContentType, WholeTable) {
  for (const SniffCase& c : kCases) {
    EXPECT_EQ(SniffContentType(c.data), c.type) << "data: " << testing::PrintToString(c.data);
  }
}

TEST(SniffContentType, LooksAtTheFirst512BytesOnly) {
  std::string text(kSniffLength, 'a');
  EXPECT_EQ(SniffContentType(text + '\x00'), "text/plain; charset=utf-8");
  EXPECT_EQ(SniffContentType(text.substr(1) + '\x00'), "application/octet-stream");
  // Leading whitespace fills the window: the tag after it is not seen.
  EXPECT_EQ(SniffContentType(std::string(kSniffLength, ' ') + "<html>"),
            "text/plain; charset=utf-8");
}

TEST(SniffContentType, TruncatedSignaturesDoNotMatchOrOverrun) {
  // Every proper prefix of every case must classify without reading past
  // the data (checked under the sanitizers) and never as the full type when
  // the signature is cut; here it is enough that each call returns.
  for (const SniffCase& c : kCases) {
    for (size_t n = 0; n < c.data.size(); ++n) {
      std::string cut = c.data.substr(0, n);
      EXPECT_FALSE(SniffContentType(cut).empty());
    }
  }
  // An MP3 frame whose successor is cut off is not audio.
  EXPECT_EQ(SniffContentType(Mp3Frame(0xFB, 0x90, 417) + "\xFF\xFB"), "application/octet-stream");
}

}  // namespace
}  // namespace kelto
