#include "tools/peer/ControllingPeer.h"
#include "tools/peer/VtlSeeks.h"
#include "tools/peer/ExtentOption.h"
#include "tools/peer/UnreadableItem.h"

#include "common/FdText.h"
#include "common/FsrMessageCodes.h"
#include "common/FsrRecords.h"
#include "platform/store/ArchiveFile.h"
#include "platform/store/ArchiveStore.h"
#include "platform/messaging/CZbNetwork.h"
#include "platform/records/TaskOptions.h"
#include "platform/records/ZBPlatformInfo.h"
#include "common/KJFileHeader.h"
#include "common/PipelineBuffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace fsrpeer {

bool PathCovers(const std::string& selected, const std::string& path)
{
    std::string sel = selected;
    while (sel.size() > 1 && sel.back() == '/')
        sel.pop_back();
    if (path == sel)
        return true;
    if (sel.back() != '/')
        sel += '/';
    return path.compare(0, sel.size(), sel) == 0;
}

namespace {
// Seek entries per seek message; the session counts messages, not entries.
constexpr size_t kSeeksPerMessage = 512;
// Seek flags of a delete entry.
constexpr uint64_t kSeekDir = 0x4;
constexpr uint64_t kSeekSyncDelete = 0x200;

// The change time an item's file header records; the item starts at
// `offset` with its pre-headers, if any. 0 when it cannot be read.
uint64_t headerChangeTime(ArchiveFileReader& reader, uint64_t offset)
{
    uint64_t at = offset;
    for (int i = 0; i < 8; ++i) {
        std::vector<unsigned char> buf;
        uint32_t type = 0;
        uint32_t length = 0;
        if (reader.readAt(at, buf, type, length) != ArchiveReadResult::Ok)
            return 0;
        if (type == PL_FS_HDR) {
            KJFileHeader header;
            if (buf.size() < PL_BUFFER_HEADER_SIZE ||
                !FsrConvertKJFileHeaderChecked(buf.data() + PL_BUFFER_HEADER_SIZE, length, &header))
                return 0;
            return header.h_ctime;
        }
        at += PL_BUFFER_HEADER_SIZE + static_cast<uint64_t>(length);
    }
    return 0;
}

// Fills the selection of an archive from its whole index: one entry per
// offset, in archive order.
void selectEntries(const std::vector<ArchiveIndexEntry>& index, const std::vector<std::string>* paths,
                   std::vector<bool>* found, ArchivePlan& ap)
{
    std::set<uint64_t> offsets;
    for (const ArchiveIndexEntry& e : index) {
        bool covered = paths == nullptr;
        for (size_t i = 0; paths != nullptr && i < paths->size(); ++i)
            if (PathCovers((*paths)[i], e.path)) {
                (*found)[i] = true;
                covered = true;
            }
        if (!covered)
            continue;
        if (!IsExtentIndexEntry(e))
            ++ap.items;
        if (offsets.insert(e.offset).second)
            ap.selected.push_back(e);
    }
    std::sort(ap.selected.begin(), ap.selected.end(),
              [](const ArchiveIndexEntry& x, const ArchiveIndexEntry& y) { return x.offset < y.offset; });
}

}  // namespace

bool JobPlan::nothingSelected() const
{
    if (archives.empty())
        return false;
    for (const ArchivePlan& a : archives)
        if (a.all || a.items != 0)
            return false;
    return true;
}

bool JobPlan::hasContainers() const
{
    for (const ArchivePlan& a : archives)
        if (a.hasContainers)
            return true;
    return false;
}

