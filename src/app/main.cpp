#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "app/admin_command.h"
#include "app/import_command.h"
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

int main(int argc, char** argv) {
  // The service itself takes no arguments and ignores any; only "admin ...", "import ..." and
  // "export ..." run a command.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (tunelark::app::isAdminCommand(args)) return tunelark::app::runAdminCommand(args);
  if (tunelark::app::isTransferCommand(args)) return tunelark::app::runTransferCommand(args);
  return tunelark::app::runService();
}
