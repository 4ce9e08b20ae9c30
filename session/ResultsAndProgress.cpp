// The job's results record and the progress reports to the controlling peer.
#include "session/FqnRestore.h"

#include "archive/FsRestoreArchive.h"
#include "control/FqnRestoreUNIX.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "platform/records/FileExtentRestoreHandler.h"
#include "platform/records/JobClient.h"
#include "platform/records/LogWriter.h"
#include "platform/records/StoreResults.h"
#include "session/FsRestoreStatistics.h"

#include <endian.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Decides in openResultsFile whether the results file is written raw, line by line through its
// descriptor, or through m_results. The list holds the same types as isPartialRestoreFileAppType
// in RestoreEnd.cpp.
bool isRawModeAppType(uint64_t appType)
{
    switch (appType) {
    case 5: case 22: case 37: case 61: case 62: case 80: case 103: case 135:
        return true;
    default:
        return false;
    }
}

// Opens the raw results file, emptying one that already exists. O_NOFOLLOW makes the open fail
// when the last path component is a symbolic link. On success the returned stream owns the
// descriptor, so fclose in writeResultsEnd releases both; nullptr means nothing is left open.
FILE* createResultsFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "w+");
    // Without a stream nothing else owns the descriptor, so it is closed here.
    if (!f)
        ::close(fd);
    return f;
}

}  // namespace

// Opens the results record in one of two modes and writes its begin line. In raw mode m_results
// only supplies the path and m_resultsFileState becomes 1; otherwise m_results does the writing
// itself. A failed open deletes m_results and clears it, which turns the later result writers into
// no-ops. The return value is 0 even then, so the caller cannot learn of the failure from it.
int FqnRestore::openResultsFile()
{
    std::lock_guard<std::mutex> g(m_resultsFileLock);
    const bool rawType = isRawModeAppType(getAppType());
    if (rawType || isDistributedRestore()) {
        std::string path;
        if (m_results && m_results->openRaw(RESULTS_FILE_RESTORE, path) != 0) {
            FSR_LOG(-1, "Could not open file for restore results");
            delete m_results;
            m_results = nullptr;
        }
        if (m_results) {
            m_resultsFile = createResultsFile(path);
            if (m_resultsFile == nullptr) {
                FSR_LOG(-1, "Could not open file for restore results");
                delete m_results;
                m_results = nullptr;
            } else {
                m_resultsFileState = 1;
                FSR_LOG(3, "Setting rawMode to True");
            }
        }
        char line[256];
        // The raw app type takes precedence here: a distributed job of such a type begins with the
        // indexed line.
        std::snprintf(line, sizeof line, rawType ? "BeginIndexedRestore pid:%d" : "BeginDistributedRestore pid:%d",
                      static_cast<int>(getpid()));
        // Every line goes to the file whole, in one write: nothing waits in
        // the stream's buffer for a kill to cut.
        if (m_results && m_resultsFile)
            StoreResults::WriteLine(fileno(m_resultsFile), std::string(line) + "\n");
    } else {
        if (m_results && m_results->openFile(RESULTS_FILE_RESTORE, true, false) != 0) {
            FSR_LOG(-1, "Could not open file for restore results");
            delete m_results;
            m_results = nullptr;
        }
        char line[256];
        std::snprintf(line, sizeof line, "BeginIndexedRestore pid:%d", static_cast<int>(getpid()));
        if (m_results && m_results->putLine(line, true) != 0)
            FSR_LOG(-1, "Failed to save the restore result");
    }

    const uint64_t options = m_setParams ? m_setParams->options : 0;
    // Without set-parameters the options count as 0, so bit 0x100 is clear and does not hold the
    // marker back. The marker also needs m_results, which an open failure above has cleared.
    if (!(options & 0x100) && IsSyncRestore() && m_results) {
        std::string dir = m_results->getDirectory();
        std::string marker = dir + ((!dir.empty() && dir.back() == '/') ? "" : "/") + "syncrestore";
        ::unlink(marker.c_str());
        // O_EXCL after the unlink ensures that the marker is a newly made, empty file; if the name
        // still exists, the open fails and is only logged.
        int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd < 0)
            FSR_LOG(-1, "Failed to create file '%s' to indicate SYNC_RESTORE", marker.c_str());
        else
            ::close(fd);
    }
    return 0;
}