bool PlanJob(const Job& job, JobPlan& plan, std::string& error)
{
    plan = JobPlan();
    ArchiveStore store(job.store);
    for (const JobArchive& a : job.archives) {
        ArchivePlan ap;
        ap.all = a.all;
        CYbError err = store.findEntry(a.id, ap.entry);
        if (err.IsError()) {
            if (FXErrorUtil::IsErrNo(err, ENOENT))
                error = "archive " + std::to_string(a.id) + " is not in the store " + job.store;
            else
                error = err.GetText();
            return false;
        }
        // The version-10 forms ask for every item by its index entry, so
        // that the session can decide on each before anything is read.
        // So do tape archives: the data is not read here at all.
        const bool byEntry = !a.all || !job.seekForm.empty() || ap.entry.name == "IBMVTL";
        if (!byEntry) {
            err = store.countIndexEntries(a.id, ap.items);
            if (err.IsError()) {
                error = "the index of archive " + std::to_string(a.id) + " cannot be read: " + err.GetText();
                return false;
            }
            // One reading of the index serves the extent count and the
            // container question; an index that cannot be parsed has neither.
            uint64_t extents = 0;
            bool containers = false;
            if (!store.scanIndex(a.id, [&](const ArchiveIndexEntry& e) {
                         extents += IsExtentIndexEntry(e) ? 1 : 0;
                         containers = containers || IsContainerIndexEntry(e);
                     }).IsError()) {
                ap.items -= std::min(ap.items, extents);
                ap.hasContainers = containers;
            }
        } else {
            std::vector<ArchiveIndexEntry> index;
            err = store.readIndex(a.id, index);
            if (err.IsError()) {
                error = "the index of archive " + std::to_string(a.id) + " cannot be read: " + err.GetText();
                return false;
            }
            ap.hasContainers = HasContainerEntry(index);
            ap.all = false;
            std::vector<bool> found(a.select.size(), false);
            selectEntries(index, a.all ? nullptr : &a.select, &found, ap);
            for (size_t i = 0; i < a.select.size() && !a.all; ++i)
                if (!found[i])
                    plan.notInArchive.push_back({a.id, a.select[i]});
            if (job.seekForm == "v10v2") {
                ArchiveFileReader reader;
                if (!reader.open(store.archiveFilePath(a.id)).IsError())
                    for (const ArchiveIndexEntry& e : ap.selected)
                        ap.changeTimes.push_back(headerChangeTime(reader, e.offset));
                ap.changeTimes.resize(ap.selected.size(), 0);
            }
        }
        plan.items += ap.items;
        plan.archives.push_back(std::move(ap));
    }
    return true;
}

struct ControllingPeer::State {
    std::mutex lock;
    std::condition_variable changed;
    std::map<uint64_t, int> pending;  // answers received and not yet taken
    bool closed = false;
    bool jobFailure = false;
    bool sessionEnded = false;
    Progress progress;
    uint64_t errorReports = 0;
    uint64_t archivesOpened = 0;
    uint64_t archivesReverted = 0;
    bool jobStarted = false;     // the start-up data went to the session
    bool stopRequested = false;
    bool deletesSent = false;
    std::thread receiver;
    std::atomic<bool> stopping{false};
};

std::string ControllingPeer::ItemAt(const JobPlan& plan, uint64_t archive, uint64_t offset)
{
    for (const ArchivePlan& a : plan.archives) {
        if (a.entry.id != archive)
            continue;
        // The archive's whole index, read at the first report: read errors
        // are rare, and a job keeps no index of its own (a seek job only
        // what it selected).
        auto [it, added] = m_readIndexes.try_emplace(archive);
        if (added) {
            if (ArchiveStore(m_job.store).readIndex(archive, it->second).IsError())
                it->second.clear();
            std::stable_sort(it->second.begin(), it->second.end(),
                             [](const ArchiveIndexEntry& x, const ArchiveIndexEntry& y) { return x.offset < y.offset; });
        }
        return FsrUnreadableItemName(it->second, ArchiveStore(m_job.store).archiveFilePath(archive), offset);
    }
    return std::string();
}

ControllingPeer::ControllingPeer(CZbNetwork& connection, const Job& job)
    : m_conn(connection), m_job(job), m_state(new State)
{
}

ControllingPeer::~ControllingPeer()
{
    m_state->stopping = true;
    if (m_state->receiver.joinable())
        m_state->receiver.join();
    delete m_state;
}

bool ControllingPeer::WriteTaskOptions(const Job& job, std::string& error)
{
    const std::string path = EvRstTask::taskFilePath(job.jobId);
    const std::string dir = std::filesystem::path(path).parent_path().string();
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        // Refused the right to write (or to look) where it is: "make"
        // would send the user looking for something else.
        const int e = errno;
        const bool denied = e == EACCES || e == EPERM || e == EROFS;
        error = std::string(denied ? "cannot write the task directory " : "cannot make the task directory ") + dir +
                ": " + std::strerror(e);
        return false;
    }
    // Closed to everyone else through its own descriptor, whatever mode an
    // older version left it with; a link standing at its name is refused.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat dst {};
    if (dfd < 0 || ::fstat(dfd, &dst) != 0 || dst.st_uid != ::geteuid() ||
        ((dst.st_mode & 07777) != 0700 && ::fchmod(dfd, 0700) != 0)) {
        const int e = dfd < 0 ? errno : (dst.st_uid != ::geteuid() ? EPERM : errno);
        if (dfd >= 0)
            ::close(dfd);
        error = "the task directory " + dir + " cannot be closed to other users: " + std::strerror(e);
        return false;
    }
    ::close(dfd);
    // Task options may carry secrets: a new file only its owner reads, made
    // whole under a temporary name and renamed over whatever stood at the
    // name (a link there is replaced, never followed).
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot write the job's task options to " + path + ": " + std::strerror(errno);
        return false;
    }
    const std::string text = JobTaskOptions(job).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    bool ok = ::fchmod(fd, 0600) == 0 && FsrWriteAll(fd, text.data(), text.size());
    int err = ok ? 0 : errno;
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
        error = "cannot write the job's task options to " + path + ": " + std::strerror(err ? err : EIO);
        return false;
    }
    return true;
}

