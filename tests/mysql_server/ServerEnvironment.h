#pragma once
// The one server of this test program, started before the first test and
// stopped, with its directory removed, after the last (also when tests
// fail).
#include "harness/MariaDbServer.h"

#include <string>

namespace fsrtest {

// The administrator's password holds a quote, a backslash, a double quote
// and a blank.
inline const std::string kAdminPassword = "p'a\\ss\"x y";
constexpr unsigned long kInstanceId = 7;

MariaDbServer& TheServer();
// Starts the server again after a test stopped it; false with why.
bool RestartServer(std::string& why);

}  // namespace fsrtest
