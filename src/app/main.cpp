#include <cstdlib>
#include <ctime>

#include "app/startup.h"

namespace {

// The process keeps its clock in UTC from before the entry point runs, so every time it
// creates, logs or writes is in UTC.
const bool kTimeZoneSet = [] {
  setenv("TZ", "Etc/UTC", 1);
  tzset();
  return true;
}();

}  // namespace

int main() { return tunelark::app::runService(); }
