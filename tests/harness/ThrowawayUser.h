#pragma once
// A system user made for one test and removed with it (also when the test
// fails): useradd, chpasswd, userdel. Names carry the process id, so test
// binaries running side by side never share one.
#include <sys/types.h>

#include <string>
#include <vector>

namespace fsrtest {

class ThrowawayUser {
public:
    // Creates the user (with a group of its own) and sets its password;
    // ok() tells whether it worked.
    explicit ThrowawayUser(const std::string& password);
    ~ThrowawayUser();
    ThrowawayUser(const ThrowawayUser&) = delete;
    ThrowawayUser& operator=(const ThrowawayUser&) = delete;

    bool ok() const { return m_ok; }
    const std::string& name() const { return m_name; }
    const std::string& password() const { return m_password; }
    uid_t uid() const { return m_uid; }
    gid_t gid() const { return m_gid; }
    // What went wrong when !ok().
    const std::string& error() const { return m_error; }

private:
    std::string m_name;
    std::string m_password;
    uid_t m_uid = static_cast<uid_t>(-1);
    gid_t m_gid = static_cast<gid_t>(-1);
    bool m_created = false;
    bool m_ok = false;
    std::string m_error;
};

// Runs a program (absolute path) with the given standard input; its exit
// status, or -1. Standard output is returned in out when given.
int RunWithInput(const std::vector<std::string>& argv, const std::string& input, std::string* out = nullptr,
                 const std::vector<std::string>& extraEnv = {});

// Makes path and each parent up to "/" searchable for others (o+x), so
// that a restore user can reach a test's directory below /tmp.
void OpenPathForSearch(const std::string& path);

// The running test program's path.
std::string TestProgramPath();

// A line of a thread's /proc status ("Uid:", "Gid:", "Groups:"), its value
// only; "" when the thread is gone.
std::string ThreadStatusLine(pid_t tid, const char* key);
// Four ids as the status lines show them (real, effective, saved, fs).
std::string IdsLine(unsigned real, unsigned effective, unsigned saved, unsigned fs);

}  // namespace fsrtest
