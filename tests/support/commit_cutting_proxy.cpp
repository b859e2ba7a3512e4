/*
 * Each accepted client gets its own upstream connection and a thread that shuttles bytes between
 * the two. Server bytes go straight through, while client bytes are collected into whole packets
 * so that a COMMIT can be recognised. A request to cut is stored under the mutex and consumed by
 * the first COMMIT that any relay thread meets. All threads work on one shared state through plain
 * pointers, so the destructor sets the stop flag and joins them before that state can go.
 */
#include "support/commit_cutting_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace tunelark::testing {
namespace {

// Upper bound on one idle wait in the accept and relay loops, and so roughly how long an idle
// thread needs to notice the stop flag.
constexpr int kPollMs = 50;
// COM_QUERY, the command byte of a text-protocol statement.
constexpr unsigned char kComQuery = 0x03;

// One send may take just part of the data, so this repeats until nothing is left. MSG_NOSIGNAL
// turns a write to a closed peer into a false result instead of a SIGPIPE that would end the test
// process.
bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

void closeBoth(int a, int b) {
  ::shutdown(a, SHUT_RDWR);
  ::shutdown(b, SHUT_RDWR);
  ::close(a);
  ::close(b);
}

// Returns a connected socket that the caller must close, or -1 when the name does not resolve or
// no address accepts.
int connectTo(const std::string& host, unsigned port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  // The loop ends at the first address that connects; resetting fd to -1 after a failure is what
  // lets it try the next one.
  for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
    fd = ::socket(at->ai_family, at->ai_socktype, at->ai_protocol);
    if (fd >= 0 && ::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

// The client's first packet of a command has sequence number 0; its payload starts with the
// command byte.
bool isCommit(std::string_view packet) {
  // Five bytes are the least that can hold the 4-byte packet header and the command byte.
  if (packet.size() < 5 || static_cast<unsigned char>(packet[3]) != 0 ||
      static_cast<unsigned char>(packet[4]) != kComQuery) {
    return false;
  }
  std::string_view text = packet.substr(5);
  // The statement must be exactly these six letters in any case: "commit" matches, "COMMIT;" does
  // not.
  return text.size() == 6 && strncasecmp(text.data(), "COMMIT", 6) == 0;
}

}  // namespace

struct CommitCuttingProxy::State {
  std::string upstreamHost;
  unsigned upstreamPort = 0;
  int listener = -1;
  unsigned port = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> cuts{0};
  std::atomic<bool> refusing{false};
  std::mutex mutex;
  std::optional<Cut> armed;          // guarded by mutex
  std::vector<std::thread> threads;  // guarded by mutex

  // Reads and clears in one locked step, so two connections committing at the same moment cannot
  // both take the same cut.
  std::optional<Cut> takeArmed() {
    std::lock_guard lock(mutex);
    std::optional<Cut> cut = armed;
    armed.reset();
    return cut;
  }

  void accept();
  void relay(int client, int server);
};

void CommitCuttingProxy::State::accept() {
  while (!stop) {
    pollfd fd{listener, POLLIN, 0};
    // A timeout or an error leads back to the stop check; a blocking accept would not see the
    // flag.
    if (::poll(&fd, 1, kPollMs) <= 0) continue;
    int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    if (refusing) {
      ::close(client);
      continue;
    }
    int server = connectTo(upstreamHost, upstreamPort);
    if (server < 0) {
      ::close(client);
      continue;
    }
    // The new relay is listed under the lock, where the destructor later finds it to join. From
    // here the relay owns both sockets and closes them on each way out.
    std::lock_guard lock(mutex);
    threads.emplace_back([this, client, server] { relay(client, server); });
  }
}

void CommitCuttingProxy::State::relay(int client, int server) {
  std::string fromClient;  // bytes of a client packet not yet complete
  char buffer[16384];
  while (!stop) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(fds, 2, kPollMs) <= 0) continue;
    // Any event counts, not just readable data, so a hang-up also reaches recv, whose result then
    // ends the loop.
    if (fds[1].revents != 0) {
      ssize_t got = ::recv(server, buffer, sizeof buffer, 0);
      if (got <= 0 || !sendAll(client, buffer, static_cast<size_t>(got))) break;
    }
    if (fds[0].revents == 0) continue;
    ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    fromClient.append(buffer, static_cast<size_t>(got));
    // Whole packets only, so that a COMMIT is seen even when it arrives in pieces.
    for (;;) {
      // The header is a 3-byte little-endian length and a sequence number. For a COMMIT the
      // payload is 1 + 6 = 7 bytes, so the header reads 07 00 00 00 and the packet is complete at
      // 11 bytes.
      if (fromClient.size() < 4) break;
      size_t length = static_cast<unsigned char>(fromClient[0]) |
                      static_cast<unsigned char>(fromClient[1]) << 8 |
                      static_cast<unsigned char>(fromClient[2]) << 16;
      if (fromClient.size() < 4 + length) break;
      std::string_view packet(fromClient.data(), 4 + length);
      if (isCommit(packet)) {
        // Taken only once a COMMIT is found, so other statements leave the cut armed. With nothing
        // armed, the COMMIT is forwarded below like any packet.
        if (auto cut = takeArmed()) {
          if (*cut == Cut::kAfterServerAnswered) {
            sendAll(server, packet.data(), packet.size());
            pollfd answer{server, POLLIN, 0};
            // Waits up to ten seconds for the answer and throws it away; closing before it came
            // would leave open whether the commit had happened.
            if (::poll(&answer, 1, 10000) > 0) (void)::recv(server, buffer, sizeof buffer, 0);
          }
          // Counted before closing, so a client that has noticed the lost connection already finds
          // it in cuts().
          ++cuts;
          closeBoth(client, server);
          return;
        }
      }
      if (!sendAll(server, packet.data(), packet.size())) {
        closeBoth(client, server);
        return;
      }
      // The packet view points into this string, so the erase must come after its last use.
      fromClient.erase(0, packet.size());
    }
  }
  closeBoth(client, server);
}