// Takes the same lock as openResultsFile and writeResultsEnd, so an item line cannot interleave
// with the opening or closing of the file. In raw mode a line that arrives after writeResultsEnd
// finds m_resultsFile null and is dropped silently.
void FqnRestore::writeItemResultsLine(const char* text, int status)
{
    std::lock_guard<std::mutex> g(m_resultsFileLock);
    if (m_results == nullptr)
        return;
    if (m_resultsFileState == 1) {
        if (m_resultsFile)
            StoreResults::WriteLine(fileno(m_resultsFile), StoreResults::FormatItemLine(text, status));
    } else if (m_results->setRestoreStatusOnObject(text, status, false) != 0) {
        FSR_LOG(0, "Failed to save the restore result");
    }
}

// Writes the end line and closes the file in the mode openResultsFile chose. OnMsgRestoreEnd calls
// this only when the factory's option bit 0x20 is set.
void FqnRestore::writeResultsEnd()
{
    std::lock_guard<std::mutex> g(m_resultsFileLock);
    if (m_results == nullptr)
        return;
    char line[256];
    if (m_resultsFileState == 0) {
        std::snprintf(line, sizeof line, "EndIndexedRestore pid:%d", static_cast<int>(getpid()));
        if (m_results->putLine(line, false) != 0)
            FSR_LOG(0, "Failed to save the restore result");
        if (m_results->closeFile() != 0)
            FSR_LOG(0, "Failed to save the restore result");
    } else if (m_resultsFile) {
        if (isDistributedRestore())
            std::snprintf(line, sizeof line, "EndDistributedRestore pid:%d", static_cast<int>(getpid()));
        else
            std::snprintf(line, sizeof line, "EndRestoreByJob pid:%d MediaGrpId", static_cast<int>(getpid()));
        StoreResults::WriteLine(fileno(m_resultsFile), std::string(line) + "\n");
        std::fclose(m_resultsFile);
        // Clearing the pointer keeps later item lines, or a second call in raw mode, away from the
        // closed stream.
        m_resultsFile = nullptr;
    }
}

// ---- progress ----

void FqnRestore::sendRestoreItem(KJFileHeader* header)
{
    if (header == nullptr || m_curItem == nullptr)
        return;
    std::lock_guard<std::mutex> g(m_progressLock);
    m_curItem->isDir = header->h_mode & 0x4000;
    // h_filename always ends inside its 1,028 bytes.
    size_t len = strnlen(header->h_filename, sizeof header->h_filename);
    // A name below 1,024 bytes fits with its terminator. A longer one keeps its first and last 508
    // bytes around "...", 1,019 characters in all. With a length of 1,027 the tail starts at
    // offset 519, so the 11 bytes from 508 to 518 are lost.
    if (len < 1024) {
        std::memcpy(m_curItem->name, header->h_filename, len + 1);
    } else {
        std::memcpy(m_curItem->name, header->h_filename, 508);
        std::memcpy(m_curItem->name + 508, "...", 3);
        std::memcpy(m_curItem->name + 511, header->h_filename + len - 508, 508);
        m_curItem->name[1019] = '\0';
    }
    m_curItem->mtime = header->h_mtime;
    m_curItem->size = header->h_size;
    m_curItem->count = 1;
    m_curItem->errorCode = m_factory ? m_factory->getErrCode() : 0;
    m_curItem->reserved48 = 0;
}

// The record lives on this stack frame and points at the caller's path, which must stay valid for
// the call. True means that sendMsgToFIR returned non-zero.
bool FqnRestore::sendSrcPathToFIR(char* path)
{
    FSRSrcPath rec;
    rec.index = 0;
    rec.stripLevel = 0;
    rec.path = path;
    zbsDatabuf data;
    data.len = FSR_LEN_SRC_PATH;
    data.buf = &rec;
    return sendMsgToFIR(FSR_MSG_SRC_PATH, &data) != 0;
}

