#pragma once
// The built programs as a local user other than root runs them: the test,
// as root, starts a program of the build under the user's ids.
#include "harness/ThrowawayUser.h"
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <memory>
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

// A throwaway user and a directory of root's for the case (mode 0711, so
// that the user reaches the home below it), both gone after the case.
class ProgramAsUserTest : public ::testing::Test {
protected:
    // Skips the case when not root; the derived SetUp returns when the case
    // is skipped or failed.
    void makeUserAndRoot(const char* password, const char* prefix);
    void TearDown() override;
    // The home and all below it become the user's, in `group`; the home
    // itself is the user's own, mode 0700.
    void giveHome(gid_t group);
    bool settingUpFailed() const { return IsSkipped() || HasFatalFailure(); }

    std::string home() const { return m_root + "/home"; }

    std::unique_ptr<ThrowawayUser> m_user;
    std::string m_root;
};

}  // namespace fsrtest
