// A TCP proxy on loopback in front of the test MariaDB that cuts one client connection at
// its next COMMIT, so that a commit whose answer never arrives can be produced on demand.
// It reads the client's MySQL packets (plain protocol: no TLS, no compression) to find the
// COMMIT; everything else passes through unchanged, in both directions.
//
// Thread-safe: the proxy runs its own threads (one accepting, one per connection); arming
// and counting may happen from any thread. Destruction closes every connection.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace tunelark::testing {

class CommitCuttingProxy {
 public:
  enum class Cut {
    // The COMMIT is dropped and the connection closed: the server rolls the transaction back.
    kBeforeForwarding,
    // The COMMIT is forwarded and the server's answer awaited, then the connection is closed
    // without passing the answer on: the transaction committed, the client never hears it.
    kAfterServerAnswered,
  };

  // Forwards to `upstreamHost`:`upstreamPort`; listens on 127.0.0.1 on a free port.
  CommitCuttingProxy(std::string upstreamHost, unsigned upstreamPort);
  CommitCuttingProxy(const CommitCuttingProxy&) = delete;
  CommitCuttingProxy& operator=(const CommitCuttingProxy&) = delete;
  ~CommitCuttingProxy();

  unsigned port() const;
  // Cuts the connection that sends the next COMMIT, once.
  void cutNextCommit(Cut how);
  // Connections cut so far.
  int cuts() const;
  // While set, every new connection is closed as soon as it is accepted, as by a server that
  // is going down: nothing on the other side can be read until it is cleared.
  void refuseNewConnections(bool refuse);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tunelark::testing
