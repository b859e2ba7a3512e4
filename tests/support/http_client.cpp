#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace tunelark::testing {

namespace {

// The status and fields of a response head, without its closing empty line.
WireResponse parseHead(const std::string& head) {
  WireResponse response;
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  response.status = std::atoi(statusLine.substr(9, 3).c_str());
  size_t position = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (position < head.size()) {
    size_t end = head.find("\r\n", position);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(position, end - position);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      response.headers.add(line.substr(0, colon), value);
    }
    position = end + 2;
  }
  return response;
}

}  // namespace

HttpConnection::HttpConnection(unsigned short port, const std::string& host) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpConnection::sendRaw(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size() && fd_ >= 0) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return sent == bytes.size();
}

bool HttpConnection::fill() {
  if (fd_ < 0) return false;
  pollfd waiting{fd_, POLLIN, 0};
  if (::poll(&waiting, 1, 30000) <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

bool HttpConnection::closedByServer() {
  if (fd_ < 0) return true;
  pollfd waiting{fd_, POLLIN, 0};
  if (::poll(&waiting, 1, 1000) <= 0) return false;
  char byte;
  return ::recv(fd_, &byte, 1, MSG_PEEK) <= 0;
}

bool HttpConnection::readable(int milliseconds) {
  if (!buffer_.empty() || fd_ < 0) return true;
  pollfd waiting{fd_, POLLIN, 0};
  return ::poll(&waiting, 1, milliseconds) > 0;
}

bool HttpConnection::readHead() {
  while (buffer_.find("\r\n\r\n") == std::string::npos) {
    if (!fill()) return false;
  }
  return true;
}

std::optional<std::string> HttpConnection::readRawResponse(bool head) {
  size_t headerEnd;
  while ((headerEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  WireResponse parsed = parseHead(buffer_.substr(0, headerEnd));
  size_t length = 0;
  if (auto text = parsed.headers.get("Content-Length")) length = std::stoul(std::string(*text));
  if (head || parsed.status == 304 || parsed.status == 204) length = 0;
  size_t total = headerEnd + 4 + length;
  while (buffer_.size() < total) {
    if (!fill()) break;
  }
  std::string raw = buffer_.substr(0, total);
  buffer_.erase(0, std::min(total, buffer_.size()));
  return raw;
}

std::optional<WireResponse> HttpConnection::readResponse(bool head) {
  auto raw = readRawResponse(head);
  if (!raw) return std::nullopt;
  size_t headerEnd = raw->find("\r\n\r\n");
  WireResponse response = parseHead(raw->substr(0, headerEnd));
  response.body = raw->substr(headerEnd + 4);
  return response;
}

std::optional<WireResponse> HttpConnection::request(const std::string& method,
                                                    const std::string& target,
                                                    const std::string& body,
                                                    const http::Headers& headers) {
  std::string bytes = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) bytes += name + ": " + value + "\r\n";
  if (!body.empty() || method == "POST" || method == "PATCH") {
    bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  bytes += "\r\n" + body;
  sendRaw(bytes);
  return readResponse(method == "HEAD");
}

WireResponse httpRequest(unsigned short port, const std::string& method, const std::string& target,
                         const std::string& body, const http::Headers& headers) {
  HttpConnection connection(port);
  if (!connection.connected()) throw std::runtime_error("cannot connect");
  auto response = connection.request(method, target, body, headers);
  if (!response) throw std::runtime_error("no response");
  return *response;
}

std::string chunkedBody(std::string_view body, size_t piece) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += piece) {
    auto part = body.substr(at, piece);
    std::ostringstream size;
    size << std::hex << part.size();
    out += size.str() + "\r\n" + std::string(part) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

}  // namespace tunelark::testing
