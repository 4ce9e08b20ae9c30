/*
 * Creates a restored directory with its missing ancestors, has its owner, mode and ACL applied,
 * and at close queues its times for the session's timestamp handler. openObject makes the path,
 * swaps a followed link for the directory behind it, and only then runs the steps that work on the
 * directory, because the swap changes _filename. closeObject sends device and inode along with the
 * times to identify the directory they are meant for. The cache variant does the ancestor fix-up
 * by source path, which the base class leaves out for those restores.
 */
#include "objects/FsRestoreDirectory.h"

#include "common/ClientOsIds.h"
#include "common/ErrnoText.h"
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "objects/StaticUtils.h"
#include "platform/volumes/FileShareAutoMount.h"
#include "platform/records/LogWriter.h"
#include "platform/records/RestoreTimestampHandler.h"
#include "platform/host/ZbLongPathHandler.h"
#include "platform/host/ZbPathScope.h"
#include "session/FqnRestore.h"
#include "session/SessionGlobals.h"

#include <cerrno>
#include <climits>
#include <memory>
#include <new>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// Shared by all directory items of the process, so that the message about the omitted fix-up is
// logged once and not for each directory.
bool g_notResettingLogged = false;
}  // namespace

FsRestoreDirectory::FsRestoreDirectory(KJFileHeader* header, FsRestoreUnixObjectsFactory* factory)
    : FsRestoreUnixObject(header, factory)
{
}

FsRestoreDirectory::~FsRestoreDirectory() = default;

int FsRestoreDirectory::openObject()
{
    // An item without a name is passed over as a success: it returns 1 with _dontRestore set, and
    // nothing is created.
    if (_filename.empty()) {
        _dontRestore = 1;
        return 1;
    }
    if (FsRestoreUnixObject::openObject() == 0) {
        // Saved at once, because the logging below could change errno before setErr uses it.
        const int err = errno;
        FSR_LOG(-1, "Error [%d] while opening [%s] (base class) (%s)", err, _filename.c_str(), FsrErrnoText(err));
        setErr(err == ENOSPC ? 0x17000046 : 0x17000017, err);
        return 0;
    }
    FSR_LOG(2, "_dontRestoreStubWithGUID %d", _dontRestoreStubWithGUID ? 1 : 0);
    if (_dontRestore || _dontRestoreStubWithGUID)
        return 1;

    // Both ways of creating go through the item's scope. takeLinkedDirectory runs only after a
    // successful creation, as it needs something at the name to look at.
    const bool made = _longPathHandler ? _longPathHandler->CreateDirsIteratively_Long(_filename, nullptr, &scope())
                                       : StaticUtils::createDirsIteratively(scope(), _filename.c_str()) != 0;
    if (!made || !takeLinkedDirectory()) {
        FSR_LOG(-1, "Error [%d] while opening [%s] (%s)", errno, getTranslatedPathname().c_str(),
                FsrErrnoText(errno));
        setErr(0x17000017, errno);
        return 0;
    }

    FqnRestore* s = session();
    if (_factory && (_factory->isWindowsCrossRestore(_clientOS) ||
                     FsRestoreUnixObjectsFactory::isNovellCrossRestore(_clientOS))) {
        // The source's ids are replaced by root and its mode is translated. This has to come
        // before the ancestor fix-up below, which passes on _uid, _gid and _mode.
        _uid = 0;
        _gid = 0;
        const bool workstation = s && s->isRunningOnPersonalWorstationClient();
        _mode = FsrWindowsSourceMode(_mode, workstation);
    }

    IMPERSONATION_FLAG flag = IMPERSONATION_NONE;
    if (g_preserveOwnership) {
        // The map is searched by the item's own name, also when _filename now holds the path
        // behind a link. A trailing slash is dropped, so "/a/b/" is looked up as "/a/b", while "/"
        // alone is kept.
        std::string key = getTranslatedPathname();
        if (key.size() >= 2 && key.back() == '/')
            key.pop_back();
        auto it = g_dirMap.find(key);
        if (it != g_dirMap.end()) {
            // The entry is used up by the first item that finds it: a second item for the same
            // directory gets IMPERSONATION_NONE and g_setACL false.
            g_dirMap.erase(it);
            flag = IMPERSONATION_AS_ORIGINAL;
            g_setACL = true;
        } else {
            g_setACL = false;
        }
    }

    if (postOpenObject(flag) == 0) {
        postOpenFailed();
        return 0;
    }

    const uint64_t options = _factory ? _factory->getOptions() : 0;
    // The same kinds of restore are left out of the fix-up for files, in
    // FsRestoreFile::openObject. For a cache database restore, FsRestoreUnixCacheDirectory does it
    // after this method returns.
    const bool excluded = (_factory && _factory->IsSyncRestore()) || (s && s->getAppType() == 125) ||
                          (s && s->IsCacheDBRestore()) || (options & 0x100000) != 0;
    if (!excluded && _factory) {
        std::string root;
        int index = -1;
        // The mask clears the file type bits and keeps the permission, setuid, setgid and sticky
        // bits: mode 040755 (0x41ED) becomes 0755 (0x1ED).
        if (_factory->isDirectChildDir(getTranslatedPathname().c_str(), root, index))
            _factory->resetMkdirPermOwnerGroup(root, index, _mode & 0xFFFF0FFF, static_cast<uid_t>(_uid),
                                               static_cast<gid_t>(_gid));
    } else if (excluded && !g_notResettingLogged) {
        g_notResettingLogged = true;
        FSR_LOG(3, "Not resetting permissons/ownership for sync restore or postgres log restores ....");
    }
    return 1;
}

