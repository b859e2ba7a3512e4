// The cache's reads for code that runs on the server's I/O threads and must not block: one
// asynchronous hiredis connection per event loop, made on the loop's first read, so that the
// reads of every request waiting on one loop go out together and come back in one round trip.
// Reads of one key that wait together, not yet handed to the socket, go out as one GET whose
// answer completes them all: each still goes out after it was asked for, so it sees every
// write finished before. Any other command queued on the connection ends that sharing.
//
// As with Cache, an outage never fails a caller: a read that cannot be answered gives the
// empty text and the log line getRedisVal writes. A connection that failed, or whose oldest
// read waited longer than the command time-out, is closed, which fails every read it
// carried; the next read after a short pause connects afresh (hiredis 0.14 never reconnects
// by itself).
//
// Thread-safety: getRedisVal from any loop's own thread; each loop's connection is touched
// by that thread only. REQUIRES: the cache outlives the end of every loop it read on (the
// connection of a loop is closed by the loop's end task).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_loop.h"
#include "store/cache.h"

namespace tunelark::store {

class AsyncCache {
 public:
  // `loops`: how many loops will read (their indexes run from 0 to loops - 1).
  AsyncCache(CacheOptions options, unsigned loops);
  AsyncCache(const AsyncCache&) = delete;
  AsyncCache& operator=(const AsyncCache&) = delete;
  ~AsyncCache();

  // GET of the prefixed key on the loop's connection. Calls `done` once, on the loop's
  // thread, with the value, or the empty text for an absent key or any failure (logged as
  // "Failed to fetch redis key (<key>) Error: <error>", once per read, shared or not);
  // possibly before this returns.
  void getRedisVal(EventLoop& loop, std::string_view key, std::function<void(std::string)> done);

 private:
  class Connection;
  const CacheOptions options_;
  int port_ = 0;
  std::vector<std::unique_ptr<Connection>> connections_;  // by loop index
};

}  // namespace tunelark::store