// Converts the report in place from big-endian to host order. It must run once per report: on a
// little-endian host a second pass would read the wrong half of each field and turn a converted 5
// into 0.
void FqnRestore::convertErrReportByteOrder(FSRErrorReport* report)
{
    if (report == nullptr)
        return;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(report);
    // These 8-byte fields keep only their low 32 bits, which in big-endian order are the last four
    // bytes. The bytes 00 00 00 00 00 00 00 05 give 5, widened again to 64 bits. The field at 56
    // is converted at full width below.
    for (size_t off : {size_t(72), size_t(0), size_t(48), size_t(40), size_t(32), size_t(8)}) {
        uint32_t be;
        std::memcpy(&be, bytes + off + 4, 4);
        uint64_t v = be32toh(be);
        std::memcpy(bytes + off, &v, 8);
    }
    uint64_t off64;
    std::memcpy(&off64, bytes + 56, 8);
    off64 = be64toh(off64);
    std::memcpy(bytes + 56, &off64, 8);
}

// Flushes the extent records, then sends the current item, then the progress report. m_unix must
// be set.
void FqnRestore::updateRestoreProgress(int reportKind)
{
    if (auto extents = m_unix->GetFileExtentRestoreHandlerPtr()) {
        // Progress is not reported over extent records that could not be flushed: a failure sets
        // the pending cause, announces the job failure and ends the job without a report.
        CYbError err = extents->Flush();
        if (err.IsError()) {
            FSR_LOG(-1, "Failed to flush the FileExtent records. Error=[%s].", err.AsString(eErrorOutputOneLine).c_str());
            if (m_jobClient)
                m_jobClient->setPendingCause(0x170000A9);
            sendMsgToFIR(FSR_MSG_JOB_FAILURE);
            terminateOnFatalError();
            return;
        }
    }
    if (m_curItem) {
        FSRRestoreItem item;
        char name[1024];
        {
            // The lock covers only the copying, so sendRestoreItem is not held up while the
            // message is sent.
            std::lock_guard<std::mutex> g(m_progressLock);
            item = *m_curItem;
            std::memcpy(name, m_curItem->name, sizeof name);
        }
        name[sizeof name - 1] = '\0';
        if (isDistributedRestore()) {
            // "<id>|<name>", cut to 1,023 characters.
            int id = (m_archiveOpen && m_archive) ? static_cast<int>(m_archiveResourceConsumerId) : 0;
            // With id 12 the name "/data/a" becomes "12|/data/a"; with no archive open it becomes
            // "0|/data/a". Cutting removes the end of the name, never the id.
            std::string prefixed = std::to_string(id) + "|" + name;
            prefixed.resize(std::min(prefixed.size(), sizeof name - 1));
            std::memcpy(name, prefixed.c_str(), prefixed.size() + 1);
        }
        // The copied record still refers to the shared name, so it is pointed at the local copy,
        // which sendRestoreItem cannot change during the send.
        item.name = name;
        zbsDatabuf data;
        data.len = FSR_LEN_RESTORE_ITEM;
        data.buf = &item;
        sendMsgToFIR(FSR_MSG_RESTORE_ITEM, &data);
    }
    CYbError err = SendRestoreProgress(reportKind);
    if (err.IsError())
        FSR_LOG(-1, "SendRestoreProgress failed with error [%s]", err.AsString(eErrorOutputOneLine).c_str());
    if (m_factory && !(m_factory->getOptions() & 0x800) && m_stats)
        m_stats->updatePercentDone();
}

CYbError FqnRestore::SendRestoreProgress(int reportKind)
{
    // Extent-based restores send the longer report, which embeds the shorter one as its base.
    return m_unix->IsExtentBasedRestore() ? SendRestoreProgress_11_14(reportKind) : SendRestoreProgress_5_9(reportKind);
}

