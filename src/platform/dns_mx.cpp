/*
 * Answers whether a mail domain has an MX record by asking the glibc resolver directly. create()
 * checks the optional name server text once and stores it, and lookUp() applies it to a fresh
 * resolver state on each call, so look-ups share no state that changes. hasMxRecord() reduces the
 * outcome to a bool and logs the reason for a refusal, which would otherwise be lost to the
 * operator.
 */
#include "platform/dns_mx.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <charconv>
#include <cstring>
#include <vector>

#include "base/log.h"

namespace tunelark::platform {

// The text is split at its first colon, so an IPv6 text leaves a host part that inet_pton refuses.
// An empty text leaves address_ empty, which lookUp() reads as "use the system's configuration".
Result<SystemMxResolver> SystemMxResolver::create(std::string_view nameServer) {
  SystemMxResolver resolver;
  if (nameServer.empty()) return resolver;
  std::string_view host = nameServer;
  std::string_view port;
  bool hasPort = false;
  if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    hasPort = true;
  }
  std::string address(host);
  in_addr probe{};
  if (inet_pton(AF_INET, address.c_str(), &probe) != 1) {
    return Error{"DNS_RESOLVER: not an IPv4 address: " + address};
  }
  if (hasPort) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is no digit, so "53x" yields 53 and only the
    // end check refuses it. "70000" parses in full and fails the range check, and an empty port
    // after the colon fails through ec.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return Error{"DNS_RESOLVER: bad port"};
    }
    resolver.port_ = static_cast<unsigned short>(value);
  }
  resolver.address_ = std::move(address);
  return resolver;
}

std::string describeMxLookup(MxLookup outcome, std::string_view domain) {
  switch (outcome) {
    case MxLookup::kFound:
      return {};
    case MxLookup::kNoMxRecord:
      return fmt::format("E-mail check: {} has no MX record", domain);
    case MxLookup::kNoSuchDomain:
      return fmt::format("E-mail check: {} does not exist", domain);
    case MxLookup::kNoAnswer:
      return fmt::format(
          "E-mail check: the name server did not answer the MX look-up of {} "
          "(set EMAIL_MX_CHECK=false on a host without DNS)",
          domain);
    case MxLookup::kFailed:
      return fmt::format("E-mail check: the MX look-up of {} failed at the name server", domain);
  }
  return {};
}

bool SystemMxResolver::hasMxRecord(std::string_view domain) {
  MxLookup outcome = lookUp(domain);
  if (outcome == MxLookup::kFound) return true;
  logLine(describeMxLookup(outcome, domain));
  return false;
}

MxLookup SystemMxResolver::lookUp(std::string_view domain) {
  // res_state holds sockets and buffers; a private one per call keeps look-ups independent.
  struct __res_state state;
  std::memset(&state, 0, sizeof state);
  if (res_ninit(&state) != 0) {
    logf("DNS resolver unavailable for MX look-up of {}", domain);
    return MxLookup::kFailed;
  }
  // A silent name server would otherwise hold the registering request for 5 s a try.
  state.retrans = 2;
  state.retry = 2;
  if (!address_.empty()) {
    // Replacing the list after res_ninit makes glibc use exactly this server.
    state.nscount = 1;
    state.nsaddr_list[0] = sockaddr_in{};
    state.nsaddr_list[0].sin_family = AF_INET;
    state.nsaddr_list[0].sin_port = htons(port_);
    // The result needs no check here: create() stores an address only after inet_pton has accepted
    // it.
    inet_pton(AF_INET, address_.c_str(), &state.nsaddr_list[0].sin_addr);
  }
  std::string name(domain);
  // NS_MAXMSG is the largest size a DNS message can have, so a long answer fits whole. The buffer
  // lives on the heap to spare the thread's stack.
  std::vector<unsigned char> answer(NS_MAXMSG);
  int length = res_nquery(&state, name.c_str(), ns_c_in, ns_t_mx, answer.data(),
                          static_cast<int>(answer.size()));
  bool found = false;
  MxLookup outcome = MxLookup::kNoMxRecord;
  // A negative length also covers answers without records; the reason is in this state's own
  // res_h_errno, which must be read before res_nclose.
  if (length < 0) {
    switch (state.res_h_errno) {
      case HOST_NOT_FOUND:
        outcome = MxLookup::kNoSuchDomain;
        break;
      case NO_DATA:
        outcome = MxLookup::kNoMxRecord;
        break;
      case TRY_AGAIN:
        outcome = MxLookup::kNoAnswer;
        break;
      default:
        outcome = MxLookup::kFailed;
        break;
    }
  } else if (length > 0) {
    ns_msg message;
    if (ns_initparse(answer.data(), length, &message) == 0) {
      int count = ns_msg_count(message, ns_s_an);
      for (int i = 0; i < count && !found; ++i) {
        ns_rr record;
        // The answer section may hold other records, such as the CNAME that led to the name, so
        // the type of each record is checked until one MX is found.
        if (ns_parserr(&message, ns_s_an, i, &record) == 0 && ns_rr_type(record) == ns_t_mx) {
          found = true;
        }
      }
    }
  }
  res_nclose(&state);
  return found ? MxLookup::kFound : outcome;
}

}  // namespace tunelark::platform
