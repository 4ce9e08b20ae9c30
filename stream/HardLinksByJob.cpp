// Hard-link groups by job: the data of a group comes once, as a phony file,
// and its link-path headers (PL_FS_OPT_HDR2) name the group's paths. The
// first path that may be written receives the group's restore object and
// the data; every later path is linked to it.
#include "common/PipelineBuffer.h"
#include "control/FqnRestoreUNIX.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "objects/FsRestoreObject.h"
#include "platform/records/EvEvent.h"
#include "platform/records/JobClient.h"
#include "platform/records/LogWriter.h"
#include "session/FqnRestore.h"
#include "session/SessionGlobals.h"
#include "stream/AppTypeRewrites.h"
#include "stream/FileResult.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Later paths of a group wait for its first path's file; what they may take
// in memory is bounded (a file system takes some 65,000 names of a file).
constexpr size_t kMostLaterPaths = 65536;
constexpr size_t kMostLaterPathBytes = 16 * 1024 * 1024;

// The path of a link-path header: NUL-terminated inside the payload, only
// NULs after it, and short enough for a header's name. A path that is not
// is never cut to fit; shown is what its failure is recorded under.
bool linkPathOf(const unsigned char* payload, int length, std::string& path, std::string& shown)
{
    const char* text = reinterpret_cast<const char*>(payload);
    const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    const void* nul = n ? std::memchr(text, 0, n) : nullptr;
    if (nul == nullptr) {
        shown.assign(text, n);
        return false;
    }
    const size_t end = static_cast<size_t>(static_cast<const char*>(nul) - text);
    shown.assign(text, end);
    for (size_t i = end + 1; i < n; ++i)
        if (text[i] != '\0')
            return false;
    if (end == 0 || end > KJ_HEADER_NAME_SIZE - 1)
        return false;
    path.assign(text, end);
    return true;
}

}  // namespace

void FqnRestore::OnBufferPlFsOptHdr2(void* buffer, int length)
{
    FSR_LOG(2, "++++++HLDEBUG Optional Header 2 for %s bIgnoreOptHeaders %d bDelayOpenObject %d",
            m_hardLinkHeader.h_filename, m_bIgnoreOptHeaders ? 1 : 0, m_bDelayOpenObject ? 1 : 0);
    if (buffer == nullptr)
        return;
    const unsigned long version =
        (m_hardLinkPreHeader.flags & FSR_PREHDR_VERSION) ? static_cast<unsigned long>(m_hardLinkPreHeader.value) : 0;
    if (isProxyClientDestination() && m_proxyRestore) {
        proxyLinkPath(buffer, length);
        return;
    }
    if (m_bIgnoreOptHeaders) {
        FSR_LOG(2, "++++++HLDEBUG RBI Ignoring Optional Header for %s", m_hardLinkHeader.h_filename);
        return;
    }
    if (!m_bDelayOpenObject) {
        FSR_LOG(0, "WARNING:  Ignoring PL_FS_OPT_HDR2 buffer as not relevant on Unix.");
        return;
    }
    FSR_LOG(2, "++++++HLDEBUG RBJ Optional Header for %s", m_hardLinkHeader.h_filename);
    std::string path;
    std::string shown;
    if (!linkPathOf(static_cast<const unsigned char*>(buffer) + PL_BUFFER_HEADER_SIZE, length, path, shown)) {
        FSR_LOG(-1, "Link path of %d bytes in [%s] is not a whole path that fits a header; it is not restored",
                length, m_hardLinkHeader.h_filename);
        HandleRestoreFileUpdate(shown.c_str(), static_cast<int>(FSR_ITEM_NAME_TOO_LONG), m_curObject, std::string());
        return;
    }
    if (m_HLRO == nullptr)
        firstJobGroupPath(path, version);
    else
        laterJobGroupPath(path);
}