// Fills the fields common to both reports. It is not a pure read: it uses up the one-time file
// total and, for block-level live restores, moves the job's progress, so call it once per report
// sent.
CYbError FqnRestore::PopulateRestoreProgress_5_9(int reportKind, FSRProgressReport_5_9& report)
{
    if (m_initData == nullptr || m_stats == nullptr)
        return FXErrorUtil::ErrorInt(FXLOC, 22, "no job to report on");
    report.reportId = m_initData->sequenceNumber;
    if (isDistributedRestore())
        report.reportId = (m_archiveOpen && m_archive) ? static_cast<uint64_t>(m_archiveResourceConsumerId) : 0;
    report.jobId = static_cast<uint64_t>(m_initData->jobId);
    report.subClient = m_initData->subClient;
    // The exchange lets a single caller see 0, even with several threads reporting, so the total
    // goes out in the first report and later ones carry 0.
    if (!m_filesToRestoreReported.exchange(1)) {
        if (m_unix->m_bUseKalvorFactory && getAppType() == 106)
            report.numFilesToRestore = m_stats->getNumFilesToRestore();
        else
            report.numFilesToRestore = m_initData->numFiles;
    } else {
        report.numFilesToRestore = 0;
    }
    // Block-level live restores override that total. Kind 0 adds 20 to the job's progress and
    // reports 0 files; any other kind sets progress to 100 and reports the files handled, so 3
    // succeeded, 1 skipped and 1 failed give 5.
    if (m_unix->IsFsBlockLevelLiveRestore()) {
        if (reportKind == 0) {
            if (m_jobClient && m_jobClient->addJobProgress(20))
                FSR_LOG(2, "Block Level Live Restore: approximated JM progress more by [%d]", 20);
            else
                FSR_LOG(-1, "Block Level Live Restore: approximating job progress failed");
            report.numFilesToRestore = 0;
        } else {
            report.numFilesToRestore =
                m_stats->getNumFilesSucceeded() + m_stats->getNumFilesSkipped() + m_stats->getNumFilesFailed();
            if (m_jobClient)
                m_jobClient->updateJobProgress(100);
        }
    }
    report.numSucceeded = m_stats->getNumFilesSucceeded();
    report.numSkipped = m_stats->getNumFilesSkipped();
    report.numFailed = m_stats->getNumFilesFailed();
    // Adding the current file's sizes lets the byte counts advance before that file is counted as
    // succeeded.
    report.compBytes = m_stats->getNumCompBytesSucceeded() + m_stats->getCurrFileCompSize();
    report.bytes = m_stats->getNumBytesSucceeded() + m_stats->getCurrFileSize();
    report.reportKind = reportKind;
    return CYbError::Success();
}

// Success means the report was built; the result of sendMsgToFIR is not examined.
CYbError FqnRestore::SendRestoreProgress_5_9(int reportKind)
{
    FSRProgressReport_5_9 report;
    CYbError err = PopulateRestoreProgress_5_9(reportKind, report);
    if (err.IsError())
        return err.Push(FXLOC);
    zbsDatabuf data;
    data.len = FSR_LEN_PROGRESS_5_9;
    data.buf = &report;
    sendMsgToFIR(FSR_MSG_PROGRESS_REPORT_5_9, &data);
    return CYbError::Success();
}

CYbError FqnRestore::PopulateRestoreProgress_11_14(int reportKind, FSRProgressReport_11_14& report)
{
    // The base goes first because its check also guarantees that m_stats is set for the lines
    // below.
    CYbError err = PopulateRestoreProgress_5_9(reportKind, report.base);
    if (err.IsError())
        return err.Push(FXLOC);
    report.objectsProcessed = m_stats->getObjectsProcessed();
    // Unlike the base's total, this count is filled in every report.
    report.numFilesToRestore2 = m_stats->getNumFilesToRestore();
    report.reserved96 = report.reserved104 = report.reserved112 = 0;
    return CYbError::Success();
}

CYbError FqnRestore::SendRestoreProgress_11_14(int reportKind)
{
    FSRProgressReport_11_14 report;
    CYbError err = PopulateRestoreProgress_11_14(reportKind, report);
    if (err.IsError())
        return err.Push(FXLOC);
    zbsDatabuf data;
    data.len = FSR_LEN_PROGRESS_11_14;
    data.buf = &report;
    sendMsgToFIR(FSR_MSG_PROGRESS_REPORT_11_14, &data);
    return CYbError::Success();
}
