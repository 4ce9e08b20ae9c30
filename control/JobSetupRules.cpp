// Small rules of job setup that several handlers lean on: reference-copy
// restores (paths backed up below a client GUID go below the client's short
// name), GlusterFS destinations, photo-library smart content and the job's
// restore task record.
#include "control/FqnRestoreUNIX.h"
#include "session/FqnRestore.h"

#include "factory/FactoryPathUtil.h"
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "platform/records/LogWriter.h"
#include "platform/records/TaskOptions.h"
#include "platform/apps/ZBClient.h"
#include "stream/RestoredNames.h"

#include <algorithm>
#include <new>

namespace {

constexpr char kGlusterFsType[] = "fuse.glusterfs";

std::mutex g_mountReaderLock;
FqnRestoreUNIX::MountTableReader g_mountReader;

bool readMountTable(std::vector<ZbMntTab::Entry>& out)
{
    FqnRestoreUNIX::MountTableReader reader;
    {
        std::lock_guard<std::mutex> g(g_mountReaderLock);
        reader = g_mountReader;
    }
    return reader ? reader(out) : ZbMntTab::readSystemTable(out);
}

// A short name becomes a directory of the restore: it must be one plain
// path element.
bool usableAsPathElement(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return c == '/' || u < 0x20 || u == 0x7f;
    });
}

}  // namespace

void FqnRestoreUNIX::setMountTableReaderForTesting(MountTableReader reader)
{
    std::lock_guard<std::mutex> g(g_mountReaderLock);
    g_mountReader = std::move(reader);
}

int FqnRestoreUNIX::CheckIfRefCopyRestore(const FSRInitData* initData)
{
    int rc = ZBCLIENT_NOT_FOUND;
    if (initData && initData->sourceMachine && initData->sourceMachine[0] != '\0')
        rc = ZBClient(initData->sourceMachine, true, 0).isReferenceCopyClient(m_bRefCopyRestore);
    if (rc != ZBCLIENT_OK) {
        FSR_LOG(-1, "error checking reference copy restore");
        return -1;
    }
    FSR_LOG(0, "reference copy restore [%d]", m_bRefCopyRestore ? 1 : 0);
    return 0;
}

int FqnRestoreUNIX::GetClientNameFromGuid(const std::string& guid, std::string& name)
{
    if (guid.empty())
        return -1;
    std::lock_guard<std::mutex> g(m_clientNameByGuidLock);
    auto cached = m_clientNameByGuid.find(guid);
    if (cached != m_clientNameByGuid.end()) {
        name = cached->second;
        return name.empty() ? -3 : 0;
    }
    std::string shortName;
    int rc = ZBClient(guid, ZBClient::kByGuid, 0, nullptr).getShortName(shortName);
    if (rc == ZBCLIENT_OK && !usableAsPathElement(shortName)) {
        FSR_LOG(-1, "Client short name [%s] of guid [%s] cannot name a directory", shortName.c_str(), guid.c_str());
        rc = ZBCLIENT_NOT_FOUND;
    }
    if (rc != ZBCLIENT_OK) {
        FSR_LOG(-1, "error [%d] mapping guid [%s]", rc, guid.c_str());
        // A failure is not asked again in this job.
        m_clientNameByGuid[guid] = std::string();
        return -2;
    }
    // The name is used whole: the rewritten path is built in a buffer of
    // its own, never over the received one.
    m_clientNameByGuid[guid] = shortName;
    FSR_LOG(0, "mapped guid [%s] to [%s]", guid.c_str(), shortName.c_str());
    name = shortName;
    return 0;
}

int FqnRestoreUNIX::GetRefCopyPath(const char* path, std::string& newPath)
{
    if (path == nullptr || path[0] == '\0')
        return -1;
    const std::string p = path;
    const size_t slash = p.find('/', 1);
    const std::string guid = p.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string name;
    const int rc = GetClientNameFromGuid(guid, name);
    if (rc != 0) {
        newPath = p;
        return rc;
    }
    newPath = "/" + name + (slash == std::string::npos ? std::string() : p.substr(slash));
    return 0;
}

