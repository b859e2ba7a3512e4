// The HTTP/1.1 server: an acceptor and one coroutine per connection on a pool of I/O
// threads. The application answers what it can without blocking on the I/O thread (the
// router's own answers, answers at hand from the cache); other work is handed to a separate
// pool of handler threads, so a slow handler never blocks I/O for other connections. No exception
// leaves an I/O thread: one from a handler is answered 500, one that escapes a connection is logged
// and ends only that connection. Start and stop from one thread; the application callback must be
// safe to call from many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "http/message.h"

namespace tunelark::http {

// The routes whose body is written to a file of `folder` as it arrives (uploads of whole
// exports): the request then carries the file in `spooledBody` and an empty `body`. A body
// past `limit` is answered 413 and the connection closed; at most `atOnce` bodies are spooled
// at a time, a request beyond is answered 503 before its body is read, so that uploads cannot
// fill the disk without bound. A silent uploader is cut after the idle timeout; a slow one
// once it falls below `minimumRate` bytes per second on average, counted after the first
// idle timeout. Every partial file is removed.
struct SpoolOptions {
  // Looked at on the I/O thread once the header is in: must not block.
  std::function<bool(const Request& header)> takes = nullptr;
  std::filesystem::path folder;
  std::uint64_t limit = std::uint64_t{512} << 20;
  unsigned atOnce = 4;
  std::uint64_t minimumRate = 32 << 10;
};

struct ServerOptions {
  std::string port = "42069";
  unsigned ioThreads = 2;
  unsigned handlerThreads = 16;
  size_t headerLimit = 1 << 20;
  size_t bodyLimit = 1 << 20;
  // The few routes that take bulk uploads: a request whose target this accepts may carry a
  // body up to largeBodyLimit. Looked at on the I/O thread once the header is in: must not
  // block.
  std::function<bool(const Request& header)> takesLargeBody = nullptr;
  size_t largeBodyLimit = 1 << 20;
  SpoolOptions spool{};
  // A file answer whose reader takes fewer than this many bytes per second on average,
  // counted after the first idle timeout, is cut off, so that a reader cannot hold what the
  // answer holds (an export's place) for as long as it likes; 0 for no such bound.
  std::uint64_t minimumWriteRate = 32 << 10;
  std::chrono::seconds idleTimeout{120};
};

// The service behind the server. It runs on the I/O thread and must never block: it gives
// the answer at hand, or the work, which then runs on the handler pool.
using Application = std::function<Dispatch(Request&)>;

// Fills in what the server adds to every answer: a sniffed "Content-Type" when the handler
// set none and the body is not empty.
void finishResponse(Response& response);

class Server {
 public:
  Server(ServerOptions options, Application application);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Binds every interface at the port and starts serving on background threads. Returns
  // the listener's error text ("listen tcp :42069: address already in use"), or the upload
  // folder's when routes spool and it cannot be made.
  Status start();

  // Blocks until SIGINT or SIGTERM arrives, or until the listener fails after start
  // (then returns its error).
  Status waitForStopSignal();

  // Stops accepting, lets requests in flight finish (at most `grace`), closes idle
  // connections and joins the threads.
  void stop(std::chrono::milliseconds grace);

  // The port actually bound (useful when the option was "0").
  unsigned short boundPort() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tunelark::http
