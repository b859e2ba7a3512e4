// A minimal blocking HTTP/1.1 client over one TCP connection, for black-box tests that must
// control the bytes on the wire (keep-alive, malformed requests, limits).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace tunelark::testing {

struct WireResponse {
  int status = 0;
  http::Headers headers;
  std::string body;
};

class HttpConnection {
 public:
  explicit HttpConnection(unsigned short port, const std::string& host = "127.0.0.1");
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends the bytes; false when the connection failed before all of them went out.
  bool sendRaw(const std::string& bytes);
  // Reads one response; nothing when the server closed the connection first. `head`: the
  // response to a HEAD request carries no body whatever its Content-Length says.
  std::optional<WireResponse> readResponse(bool head = false);
  // The same, as the bytes that came: status line, fields and body.
  std::optional<std::string> readRawResponse(bool head = false);
  // Reads until a response head has arrived and leaves the rest unread; false when the
  // server closed the connection first.
  bool readHead();
  // True when the server has closed the connection (reads end of stream within a second).
  bool closedByServer();
  // True when bytes of an answer, or the end of the connection, are there to read within
  // `milliseconds`; reads nothing.
  bool readable(int milliseconds);

  // Sends a request with Host and Content-Length and reads the response.
  std::optional<WireResponse> request(const std::string& method, const std::string& target,
                                      const std::string& body = "",
                                      const http::Headers& headers = {});

 private:
  bool fill();
  int fd_ = -1;
  std::string buffer_;
};

// `body` in chunked transfer coding, `piece` bytes a chunk, with the closing empty chunk.
std::string chunkedBody(std::string_view body, size_t piece);

// One request on a new connection.
WireResponse httpRequest(unsigned short port, const std::string& method, const std::string& target,
                         const std::string& body = "", const http::Headers& headers = {});

}  // namespace tunelark::testing