const std::string& FsRestoreDirectory::getTranslatedPathname()
{
    return _linkName.empty() ? FsRestoreUnixObject::getTranslatedPathname() : _linkName;
}

// In place, the directory's name may now be a link the scope follows (one
// of root's or the job user's, in a directory nobody else can write: a
// merged /usr). The items below it are restored through it, so the
// directory it leads to takes this item's owner, mode, ACL and times, by its
// own path; the link is left as it is and the item keeps its name. A link
// the rule refuses never gets here: making the directory failed on it.
bool FsRestoreDirectory::takeLinkedDirectory()
{
    struct stat st;
    // A plain directory, or a name that cannot be examined, needs no swap and counts as success;
    // false is kept for a link that could not be resolved.
    if (scope().lstat(_filename, &st) != 0 || !S_ISLNK(st.st_mode))
        return true;
    const ZbDirRef dir = scope().openDir(_filename);
    if (!dir)
        return false;
    struct stat reached;
    char target[PATH_MAX];
    // The kernel's link for the open descriptor gives the path of the directory actually reached,
    // with the links on the way resolved. At most 4095 bytes are read when PATH_MAX is 4096, and a
    // result of that full length is refused because it may have been cut short.
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(dir->fd())).c_str(), target, sizeof target - 1);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target - 1 || target[0] != '/' ||
        ::fstat(dir->fd(), &reached) != 0) {
        if (n > 0)
            errno = ENAMETOOLONG;
        return false;
    }
    // The path must still name that very directory, reached under the rule.
    const std::string path(target, static_cast<size_t>(n));
    struct stat named;
    // The path text can be out of date if the directory was moved or removed after it was opened.
    // Comparing device and inode with those of the descriptor catches this, and ESTALE reports it.
    if (scope().lstat(path, &named) != 0 || !S_ISDIR(named.st_mode) || named.st_dev != reached.st_dev ||
        named.st_ino != reached.st_ino) {
        errno = ESTALE;
        return false;
    }
    FSR_LOG(2, "[%s] is a link the job follows: the directory [%s] it leads to takes the item's owner, mode and times",
            _filename.c_str(), path.c_str());
    // The item's name must be saved before _filename is overwritten: getTranslatedPathname returns
    // _linkName from here on, so logs and the g_dirMap lookup still use the recorded name.
    _linkName = _filename;
    _filename = path;
    return true;
}

