// Hard-link groups announced by pre-headers (groups by index and groups of
// stub copies), the hard-link steps of the file header, the base file of
// restores of existing files only, and the end of groups that the stream
// leaves open.
#include "common/ErrnoText.h"
#include "common/FdText.h"
#include "common/PathText.h"
#include "common/PipelineBuffer.h"
#include "control/FqnRestoreUNIX.h"
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "objects/FsRestoreObject.h"
#include "objects/FsRestoreUnixObject.h"
#include "objects/StaticUtils.h"
#include "platform/records/LogWriter.h"
#include "platform/host/ZbPathScope.h"
#include "session/FqnRestore.h"
#include "session/SessionGlobals.h"
#include "stream/AppTypeRewrites.h"
#include "stream/FileResult.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace {

const char kPhonyHardLinkPrefix[] = "/__ZBHardLink@-@-Files__/";

bool isPhonyName(const char* name)
{
    return std::strncmp(name, kPhonyHardLinkPrefix, sizeof kPhonyHardLinkPrefix - 1) == 0;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Writes the bytes, mode, owner and times of source to a new file that takes
// target's name only when it is whole, so that target is never written
// through a link and never left half copied. 0 or an errno value.
int copyStubInScope(ZbPathScope& scope, const std::string& source, const std::string& target)
{
    int in = scope.open(source, O_RDONLY);
    if (in < 0)
        return errno;
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(in);
        return err;
    }
    const std::string parent = FsrParentPath(target);
    if (parent.empty() || FsrBaseName(target).empty()) {
        ::close(in);
        return EINVAL;
    }
    struct stat pst;
    if (scope.lstat(parent, &pst) != 0 && !StaticUtils::createDirsIteratively(scope, parent.c_str())) {
        const int err = errno;
        ::close(in);
        return err;
    }
    ZbOwnFile own;
    const int out = scope.openOwnFile(target, ZbOwnMode::Whole, own);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return err;
    }
    int result = 0;
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(in, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0)
                result = errno;
            break;
        }
        if (!FsrWriteAll(out, block, static_cast<size_t>(n))) {
            result = errno ? errno : EIO;
            break;
        }
    }
    if (result == 0 && ::geteuid() == 0 && ::fchown(out, st.st_uid, st.st_gid) != 0)
        result = errno;
    if (result == 0 && ::fchmod(out, st.st_mode & 07777) != 0)
        result = errno;
    if (result == 0) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(out, times) != 0)
            result = errno;
    }
    if (::close(out) != 0 && result == 0)
        result = errno;
    ::close(in);
    if (result == 0 && ZbPathScope::commitOwnFile(own) != 0)
        result = errno;
    if (result == 0)
        return 0;
    ZbPathScope::discardOwnFile(own);
    // A copy made where nothing stood goes, as long as the name still holds it.
    struct stat made;
    if (own.created && scope.lstat(target, &made) == 0 && made.st_dev == own.dev && made.st_ino == own.ino)
        scope.unlink(target);
    return result;
}

}  // namespace

// ---- the base file of restores of existing files only ----

void FqnRestore::claimHlinkBaseFile(bool byJob, const std::string& path)
{
    m_hlinkBase = HlinkBaseFile();
    m_hlinkBase.byJob = byJob;
    m_hlinkBase.groupKey = byJob ? std::string() : m_previousName;
    m_hlinkBase.path = path;
}

// The base file's identity is taken once the group has written it, so that
// the group's end removes that file and nothing that took its name since.
void FqnRestore::noteHlinkBaseFileIdentity(const FsRestoreObject* object)
{
    if (!m_unix->m_bHlinkBaseFile || m_hlinkBase.identityKnown || m_hlinkBase.path.empty())
        return;
    if (m_factory && m_factory->getValidateOnlyOption())
        return;
    // The file the group writes is known by its open descriptor: a new file
    // has no name before its commit, and what stands at the name meanwhile
    // may be another program's.
    const auto* open = dynamic_cast<const FsRestoreUnixObject*>(object);
    ZbPathScope* scope = FsrHardLinkScope(m_factory);
    struct stat st;
    const bool known = open && open->handle() >= 0 ? ::fstat(open->handle(), &st) == 0
                                                   : scope && scope->lstat(m_hlinkBase.path, &st) == 0;
    if (known && S_ISREG(st.st_mode)) {
        m_hlinkBase.identityKnown = true;
        m_hlinkBase.dev = st.st_dev;
        m_hlinkBase.ino = st.st_ino;
    }
}