void FqnRestoreUNIX::CheckIfDestinationIsGluster(const std::string& destination)
{
    std::vector<ZbMntTab::Entry> mounts;
    if (destination.empty() || !readMountTable(mounts))
        return;
    for (const ZbMntTab::Entry& m : mounts) {
        if (m.fsType != kGlusterFsType)
            continue;
        // Whole path elements: /mnt/gv holds /mnt/gv/x, not /mnt/gvx.
        if (FsrPath::IsSamePathAs(m.mountPoint, destination) || FsrPath::IsAncestorOf(m.mountPoint, destination)) {
            m_bDestinationGluster = true;
            FSR_LOG(0, "Destination path [%s] is glusterfs", destination.c_str());
            return;
        }
    }
}

bool FqnRestoreUNIX::IsIphotoSmartContent(const std::string& path, std::string& restPath, bool& isLibraryItem)
{
    return FsrIsIphotoSmartContent(path, restPath, isLibraryItem);
}

CYbError FqnRestoreUNIX::getRestoreTaskObject(long long jobId, std::shared_ptr<EvRstTask>& task, bool fetchContent)
{
    std::lock_guard<std::mutex> g(m_restoreTaskLock);
    if (m_restoreTask) {
        if (m_bFetchContent || fetchContent == m_bFetchContent) {
            FSR_LOG(0, "Reusing cached EvRstTask with m_bFetchContent=%s", m_bFetchContent ? "true" : "false");
            task = m_restoreTask;
            return CYbError::Success();
        }
        m_restoreTask.reset();
    }
    if (jobId < 1 && m_pRestore)
        jobId = m_pRestore->getJobID();
    FSR_LOG(0, "Fetching EvRstTask with bFetchContent=%s", fetchContent ? "true" : "false");
    try {
        m_restoreTask = std::make_shared<EvRstTask>(jobId, 0, nullptr, fetchContent);
    } catch (const std::bad_alloc&) {
        return FXErrorUtil::ErrorWin32(FXLOC, 0xe, "Allocation has failed for Restore Task object");
    }
    m_bFetchContent = fetchContent;
    task = m_restoreTask;
    FSR_LOG(0, "Fetching EvRstTask done with bFetchContent=%s", fetchContent ? "true" : "false");
    return CYbError::Success();
}

// ---- the session's side ----

std::shared_ptr<EvRstTask> FqnRestore::restoreTask(bool fetchContent)
{
    std::shared_ptr<EvRstTask> task;
    const long long jobId = m_initData ? m_initData->jobId : 0;
    CYbError err = m_unix ? m_unix->getRestoreTaskObject(jobId, task, fetchContent)
                          : FXErrorUtil::ErrorWin32(FXLOC, 0xe, "No restore companion");
    if (err.IsError() || !task) {
        // Without a record every option reads as not set.
        FSR_LOG(-1, "%s", err.AsString(eErrorOutputOneLine).c_str());
        return std::make_shared<EvRstTask>(0);
    }
    return task;
}

bool FqnRestore::refuseUnreadableTask()
{
    // Read as a missing file, a refused one would turn every option of the
    // job to its default: an in-place restore that was to run as a user, or
    // not to overwrite, would go on as root or overwrite.
    const std::shared_ptr<EvRstTask> task = restoreTask();
    if (task->loadError().empty())
        return false;
    refuseRoad("Restore: The task options of the job cannot be read: " + task->loadError());
    return true;
}

int FqnRestore::refCopyName(const char* name, std::string& out)
{
    if (!m_unix || !m_unix->IsRefCopyRestore() || m_setParams == nullptr || m_setParams->destPath == nullptr ||
        name == nullptr || name[0] == '\0')
        return 1;
    if (name[0] == '/')
        return m_unix->GetRefCopyPath(name, out);
    std::string converted;
    windowsPathToUnixPath(name, converted, m_setParams->options);
    return m_unix->GetRefCopyPath(converted.c_str(), out);
}
