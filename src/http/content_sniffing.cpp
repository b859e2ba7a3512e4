#include "http/content_sniffing.h"

#include <array>
#include <cstdint>

namespace tunelark::http {
namespace {

constexpr size_t kSniffLength = 512;

constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";

bool isWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// The bytes that may end a tag name, so that "<BR>" matches but "<BRAND" does not.
bool isTagTerminator(unsigned char c) { return c == ' ' || c == '>'; }

bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

enum class Kind { kHtml, kExact, kMasked, kMp4 };

struct Signature {
  Kind kind;
  std::string_view pattern;
  std::string_view mask;  // only for kMasked: same length as the pattern
  bool skipWhitespace;    // only for kMasked
  std::string_view type;
};

constexpr Signature html(std::string_view tag) { return {Kind::kHtml, tag, {}, true, kHtmlType}; }
constexpr Signature exact(std::string_view pattern, std::string_view type) {
  return {Kind::kExact, pattern, {}, false, type};
}
constexpr Signature masked(std::string_view pattern, std::string_view mask, std::string_view type,
                           bool skipWhitespace = false) {
  return {Kind::kMasked, pattern, mask, skipWhitespace, type};
}

using namespace std::string_view_literals;

// Order matters: earlier rows win, and text detection comes only after every row failed.
constexpr std::array kSignatures = {
    html("<!DOCTYPE HTML"),
    html("<HTML"),
    html("<HEAD"),
    html("<SCRIPT"),
    html("<IFRAME"),
    html("<H1"),
    html("<DIV"),
    html("<FONT"),
    html("<TABLE"),
    html("<A"),
    html("<STYLE"),
    html("<TITLE"),
    html("<B"),
    html("<BODY"),
    html("<BR"),
    html("<P"),
    html("<!--"),
    masked("<?xml", "\xFF\xFF\xFF\xFF\xFF", "text/xml; charset=utf-8", true),
    exact("%PDF-", "application/pdf"),
    exact("%!PS-Adobe-", "application/postscript"),
    // Byte order marks. The UTF-16 rows need two more bytes of any value after the mark.
    masked("\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"),
    exact("\xEF\xBB\xBF", kText),
    // Images.
    exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    exact("BM", "image/bmp"),
    exact("GIF87a", "image/gif"),
    exact("GIF89a", "image/gif"),
    masked("RIFF\x00\x00\x00\x00WEBPVP"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"),
    exact("\x89PNG\x0D\x0A\x1A\x0A", "image/png"),
    exact("\xFF\xD8\xFF", "image/jpeg"),
    // Audio and video.
    masked(".snd", "\xFF\xFF\xFF\xFF", "audio/basic"),
    masked("FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
    masked("ID3", "\xFF\xFF\xFF", "audio/mpeg"),
    masked("OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF", "application/ogg"),
    masked("MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "audio/midi"),
    masked("RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"),
    masked("RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/wave"),
    Signature{Kind::kMp4, {}, {}, false, "video/mp4"},
    exact("\x1A\x45\xDF\xA3", "video/webm"),
    // Fonts. Embedded OpenType has "LP" after 34 bytes of any value.
    masked("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
           "application/vnd.ms-fontobject"),
    exact("\x00\x01\x00\x00"sv, "font/ttf"),
    exact("OTTO", "font/otf"),
    exact("ttcf", "font/collection"),
    exact("wOFF", "font/woff"),
    exact("wOF2", "font/woff2"),
    // Archives. RAR follows RAR Labs' own signatures, which the sniffing table gets wrong.
    exact("\x1F\x8B\x08", "application/x-gzip"),
    exact("PK\x03\x04", "application/zip"),
    exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    exact("\x00"
          "asm"sv,
          "application/wasm"),
};

bool matchesHtml(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char wanted = static_cast<unsigned char>(tag[i]);
    unsigned char given = static_cast<unsigned char>(data[i]);
    if (wanted >= 'A' && wanted <= 'Z') given &= 0xDF;  // upper-cases an ASCII letter
    if (given != wanted) return false;
  }
  return isTagTerminator(static_cast<unsigned char>(data[tag.size()]));
}

bool matchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

uint32_t bigEndian32(std::string_view data) {
  return static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
}

// An ISO base media file opens with an "ftyp" box whose brands include one starting "mp4".
bool matchesMp4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t boxSize = bigEndian32(data);
  if (boxSize % 4 != 0 || data.size() < boxSize) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t start = 8; start < boxSize; start += 4) {
    if (start == 12) continue;  // the minor version, not a brand
    if (data.substr(start, 3) == "mp4") return true;
  }
  return false;
}

bool matches(const Signature& signature, std::string_view data, std::string_view trimmed) {
  switch (signature.kind) {
    case Kind::kHtml:
      return matchesHtml(trimmed, signature.pattern);
    case Kind::kExact:
      return data.starts_with(signature.pattern);
    case Kind::kMasked:
      return matchesMasked(signature.skipWhitespace ? trimmed : data, signature.pattern,
                           signature.mask);
    case Kind::kMp4:
      return matchesMp4(data);
  }
  return false;
}

}  // namespace

std::string detectContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);
  size_t firstNonWhitespace = 0;
  while (firstNonWhitespace < data.size() &&
         isWhitespace(static_cast<unsigned char>(data[firstNonWhitespace]))) {
    ++firstNonWhitespace;
  }
  std::string_view trimmed = data.substr(firstNonWhitespace);
  for (const Signature& signature : kSignatures) {
    if (matches(signature, data, trimmed)) return std::string(signature.type);
  }
  for (char c : trimmed) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return std::string(kText);
}

}  // namespace tunelark::http
