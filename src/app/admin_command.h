// The administrator's commands, run on the server instead of the service:
//
//   tunelark admin grant NAME    give the account NAME the administrator right
//   tunelark admin revoke NAME   take it away
//   tunelark admin bcrypt-cost   print the BCRYPT_COST for about a quarter second a login
//   tunelark admin reseal        move the stored linked-service secrets from the key named by
//                                OLD_CREDENTIALS_KEY to the current one (CREDENTIALS_KEY, or
//                                JWT_SECRET when that is empty)
//
// grant, revoke and reseal read .env and the environment exactly as the service does. grant
// and revoke change one row through the database, so they work while the service is serving;
// the service reads the right from the account on every settings request, so the change
// counts at once. reseal is run once after a change of key, before the service starts with the
// new one; a second run finds nothing left to move.
#pragma once

#include <span>
#include <string>

namespace tunelark::app {

// True when the arguments (without the program name) ask for an administrator command.
bool isAdminCommand(std::span<const std::string> args);

// Runs the command; returns the exit status (0 done, 1 refused or failed, 2 bad usage or an
// unusable setting). Messages for the operator go to standard output, failures to the log.
int runAdminCommand(std::span<const std::string> args);

}  // namespace tunelark::app
