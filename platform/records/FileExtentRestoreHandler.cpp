/*
 * Holds restore reports for container files and their extents in memory, keyed by name and
 * version, and derives from them the outcome that is written out or shown to visitors. The update
 * methods store copies; finalReport then judges a container from its own report and its extents
 * without altering the entry, and both Flush and ForEachContainer use it, so they judge by the
 * same rules. Initialize must come first, as updates, queries and flushing return an error until
 * then. One mutex guards the state but is released before file output and visitor calls. The name
 * converter at the end maps a file name and extent number to a path and back.
 */
#include "platform/records/FileExtentRestoreHandler.h"

#include "common/FdText.h"
#include "platform/records/LogWriter.h"
#include "platform/host/ThreadIds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace FILEEXTENT_RESTORE {

namespace {

constexpr int kWin32NotReady = 0x15;
constexpr int kWin32NotFound = 0x490;
constexpr int kWin32InvalidParameter = 0x57;
// An extent failure that carries no code of its own still fails its container.
constexpr uint32_t kItemFailed = 0x1700003e;

} // namespace

// Reads no state, so it can be called with the lock held; the location comes from the caller so
// that the error points at the refused method.
CYbError CFileExtentRestoreHandler::notReady(const FXCodeLocation& location) const
{
    return FXErrorUtil::ErrorWin32(location, kWin32NotReady, "FileExtent restore handler not initialized");
}

CYbError CFileExtentRestoreHandler::Initialize(const std::string& resultsDir, bool distributed, Sender sender,
                                               MessageHandler handler, int32_t formatVersion)
{
    // Checked before anything is stored, so a refused call leaves earlier settings alone; it also
    // makes the back() call below valid.
    if (resultsDir.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, kWin32InvalidParameter, "No results directory for the FileExtent records");
    std::lock_guard<std::mutex> g(m_lock);
    m_resultsDir = resultsDir;
    // The report path is formed by plain concatenation, so "/r" and "/r/" must both end up as
    // "/r/".
    if (m_resultsDir.back() != '/')
        m_resultsDir += '/';
    m_distributed = distributed;
    m_sender = std::move(sender);
    m_messageHandler = std::move(handler);
    m_formatVersion = formatVersion;
    m_initialized = true;
    return CYbError::Success();
}

bool CFileExtentRestoreHandler::IsInitialized() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_initialized;
}

bool CFileExtentRestoreHandler::IsDistributed() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_distributed;
}

size_t CFileExtentRestoreHandler::ContainerCount() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_containers.size();
}

std::string CFileExtentRestoreHandler::ReportFilePath() const
{
    std::lock_guard<std::mutex> g(m_lock);
    // The empty test keeps a call made before Initialize from returning a bare file name.
    return m_resultsDir.empty() ? std::string() : m_resultsDir + kReportFileName;
}

CYbError CFileExtentRestoreHandler::UpdateContainerItem(const std::string& name, uint32_t version,
                                                        const ContainerReportPtr& report)
{
    if (!report)
        return FXErrorUtil::ErrorWin32(FXLOC, kWin32InvalidParameter, "No report for container file=%s", name.c_str());
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_initialized)
        return notReady(FXLOC);
    ContainerEntry& entry = m_containers[Key(name, version)];
    // Stores a copy, so later changes to the fields of the caller's report do not reach the entry.
    // Objects the report points to are still shared.
    entry.report = std::make_shared<CFileExtentContainerItemRestoreReport>(*report);
    entry.reported = true;
    // The serial records the order of reporting, not of versions: reporting an old version again
    // makes it the latest.
    entry.reportSerial = ++m_reportSerial;
    m_dirty = true;
    return CYbError::Success();
}

CYbError CFileExtentRestoreHandler::UpdateExtentItem(const std::string& name, uint32_t version,
                                                     const ExtentReportPtr& report)
{
    if (!report)
        return FXErrorUtil::ErrorWin32(FXLOC, kWin32InvalidParameter, "No report for an extent of file=%s", name.c_str());
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_initialized)
        return notReady(FXLOC);
    ContainerEntry& entry = m_containers[Key(name, version)];
    // An extent can arrive before its container's report. The blank report gives finalReport
    // something to copy, while reported is not set here, so the queries go on treating the
    // container as absent.
    if (!entry.report)
        entry.report = std::make_shared<CFileExtentContainerItemRestoreReport>();
    // A repeated extent number replaces the earlier report, so a retried extent counts by its last
    // result.
    entry.extents[report->extentNumber] = *report;
    m_dirty = true;
    return CYbError::Success();
}

CYbError CFileExtentRestoreHandler::QueryContainerItem(const std::string& name, uint32_t version,
                                                       ContainerReportPtr& report)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_initialized)
        return notReady(FXLOC);
    auto it = m_containers.find(Key(name, version));
    if (it == m_containers.end() || !it->second.reported)
        return FXErrorUtil::ErrorErrNo(FXLOC, ENOENT, "No FileExtent record for container file=%s version=%u",
                                       name.c_str(), version);
    // Hands out a copy, which the caller can read after the lock is gone while updates replace the
    // stored one.
    report = std::make_shared<CFileExtentContainerItemRestoreReport>(*it->second.report);
    return CYbError::Success();
}