CommitCuttingProxy::CommitCuttingProxy(std::string upstreamHost, unsigned upstreamPort)
    : state_(std::make_shared<State>()) {
  state_->upstreamHost = std::move(upstreamHost);
  state_->upstreamPort = upstreamPort;
  state_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (state_->listener < 0 ||
      ::bind(state_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state_->listener, 64) != 0 ||
      ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The port stays 0 and no thread starts; the destructor copes with the empty thread list.
    ADD_FAILURE() << "proxy cannot listen: " << std::strerror(errno);
    return;
  }
  state_->port = ntohs(address.sin_port);
  // Holding the lock keeps the accepting thread from adding a relay before its own entry is in
  // place, as the destructor relies on it being first.
  std::lock_guard lock(state_->mutex);
  state_->threads.emplace_back([state = state_.get()] { state->accept(); });
}

CommitCuttingProxy::~CommitCuttingProxy() {
  state_->stop = true;
  std::vector<std::thread> threads;
  {
    // The accepting thread adds no more once it sees the stop; it is the first to join.
    std::unique_lock lock(state_->mutex);
    if (!state_->threads.empty()) {
      std::thread acceptor = std::move(state_->threads.front());
      // The accepting thread may be waiting for this mutex to list a relay, so joining it with the
      // lock held could deadlock.
      lock.unlock();
      acceptor.join();
      lock.lock();
      threads.swap(state_->threads);
    }
  }
  for (auto& thread : threads) {
    // The first entry was moved from above and is no longer joinable; joining it again would
    // throw.
    if (thread.joinable()) thread.join();
  }
  // Closed after the joins, so no thread can poll a descriptor number that has since been reused.
  if (state_->listener >= 0) ::close(state_->listener);
}

unsigned CommitCuttingProxy::port() const { return state_->port; }

// Arming again before a COMMIT arrives replaces the earlier choice; cuts do not queue up.
void CommitCuttingProxy::cutNextCommit(Cut how) {
  std::lock_guard lock(state_->mutex);
  state_->armed = how;
}

int CommitCuttingProxy::cuts() const { return state_->cuts; }

// Affects connections accepted from now on; those already relayed carry on.
void CommitCuttingProxy::refuseNewConnections(bool refuse) { state_->refusing = refuse; }

}  // namespace tunelark::testing
