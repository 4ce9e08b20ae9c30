/*
 * Keeps the default ACLs of directories in a map under a mutex and later puts them on one at a
 * time. Items hand entries to keep, takeAll empties the map in one go, and apply then works on a
 * taken entry without the lock, so its file system calls do not hold up threads calling keep. The
 * caller of apply must already run under the ids the entry asks for, as apply does not look at
 * asRestoreUser.
 */
#include "objects/DirectoryAcls.h"

#include "platform/host/ZbACL.h"
#include "platform/host/ZbPathScope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

bool FsrDirectoryAcls::keep(Entry entry)
{
    try {
        // Built before the insert, since that statement moves the entry and its name away.
        std::pair<const ZbPathScope*, std::string> key(entry.scope.get(), entry.name);
        std::lock_guard<std::mutex> g(m_lock);
        m_entries.insert_or_assign(std::move(key), std::move(entry));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

std::vector<FsrDirectoryAcls::Entry> FsrDirectoryAcls::takeAll()
{
    std::map<std::pair<const ZbPathScope*, std::string>, Entry> taken;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // The swap keeps the locked part short: the entries are moved into the vector after the
        // lock is released.
        taken.swap(m_entries);
    }
    std::vector<Entry> out;
    out.reserve(taken.size());
    for (auto& [key, entry] : taken)
        out.push_back(std::move(entry));
    return out;
}

size_t FsrDirectoryAcls::pending() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_entries.size();
}

FsrDirectoryAcls::Outcome FsrDirectoryAcls::apply(const Entry& entry)
{
    if (!entry.scope || !entry.acl)
        return Outcome::Gone;
    // Reached as the item's own ACL step reached it: through the scope,
    // never through a link, and only for the ACL (O_PATH needs no access).
    const int fd = entry.scope->open(entry.name, O_PATH | O_DIRECTORY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
            return Outcome::Gone;
        entry.acl->noteFailure(errno);
        return Outcome::Failed;
    }
    struct stat st;
    // Stays Gone when the name opens but leads to another device or inode, so a directory put
    // there since does not get this ACL.
    Outcome outcome = Outcome::Gone;
    if (::fstat(fd, &st) != 0) {
        entry.acl->noteFailure(errno);
        outcome = Outcome::Failed;
    } else if (S_ISDIR(st.st_mode) && st.st_dev == entry.device && st.st_ino == entry.inode) {
        outcome = entry.acl->setDefaultByDescriptor(fd) == 0 ? Outcome::Set : Outcome::Failed;
    }
    ::close(fd);
    return outcome;
}