CYbError CFileExtentRestoreHandler::QueryContainerSkipped(const std::string& name, uint32_t version, bool& skipped,
                                                          int& reason)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_initialized)
        return notReady(FXLOC);
    // An unknown container counts as not skipped and is no error; reason is written only when
    // skipped comes back true.
    skipped = false;
    auto it = m_containers.find(Key(name, version));
    if (it != m_containers.end() && it->second.reported && it->second.report->status == SKIPPED) {
        skipped = true;
        reason = static_cast<int>(it->second.report->errorCode);
    }
    return CYbError::Success();
}

CYbError CFileExtentRestoreHandler::QueryLatestContainerVersion(const std::string& name, uint32_t& version)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_initialized)
        return notReady(FXLOC);
    uint64_t latest = 0;
    // Starts at the lowest version of the name and walks its neighbours in the map. If versions 1,
    // 2 and 5 were reported with serials 7, 9 and 8, the result is version 2, not 5.
    for (auto it = m_containers.lower_bound(Key(name, 0)); it != m_containers.end() && it->first.first == name; ++it) {
        if (it->second.reported && it->second.reportSerial > latest) {
            latest = it->second.reportSerial;
            version = it->first.second;
        }
    }
    // Serials are incremented before they are stored, which leaves 0 free to mean that no report
    // was found; version is then untouched.
    if (latest == 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, ENOENT, "No FileExtent record for container file=%s", name.c_str());
    return CYbError::Success();
}

ContainerReportPtr CFileExtentRestoreHandler::finalReport(const ContainerEntry& entry)
{
    // The changes below go to a copy, so the entry keeps its raw status and can be judged anew
    // when more extents arrive.
    auto out = std::make_shared<CFileExtentContainerItemRestoreReport>(*entry.report);
    if (!entry.reported || out->status == SKIPPED)
        return out;
    if (out->status == PROGRESSING && out->restoredFilePath.empty())
        return out; // the container's end of file never came
    // Failure is tracked apart from its code because a failed extent may carry code 0.
    uint32_t firstFailure = 0;
    bool anyFailed = false;
    for (const auto& [number, extent] : entry.extents) {
        (void)number;
        if (extent.status == FAILED) {
            if (!anyFailed)
                firstFailure = extent.errorCode;
            anyFailed = true;
        }
    }
    if (out->status == FAILED || out->status == SUCCESS)
        return out;
    // Every number below the count once; numbers past it never stand in
    // for missing ones.
    uint64_t expected = out->numExtents;
    const uint64_t extentSize = out->attributes ? out->attributes->GetExtentSize() : 0;
    // Without a stated count, the number is the file size divided by the extent size, rounded up:
    // size 10 with extents of 4 gives (10 + 3) / 4 = 3. If the extent size is unknown too,
    // UINT64_MAX marks the count as unknowable and the container cannot pass as complete. An empty
    // file expects 0 extents and is complete without one.
    if (expected == 0 && out->fileSize > 0)
        expected = extentSize > 0 ? (out->fileSize + extentSize - 1) / extentSize : UINT64_MAX;
    uint64_t present = 0;
    // Extent numbers start at 0. With 3 expected, extents 0, 1 and 7 give a count of 2, and the
    // container fails.
    for (const auto& [number, extent] : entry.extents)
        if (number < expected && (extent.status == SUCCESS || extent.status == PROGRESSING))
            ++present;
    const bool complete = expected != UINT64_MAX && present == expected;
    if (anyFailed || !complete) {
        out->status = FAILED;
        // The fallback code serves two cases: a first failed extent with code 0, and extents that
        // are missing though none failed.
        out->errorCode = firstFailure != 0 ? firstFailure : kItemFailed;
        // Deletion is enabled only for a file the restore itself created, so one that existed
        // before is not marked. The action is cloned because the copied report still points to the
        // stored one; setting the flag there would outlast this judgement, even if a later extent
        // completes the file.
        if (!out->restoredFilePath.empty() && out->postProcessAction && out->postProcessAction->IsCreatedFile()) {
            auto action = std::make_shared<CFileExtentRestoredItemPostProcessAction>(*out->postProcessAction);
            action->EnableFileDelete();
            out->postProcessAction = action;
        }
    } else {
        out->status = SUCCESS;
        out->errorCode = 0;
    }
    return out;
}

