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
// past `limit` is answered 413 and the connection closed. At most `atOnce` bodies are spooled
// at a time, one of them per account and `perClient` per client address, so that uploads
// cannot fill the disk without bound and no account or address holds every place: a request
// beyond is answered before its body is read, 429 for its account's or address's share and
// 503 when all places are taken. A silent uploader is cut after the idle timeout; a slow one
// once it falls below `minimumRate` bytes per second on average, counted after the first idle
// timeout. Every partial file is removed.
struct SpoolOptions {
  // The account the upload belongs to, by the request's head, or nothing when the request is
  // not spooled. Looked at on the I/O thread once the header is in: must not block.
  std::function<std::optional<std::string>(const Request& header)> takes = nullptr;
  std::filesystem::path folder;
  std::uint64_t limit = std::uint64_t{512} << 20;
  unsigned atOnce = 4;
  unsigned perClient = 2;
  std::uint64_t minimumRate = 32 << 10;
};

// The memory that bodies being received may hold at once. A body that has not come whole with
// its head holds its length (a chunked one, the memory it has taken and a read more) from then
// to the end of its answer: at most `perClient` bytes for its client address and `total` in
// all. A body beyond either is answered 429 (the address's share) or 503 (the total) before
// more of it is read, and the connection closed.
struct BodyMemoryOptions {
  std::uint64_t total = std::uint64_t{64} << 20;
  std::uint64_t perClient = std::uint64_t{16} << 20;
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
  BodyMemoryOptions bodyMemory{};
  // The key of a request's client for its shares of memory and of uploads (the address that
  // a trusted proxy forwarded, say); when unset, the peer's address without its port. Looked
  // at on the I/O thread once the header is in: must not block.
  std::function<std::string(const Request& header)> clientOf = nullptr;
  // Decides a request from its head before a body that has not come whole with it is read
  // into memory (a credential that does not hold is answered without the body). Called on
  // the I/O thread: must not block; its verdict may wait on the loop or hand work to the
  // handler pool. Unset: every body is read.
  std::function<HeadVerdict(const Request& header)> checkHead = nullptr;
  // The answer in the words of the request's protocol when bodies being received leave no
  // memory for it (status 429 or 503), or nothing for the server's own plain text. On the
  // I/O thread: must not block.
  std::function<std::optional<Response>(int status, const Request& header)> busyAnswer = nullptr;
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