void FqnRestore::removeHlinkBaseFile(bool byJob)
{
    if (!m_unix->m_bHlinkBaseFile || m_hlinkBase.byJob != byJob ||
        (!byJob && m_hlinkBase.groupKey != m_previousName))
        return;
    m_unix->m_bHlinkBaseFile = false;
    const HlinkBaseFile base = m_hlinkBase;
    m_hlinkBase = HlinkBaseFile();
    if (m_factory && m_factory->getValidateOnlyOption())
        return;
    if (!base.identityKnown) {
        FSR_LOG(2, "Base file [%s] was never written; nothing to remove", base.path.c_str());
        return;
    }
    ZbPathScope* scope = FsrHardLinkScope(m_factory);
    struct stat st;
    if (scope == nullptr || scope->lstat(base.path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != base.dev ||
        st.st_ino != base.ino) {
        FSR_LOG(1, "Base file [%s] is no longer the file the group wrote; it is left alone", base.path.c_str());
        return;
    }
    if (scope->unlink(base.path) != 0)
        FSR_LOG(-1, "Error [%d] while removing base file [%s] (%s)", errno, base.path.c_str(), FsrErrnoText(errno));
}

// ---- groups by index: the pre-header steps ----

std::list<_HLElementByIndex>* FqnRestore::openIndexGroup()
{
    if (m_previousName.empty())
        return nullptr;
    auto it = m_realLinkPathsMap.find(m_previousName);
    return it == m_realLinkPathsMap.end() || it->second.empty() ? nullptr : &it->second;
}

void FqnRestore::hardLinkPreHeaderSteps(const std::string& name, uint32_t flags)
{
    const bool start = (flags & FSR_PREHDR_NEW_LINK_GROUP) != 0;
    const bool link = (flags & FSR_PREHDR_HARDLINK_NAME) != 0;
    const bool copy = (flags & FSR_PREHDR_STUB_COPY) != 0;
    if (start && (link || copy))
        startIndexGroup(name, copy);
    else if (link && !start && !copy)
        addIndexGroupMember(name);
    else if (copy && !start)
        copyStubOfGroup(name);
}

void FqnRestore::startIndexGroup(const std::string& name, bool stubCopies)
{
    m_KJHeaderCount = 0;
    FSR_LOG(5, "prevname %s firstname %s", m_previousName.c_str(), name.c_str());
    if (stubCopies) {
        // The group a stub group drops from view is closed first: its
        // unfinished paths get their results and its base file is its own.
        if (!m_previousName.empty())
            closeIndexGroup(false);
        m_previousName.clear();
    }
    FSR_LOG(5, "Found a stub with data");
    if (name == m_previousName) {
        FSR_LOG(2, "+++11+++HLDEBUG RBI CHECK FOR ERROR");
    } else {
        _HLElementByIndex primary;
        primary.name = name;
        primary.toBeOverwritten = true;
        primary.isCopy = stubCopies;
        std::list<_HLElementByIndex>& group = m_realLinkPathsMap[name];
        group.clear();
        group.push_back(primary);
        if (!m_previousName.empty())
            closeIndexGroup(false);
        m_previousName = name;
    }
    FSR_LOG(3, "prevname %s firstname %s", m_previousName.c_str(), name.c_str());
}

// A member that cannot be linked to its primary's destination fails on its
// own; a path the mapping leaves out stays silent.
void FqnRestore::failMemberWithoutPrimary(const std::string& name, const char* why, int code)
{
    KJFileHeader plain;
    std::memset(plain.h_filename, 0, sizeof plain.h_filename);
    plain.h_mode = S_IFREG | 0644;
    std::string source = name;
    int failCode = 0;
    const std::string dest = HLTranslatePathNameUsingRestoreObjFacotry(source, &plain, m_factory, m_event, &failCode);
    if (dest.empty() && failCode == 0)
        return;
    FSR_LOG(1, "Hard-link path [%s] is not linked: %s", name.c_str(), why);
    if (!dest.empty() && failCode == 0 && code == static_cast<int>(FSR_ITEM_UNREADABLE)) {
        failUnreadGroupMember(name, dest);
        return;
    }
    HandleRestoreFileUpdate(dest.empty() ? name.c_str() : dest.c_str(),
                            failCode != 0 ? failCode : code != 0 ? code : static_cast<int>(FSR_ITEM_CREATE_FAILED),
                            m_curObject, std::string());
}

// A later name of a group whose first name could not be read fails as that
// name does: by its backed-up path, as the controlling side's answer to the
// read error names the first, and where it would have gone.
void FqnRestore::failUnreadGroupMember(const std::string& backedUp, const std::string& dest)
{
    std::string itemName = std::exchange(m_itemBackedUpName, backedUp);
    std::string itemDestination = std::exchange(m_itemDestination, dest);
    HandleRestoreFileUpdate(backedUp.c_str(), static_cast<int>(FSR_ITEM_UNREADABLE), nullptr, std::string());
    m_itemBackedUpName = std::move(itemName);
    m_itemDestination = std::move(itemDestination);
}

void FqnRestore::addIndexGroupMember(const std::string& name)
{
    std::list<_HLElementByIndex>* group = openIndexGroup();
    if (group == nullptr) {
        FSR_LOG(2, "+++22+++HLDEBUG RBI CHECK FOR ERROR");
        failMemberWithoutPrimary(name, "no hard-link group is open");
        return;
    }
    _HLElementByIndex& primary = group->front();
    if (primary.unreadable) {
        // What it would be linked to could not be read: it fails as its primary did.
        failMemberWithoutPrimary(name, "its primary could not be read from the archive", static_cast<int>(FSR_ITEM_UNREADABLE));
        return;
    }
    if (!primary.linkable) {
        failMemberWithoutPrimary(name, "its primary has no destination to link to");
        return;
    }
    // Linked now, the member would hold the file that stood at the
    // primary's name, or a part of the group's: what stands at it stays.
    if (primary.awaitingEnd) {
        failMemberWithoutPrimary(name, "its primary did not end whole");
        return;
    }
    std::string source = name;
    int failCode = 0;
    const std::string dest =
        HLTranslatePathNameUsingRestoreObjFacotry(source, &m_hardLinkHeader, m_factory, m_event, &failCode);
    if (dest.empty()) {
        if (failCode != 0)
            HandleRestoreFileUpdate(name.c_str(), failCode, m_curObject, std::string());
        else
            FSR_LOG(2, "+++22+++mapping information tell to not restore this file");
        return;
    }
    _HLElementByIndex member;
    member.name = dest;
    member.toBeOverwritten = IfHLToBeOverWritten(member.name, primary.mtime, m_factory, m_event, dummyHlinkVar, false);
    group->push_back(member);
    FSR_LOG(2, "++++++HLDEBUG RBI Primary Link Name %s", primary.name.c_str());
    m_bIgnoreOptHeaders = true;
    const bool validateOnly = m_factory && m_factory->getValidateOnlyOption();
    for (auto it = std::next(group->begin()); it != group->end(); ++it) {
        FSR_LOG(2, "HLDEBUG RBI Secondary Link Original name: %s Tranlsated Name %s, tobeoverwritten %d ",
                name.c_str(), it->name.c_str(), it->toBeOverwritten ? 1 : 0);
        if (it->completed)
            continue;
        it->completed = 1;
        if (validateOnly) {
            HandleRestoreFileUpdate(it->name.c_str(), static_cast<int>(itemErrCode()), m_curObject, std::string());
        } else if (it->toBeOverwritten) {
            const bool ok = CreateHLDirTree(primary.name, it->name, primary.mtime, m_factory, m_event);
            HandleRestoreFileUpdate(it->name.c_str(),
                                    ok ? static_cast<int>(itemErrCode()) : static_cast<int>(FSR_ITEM_CREATE_FAILED),
                                    m_curObject, std::string());
        } else {
            HandleRestoreFileUpdate(it->name.c_str(), 0x17000065, m_curObject, std::string());
        }
    }
}

void FqnRestore::copyStubOfGroup(const std::string& name)
{
    FSR_LOG(3, "A copy '%s' of stub '%s' receieved", name.c_str(), m_previousName.c_str());
    auto translate = [this](const std::string& path, std::string& out) {
        try {
            return FsrTranslatePath(m_factory, this, path.c_str(), false, out);
        } catch (const ClExceptError& e) {
            return e.getErrCode();
        }
    };
    std::list<_HLElementByIndex>* group = openIndexGroup();
    if (group == nullptr || !group->front().isCopy) {
        std::string copyDest;
        const int r = translate(name, copyDest);
        FSR_LOG(-1, "Stub copy [%s] has no stub group to copy from", name.c_str());
        HandleRestoreFileUpdate(r == 0 ? copyDest.c_str() : name.c_str(),
                                r != 0 ? r : static_cast<int>(FSR_ITEM_CREATE_FAILED), m_curObject, " DATA");
        return;
    }
    std::string stubDest;
    int r = translate(m_previousName, stubDest);
    if (r != 0) {
        FSR_LOG(2, "Failed to translate %s to a destination path, reason_code=%d", m_previousName.c_str(), r);
        HandleRestoreFileUpdate(name.c_str(), r, m_curObject, " DATA");
        return;
    }
    std::string copyDest;
    r = translate(name, copyDest);
    if (r != 0) {
        FSR_LOG(2, "Failed to translate %s to destination path, reason_code=%d", name.c_str(), r);
        HandleRestoreFileUpdate(name.c_str(), r, m_curObject, " DATA");
        return;
    }
    ZbPathScope* scope = FsrHardLinkScope(m_factory);
    struct stat copySt, stubSt;
    if (scope && scope->lstat(copyDest, &copySt) == 0 && scope->lstat(stubDest, &stubSt) == 0 &&
        sameFile(copySt, stubSt)) {
        FSR_LOG(2, "Stub copy [%s][%lu:%lu] already exists on disk, and appears to be linked to [%s][%lu:%lu]",
                copyDest.c_str(), static_cast<unsigned long>(copySt.st_ino), static_cast<unsigned long>(copySt.st_dev),
                stubDest.c_str(), static_cast<unsigned long>(stubSt.st_ino), static_cast<unsigned long>(stubSt.st_dev));
        HandleRestoreFileUpdate(copyDest.c_str(), 0, m_curObject, " DATA");
        return;
    }
    int code = 0;
    if (!(m_factory && m_factory->getValidateOnlyOption())) {
        const int err = scope ? copyStubInScope(*scope, stubDest, copyDest) : EINVAL;
        if (err != 0) {
            FSR_LOG(-1, "ZBCopyFile(%s, %s) failed, error='%s'", stubDest.c_str(), copyDest.c_str(),
                    std::strerror(err));
            code = err == ENOSPC || err == EDQUOT ? static_cast<int>(FSR_DISK_FULL)
                                                  : static_cast<int>(FSR_ITEM_CREATE_FAILED);
        }
    }
    HandleRestoreFileUpdate(copyDest.c_str(), code, m_curObject, " DATA");
}

void FqnRestore::closeIndexGroup(bool fromHeader)
{
    auto it = m_realLinkPathsMap.find(m_previousName);
    if (it == m_realLinkPathsMap.end())
        return;
    std::list<_HLElementByIndex>& group = it->second;
    if (group.size() > 1) {
        for (auto e = std::next(group.begin()); e != group.end(); ++e) {
            if (fromHeader)
                FSR_LOG(4, "element in realLinkPathsMap completed=%d", e->completed);
            if (!e->completed) {
                e->completed = 1;
                HandleRestoreFileUpdate(e->name.c_str(), 0x17000065, m_curObject, std::string());
            }
        }
    }
    if (m_unix->m_bHlinkBaseFile && !group.empty()) {
        if (fromHeader)
            FSR_LOG(4, "Unlinking HlinkBaseFile = %s", group.front().name.c_str());
        else
            FSR_LOG(4, "Unlinking %s ", group.front().name.c_str());
        removeHlinkBaseFile(false);
    }
    m_realLinkPathsMap.erase(it);
}

// ---- the hard-link steps of the file header ----

void FqnRestore::hardLinkHeaderCount()
{
    FSR_LOG(4, "_KJHeaderCount=%d previousName [%s] realLinkPathsMap.size=%zu", m_KJHeaderCount,
            m_previousName.c_str(), m_realLinkPathsMap.size());
    if (m_KJHeaderCount > 1) {
        closeIndexGroup(true);
        m_previousName.clear();
        m_KJHeaderCount = 1;
    }
}

bool FqnRestore::hardLinkHeaderNames(KJFileHeader* header, const FSRPreHeader* record)
{
    m_bIgnoreOptHeaders = false;
    FSR_LOG(2, "=================================++++++HLDEBUG prevname %s ", m_previousName.c_str());
    FSR_LOG(3, "isProxyClientDestination()=%d", isProxyClientDestination() ? 1 : 0);
    std::list<_HLElementByIndex>* group = openIndexGroup();
    if (group == nullptr) {
        if (m_exchangeFlag) {
            FSR_LOG(2, "++++++HLDEBUG RBJ Exchange flag has been set for %s", header->h_filename);
            return false;
        }
        if (isProxyClientDestination() && m_proxyRestore) {
            proxyHeaderNames(header);
            // A group by job that no pre-header named waits for its first
            // link path.
            if (!m_bDelayOpenObject)
                return true;
            if (record)
                m_hardLinkPreHeader = *record;
            else
                std::memset(&m_hardLinkPreHeader, 0, sizeof m_hardLinkPreHeader);
            return false;
        }
        FSR_LOG(2, "++++++HLDEBUG TESTING RBJ %s   %s   %d %d", header->h_filename, kPhonyHardLinkPrefix, 0,
                m_bDelayOpenObject ? 1 : 0);
        if (!isPhonyName(header->h_filename))
            return true;
        FSR_LOG(2, "++++++HLDEBUG RBJ Received Phony Name %s", header->h_filename);
        m_bDelayOpenObject = true;
        m_jobGroupLater.clear();
        m_jobGroupLaterBytes = 0;
        m_hardLinkHeader = *header;
        if (record)
            m_hardLinkPreHeader = *record;
        else
            std::memset(&m_hardLinkPreHeader, 0, sizeof m_hardLinkPreHeader);
        return false;
    }
    const _HLElementByIndex& primary = group->front();
    const bool isStubCopy = primary.isCopy && !g_bStubWithNoData;
    if (isPhonyName(header->h_filename) || isStubCopy || m_exchangeFlag) {
        if (!m_exchangeFlag && !isStubCopy)
            FSR_LOG(2, "++++++HLDEBUG RBI Received Phony Name %s", header->h_filename);
        if (m_exchangeFlag) {
            FSR_LOG(4, "will copy preHeader name '%s'", primary.name.c_str());
            m_exchangeFlag = false;
        }
        std::memset(header->h_filename, 0, sizeof header->h_filename);
        std::strncpy(header->h_filename, primary.name.c_str(), sizeof header->h_filename - 1);
        FSR_LOG(2, "++++++HLDEBUG RBI Primary Link Name %s", primary.name.c_str());
        m_bIgnoreOptHeaders = true;
    }
    return true;
}

// A proxy client restores a group by job under the paths sent with its
// data; its phony name gives way to the link name a pre-header announced.
// Without one, the group's object waits for its first link path.
void FqnRestore::proxyHeaderNames(KJFileHeader* header)
{
    FSR_LOG(0, "archive file [%s] for proxy client", header->h_filename);
    if (isPhonyName(header->h_filename)) {
        std::string name = m_previousName;
        if (name.empty()) {
            FSR_LOG(2, "can't change PHONY file name [%s] - no pre-header recieved ", header->h_filename);
        } else if (name.compare(0, 9, "/<System ") == 0) {
            FSR_LOG(2, "For security or configuration archive will not change name [%s]", header->h_filename);
        } else {
            const size_t question = name.rfind('?');
            if (question != std::string::npos)
                name.erase(question);
            FSR_LOG(2, "header file name [%s] changing to [%s]", header->h_filename, name.c_str());
            FsrCopyHeaderName(header->h_filename, name);
            return;
        }
        // The phony name is no path of the job: restored under it, the
        // group would land where nothing of the job belongs.
        m_bDelayOpenObject = true;
        m_hardLinkHeader = *header;
        return;
    }
    const uint64_t flags = header->h_platform_flags;
    if ((flags & 0xf0) == 0x40 && (flags & 0x2) && (flags & 0x20000)) {
        FSR_LOG(2, "File was backed up with IndexV2. Flags [0x%llX]", static_cast<unsigned long long>(flags));
        FSR_LOG(2, "header file name [%s] changing to [%s]", header->h_filename, m_previousName.c_str());
        // An item is never restored under an empty name.
        if (!m_previousName.empty())
            FsrCopyHeaderName(header->h_filename, m_previousName);
    }
}

void FqnRestore::hardLinkPrimaryCreated(const KJFileHeader* header, const FSRPreHeader* record)
{
    const uint32_t primaryFlags = FSR_PREHDR_NEW_LINK_GROUP | FSR_PREHDR_HARDLINK_NAME;
    if (record == nullptr || (record->flags & primaryFlags) != primaryFlags || m_curObject == nullptr)
        return;
    m_hardLinkPrimaryPath = m_curObject->getTranslatedPathname();
    std::list<_HLElementByIndex>* group = openIndexGroup();
    if (group == nullptr)
        return;
    _HLElementByIndex& primary = group->front();
    FSR_LOG(2, "HLDEBUG RBI Original name: %s Tranlsated Name %s ", primary.name.c_str(),
            m_hardLinkPrimaryPath.c_str());
    primary.name = m_hardLinkPrimaryPath;
    const bool wasSet = m_unix->m_bHlinkBaseFile;
    primary.toBeOverwritten = IfHLToBeOverWritten(m_hardLinkPrimaryPath, header->h_mtime, m_factory, m_event,
                                                  m_unix->m_bHlinkBaseFile, true);
    if (m_unix->m_bHlinkBaseFile && !wasSet)
        claimHlinkBaseFile(false, m_hardLinkPrimaryPath);
    primary.mtime = header->h_mtime;
    primary.linkable = !primary.name.empty();
    primary.awaitingEnd = true;
    m_hardLinkHeader = *header;
    m_hardLinkPreHeader = *record;
}

// At the primary's end of file: its members are linked to it only when it
// ended whole.
void FqnRestore::hardLinkPrimaryEnded()
{
    std::list<_HLElementByIndex>* group = openIndexGroup();
    if (group == nullptr || !group->front().awaitingEnd)
        return;
    _HLElementByIndex& primary = group->front();
    primary.awaitingEnd = false;
    if (FsrClassifyResultCode(static_cast<int>(itemErrCode())).cls == FsrResultClass::Failed) {
        primary.linkable = false;
        FSR_LOG(1, "[%s] did not end whole: the members of its hard-link group are not linked to it",
                primary.name.c_str());
    }
}

// After the primary's open: a primary that lost its object, or whose real
// name is still to come, has nothing its members may be linked to.
void FqnRestore::hardLinkPrimaryOpened(const FSRPreHeader* record)
{
    const uint32_t primaryFlags = FSR_PREHDR_NEW_LINK_GROUP | FSR_PREHDR_HARDLINK_NAME;
    if (record == nullptr || (record->flags & primaryFlags) != primaryFlags)
        return;
    std::list<_HLElementByIndex>* group = openIndexGroup();
    if (group == nullptr)
        return;
    if (m_curObject != nullptr && !m_openDelayed) {
        noteHlinkBaseFileIdentity(m_curObject);
        return;
    }
    group->front().linkable = false;
    if (m_unix->m_bHlinkBaseFile && !m_hlinkBase.byJob && m_hlinkBase.groupKey == m_previousName) {
        m_unix->m_bHlinkBaseFile = false;
        m_hlinkBase = HlinkBaseFile();
    }
}

// ---- groups the stream leaves open ----

void FqnRestore::endHardLinkGroups(bool indexGroupToo, const char* why)
{
    if (m_bDelayOpenObject || m_HLRO) {
        if (FsRestoreObject* object = m_HLRO) {
            m_HLRO = nullptr;
            if (m_curObject == object)
                m_curObject = nullptr;
            const std::string path = object->getTranslatedPathname();
            FSR_LOG(1, "The hard-link group of [%s] ends at %s before its end of file", path.c_str(), why);
            object->abandonItem();
            object->closeObject();
            delete object;
            if (itemErrCode() == 0)
                setItemErrCode(FSR_ITEM_FAILED);
            HandleRestoreFileUpdate(path.c_str(), static_cast<int>(itemErrCode()), nullptr, std::string());
            linkLaterJobGroupPaths(path, false);
        }
        removeHlinkBaseFile(true);
        m_bDelayOpenObject = false;
        m_bIgnoreOptHeaders = false;
    }
    m_exchangeFlag = false;
    if (indexGroupToo && !m_previousName.empty()) {
        closeIndexGroup(false);
        m_previousName.clear();
    }
}

void FqnRestore::OnBufferPlFsBadEof(void*, KJFileHeader*)
{
    if (!m_bDelayOpenObject && !m_HLRO && !m_exchangeFlag && m_previousName.empty())
        return;
    // The primary of an index group is recorded failed before its group
    // closes, as the next header would record it.
    if (!m_previousName.empty() && m_curObject && m_curObject != m_HLRO)
        closeItemLeftOpen();
    endHardLinkGroups(true, "a bad file");
}
