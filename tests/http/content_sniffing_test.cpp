/*
 * Feeds byte strings to detectContentType and compares the media type it returns with the one
 * expected in a table. The rows cover text, markup, documents, images, sound, video, fonts and
 * archives, plus near misses that must fall back to plain text or application/octet-stream. The
 * function gets just the bytes, with no file name or declared type to help it, and the test keeps
 * nothing between rows.
 */
#include "http/content_sniffing.h"

#include <gtest/gtest.h>

#include <string>

namespace tunelark::http {
namespace {

using namespace std::string_literals;

struct SniffCase {
  // Rows with zero bytes need the s suffix, which keeps the full length; without it the string
  // would end at the first zero byte.
  std::string data;
  std::string type;
};

// The last two rows fix the edge of the window: after 512 letters the \x01 lies at index 512 and
// is ignored, after 511 it is the last byte looked at and makes the data binary.
TEST(DetectContentType, FollowsTheSniffingTable) {
  // Some literals are split because a hex escape takes in every hex digit that follows: in
  // "\x00asm" the a would join the escape. The 34 filler bytes before "LP" show a signature that
  // does not start at the first byte.
  const SniffCase cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"{\"a\":1}", "text/plain; charset=utf-8"},
      {"plain words\r\n\t with \x1b escape", "text/plain; charset=utf-8"},
      {"\x01\x02\x03", "application/octet-stream"},
      {"<!DOCTYPE HTML><p>x", "text/html; charset=utf-8"},
      {" \t\n<HtMl><bOdY>", "text/html; charset=utf-8"},
      {"<p>hello</p>", "text/html; charset=utf-8"},
      {"<br >", "text/html; charset=utf-8"},
      {"<!-- note -->", "text/html; charset=utf-8"},
      {"<HTML", "text/plain; charset=utf-8"},    // no byte after the tag name
      {"<BRAND>", "text/plain; charset=utf-8"},  // a longer name is not the tag
      {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"BM\x36\x00"s, "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x89PNG\x0D\x0A\x1A\x0A\x00"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {".snd\x00\x00\x00\x18"s, "audio/basic"},
      {"FORM\x00\x00\x00\x00"
       "AIFF"s,
       "audio/aiff"},
      {"ID3\x04\x00"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"RIFF\x00\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"\x00\x00\x00\x18"
       "ftypisom\x00\x00\x00\x00isomavc1"s,
       "application/octet-stream"},
      {"\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      {std::string(34, '\x07') + "LP", "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00\x00\x0C"s, "font/ttf"},
      {"OTTO\x00\x0C"s, "font/otf"},
      {"ttcf\x00\x01"s, "font/collection"},
      {"wOFF\x00\x01"s, "font/woff"},
      {"wOF2\x00\x01"s, "font/woff2"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      // Only the first 512 bytes count.
      {std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"},
      {std::string(511, 'a') + "\x01", "application/octet-stream"},
  };
  for (const SniffCase& c : cases) {
    // PrintToString escapes unprintable bytes, so a failing binary row can still be told apart.
    EXPECT_EQ(detectContentType(c.data), c.type) << "data: " << testing::PrintToString(c.data);
  }
}

}  // namespace
}  // namespace tunelark::http