void ControllingPeer::RemoveTaskOptions(long long jobId)
{
    ::unlink(EvRstTask::taskFilePath(jobId).c_str());
}

bool ControllingPeer::stopRequested() const
{
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->stopRequested;
}

void ControllingPeer::requestStop()
{
    {
        std::lock_guard<std::mutex> g(m_state->lock);
        if (m_state->stopRequested)
            return;
        m_state->stopRequested = true;
        m_state->changed.notify_all();
        // Before start-up the session would take a stop for its start-up
        // data; run() sees the flag and starts nothing.
        if (!m_state->jobStarted)
            return;
    }
    m_conn.Send(FSR_MSG_STOP);
}

bool ControllingPeer::sendAndAwait(uint64_t code, const void* record, size_t length, uint64_t okCode, const char* what)
{
    if (m_conn.Send(code, record, length).IsError())
        return false;
    std::unique_lock<std::mutex> g(m_state->lock);
    auto ready = [&] {
        return m_state->pending[okCode] > 0 || m_state->pending[FSR_MSG_FAILURE] > 0 || m_state->closed ||
               m_state->jobFailure;
    };
    if (!m_state->changed.wait_for(g, m_timeout, ready))
        return false;
    if (m_state->pending[okCode] > 0) {
        --m_state->pending[okCode];
        return true;
    }
    if (m_state->pending[FSR_MSG_FAILURE] > 0)
        --m_state->pending[FSR_MSG_FAILURE];
    (void)what;
    return false;
}

bool ControllingPeer::runArchive(const ArchivePlan& archive)
{
    FSROpenArchive open;
    open.archiveFirstId = 2;
    open.archiveGroupId = archive.entry.archiveGroupId;
    open.archiveId = archive.entry.id;
    open.copyId = archive.entry.copyId;
    if (!sendAndAwait(FSR_MSG_OPEN_ARCHIVE, &open, sizeof open, FSR_MSG_SUCCESS, "archive open"))
        return false;
    // A revert job's open put the volumes back to the archive's snapshots:
    // there is nothing to ask for, only the close.
    const bool reverted = IsRevertJob(m_job);
    {
        std::lock_guard<std::mutex> g(m_state->lock);
        ++m_state->archivesOpened;
        if (reverted)
            ++m_state->archivesReverted;
    }
    if (reverted) {
        if (m_conn.Send(FSR_MSG_CLOSE_ARCHIVE).IsError())
            return false;
        return sendAndAwait(FSR_MSG_WAIT_ARCHIVE_CLOSED, nullptr, 0, FSR_MSG_WAIT_ARCHIVE_CLOSED, "archive close");
    }

    // After a stop the opened archive is still closed in order, so that the
    // session's reader ends and the job ends by its restore end.
    const bool stopped = stopRequested();
    // A tape archive is asked for only by its version-10 seeks: the old
    // form would end the job.
    const bool tape = archive.entry.name == "IBMVTL";
    if (tape) {
        if (!stopped && !sendTapeSeeks(archive))
            return false;
    } else if (!stopped && (!m_job.seekForm.empty() || (!m_job.deletes.empty() && !m_state->deletesSent))) {
        if (!sendVersion10Seeks(archive))
            return false;
    }
    if (!stopped && archive.all) {
        if (m_conn.Send(FSR_MSG_READ_ALL).IsError())
            return false;
    } else if (!stopped && m_job.seekForm.empty() && !tape) {
        const std::vector<ArchiveIndexEntry>& entries = archive.selected;
        std::vector<FSRSeekArchive> seeks(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            seeks[i].offset = entries[i].offset;
            seeks[i].flags = entries[i].flags;
            // The record is only read while it is sent.
            seeks[i].name = const_cast<char*>(entries[i].path.c_str());
        }
        for (size_t start = 0; start < seeks.size() && !stopRequested(); start += kSeeksPerMessage) {
            FSRSeekArchiveArray arr;
            arr.count = static_cast<uint32_t>(std::min(kSeeksPerMessage, seeks.size() - start));
            arr.entries = &seeks[start];
            if (m_conn.Send(FSR_MSG_SEEK_TO_OFFSET, &arr, FSR_LEN_SEEK_ARRAY_FWD).IsError())
                return false;
        }
    }
    if (m_conn.Send(FSR_MSG_CLOSE_ARCHIVE).IsError())
        return false;
    return sendAndAwait(FSR_MSG_WAIT_ARCHIVE_CLOSED, nullptr, 0, FSR_MSG_WAIT_ARCHIVE_CLOSED, "archive close");
}

