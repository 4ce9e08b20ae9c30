#pragma once
// The user and group ids of one thread.
//
// On Linux the credentials belong to each thread; glibc's setuid family
// changes every thread of the process behind the caller's back. The calls
// here go to the kernel directly, so only the calling thread changes. A
// thread that takes a user's ids keeps the process's ids as its saved ids,
// so it can always come back.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace ZbThreadIds {

struct Ids {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups; // supplementary groups
};

// The user's group list (getgrouplist); false when it cannot be had.
bool groupsOfUser(const char* name, gid_t primary, std::vector<gid_t>& out);

// The calling thread's ids as the kernel has them.
struct Current {
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    std::vector<gid_t> groups;
};
Current current();

// The process's own ids, recorded once by the first call (from the thread
// that makes it, before any switch): what every thread returns to.
const Ids& processIds();

// Effective ids of the user (groups, then group, then user); real and saved
// ids stay the process's. 0, or the errno of the call that failed, after
// which the thread is back on the process's ids.
int becomeUser(const Ids& user);
// Real ids of the user, effective and saved ids the process's: what
// access(2) checks against.
int becomeRealUser(const Ids& user);
// Back to the process's ids (real, effective, saved and groups). 0 or errno.
int becomeProcess();

// Only the effective user and group (the supplementary groups are kept):
// the restore objects set an owner under the process's ids and then return.
int effectiveToProcess();
int effectiveToUser(const Ids& user);

// The job's own files (journal, results, reports, log) belong to the
// process, whichever thread writes them: for its lifetime this guard gives
// a thread that runs as another user the process's effective ids, and then
// the thread's ids back. Does nothing on a thread with the process's ids.
class AsProcess {
public:
    AsProcess();
    ~AsProcess();
    AsProcess(const AsProcess&) = delete;
    AsProcess& operator=(const AsProcess&) = delete;

private:
    bool m_switched = false;
    uid_t m_euid = 0;
    gid_t m_egid = 0;
};

// Which thread (kernel thread id) holds which user id, for the threads that
// switched through this layer and have not come back.
std::map<pid_t, uid_t> holders();

}  // namespace ZbThreadIds
