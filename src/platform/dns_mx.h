// MX look-ups for the e-mail address check. MxResolver is the narrow interface the account
// code depends on; SystemMxResolver asks the glibc resolver, either with the system's
// configuration (/etc/resolv.conf) or with one name server named in the settings. Each look-up
// uses its own resolver state, so one resolver may serve any number of threads at once.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tunelark::platform {

// What one MX look-up found. Everything but kFound makes an address fail the check; the
// kinds tell an operator whether the domain is at fault or the host's name service.
enum class MxLookup {
  kFound,         // at least one MX record
  kNoMxRecord,    // the name exists, without MX records
  kNoSuchDomain,  // the name server says the name does not exist
  kNoAnswer,      // no name server answered in time
  kFailed,        // the name server answered with a failure, or the resolver did not start
};

// The log line for a look-up that did not find an MX record ("" for kFound).
std::string describeMxLookup(MxLookup outcome, std::string_view domain);

class MxResolver {
 public:
  virtual ~MxResolver() = default;
  // True when the look-up succeeded and the answer holds at least one MX record. A name
  // without MX records, an unknown name and a failing resolver all give false.
  virtual bool hasMxRecord(std::string_view domain) = 0;
};

class SystemMxResolver : public MxResolver {
 public:
  // `nameServer`: empty for the system's configuration, else an IPv4 "address" or
  // "address:port" (the glibc resolver takes IPv4 servers only when set by a program).
  // Returns an error for a text that names no such address.
  static Result<SystemMxResolver> create(std::string_view nameServer);

  // Logs why a look-up found no MX record (describeMxLookup), so that an operator can tell a
  // refused address from a host that cannot reach its name server.
  bool hasMxRecord(std::string_view domain) override;

  MxLookup lookUp(std::string_view domain);

 private:
  SystemMxResolver() = default;
  std::string address_;  // empty: the system's configuration
  unsigned short port_ = 53;
};

}  // namespace tunelark::platform
