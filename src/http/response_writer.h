// Writes the service's answers on a connection: an answer from memory as one buffer with a
// head written by hand, a file body with the head through Beast and then the body from disk
// in pieces of at most kFilePieceSize, so that a connection holds one bounded buffer whatever
// the file's size. Free functions; a stream is
// written by one coroutine at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/message.h"

namespace tunelark::http {

inline constexpr size_t kFilePieceSize = size_t{64} * 1024;

struct WriteOptions {
  bool keepAlive = false;
  bool head = false;                  // a HEAD request: the head only, with the body's length
  int version = 11;                   // of the request; an HTTP/1.0 peer is told about keep-alive
  std::chrono::seconds timeout{120};  // for each piece
  // A file body must go at this many bytes per second on average, counted after the first
  // `timeout`; the connection is cut once it falls behind. 0: each piece has `timeout` alone.
  std::uint64_t minimumRate = 0;
};

// The status of the short answer that must replace `response` because its head cannot be
// written: 414 when the Location is too long (it grows with the request's target), 400 for
// any other field too long for the head or holding a line break or NUL, 500 for a status
// that has no three digits. 0 when it can be written as it is.
int unwritableHeadStatus(const Response& response);

// Writes the response; REQUIRES: unwritableHeadStatus(response) == 0. True when the whole
// answer was written; false when the connection must not carry another answer (the peer is
// gone, or the file ended before its announced length).
boost::asio::awaitable<bool> writeResponse(boost::beast::tcp_stream& stream, Response response,
                                           WriteOptions options);

}  // namespace tunelark::http
