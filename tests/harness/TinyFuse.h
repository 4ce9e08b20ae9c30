#pragma once
// A FUSE file system of one directory that holds one symbolic link, served
// by a thread of the test over /dev/fuse (no FUSE library needed), with the
// owners and modes its server chooses to tell. Mounting needs root.
#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>

namespace fsrtest {

class TinyFuse {
public:
    // Mounts at `mountPoint` (an empty directory) a root directory of
    // `rootUid`, mode 0755, holding `linkName` -> `linkTarget`, a link of
    // `linkUid`. ok() tells whether it is mounted; error() why not.
    TinyFuse(const std::string& mountPoint, const std::string& linkName, const std::string& linkTarget,
             uid_t rootUid = 0, uid_t linkUid = 0);
    ~TinyFuse();
    TinyFuse(const TinyFuse&) = delete;
    TinyFuse& operator=(const TinyFuse&) = delete;

    bool ok() const { return m_mounted; }
    const std::string& error() const { return m_error; }
    // Requests answered so far.
    unsigned long answered() const { return m_answered.load(); }

private:
    void serve();
    void answer(const char* request, size_t length);

    std::string m_mountPoint;
    std::string m_linkName;
    std::string m_linkTarget;
    uid_t m_rootUid;
    uid_t m_linkUid;
    int m_fd = -1;
    bool m_mounted = false;
    std::string m_error;
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned long> m_answered{0};
    std::thread m_server;
};

}  // namespace fsrtest
