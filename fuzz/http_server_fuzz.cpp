// Drives the HTTP server's read and write path with raw bytes on a loopback connection: the
// real server with a router, API routes, static folders and files large enough to be written
// in pieces. The input is sent as it is, except that the byte 0xFF followed by a count byte
// k and a byte c stands for (k + 1) * 1024 copies of c, so that short inputs reach fields
// and bodies past 64 KiB and past the server's limits. After the input the client shuts its
// side down; the server must then answer only HTTP and close the connection.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "http/responses.h"
#include "http/router.h"
#include "http/server.h"
#include "http/static_handlers.h"

namespace {

using namespace tunelark::http;
namespace fs = std::filesystem;

// Ten seconds of silence from a server that got the end of the input means it leaked the
// connection or hangs.
constexpr int kSilenceMs = 10000;

fs::path makeFolders() {
  fs::path base = fs::temp_directory_path() / ("tunelark-http-fuzz-" + std::to_string(::getpid()));
  fs::create_directories(base / "build/assets");
  fs::create_directories(base / "docs");
  fs::create_directories(base / "data/img");
  std::ofstream(base / "build/index.html") << "<!doctype html><title>app</title>\n";
  std::ofstream(base / "docs/index.html") << "<!doctype html><title>docs</title>\n";
  std::ofstream(base / "data/img/placeholder.jpg") << "\xFF\xD8\xFF\xE0placeholder";
  std::ofstream big(base / "build/assets/big.bin", std::ios::binary);
  for (int i = 0; i < 300 * 1024; ++i) big.put(static_cast<char>(i * 7));
  return base;
}

struct Fixture {
  Fixture() : base(makeFolders()) {
    router = std::make_unique<Router>(
        std::vector<ApiRoute>{
            {"GET", "/user/{uuid}/scrobbles",
             [](const Request& r) { return throwOkMessage(r.pathVariable("uuid")); }},
            {"POST", "/login", [](const Request& r) { return throwOkMessage(r.body); }},
            {"GET", "/echo",
             [](const Request& r) {
               Response response = throwOkMessage("echo");
               response.headers.set("X-Echo", r.rawQuery);
               return response;
             }},
            {"", "/link/spotify", [](const Request&) { return throwOkMessage("l"); }},
        },
        std::vector<PrefixRoute>{
            {"/api", nullptr},
            {"/img", spaStaticHandler((base / "data").string())},
            {"/docs/", apiDocHandler((base / "docs").string(), "index.html")},
            {"/docs", apiDocRedirectHandler()},
            {"/", spaHandler((base / "build").string(), "index.html")},
        });
    ServerOptions options;
    options.port = "0";
    options.ioThreads = 2;
    options.handlerThreads = 2;
    server = std::make_unique<Server>(options, [this](Request& r) { return router->dispatch(r); });
    if (!server->start().ok()) std::abort();
    port = server->boundPort();
  }
  fs::path base;
  std::unique_ptr<Router> router;
  std::unique_ptr<Server> server;
  unsigned short port = 0;
};

std::string expand(const std::uint8_t* data, size_t size) {
  std::string bytes;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF && i + 2 < size) {
      bytes.append((static_cast<size_t>(data[i + 1]) + 1) * 1024, static_cast<char>(data[i + 2]));
      i += 2;
    } else {
      bytes.push_back(static_cast<char>(data[i]));
    }
  }
  return bytes;
}

// Sends everything while reading what comes back, so that neither side can block the other.
std::string converse(unsigned short port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  std::string received;
  size_t sent = 0;
  bool writing = true;
  for (;;) {
    if (writing && sent == bytes.size()) {
      ::shutdown(fd, SHUT_WR);
      writing = false;
    }
    pollfd waiting{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    int ready = ::poll(&waiting, 1, kSilenceMs);
    if (ready == 0) {
      std::fprintf(stderr, "server silent for %d ms after %zu of %zu bytes\n", kSilenceMs, sent,
                   bytes.size());
      std::abort();
    }
    if (waiting.revents & POLLOUT) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else {
        writing = false;  // the server closed early, for example after refusing the head
      }
    }
    if (waiting.revents & (POLLIN | POLLHUP | POLLERR)) {
      char chunk[65536];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      received.append(chunk, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return received;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  std::string received = converse(fixture.port, expand(data, size));
  if (!received.empty() && !received.starts_with("HTTP/1.1 ")) {
    std::fprintf(stderr, "answer is not HTTP: %.80s\n", received.c_str());
    std::abort();
  }
  return 0;
}