CYbError CFileExtentRestoreHandler::Flush()
{
    std::string path;
    std::string text;
    {
        // The text is built under the lock and written after it, so updates do not wait for the
        // disk.
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_initialized)
            return notReady(FXLOC);
        if (!m_dirty)
            return CYbError::Success();
        path = m_resultsDir + kReportFileName;
        text = "# FileExtent records, format " + std::to_string(m_formatVersion) + "\n";
        for (const auto& [key, entry] : m_containers) {
            ContainerReportPtr r = finalReport(entry);
            // Holds the numbers and the status name; the file names have no fixed length and are
            // appended to the string directly.
            char line[256];
            std::snprintf(line, sizeof line, "container\t%u\t%s\t%u\t%d\t%" PRIu64 "\t%zu\t", key.second,
                          RestoreStatusName(r->status), r->errorCode, r->taskId, r->numExtents, entry.extents.size());
            text += line;
            text += key.first;
            text += '\t';
            text += r->restoredFilePath;
            text += '\n';
        }
        // Cleared in the same locked section that took the snapshot. An update arriving during the
        // write sets it again and is picked up by the next Flush; the failure paths below set it
        // again for a retry.
        m_dirty = false;
    }
    // Writing beside the target and renaming over it means a reader finds the old report or the
    // new one, not a half-written file.
    const std::string tmp = path + ".tmp";
    // The report is the process's, whichever thread flushes it.
    ZbThreadIds::AsProcess asProcess;
    // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, so the truncation
    // cannot hit the link's target.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        // Saved at once, since later calls may overwrite errno.
        int err = errno;
        std::lock_guard<std::mutex> g(m_lock);
        m_dirty = true;
        return FXErrorUtil::ErrorErrNo(FXLOC, err, "Cannot write the FileExtent records [%s]: %s", tmp.c_str(),
                                       std::strerror(err));
    }
    bool ok = FsrWriteAll(fd, text.data(), text.size());
    int err = ok ? 0 : errno;
    // close stands first in the test so that it runs after a failed write as well. It can itself
    // report a delayed write error, which is kept only if no earlier one exists.
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        std::lock_guard<std::mutex> g(m_lock);
        m_dirty = true;
        return FXErrorUtil::ErrorErrNo(FXLOC, err, "Cannot write the FileExtent records [%s]: %s", path.c_str(),
                                       std::strerror(err));
    }
    return CYbError::Success();
}

CYbError CFileExtentRestoreHandler::ForEachContainer(const Visitor& visitor)
{
    std::vector<std::pair<Key, ContainerReportPtr>> finals;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_initialized)
            return notReady(FXLOC);
        for (const auto& [key, entry] : m_containers) {
            // Containers known only through their extents are left out here, though Flush does
            // list them.
            if (entry.reported)
                finals.emplace_back(key, finalReport(entry));
        }
    }
    // The visitor runs without the lock: it records results and may call back.
    for (const auto& [key, report] : finals) {
        if (!visitor)
            break;
        CYbError err = visitor(key.first, key.second, report);
        // A failing visitor is logged and the remaining containers are still visited, so the
        // returned success does not mean that each visit succeeded.
        if (err.IsError())
            FSR_LOG(-1, "FileExtent visit of [%s] failed: %s", key.first.c_str(),
                    err.AsString(eErrorOutputOneLine).c_str());
    }
    return CYbError::Success();
}

// Changes nothing: it succeeds as soon as one container has a report of its own, and extents alone
// are not enough.
CYbError CFileExtentRestoreHandler::PrepareAttributePhase()
{
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_initialized)
        return notReady(FXLOC);
    for (const auto& [key, entry] : m_containers) {
        (void)key;
        if (entry.reported)
            return CYbError::Success();
    }
    return FXErrorUtil::ErrorWin32(FXLOC, kWin32NotFound, "No FileExtent container to finish");
}

} // namespace FILEEXTENT_RESTORE

// Splits "/a/b/0000001f" into "/a/b" and 31 and returns 1; on 0 both outputs are untouched. The
// test is purely one of form, so "/data/cafe" also reads as extent 51966 of "/data".
int ExtentNameConverter::GetFileNameAndExtentNumber(const std::string& name, std::string& fileName,
                                                    uint64_t& extentNumber)
{
    const size_t slash = name.find_last_of('/');
    // A slash at position 0 would leave an empty file name.
    if (slash == std::string::npos || slash == 0)
        return 0;
    const std::string digits = name.substr(slash + 1);
    // Sixteen hex digits fill exactly 64 bits, so the shifts below cannot push a digit out.
    if (digits.empty() || digits.size() > 16)
        return 0;
    uint64_t value = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return 0;
        value = (value << 4) | static_cast<uint64_t>(d);
    }
    fileName = name.substr(0, slash);
    extentNumber = value;
    return 1;
}

std::string ExtentNameConverter::MakeExtentName(const std::string& fileName, uint64_t extentNumber)
{
    char digits[17];
    // Eight digits are a minimum, not a limit: 31 gives "0000001f", and larger numbers grow to 16
    // digits, which with the NUL fills the buffer.
    std::snprintf(digits, sizeof digits, "%08" PRIx64, extentNumber);
    std::string out = fileName;
    // A trailing slash is not doubled, but it is lost on the way back: "/a/" and "/a" give the
    // same extent name, which splits into "/a".
    if (out.empty() || out.back() != '/')
        out += '/';
    return out + digits;
}