void FqnRestore::firstJobGroupPath(std::string& path, unsigned long version)
{
    int failCode = 0;
    std::string dest =
        HLTranslatePathNameUsingRestoreObjFacotry(path, &m_hardLinkHeader, m_factory, m_event, &failCode);
    if (dest.empty()) {
        if (failCode != 0)
            HandleRestoreFileUpdate(path.c_str(), failCode, m_curObject, std::string());
        else
            FSR_LOG(2, "+++23+++mapping information tell to not restore this file");
        return;
    }
    // Data that came before any path had an object is lost to the group:
    // a file made now would hold only the rest of it.
    if (m_currentFileBytes != 0) {
        FSR_LOG(-1, "Link path [%s] comes after %llu bytes of its group's data; it is not restored", path.c_str(),
                static_cast<unsigned long long>(m_currentFileBytes));
        HandleRestoreFileUpdate(dest.c_str(), static_cast<int>(FSR_ITEM_FAILED), m_curObject, std::string());
        return;
    }
    // A base-file mark of an earlier first path that got no object belongs
    // to no file.
    if (m_unix->m_bHlinkBaseFile && m_hlinkBase.byJob) {
        m_unix->m_bHlinkBaseFile = false;
        m_hlinkBase = HlinkBaseFile();
    }
    const bool wasSet = m_unix->m_bHlinkBaseFile;
    const bool overwrite =
        IfHLToBeOverWritten(dest, m_hardLinkHeader.h_mtime, m_factory, m_event, m_unix->m_bHlinkBaseFile, true);
    if (m_unix->m_bHlinkBaseFile && !wasSet)
        claimHlinkBaseFile(true, dest);
    m_accountCurrentFile = true;
    if (!overwrite && !m_unix->m_bHlinkBaseFile) {
        FsrCopyHeaderName(m_hardLinkHeader.h_filename, dest);
        setItemErrCode(FSR_ITEM_SKIPPED);
        HandleRestoreFileUpdate(dest.c_str(), static_cast<int>(FSR_ITEM_SKIPPED), m_curObject, std::string());
        return;
    }

    FsrCopyHeaderName(m_hardLinkHeader.h_filename, path);
    const size_t nameLength = std::strlen(m_hardLinkHeader.h_filename);
    if (nameLength > 0 && m_hardLinkHeader.h_filename[nameLength - 1] == '/')
        m_hardLinkHeader.h_filename[nameLength - 1] = '\0';
    FSR_LOG(2, "+++++??11???????????????+HLDEBUG RBJ Optional Header for %s", m_hardLinkHeader.h_filename);
    FSR_LOG(2, "++++++HLDEBUG RBJ Processing Optional Header for %s", m_hardLinkHeader.h_filename);
    setItemErrCode(0);
    FsRestoreObject* object = nullptr;
    try {
        object = m_factory->createRestoreObject(&m_hardLinkHeader, version);
        if (object == nullptr && itemErrCode() == 0) {
            setItemErrCode(0x1700000b);
            if (m_event)
                m_event->MajorEvent(0x1700000b, 0, 0);
            FSR_LOG(-1, "Operator new could not alloc memory for FsRestoreObject object");
            setFailureReason("Restore: Insufficient memory for process execution.");
            if (m_jobClientReady && m_jobClient)
                m_jobClient->setPendingCause(0x1c000082);
        }
    } catch (const ClExceptError& e) {
        FSR_LOG(2, "+++++?????22????????????+HLDEBUG RBJ Optional Header for %s", m_hardLinkHeader.h_filename);
        setItemErrCode(static_cast<unsigned long>(static_cast<uint32_t>(e.getErrCode())));
        object = nullptr;
    } catch (const std::bad_alloc&) {
        FSR_LOG(-1, "Operator new could not alloc memory for FsRestoreObject object");
        setItemErrCode(0x1700000b);
        object = nullptr;
    }
    if (object) {
        object->setArchFileAppType(m_archFileAppType);
        object->setDocRestore(m_docRestore);
        FSR_LOG(2, "++++++HLDEBUG +++1 RBJ HLRO IS  [%p]", static_cast<void*>(object));
        FSR_LOG(2, "+++++?????33????????????+HLDEBUG RBJ Optional Header for %s", m_hardLinkHeader.h_filename);
        if (object->openObject() == 0) {
            FSR_LOG(2, "+++++?????44????????????+HLDEBUG RBJ Optional Header for %s", m_hardLinkHeader.h_filename);
            FSR_LOG(1, "openObject() failed for '%s'", object->getTranslatedPathname().c_str());
            if (itemErrCode() == FSR_DISK_FULL)
                processDiskFullError();
            if (itemErrCode() == 0)
                setItemErrCode(FSR_ITEM_FAILED);
            delete object;
            object = nullptr;
        }
    }
    if (object == nullptr) {
        // Nothing was written for the mark to stand for.
        if (m_hlinkBase.byJob) {
            m_unix->m_bHlinkBaseFile = false;
            m_hlinkBase = HlinkBaseFile();
        }
        HandleRestoreFileUpdate(dest.c_str(), static_cast<int>(itemErrCode()), m_curObject, std::string());
        return;
    }
    // The path is recorded at the group's end of file, from what writing
    // and closing its data gave.
    m_HLRO = object;
    noteHlinkBaseFileIdentity(object);
}

