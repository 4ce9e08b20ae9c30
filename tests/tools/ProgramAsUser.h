#pragma once
// The built programs as a local user other than root runs them: the test,
// as root, starts a program of the build under the user's ids.
#include "harness/ThrowawayUser.h"
#include "tools/ProgramHarness.h"

#include <string>
#include <vector>

namespace fsrtest {

// The path of a program of the build, beside the test program.
std::string BuiltProgramPath(const char* name);

// Runs a program of the build as the user, with only the environment given
// (and the sanitizers' options); standard output and error go through
// files in dir.
ProgramResult RunProgramAs(const ThrowawayUser& user, const std::string& dir, const char* program,
                           const std::vector<std::string>& args, std::vector<std::string> env);

}  // namespace fsrtest
