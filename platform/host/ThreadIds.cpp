/*
 * Switches the calling thread between the process's ids and a user's ids, and keeps a map of the
 * threads that are switched. becomeUser and becomeRealUser share switchTo, which calls
 * becomeProcess when a step fails; becomeProcess also ends a switch. The ids to return to come
 * from processIds, a record made once, so its first call has to come from a thread still on the
 * process's ids. The effective-only calls and AsProcess touch neither the supplementary groups nor
 * the map.
 */
#include "platform/host/ThreadIds.h"

#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace ZbThreadIds {

namespace {

std::mutex g_holdersLock;
std::map<pid_t, uid_t> g_holders;

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The kernel's calls, not glibc's wrappers: these change the calling
// thread only.
int setGroups(const std::vector<gid_t>& groups)
{
    return ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) == 0 ? 0 : errno;
}

int setResUid(uid_t r, uid_t e, uid_t s) { return ::syscall(SYS_setresuid, r, e, s) == 0 ? 0 : errno; }
int setResGid(gid_t r, gid_t e, gid_t s) { return ::syscall(SYS_setresgid, r, e, s) == 0 ? 0 : errno; }

void noteHolder(uid_t uid)
{
    std::lock_guard<std::mutex> g(g_holdersLock);
    // A return to the process's uid drops the entry. A user who has that same uid is therefore not
    // listed either, even after becomeUser.
    if (uid == processIds().uid)
        g_holders.erase(threadId());
    else
        g_holders[threadId()] = uid;
}

}  // namespace

bool groupsOfUser(const char* name, gid_t primary, std::vector<gid_t>& out)
{
    if (name == nullptr || *name == '\0')
        return false;
    int count = 32;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::vector<gid_t> list(static_cast<size_t>(count));
        int n = count;
        if (::getgrouplist(name, primary, list.data(), &n) >= 0) {
            list.resize(static_cast<size_t>(n));
            out = std::move(list);
            return true;
        }
        // glibc puts the needed count in n: with room for 32 and 40 groups, the next attempt makes
        // room for 40. If n names no larger size, doubling still lets the loop move on.
        if (n <= count)
            count *= 2;
        else
            count = n;
    }
    return false;
}

Current current()
{
    Current c;
    ::getresuid(&c.ruid, &c.euid, &c.suid);
    ::getresgid(&c.rgid, &c.egid, &c.sgid);
    const int n = ::getgroups(0, nullptr);
    if (n > 0) {
        c.groups.resize(static_cast<size_t>(n));
        const int got = ::getgroups(n, c.groups.data());
        // When the second call fails the list is emptied, since the zeros left by the resize would
        // read as membership of group 0.
        c.groups.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    return c;
}

const Ids& processIds()
{
    static const Ids ids = [] {
        Ids i;
        const Current c = current();
        i.uid = c.ruid;
        i.gid = c.rgid;
        i.groups = c.groups;
        return i;
    }();
    return ids;
}

int becomeProcess()
{
    const Ids& p = processIds();
    // The user first: the group calls need the process's rights back.
    int err = setResUid(p.uid, p.uid, p.uid);
    if (err == 0)
        err = setResGid(p.gid, p.gid, p.gid);
    if (err == 0) {
        err = setGroups(p.groups);
        // A process without the right to set groups never changed them.
        if (err == EPERM && current().groups == p.groups)
            err = 0;
    }
    if (err == 0)
        noteHolder(p.uid);
    return err;
}

namespace {

// The user's groups and ids on this thread: as effective ids (the reader)
// or as real ids (the access test); the other ids stay the process's.
int switchTo(const Ids& user, bool real)
{
    const Ids& p = processIds();
    // Groups and group id are changed while the effective user is still the process's; once the
    // user id is switched the thread may have lost the right to change them.
    int err = setGroups(user.groups);
    if (err == 0)
        err = real ? setResGid(user.gid, p.gid, p.gid) : setResGid(p.gid, user.gid, p.gid);
    if (err == 0)
        err = real ? setResUid(user.uid, p.uid, p.uid) : setResUid(p.uid, user.uid, p.uid);
    if (err != 0) {
        becomeProcess();
        return err;
    }
    noteHolder(user.uid);
    return 0;
}

}  // namespace

int becomeUser(const Ids& user) { return switchTo(user, false); }

int becomeRealUser(const Ids& user) { return switchTo(user, true); }

int effectiveToProcess()
{
    const Ids& p = processIds();
    // An id of -1 means "leave as it is", so the real and saved ids stay. The user comes first
    // because the process's uid brings back the right to set the group; effectiveToUser goes the
    // other way round for the same reason.
    int err = setResUid(static_cast<uid_t>(-1), p.uid, static_cast<uid_t>(-1));
    if (err == 0)
        err = setResGid(static_cast<gid_t>(-1), p.gid, static_cast<gid_t>(-1));
    return err;
}

int effectiveToUser(const Ids& user)
{
    int err = setResGid(static_cast<gid_t>(-1), user.gid, static_cast<gid_t>(-1));
    if (err == 0)
        err = setResUid(static_cast<uid_t>(-1), user.uid, static_cast<uid_t>(-1));
    return err;
}

AsProcess::AsProcess()
{
    m_euid = ::geteuid();
    m_egid = ::getegid();
    const Ids& p = processIds();
    if (m_euid == p.uid && m_egid == p.gid)
        return;
    m_switched = effectiveToProcess() == 0;
}

AsProcess::~AsProcess()
{
    if (!m_switched)
        return;
    setResGid(static_cast<gid_t>(-1), m_egid, static_cast<gid_t>(-1));
    setResUid(static_cast<uid_t>(-1), m_euid, static_cast<uid_t>(-1));
}

std::map<pid_t, uid_t> holders()
{
    std::lock_guard<std::mutex> g(g_holdersLock);
    return g_holders;
}

}  // namespace ZbThreadIds