bool ControllingPeer::sendTapeSeeks(const ArchivePlan& archive)
{
    std::string metadata = FsrVtlSeekMetadata(ArchiveStore(m_job.store), archive.entry, 0);
    std::vector<FSRSeekArchive_10> entries(archive.selected.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const ArchiveIndexEntry& x = archive.selected[i];
        entries[i].offset = x.offset;
        entries[i].flags = x.flags;
        entries[i].size = x.size;
        entries[i].linkValue = x.mtime;
        // The records are only read while they are sent.
        entries[i].path = const_cast<char*>(x.path.c_str());
        entries[i].metadata = metadata.empty() ? nullptr : metadata.data();
    }
    for (size_t start = 0; start < entries.size() && !stopRequested(); start += kSeeksPerMessage) {
        FSRSeekArchiveArray_10 arr;
        arr.count = static_cast<uint32_t>(std::min(kSeeksPerMessage, entries.size() - start));
        arr.entries = &entries[start];
        if (m_conn.Send(FSR_MSG_SEEK_TO_OFFSET_10, &arr, FSR_LEN_SEEK_ARRAY_FWD).IsError())
            return false;
    }
    return true;
}

bool ControllingPeer::sendVersion10Seeks(const ArchivePlan& archive)
{
    const bool v2 = m_job.seekForm == "v10v2";
    std::vector<FSRSeekArchive_10_V2> entries;
    if (!m_state->deletesSent) {
        m_state->deletesSent = true;
        for (const JobDelete& d : m_job.deletes) {
            FSRSeekArchive_10_V2 e;
            e.base.flags = kSeekSyncDelete | (d.directory ? kSeekDir : 0);
            // The record is only read while it is sent.
            e.base.path = const_cast<char*>(d.path.c_str());
            entries.push_back(e);
        }
    }
    if (!m_job.seekForm.empty()) {
        for (size_t i = 0; i < archive.selected.size(); ++i) {
            const ArchiveIndexEntry& x = archive.selected[i];
            FSRSeekArchive_10_V2 e;
            e.base.offset = x.offset;
            e.base.linkname = const_cast<char*>(x.path.c_str());
            e.base.flags = x.flags;
            e.base.path = const_cast<char*>(x.path.c_str());
            e.base.linkValue = x.mtime;
            e.base.size = x.size;
            e.extra.backupCtime = i < archive.changeTimes.size() ? archive.changeTimes[i] : 0;
            entries.push_back(e);
        }
    }
    std::vector<FSRSeekArchive_10> plain;
    if (!v2)
        for (const FSRSeekArchive_10_V2& e : entries)
            plain.push_back(e.base);
    for (size_t start = 0; start < entries.size() && !stopRequested(); start += kSeeksPerMessage) {
        const uint32_t count = static_cast<uint32_t>(std::min(kSeeksPerMessage, entries.size() - start));
        CYbError err;
        if (v2) {
            FSRSeekArchiveArray_10_V2 arr;
            arr.count = count;
            arr.entries = &entries[start];
            err = m_conn.Send(FSR_MSG_SEEK_TO_OFFSET_10_V2, &arr, FSR_LEN_SEEK_ARRAY_FWD);
        } else {
            FSRSeekArchiveArray_10 arr;
            arr.count = count;
            arr.entries = &plain[start];
            err = m_conn.Send(FSR_MSG_SEEK_TO_OFFSET_10, &arr, FSR_LEN_SEEK_ARRAY_FWD);
        }
        if (err.IsError())
            return false;
    }
    return true;
}

