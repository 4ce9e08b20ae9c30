// The result of an item of an extent-based restore, settled against the
// container table: a container's failure, each extent's outcome, and at a
// container's last extent (or an extent that failed) the container's size
// and whether all of its extents came.
#include "control/ContainerConfigInfo.h"
#include "control/FqnRestoreUNIX.h"
#include "platform/records/FileExtentRestoreHandler.h"
#include "platform/records/LogWriter.h"
#include "session/FqnRestore.h"
#include "session/FsRestoreStatistics.h"

namespace {

constexpr uint32_t kContainerItem = 0x2000;
constexpr uint32_t kExtentItem = 0x4000;
constexpr int kItemFailed = 0x1700003e;

}  // namespace

void FqnRestore::HandleRestoreFileUpdateForExtentBasedRestore(const char* path, int& error, const std::string&,
                                                              FsRestoreObject*, const std::string&,
                                                              KJFileHeader* header, bool& flag)
{
    flag = true;
    if (m_unix == nullptr || header == nullptr)
        return;
    const std::string longPath = m_unix->getEBLongRealPath();
    const char* item = path != nullptr ? path : "";

    if (header->h_flags & kContainerItem) {
        if (error != 0) {
            // Asked of the table itself: a container it does not know is a
            // failure here, not a report that arrived after its end.
            CContainerConfigInfo* table = m_unix->GetFileExtentContainerConfigs();
            if (table == nullptr || table->HandleRestoreContainerUpdate(longPath, error).IsError())
                FSR_LOG(-1, "ExtentRestore: Failed to handle extent restore update for container file=%s",
                        longPath.c_str());
            flag = false;
        }
        return;
    }
    if (!(header->h_flags & kExtentItem))
        return;

    // An extent is not a file of its own: only its container's outcome counts.
    m_accountCurrentFile = false;
    uint64_t processed = 0;
    bool earlierFailed = false;
    if (!m_unix->GetProcessedExtentsForExtentPath(longPath, processed, earlierFailed))
        return;
    if (!m_unix->HandleRestoreExtentUpdate(longPath, error)) {
        FSR_LOG(-1, "ExtentRestore: Failed to handle Extent item restore update, item=%s", longPath.c_str());
        flag = false;
    }

    if (error == 0 && !m_unix->IsContainerFileLastExtent())
        return;
    // The container's end: it counts as a file, with its whole size.
    m_accountCurrentFile = true;
    uint64_t containerSize = 0;
    if (!m_unix->GetContainerFileSizeForExtentPath(longPath, containerSize))
        FSR_LOG(-1, "ExtentRestore: Failed to fetch container fileSize for extent=%s", longPath.c_str());
    if (error == 0) {
        std::string fileName;
        uint64_t extentNumber = 0;
        ExtentNameConverter::GetFileNameAndExtentNumber(longPath, fileName, extentNumber);
        while (fileName.size() > 1 && fileName.back() == '/')
            fileName.pop_back();
        if (m_stats != nullptr)
            m_stats->setCurrFileSize(containerSize);
        m_unix->UpdateTotalProcExtents(processed);
        if (!m_unix->AreAllExtentsRestoredForContainerFile(fileName)) {
            FSR_LOG(-1, "ExtentRestore: Error: All the extents were not restored for container file=(%s)", item);
            error = kItemFailed;
        }
    } else if (earlierFailed) {
        // The container failed with an earlier extent: this one adds itself only.
        m_unix->UpdateTotalProcExtents(1);
        flag = true;
        return;
    } else {
        m_unix->UpdateTotalProcExtents(processed);
    }
    flag = false;
}
