// MX look-ups for the e-mail address check. MxResolver is the narrow interface the account
// code depends on; SystemMxResolver asks the glibc resolver, either with the system's
// configuration (/etc/resolv.conf) or with one name server named in the settings. Each look-up
// uses its own resolver state, so one resolver may serve any number of threads at once.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tunelark::platform {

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

  bool hasMxRecord(std::string_view domain) override;

 private:
  SystemMxResolver() = default;
  std::string address_;  // empty: the system's configuration
  unsigned short port_ = 53;
};

}  // namespace tunelark::platform
