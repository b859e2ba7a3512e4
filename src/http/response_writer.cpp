#include "http/response_writer.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <memory>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "base/clock.h"
#include "http/response_head.h"

namespace tunelark::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

// Beast keeps a field's length with its two-byte separator in 16 bits and throws on more.
constexpr size_t kMaxHeadFieldLength = std::numeric_limits<std::uint16_t>::max() - 2;

bool statusAllowsBody(int status) { return !(status < 200 || status == 204 || status == 304); }

// A plain loop: find_first_of over a set of three calls memchr once per character.
bool writableText(std::string_view text) {
  if (text.size() > kMaxHeadFieldLength) return false;
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Formatted once a second per thread rather than once per answer.
const std::string& httpDate(std::time_t when) {
  thread_local std::time_t formattedAt = -1;
  thread_local std::string formatted;
  if (when != formattedAt) {
    std::tm utc{};
    gmtime_r(&when, &utc);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    formatted = buffer;
    formattedAt = when;
  }
  return formatted;
}

// The whole answer as the serializer writes it, in one piece: one send, and Beast's
// composed buffer views walked once instead of on every partial write.
bool serializeInto(bhttp::response_serializer<bhttp::buffer_body>& serializer, std::string& wire) {
  beast::error_code error;
  while (!serializer.is_done()) {
    serializer.next(error, [&](beast::error_code&, const auto& buffers) {
      for (auto buffer : beast::buffers_range_ref(buffers)) {
        wire.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      serializer.consume(beast::buffer_bytes(buffers));
    });
    if (error == bhttp::error::need_buffer) break;
    if (error) return false;
  }
  return true;
}

// Reads exactly `size` bytes at `offset`; false when the file is shorter now or unreadable.
bool readPiece(int descriptor, char* buffer, size_t size, std::uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t got =
        ::pread(descriptor, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// Writes the whole text. A socket the server made non-blocking first takes what it can at
// once: a short answer fits the send buffer and then goes out without an asynchronous write,
// whose completion costs the thread another pass through its event loop. The rest, if any,
// goes out as before, within `timeout`.
asio::awaitable<bool> writeWhole(beast::tcp_stream& stream, std::string_view wire,
                                 std::chrono::seconds timeout) {
  size_t done = 0;
  auto& socket = stream.socket();
  if (socket.non_blocking()) {
    beast::error_code error;
    done = socket.write_some(asio::buffer(wire), error);
    if (error && error != asio::error::would_block && error != asio::error::try_again &&
        error != asio::error::interrupted) {
      co_return false;
    }
    if (done == wire.size()) co_return true;
  }
  stream.expires_after(timeout);
  // Awaited results are named and then bound by reference: GCC mis-handles the hidden object of
  // a structured binding taken by value from co_await, in a loop above all.
  auto outcome = co_await asio::async_write(stream, asio::buffer(wire.substr(done)),
                                            asio::as_tuple(asio::use_awaitable));
  co_return !std::get<0>(outcome);
}

}  // namespace

int unwritableHeadStatus(const Response& response) {
  if (response.status < 100 || response.status > 999) return 500;
  for (const auto& [name, value] : response.headers) {
    if (name.empty() || !writableText(name)) return 400;
    if (!writableText(value)) return equalsIgnoreCase(name, "Location") ? 414 : 400;
  }
  return 0;
}

asio::awaitable<bool> writeResponse(beast::tcp_stream& stream, Response response,
                                    WriteOptions options) {
  bool withBody = statusAllowsBody(response.status);
  std::uint64_t length = withBody ? response.bodyLength() : 0;
  bool sendBody = withBody && !options.head && length > 0;
  // Answers from memory skip Beast's field container and serializer, the largest cost of a
  // cheap request; the bytes are the same.
  if (!(sendBody && response.file) && headWritableByHand(response.headers)) {
    HeadFrame frame;
    frame.date = httpDate(std::chrono::system_clock::to_time_t(systemWallTime()));
    frame.keepAlive = options.keepAlive;
    frame.http10 = options.version < 11;
    if (withBody) frame.contentLength = length;
    std::string wire;
    wire.reserve(256 + response.headers.size() * 64 + (sendBody ? response.body.size() : 0));
    appendResponseHead(wire, response, frame);
    if (sendBody) wire.append(response.body);
    co_return co_await writeWhole(stream, wire, options.timeout);
  }

  bhttp::response<bhttp::buffer_body> message{static_cast<bhttp::status>(response.status), 11};
  for (const auto& [name, value] : response.headers) message.insert(name, value);
  message.set(bhttp::field::date, httpDate(std::chrono::system_clock::to_time_t(systemWallTime())));
  message.keep_alive(options.keepAlive);
  // An HTTP/1.0 peer closes unless told otherwise.
  if (options.keepAlive && options.version < 11) {
    message.set(bhttp::field::connection, "keep-alive");
  }
  if (withBody) message.content_length(length);

  auto& body = message.body();
  std::optional<FileBody> file = sendBody ? std::move(response.file) : std::nullopt;
  if (sendBody && !file) {
    body.data = response.body.data();
    body.size = response.body.size();
  }
  body.more = file.has_value();
  bhttp::response_serializer<bhttp::buffer_body> serializer{message};
  stream.expires_after(options.timeout);
  if (!file) {
    std::string wire;
    wire.reserve(512 + static_cast<size_t>(length));
    if (!serializeInto(serializer, wire)) co_return false;
    co_return co_await writeWhole(stream, wire, options.timeout);
  }

  auto head =
      co_await bhttp::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(head)) co_return false;
  auto buffer = std::make_unique<char[]>(kFilePieceSize);
  std::uint64_t offset = file->offset;
  std::uint64_t remaining = file->length;
  // A reader that takes a piece just within each timeout would otherwise hold the answer,
  // and what it holds, for as long as it likes: the whole body must keep to the minimum rate.
  const auto started = systemMonotonicTime();
  const double rate = static_cast<double>(options.minimumRate);
  while (remaining > 0) {
    auto now = systemMonotonicTime();
    auto deadline = now + options.timeout;
    if (options.minimumRate > 0) {
      auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(static_cast<double>(file->length - remaining) / rate));
      deadline = std::min(deadline, started + options.timeout + earned);
      if (deadline <= now) co_return false;
    }
    size_t piece = static_cast<size_t>(std::min<std::uint64_t>(remaining, kFilePieceSize));
    // The length is already announced: a file cut short since can only end the connection.
    if (!readPiece(file->file->descriptor(), buffer.get(), piece, offset)) co_return false;
    offset += piece;
    remaining -= piece;
    body.data = buffer.get();
    body.size = piece;
    body.more = remaining > 0;
    stream.expires_at(deadline);
    auto outcome =
        co_await bhttp::async_write(stream, serializer, asio::as_tuple(asio::use_awaitable));
    const auto& error = std::get<0>(outcome);
    if (error && error != bhttp::error::need_buffer) co_return false;
  }
  co_return true;
}

}  // namespace tunelark::http
