/*
 * Checks how many requests may wait on outside servers at once, in all and for each client. An
 * address is turned into a share key, the middleware takes a place under that key in an
 * AdmissionBound, and a request that finds no place gets 429 without reaching its handler. A Gate
 * holds admitted handlers inside on threads of their own, so the test can fill the places one by
 * one, try further requests, and then let all go.
 */
#include "http/outbound_bound.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "http/client_address.h"
#include "http/client_share.h"
#include "http/responses.h"

namespace tunelark::http {
namespace {

TEST(ClientShareKeyTest, OneKeyPerIpv4AddressAndPerIpv6Network) {
  struct Case {
    const char* first;
    const char* second;
    bool same;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},  // one /64
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:192.0.2.7", "192.0.2.7", true},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.8", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        clientShareKey(parseAddressBytes(c.first)) == clientShareKey(parseAddressBytes(c.second)),
        c.same)
        << c.first << " " << c.second;
  }
  // Bytes that are no address still get a key, and the same one, so such clients share one
  // allowance.
  EXPECT_FALSE(clientShareKey("").empty());
  EXPECT_EQ(clientShareKey(""), clientShareKey("not an address"));
}

// Handlers that wait until the test lets them go, like a request waiting on a silent server.
class Gate {
 public:
  // Blocks the calling handler until open() is called. The count goes up under the lock before the
  // wait begins, so waitFor() cannot miss an arrival.
  Response wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --waiting_;
    return throwOkMessage("answered");
  }
  // Returns when exactly count handlers are waiting; a smaller count that has already been passed
  // would block.
  void waitFor(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ == count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    // Stays true, so a handler that arrives later passes without blocking.
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

Request from(std::string remoteAddress, std::string forwardedFor = "") {
  Request request;
  request.method = "POST";
  request.path = "/api/v1/register";
  request.remoteAddress = std::move(remoteAddress);
  if (!forwardedFor.empty()) request.headers.add("X-Forwarded-For", std::move(forwardedFor));
  return request;
}

TEST(OutboundBoundTest, WaitersAreBoundedInAllAndPerClient) {
  AdmissionBound bound(5, 2);
  Gate gate;
  Handler handler =
      outboundMiddleware([&gate](const Request&) { return gate.wait(); }, bound, {"10.0.0.1"});
  std::vector<std::thread> waiting;
  int held = 0;
  // Use it for requests that should be admitted: a refused one never reaches the gate, and
  // waitFor() would go on waiting. Waiting after each start also fixes the order in which places
  // are taken.
  auto hold = [&](Request request) {
    waiting.emplace_back([&handler, request = std::move(request)] {
      EXPECT_EQ(handler(request).body, R"({"message":"answered"})");
    });
    gate.waitFor(++held);
  };
  hold(from("192.0.2.1:1000"));
  hold(from("192.0.2.1:1001"));  // a new connection is the same client
  hold(from("[2001:db8:1:2::1]:1000"));
  hold(from("[2001:db8:1:2::2]:1000"));  // the same /64
  // Four of the five places are taken here, so these refusals can come only from the limit per
  // client.
  const Request refused[] = {
      from("192.0.2.1:1002"), from("[2001:db8:1:2::3]:1000"),
      from("10.0.0.1:1000", "192.0.2.1"),  // through the trusted proxy, still that client
  };
  for (const auto& request : refused) {
    Response answer = handler(request);
    EXPECT_EQ(answer.status, 429) << request.remoteAddress;
    EXPECT_EQ(answer.body, R"({"message":"Too many requests"})");
  }
  hold(from("10.0.0.1:1000", "198.51.100.9"));  // another client behind the proxy
  EXPECT_EQ(bound.inside(), 5u);
  // This client holds no place yet, so the refusal comes from the total.
  EXPECT_EQ(handler(from("203.0.113.5:1000")).status, 429);  // all places taken

  gate.open();
  for (auto& thread : waiting) thread.join();
  // Joined threads have left the handler, so each place must have been given back; the next
  // request shows that the client's share is free again too.
  EXPECT_EQ(bound.inside(), 0u);
  EXPECT_EQ(handler(from("192.0.2.1:1003")).body, R"({"message":"answered"})");
}

TEST(OutboundBoundTest, BoundsFollowTheHandlerPool) {
  // In these rows the total is a quarter of the threads but at least 4 (8 threads give 4, not 2),
  // and a client gets a quarter of the total.
  struct Case {
    unsigned threads, total, perClient;
  } cases[] = {{32, 8, 2}, {8, 4, 1}, {64, 16, 4}};
  for (const auto& c : cases) {
    AdmissionBound bound = outboundBoundFor(c.threads);
    EXPECT_EQ(bound.total(), c.total) << c.threads;
    EXPECT_EQ(bound.perKey(), c.perClient) << c.threads;
  }
}

}  // namespace
}  // namespace tunelark::http
