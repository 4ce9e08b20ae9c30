#include "tools/peer/ControllingPeer.h"

#include "common/FsrMessageCodes.h"
#include "common/FsrRecords.h"
#include "platform/ArchiveStore.h"
#include "platform/CZbNetwork.h"
#include "platform/TaskOptions.h"
#include "platform/ZBPlatformInfo.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace fsrpeer {

namespace {
// Seek entries per seek message; the session counts messages, not entries.
constexpr size_t kSeeksPerMessage = 512;

bool pathCovers(const std::string& selected, const std::string& path)
{
    if (path == selected)
        return true;
    std::string prefix = selected;
    if (prefix.empty() || prefix.back() != '/')
        prefix += '/';
    return path.compare(0, prefix.size(), prefix) == 0;
}
}  // namespace

struct ControllingPeer::State {
    std::mutex lock;
    std::condition_variable changed;
    std::map<uint64_t, int> pending;  // answers received and not yet taken
    bool closed = false;
    bool jobFailure = false;
    bool sessionEnded = false;
    Progress progress;
    uint64_t errorReports = 0;
    std::thread receiver;
    std::atomic<bool> stopping{false};
};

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
    std::string path = EvRstTask::taskFilePath(job.jobId);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::trunc);
    if (!out) {
        error = "cannot write the job's task options to " + path;
        return false;
    }
    out << JobTaskOptions(job).dump(2) << "\n";
    return static_cast<bool>(out);
}

void ControllingPeer::requestStop()
{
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

bool ControllingPeer::runArchive(const JobArchive& archive)
{
    ArchiveStore store(m_job.store);
    ArchiveCatalogEntry entry;
    if (store.findEntry(archive.id, entry).IsError())
        return false;

    FSROpenArchive open;
    open.archiveFirstId = 2;
    open.archiveGroupId = entry.archiveGroupId;
    open.archiveId = entry.id;
    open.copyId = entry.copyId;
    if (!sendAndAwait(FSR_MSG_OPEN_ARCHIVE, &open, sizeof open, FSR_MSG_SUCCESS, "archive open"))
        return false;

    if (archive.all) {
        if (m_conn.Send(FSR_MSG_READ_ALL).IsError())
            return false;
    } else {
        std::vector<ArchiveIndexEntry> index;
        store.readIndex(archive.id, index);
        std::set<uint64_t> offsets;
        std::map<uint64_t, const ArchiveIndexEntry*> byOffset;
        for (const ArchiveIndexEntry& e : index)
            for (const std::string& sel : archive.select)
                if (pathCovers(sel, e.path) && offsets.insert(e.offset).second)
                    byOffset[e.offset] = &e;
        std::vector<FSRSeekArchive> seeks;
        std::vector<std::string> names;
        names.reserve(byOffset.size());
        for (const auto& [offset, e] : byOffset) {
            FSRSeekArchive s;
            s.offset = offset;
            s.flags = e->flags;
            names.push_back(e->path);
            seeks.push_back(s);
        }
        for (size_t i = 0; i < seeks.size(); ++i)
            seeks[i].name = names[i].data();
        for (size_t start = 0; start < seeks.size(); start += kSeeksPerMessage) {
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

Outcome ControllingPeer::run()
{
    Outcome outcome;
    auto started = std::chrono::steady_clock::now();
    State& st = *m_state;

    // Items to restore, for the progress percentage.
    uint64_t numFiles = 0;
    {
        ArchiveStore store(m_job.store);
        for (const JobArchive& a : m_job.archives) {
            ArchiveCatalogEntry entry;
            if (store.findEntry(a.id, entry).IsError()) {
                outcome.error = "archive " + std::to_string(a.id) + " is not in the store " + m_job.store;
                return outcome;
            }
            if (a.all) {
                uint64_t count = 0;
                store.countIndexEntries(a.id, count);
                numFiles += count;
                continue;
            }
            std::vector<ArchiveIndexEntry> index;
            store.readIndex(a.id, index);
            for (const ArchiveIndexEntry& e : index) {
                for (const std::string& sel : a.select)
                    if (pathCovers(sel, e.path)) {
                        ++numFiles;
                        break;
                    }
            }
        }
    }

    st.receiver = std::thread([this, &st] {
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
                        // The item cannot be read: let the session record it failed.
                        FSRErrorReport answer = *r;
                        char unknown[] = "(unreadable item)";
                        answer.path = unknown;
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
        if (ok) {
            // The session reports the job's normal end after its restore end.
            st.changed.wait_for(g, m_timeout, [&] { return st.sessionEnded || st.closed; });
        }
        outcome.success = ok && st.sessionEnded && !st.jobFailure;
        outcome.jobFailure = st.jobFailure;
        outcome.progress = st.progress;
        outcome.errorReports = st.errorReports;
        if (!outcome.success && outcome.error.empty())
            outcome.error = !error.empty() ? error : st.jobFailure ? "the session reported a job failure"
                                                  : st.closed      ? "the session ended the job"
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
    std::string reserved = m_job.reservedString;
    init.sourceMachine = source.data();
    init.destMachine = client.data();
    init.subClient = subClient.data();
    init.reservedString = reserved.empty() ? nullptr : reserved.data();
    {
        std::lock_guard<std::mutex> g(st.lock);
        st.progress.toRestore = numFiles;
    }
    if (!sendAndAwait(FSR_MSG_INIT_DATA, &init, sizeof init, FSR_MSG_SUCCESS, "start-up"))
        return finish(false, "the session refused the job at start-up");

    std::string dest = m_job.destination;
    FSRSetParams params;
    params.destPath = dest.data();
    params.numSrcPaths = m_job.sourcePaths.size();
    params.options = JobOptionWord(m_job);
    if (m_conn.Send(FSR_MSG_SET_PARAMS, &params, sizeof params).IsError())
        return finish(false, "lost the session");
    for (size_t i = 0; i < m_job.sourcePaths.size(); ++i) {
        std::string path = m_job.sourcePaths[i].path;
        FSRSrcPath sp;
        sp.index = i;
        sp.stripLevel = m_job.sourcePaths[i].stripLevel;
        sp.path = path.data();
        if (m_conn.Send(FSR_MSG_SRC_PATH, &sp, FSR_LEN_SRC_PATH).IsError())
            return finish(false, "lost the session");
    }
    for (const JobArchive& a : m_job.archives) {
        if (!runArchive(a)) {
            std::lock_guard<std::mutex> g(st.lock);
            if (!st.closed && !st.jobFailure)
                m_conn.Send(FSR_MSG_STOP);
            outcome.error = "archive " + std::to_string(a.id) + " could not be restored";
            break;
        }
    }
    bool ok = outcome.error.empty();
    if (m_conn.Send(FSR_MSG_RESTORE_END).IsError() && ok)
        return finish(false, "lost the session");
    return finish(ok, outcome.error);
}

}  // namespace fsrpeer