void FqnRestore::laterJobGroupPath(std::string& path)
{
    FSR_LOG(2, "++++++HLDEBUG +++2 RBJ HLRO IS   [%p]", static_cast<void*>(m_HLRO));
    FSR_LOG(2, "++++++HLDEBUG RBJ Processing Optional Header for %s", path.c_str());
    int failCode = 0;
    std::string dest =
        HLTranslatePathNameUsingRestoreObjFacotry(path, &m_hardLinkHeader, m_factory, m_event, &failCode);
    if (dest.empty()) {
        if (failCode != 0)
            HandleRestoreFileUpdate(path.c_str(), failCode, m_curObject, std::string());
        else
            FSR_LOG(2, "+++24+++mapping information tell to not restore this file");
        return;
    }
    if (m_factory && m_factory->getValidateOnlyOption()) {
        HandleRestoreFileUpdate(dest.c_str(), static_cast<int>(itemErrCode()), m_curObject, std::string());
        return;
    }
    // The first path's file takes its name only when the group's data is
    // whole: linked now, the path would hold what stood there before.
    if (m_jobGroupLater.size() >= kMostLaterPaths || m_jobGroupLaterBytes + dest.size() > kMostLaterPathBytes) {
        FSR_LOG(-1, "[%s] is one link path more than a hard-link group keeps (%zu); it is not restored", dest.c_str(),
                kMostLaterPaths);
        HandleRestoreFileUpdate(dest.c_str(), static_cast<int>(FSR_ITEM_FAILED), m_curObject, std::string());
        return;
    }
    m_jobGroupLaterBytes += dest.size();
    m_jobGroupLater.emplace_back(std::move(dest), path);
}

void FqnRestore::linkLaterJobGroupPaths(std::string target, bool whole, int failCode)
{
    std::vector<std::pair<std::string, std::string>> later;
    later.swap(m_jobGroupLater);
    m_jobGroupLaterBytes = 0;
    // The group's own outcome stays what its first path's object made it.
    const unsigned long groupCode = itemErrCode();
    for (auto& [dest, backedUp] : later) {
        if (!whole && failCode == static_cast<int>(FSR_ITEM_UNREADABLE)) {
            failUnreadGroupMember(backedUp, dest);
            continue;
        }
        int code;
        if (!whole) {
            FSR_LOG(-1, "[%s] is not linked to [%s]: the first path of its hard-link group did not end whole",
                    dest.c_str(), target.c_str());
            code = failCode != 0 ? failCode : static_cast<int>(FSR_ITEM_CREATE_FAILED);
        } else if (!IfHLToBeOverWritten(dest, m_hardLinkHeader.h_mtime, m_factory, m_event, dummyHlinkVar, false)) {
            code = 0x17000065;
        } else if (CreateHLDirTree(target, dest, m_hardLinkHeader.h_mtime, m_factory, m_event)) {
            FSR_LOG(2, "sending update for %s", dest.c_str());
            code = static_cast<int>(itemErrCode());
        } else {
            code = static_cast<int>(FSR_ITEM_CREATE_FAILED);
        }
        setItemErrCode(groupCode);
        HandleRestoreFileUpdate(dest.c_str(), code, nullptr, std::string());
    }
}

void FqnRestore::endJobGroupLinks(FsRestoreObject* first)
{
    if (m_jobGroupLater.empty())
        return;
    const bool whole = FsrClassifyResultCode(static_cast<int>(itemErrCode())).cls != FsrResultClass::Failed;
    linkLaterJobGroupPaths(first->getTranslatedPathname(), whole);
}

// The first path's result, once its data has been written and closed, and
// then the later paths'.
void FqnRestore::recordJobGroupObject(FsRestoreObject* object)
{
    noteHlinkBaseFileIdentity(object);
    object->closeObject();
    const std::string path = object->getTranslatedPathname();
    HandleRestoreFileUpdate(path.c_str(), static_cast<int>(itemErrCode()), object, std::string());
    endJobGroupLinks(object);
}