Outcome ControllingPeer::run()
{
    JobPlan plan;
    std::string error;
    if (!PlanJob(m_job, plan, error)) {
        Outcome outcome;
        outcome.error = error;
        return outcome;
    }
    return run(plan);
}

Outcome ControllingPeer::run(const JobPlan& plan)
{
    Outcome outcome;
    auto started = std::chrono::steady_clock::now();
    State& st = *m_state;
    outcome.notInArchive = plan.notInArchive;
    // A replayed delete gets a result of its own, like an item.
    const uint64_t numFiles = plan.items + m_job.deletes.size();

    st.receiver = std::thread([this, &st, &plan] {
        while (!st.stopping) {
            uint64_t code = 0;
            zbsDatabuf_v2 buf;
            bool timedOut = false;
            if (m_conn.ReceiveXDRMessage(&code, &buf, nullptr, 0, 1, timedOut).IsError()) {
                if (timedOut)
                    continue;
                if (m_conn.isBroken()) {
                    std::lock_guard<std::mutex> g(st.lock);
                    st.closed = true;
                    st.changed.notify_all();
                    return;
                }
                continue;
            }
            Progress snapshot;
            bool report = false;
            // An item the archive cannot deliver is named from the index,
            // by archive and offset, before the lock is taken.
            std::string unreadable;
            if (code == FSR_MSG_ERROR_REPORT)
                if (auto* r = static_cast<FSRErrorReport*>(buf.getDataBuffer()))
                    unreadable = ItemAt(plan, r->archiveFileId.archiveId, r->offset);
            {
                std::lock_guard<std::mutex> g(st.lock);
                switch (code) {
                case FSR_MSG_RESTORE_ITEM:
                    if (auto* item = static_cast<FSRRestoreItem*>(buf.getDataBuffer()); item && item->name)
                        st.progress.currentItem = item->name;
                    report = true;
                    break;
                case FSR_MSG_PROGRESS_REPORT_5_9:
                case FSR_MSG_PROGRESS_REPORT_11_14:
                    if (auto* p = static_cast<FSRProgressReport_5_9*>(buf.getDataBuffer())) {
                        if (p->numFilesToRestore)
                            st.progress.toRestore = p->numFilesToRestore;
                        st.progress.succeeded = p->numSucceeded;
                        st.progress.skipped = p->numSkipped;
                        st.progress.failed = p->numFailed;
                        st.progress.bytes = p->bytes;
                    }
                    report = true;
                    break;
                case FSR_MSG_ERROR_REPORT:
                    ++st.errorReports;
                    if (auto* r = static_cast<FSRErrorReport*>(buf.getDataBuffer())) {
                        // The item cannot be read: let the session record it
                        // failed, under its name when the index knows it.
                        FSRErrorReport answer = *r;
                        char unknown[] = "(unreadable item)";
                        answer.path = unreadable.empty() ? unknown : unreadable.data();
                        m_conn.Send(FSR_MSG_ERROR_REPORT_7_0, &answer, FSR_LEN_ERROR_REPORT);
                    }
                    break;
                case FSR_MSG_JOB_FAILURE:
                    st.jobFailure = true;
                    break;
                case FSR_MSG_RESTORE_END:
                    st.sessionEnded = true;
                    break;
                default:
                    break;
                }
                ++st.pending[code];
                snapshot = st.progress;
                st.changed.notify_all();
            }
            if (report && m_onProgress)
                m_onProgress(snapshot);
        }
    });

    auto finish = [&](bool ok, const std::string& error) {
        std::unique_lock<std::mutex> g(st.lock);
        if (ok || (st.jobStarted && st.stopRequested)) {
            // The session reports the job's normal end after its restore
            // end; a stopped job ends with the connection, after the final
            // progress.
            st.changed.wait_for(g, m_timeout, [&] { return st.sessionEnded || st.closed; });
        }
        outcome.stopped = st.stopRequested;
        outcome.success = ok && st.sessionEnded && !st.jobFailure && !st.stopRequested;
        outcome.jobFailure = st.jobFailure;
        outcome.sessionLost = st.closed && !st.sessionEnded;
        outcome.progress = st.progress;
        outcome.errorReports = st.errorReports;
        outcome.archivesOpened = st.archivesOpened;
        outcome.archivesReverted = st.archivesReverted;
        if (!outcome.success && outcome.error.empty())
            outcome.error = !error.empty()       ? error
                            : st.stopRequested ? "the job was stopped"
                            : st.jobFailure    ? "the session reported a job failure"
                            : st.closed        ? "the session ended the job"
                                               : "the job did not end in time";
        outcome.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return outcome;
    };

    FSRInitData init;
    init.fenwoldNumber = 2;
    init.appNumber = 1;
    init.appType = m_job.appType;
    init.copyId = 1;
    init.sequenceNumber = 1;
    init.jobId = m_job.jobId;
    init.numFiles = numFiles;
    std::string client = m_job.clientName.empty() ? "client" : m_job.clientName;
    std::string source = m_job.sourceMachine.empty() ? client : m_job.sourceMachine;
    std::string subClient = m_job.subClient;
    std::string reserved = ReservedStringWithExtentOption(m_job, plan.hasContainers());
    init.sourceMachine = source.data();
    // A proxy-client job names the client the session restores through.
    std::string destMachine = m_job.proxyClientDestination.empty() ? client : m_job.proxyClientDestination;
    init.destMachine = destMachine.data();
    init.subClient = subClient.data();
    init.reservedString = reserved.empty() ? nullptr : reserved.data();
    bool startIt = false;
    {
        std::lock_guard<std::mutex> g(st.lock);
        st.progress.toRestore = numFiles;
        // A job stopped before it started is not started at all.
        startIt = !st.stopRequested;
        st.jobStarted = startIt;
    }
    if (!startIt)
        return finish(false, "the job was stopped before it started");
    if (!sendAndAwait(FSR_MSG_INIT_DATA, &init, sizeof init, FSR_MSG_SUCCESS, "start-up"))
        return finish(false, "the session refused the job at start-up");
    if (m_job.hasClientIds) {
        // Which clients the job is between: what decides cross-platform
        // stub handling.
        FSRInitDataVer2 v2;
        v2.sourceClientId = m_job.sourceClientId;
        v2.destClientId = m_job.destClientId;
        if (m_conn.Send(FSR_MSG_INIT_DATA_VER2, &v2, sizeof v2).IsError())
            return finish(false, "lost the session");
    }

    std::string dest = m_job.destination;
    FSRSetParams params;
    params.destPath = dest.data();
    params.numSrcPaths = m_job.sourcePaths.size();
    params.options = JobOptionWord(m_job);
    if (m_conn.Send(FSR_MSG_SET_PARAMS, &params, sizeof params).IsError())
        return finish(false, "lost the session");
    // A MySQL job's items are named to the session under the no-browse
    // marker, and so are its source paths: one component more to strip.
    const bool mysqlJob = m_job.appType == 104;
    for (size_t i = 0; i < m_job.sourcePaths.size(); ++i) {
        std::string path = m_job.sourcePaths[i].path;
        FSRSrcPath sp;
        sp.index = i;
        sp.stripLevel = m_job.sourcePaths[i].stripLevel;
        if (mysqlJob) {
            path = "/+NOBROWSE+" + (path.empty() || path[0] != '/' ? "/" + path : path);
            sp.stripLevel += 1;
        }
        sp.path = path.data();
        if (m_conn.Send(FSR_MSG_SRC_PATH, &sp, FSR_LEN_SRC_PATH).IsError())
            return finish(false, "lost the session");
    }
    // A MySQL restore is framed by the job start and end: the session makes
    // sure the server is down before any archive opens.
    if (mysqlJob && m_conn.Send(FSR_JOB_START).IsError())
        return finish(false, "lost the session");
    for (const ArchivePlan& a : plan.archives) {
        if (stopRequested())
            break;
        // An archive with nothing selected in it is not opened.
        if (!a.all && a.selected.empty())
            continue;
        if (!runArchive(a)) {
            std::lock_guard<std::mutex> g(st.lock);
            if (!st.closed && !st.jobFailure && !st.stopRequested)
                m_conn.Send(FSR_MSG_STOP);
            outcome.error = IsRevertJob(m_job) ? "the volumes of archive " + std::to_string(a.entry.id) +
                                                     " could not be reverted to its snapshots (the session's log "
                                                     "says why)"
                                               : "archive " + std::to_string(a.entry.id) + " could not be restored";
            break;
        }
    }
    bool ok = outcome.error.empty();
    if (mysqlJob && m_conn.Send(FSR_JOB_END).IsError() && ok)
        return finish(false, "lost the session");
    if (m_conn.Send(FSR_MSG_RESTORE_END).IsError() && ok)
        return finish(false, "lost the session");
    return finish(ok, outcome.error);
}

}  // namespace fsrpeer
