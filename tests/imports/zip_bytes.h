// Zip archives written byte by byte, for the tests of hostile archives: members whose directory
// entries point at the same or at overlapping data, as zip bombs are built and no zip writer
// would write them, and deflated data far larger unpacked than in memory.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tunelark::testing {

struct Packed {
  std::string bytes;
  std::uint16_t method = 0;  // 0 stored, 8 deflated
  std::uint32_t crc = 0;
  std::uint64_t size = 0;  // unpacked
};

inline std::uint32_t crcOf(std::string_view data, std::uint32_t crc = 0) {
  return static_cast<std::uint32_t>(
      ::crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

inline Packed stored(std::string_view data) {
  return {std::string(data), 0, crcOf(data), data.size()};
}

// Deflate blocks for `data` that end on a byte and refer to nothing before them, so that such
// pieces follow one another in one stream; `last` ends the stream after them.
inline std::string deflatePiece(std::string_view data, bool last) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&stream, data.size()) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, last ? Z_FINISH : Z_FULL_FLUSH);
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  return out;
}

inline Packed deflated(std::string_view data) {
  return {deflatePiece(data, true), 8, crcOf(data), data.size()};
}

// `head`, then `chunk` `times` over, deflated: the chunk is packed once and its blocks repeated.
inline Packed deflatedRepeats(std::string_view head, std::string_view chunk, std::uint64_t times) {
  Packed packed{deflatePiece(head, false), 8, crcOf(head), head.size()};
  const std::string piece = deflatePiece(chunk, false);
  const std::uint32_t chunkCrc = crcOf(chunk);
  packed.bytes.reserve(packed.bytes.size() + piece.size() * times + 16);
  for (std::uint64_t i = 0; i < times; ++i) {
    packed.bytes += piece;
    packed.crc = static_cast<std::uint32_t>(
        ::crc32_combine(packed.crc, chunkCrc, static_cast<z_off_t>(chunk.size())));
  }
  packed.size += chunk.size() * times;
  packed.bytes += deflatePiece("", true);
  return packed;
}

enum class Records { kPlain, kZip64 };

class ZipBytes {
 public:
  explicit ZipBytes(Records records = Records::kPlain) : records_(records) {}

  std::string localHeader(const std::string& name, const Packed& data) const {
    const bool wide = records_ == Records::kZip64;
    std::string extra;
    if (wide) {
      put(extra, 0x0001, 2);
      put(extra, 16, 2);
      put(extra, data.size, 8);
      put(extra, data.bytes.size(), 8);
    }
    std::string header;
    put(header, 0x04034b50, 4);
    put(header, wide ? 45 : 20, 2);  // version needed
    put(header, 0, 2);               // flags
    put(header, data.method, 2);
    put(header, 0, 4);  // time and date
    put(header, data.crc, 4);
    put(header, wide ? 0xFFFFFFFF : data.bytes.size(), 4);
    put(header, wide ? 0xFFFFFFFF : data.size, 4);
    put(header, name.size(), 2);
    put(header, extra.size(), 2);
    return header + name + extra;
  }

  // Appends a member's local header and data; returns where the header begins.
  std::uint64_t add(const std::string& name, const Packed& data) {
    const std::uint64_t offset = bytes_.size();
    bytes_ += localHeader(name, data);
    bytes_ += data.bytes;
    return offset;
  }

  // Lists a member whose local header is at `offset` in the directory.
  void list(const std::string& name, const Packed& data, std::uint64_t offset,
            std::string_view comment = {}) {
    const bool wide = records_ == Records::kZip64;
    std::string extra;
    if (wide) {
      put(extra, 0x0001, 2);
      put(extra, 24, 2);
      put(extra, data.size, 8);
      put(extra, data.bytes.size(), 8);
      put(extra, offset, 8);
    }
    put(directory_, 0x02014b50, 4);
    put(directory_, 45, 2);  // made by
    put(directory_, 20, 2);  // needed
    put(directory_, 0, 2);
    put(directory_, data.method, 2);
    put(directory_, 0, 4);
    put(directory_, data.crc, 4);
    put(directory_, wide ? 0xFFFFFFFF : data.bytes.size(), 4);
    put(directory_, wide ? 0xFFFFFFFF : data.size, 4);
    put(directory_, name.size(), 2);
    put(directory_, extra.size(), 2);
    put(directory_, comment.size(), 2);
    put(directory_, 0, 2);  // disk
    put(directory_, 0, 2);  // internal attributes
    put(directory_, 0, 4);  // external attributes
    put(directory_, wide ? 0xFFFFFFFF : offset, 4);
    directory_ += name + extra + std::string(comment);
    ++entries_;
  }

  // The member added and listed under the one name.
  void addAndList(const std::string& name, const Packed& data) {
    list(name, data, add(name, data));
  }

  // The archive: what was added, the directory, and its end records.
  std::string finish() const {
    std::string archive = bytes_ + directory_;
    const std::uint64_t directoryOffset = bytes_.size();
    const bool wide = records_ == Records::kZip64;
    if (wide) {
      const std::uint64_t recordOffset = archive.size();
      put(archive, 0x06064b50, 4);
      put(archive, 44, 8);
      put(archive, 45, 2);
      put(archive, 45, 2);
      put(archive, 0, 4);
      put(archive, 0, 4);
      put(archive, entries_, 8);
      put(archive, entries_, 8);
      put(archive, directory_.size(), 8);
      put(archive, directoryOffset, 8);
      put(archive, 0x07064b50, 4);
      put(archive, 0, 4);
      put(archive, recordOffset, 8);
      put(archive, 1, 4);
    }
    put(archive, 0x06054b50, 4);
    put(archive, 0, 2);
    put(archive, 0, 2);
    put(archive, wide ? 0xFFFF : entries_, 2);
    put(archive, wide ? 0xFFFF : entries_, 2);
    put(archive, wide ? 0xFFFFFFFF : directory_.size(), 4);
    put(archive, wide ? 0xFFFFFFFF : directoryOffset, 4);
    put(archive, 0, 2);
    return archive;
  }

  void write(const std::filesystem::path& file) const {
    std::ofstream(file, std::ios::binary) << finish();
  }

  // Where the next member added will begin.
  std::uint64_t size() const { return bytes_.size(); }

 private:
  static void put(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
  }

  Records records_;
  std::string bytes_;
  std::string directory_;
  std::uint64_t entries_ = 0;
};

// A ListenBrainz export whose one member unpacks to about `unpackedBytes` (ZIP64 records)
// at 156 times its packed size, below the bound on the ratio: one listen, then lines that are
// not listens. Reading it takes as long as its size.
inline void writeLongArchive(const std::filesystem::path& file, std::uint64_t unpackedBytes) {
  const std::string head =
      R"({"listened_at":1700000000,"track_metadata":{"artist_name":"A","track_name":"T"}})"
      "\n";
  std::string chunk;
  for (int i = 0; chunk.size() < 63 * 1024; ++i) {
    chunk += std::to_string(10000 + i * 7919 % 90000) + std::string(1200, ' ') + "\n";
  }
  ZipBytes zip(Records::kZip64);
  zip.addAndList("listens.jsonl", deflatedRepeats(head, chunk, unpackedBytes / chunk.size()));
  zip.write(file);
}

}  // namespace tunelark::testing
