// The owner of the place a restore goes into, for restores that give the
// restored items that owner instead of the backed-up one.
#include "control/FqnRestoreUNIX.h"

#include "platform/records/LogWriter.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

// Climbs from the path to its nearest existing ancestor: with only /a present, /a/b/c is tried as
// /a/b/c, /a/b, then /a. lstat does not follow a final symlink, so a link yields its own owner.
void FqnRestoreUNIX::PickUIDGIDFromDestDir(const std::string& path, uint64_t& uid, uint64_t& gid)
{
    std::string p = path;
    for (;;) {
        struct stat st;
        if (::lstat(p.c_str(), &st) == 0) {
            uid = st.st_uid;
            gid = st.st_gid;
            FSR_LOG(0, "This restored will restore files/folders with uid=%d, gid=%d, as collected from '%s'",
                    static_cast<int>(uid), static_cast<int>(gid), p.c_str());
            return;
        }
        // Only a missing entry moves the search up; any other error leaves uid and gid as the
        // caller set them.
        if (errno != ENOENT) {
            FSR_LOG(-1, "stat(%s) failed, error=%s, restored files/folders will have uid=0, gid=0", p.c_str(),
                    std::strerror(errno));
            return;
        }
        size_t cut = p.find_last_of('/');
        // Both "/a" and a relative name without a slash continue at the root.
        if (cut == std::string::npos || cut == 0)
            p.assign(1, '/');
        else
            p.resize(cut);
    }
}

void FqnRestoreUNIX::GetUIDGIDForDestDir(const std::string& dir, uint64_t& uid, uint64_t& gid)
{
    uid = 0;
    gid = 0;
    auto it = m_destDirUidGidCache.find(dir);
    if (it != m_destDirUidGidCache.end()) {
        uid = it->second.first;
        gid = it->second.second;
        return;
    }
    PickUIDGIDFromDestDir(dir, uid, gid);
    // A failed look-up is cached too, as 0 and 0.
    m_destDirUidGidCache[dir] = {uid, gid};
}