int FsRestoreDirectory::closeObject()
{
    // The result of the base close is what this method returns in every case. Trouble with the
    // timestamps below is logged but does not fail the item.
    const int result = FsRestoreUnixObject::closeObject();
    FqnRestore* s = session();
    if (s == nullptr || !s->IsTimestampRestoreEnabled() || anySkipFlag())
        return result;
    const unsigned long code = getErr();
    // Times are queued for an item without an error and for one with this single code; any other
    // error leaves the directory's times alone.
    if (code != 0 && code != 0x1700003f)
        return result;

    CTimestampData* data = new (std::nothrow) CTimestampData();
    if (data == nullptr) {
        FSR_LOG(-1, "Can not initialize TimestampData");
        return result;
    }
    std::unique_ptr<CTimestampData> owned(data);
    if (!s->InitializeRestoreTimestampHandler()) {
        FSR_LOG(-1, "Cannot initialize RestoreTimestampHandler");
        return result;
    }
    // The times go on the directory itself, reached without a link.
    const std::string& dir = _filename;
    const std::string name = getTranslatedPathname();
    data->m_fileName = dir;
    data->m_scope = _itemScope;
    data->m_reportingFileName = name;
    // The name shown in reports goes back to the share's form if the mount manager can translate
    // it; otherwise the local name set above stays. m_fileName remains the local path either way.
    if (FileShareAutoMountManager* manager = s->GetAutoMountManager()) {
        std::string shared;
        if (!manager->unTranslatePath(shared, name).IsError()) {
            FSR_LOG(7, "unTranslated [%s] to [%s]", name.c_str(), shared.c_str());
            data->m_reportingFileName = shared;
        }
    }
    data->m_creationTime = CTimeStamp::FromUnixTime(_ctime);
    data->m_modificationTime = CTimeStamp::FromUnixTime(_mtime);
    // A recorded access time of 0 counts as absent, and m_accessTime keeps its initial value.
    if (_atime != 0)
        data->m_accessTime = CTimeStamp::FromUnixTime(_atime);
    struct stat st;
    // Without a directory at the path m_identified is not set here, and the record goes on without
    // a device and inode.
    if (scope().lstat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
        data->m_device = st.st_dev;
        data->m_inode = st.st_ino;
        data->m_identified = true;
    }

    std::shared_ptr<CRestoreTimestampHandler> handler = s->GetRestoreTimestampHandler();
    if (!handler)
        return result;
    CYbError e;
    const bool timestampPhase = s->IsDistributedTimestampRestore();
    bool added = false;
    if (s->isDistributedRestore()) {
        if (!timestampPhase) {
            // The limit is on the reported name, not on the path behind a link: 1023 bytes still
            // go through Add, 1024 through AddLongpath. In the timestamp phase of a distributed
            // restore nothing is added.
            e = name.size() < 1024 ? handler->Add(*data, s->GetMultiNodeTaskId())
                                   : handler->AddLongpath(*data, s->GetMultiNodeTaskId());
            added = true;
        }
    } else {
        e = handler->Add(*data);
        added = true;
    }
    if (e.IsError())
        FSR_LOG(-1, "Error [%s] encountered, while trying to add timestamp for [%s]", e.AsString().c_str(),
                data->m_fileName.c_str());
    else if (added && !timestampPhase)
        s->SetSkipAddtoRestoreStatus(true);
    return result;
}

FsRestoreUnixCacheDirectory::FsRestoreUnixCacheDirectory(KJFileHeader* header, FsRestoreUnixObjectsFactory* factory)
    : FsRestoreDirectory(header, factory)
{
}

FsRestoreUnixCacheDirectory::~FsRestoreUnixCacheDirectory() = default;

int FsRestoreUnixCacheDirectory::openObject()
{
    const int rc = FsRestoreDirectory::openObject();
    // _sourcePath is filled only by resetFilePath during a cache database restore, so that call
    // must come before this one for the fix-up to happen. The base class has skipped it for the
    // same restore, and it therefore runs once.
    if (rc == 1 && _factory && !_factory->IsSyncRestore() && !_sourcePath.empty()) {
        std::string root;
        int index = -1;
        if (_factory->isDirectChildDir(_sourcePath.c_str(), root, index, _filename.c_str()))
            _factory->resetMkdirPermOwnerGroup(root, index, _mode & 0xFFFF0FFF, static_cast<uid_t>(_uid),
                                               static_cast<gid_t>(_gid));
    }
    return rc;
}

void FsRestoreUnixCacheDirectory::resetFilePath(const std::string& sourcePath, const KJFileHeader& header, int)
{
    // Sets _filename and _realName from the source path, so it has to run before openObject
    // creates anything.
    if (_factory)
        _factory->preapreFileName(sourcePath.c_str(), _filename, _realName, const_cast<KJFileHeader*>(&header));
    FqnRestore* s = session();
    if (s && s->IsCacheDBRestore())
        _sourcePath = sourcePath;
}
