/*
 * Serves archive files from a local store: an open looks the file up in the catalog and starts a
 * restore head on it, and readBuffer then passes on that head's buffers one at a time. One head is
 * current; a successful open moves the earlier one to the retired list, and heads are freed only
 * with the reader. m_mu is held while head pointers are swapped or picked up, but reading,
 * shutdown and the counter callback run after it is released. The mutex is not recursive, so code
 * holding it must not call the locking methods here.
 */
#include "platform/store/ZBArchive.h"

#include "platform/store/ArchiveRestoreHead.h"
#include "platform/store/ArchiveStore.h"
#include "platform/records/JobClient.h"
#include "platform/records/LogWriter.h"
#include "platform/records/ZBPlatformInfo.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>

ZBArchive::ZBArchive(ZBJobCtrlClient* jobCtrl, bool, const char* name)
    : m_jobCtrl(jobCtrl), m_clientName(name ? name : "")
{
}

ZBArchive::~ZBArchive()
{
    // Inside a destructor this call binds to this class's closePipeline, even if a derived class
    // overrides it. It stops the heads before they are freed as members.
    closePipeline(nullptr, nullptr);
}

int ZBArchive::setOptions(uint64_t bits)
{
    std::lock_guard<std::mutex> g(m_mu);
    // Bits accumulate: 1 followed by 4 leaves 5.
    m_options |= bits;
    return 0;
}

uint64_t ZBArchive::getOptions() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_options;
}

std::string ZBArchive::getPreOpenOptions() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_preOpenOptions;
}

void ZBArchive::setStoreDirectory(const std::string& dir)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_storeDir = dir;
}

std::string ZBArchive::storeDirectory() const
{
    std::lock_guard<std::mutex> g(m_mu);
    // An empty m_storeDir selects the default, so setStoreDirectory("") goes back to it. Each open
    // asks anew; a head already started keeps its file.
    return m_storeDir.empty() ? ArchiveStore::defaultDirectory() : m_storeDir;
}

int ZBArchive::PreOpenArchiveFile(FSRPreOpenArchive* request)
{
    if (request == nullptr)
        return EINVAL;
    std::lock_guard<std::mutex> g(m_mu);
    // The local store keeps archive files of every kind alike; the options
    // are kept for the open that follows.
    m_preOpenOptions = request->options ? request->options : "";
    FSR_LOG(2, "Pre-open of an archive file of type %d", request->archiveFileType);
    return 0;
}

int ZBArchive::openArchiveFile(OpenArgs_t* args, OpenRet_t* ret)
{
    if (args == nullptr || ret == nullptr)
        return EINVAL;
    // storeDirectory() takes and releases m_mu itself, so it has to run outside the locked block
    // below.
    ArchiveStore store(storeDirectory());
    ArchiveCatalogEntry entry;
    CYbError err = store.findEntry(args->archiveFileId, entry);
    if (err.IsError()) {
        FSR_LOG(-1, "Cannot open archive file %" PRIu64 ": %s", args->archiveFileId,
                err.AsString(eErrorOutputOneLine).c_str());
        // An error may carry the number 0, which the caller would read as success, so ENOENT
        // replaces it; EIO does the same for a head that fails to start.
        return err.GetValue() ? err.GetValue() : ENOENT;
    }
    if (entry.archiveGroupId != args->archiveGroupId) {
        FSR_LOG(-1, "Archive file %" PRIu64 " belongs to archive group %" PRIu64 ", not to %" PRIu64,
                args->archiveFileId, entry.archiveGroupId, args->archiveGroupId);
        return EINVAL;
    }
    ArchiveRestoreHead::Identity id;
    id.archiveId = args->archiveFileId;
    id.archiveGroupId = args->archiveGroupId;
    id.fenwoldId = static_cast<uint32_t>(args->fenwoldId);
    const std::string headName = "store:" + store.directory() + ":" + std::to_string(args->archiveFileId);
    std::unique_ptr<ArchiveRestoreHead> head =
        ArchiveRestoreHead::start(store.archiveFilePath(args->archiveFileId), id, headName, err);
    // The new head is started before the current one is touched, so an open that fails here leaves
    // the earlier file readable.
    if (!head) {
        FSR_LOG(-1, "Cannot open archive file %" PRIu64 ": %s", args->archiveFileId,
                err.AsString(eErrorOutputOneLine).c_str());
        return err.GetValue() ? err.GetValue() : EIO;
    }
    ArchiveRestoreHead* previous = nullptr;
    {
        std::lock_guard<std::mutex> g(m_mu);
        if (m_head) {
            // Moving the unique_ptr does not move the head itself, so this pointer still serves
            // for the shutdown after the lock is dropped.
            previous = m_head.get();
            m_retired.push_back(std::move(m_head));
        }
        m_head = std::move(head);
        m_openArchiveId = args->archiveFileId;
        ret->headSession = m_head->sessionConnection();
        ret->copyId = entry.copyId;
        ret->appType = entry.appType;
    }
    // The earlier head's stream ends, and its threads and read-ahead go with
    // it: a job that opens many archive files keeps one head's worth, not
    // one per open. Its connection stays, for a sender that still holds it.
    if (previous)
        previous->shutdown();
    FSR_LOG(2, "Archive file %" PRIu64 " of group %" PRIu64 " opened from [%s]", args->archiveFileId,
            args->archiveGroupId, store.directory().c_str());
    return 0;
}

// Answers 1 with buffer, type and length set, or 0 with only the error set: ENOENT when nothing
// was opened, otherwise what the head reported.
int ZBArchive::readBuffer(ReadBufArgs_t*, ReadBufRet_t* ret)
{
    if (ret == nullptr)
        return 0;
    ArchiveRestoreHead* head;
    {
        std::lock_guard<std::mutex> g(m_mu);
        head = m_head.get();
    }
    if (head == nullptr) {
        ret->error = ENOENT;
        return 0;
    }
    void* buffer = nullptr;
    uint32_t type = 0, length = 0;
    int error = 0;
    if (!head->readBuffer(&buffer, &type, &length, &error)) {
        ret->error = error;
        return 0;
    }
    ret->buffer = buffer;
    ret->type = type;
    ret->length = length;
    return 1;
}

int ZBArchive::freeBuffer(FreeBufArgs_t*, FreeBufRet_t*)
{
    // The buffer handed out last is the only one out.
    return 0;
}

int ZBArchive::closePipeline(ClosePipelineArgs_t*, ClosePipelineRet_t*)
{
    // Heads are shut down but not removed, so m_head stays set afterwards. The destructor comes
    // through here again, so a head's shutdown has to bear repeated calls.
    std::vector<ArchiveRestoreHead*> heads;
    {
        std::lock_guard<std::mutex> g(m_mu);
        if (m_head)
            heads.push_back(m_head.get());
        for (auto& h : m_retired)
            heads.push_back(h.get());
    }
    for (ArchiveRestoreHead* h : heads)
        h->shutdown();
    return 0;
}

bool ZBArchive::isPipeLineRunning()
{
    std::lock_guard<std::mutex> g(m_mu);
    // Only the current head counts; retired ones are not asked.
    return m_head && m_head->isRunning();
}

void ZBArchive::setSynthFullMode(bool on)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_synthFull = on;
}

void ZBArchive::SetReaderId(int id)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_readerId = id;
}

int ZBArchive::GetResourceConsumerId()
{
    std::lock_guard<std::mutex> g(m_mu);
    // The mask keeps the low 31 bits so the int cannot turn negative: id 2147483653 (0x80000005)
    // gives 5. Different ids can therefore share a number.
    return m_head ? static_cast<int>(m_openArchiveId & 0x7fffffff) : 0;
}

int ZBArchive::getCurrentMediaAgent(char* name, size_t size)
{
    if (name == nullptr || size == 0)
        return 0;
    // The store is local: this machine serves the data.
    const char* self = ZBPI_Focus::getFocusClientName(true);
    std::string text = self ? self : "localhost";
    // The terminating zero needs room too: "localhost" has 9 characters and needs a size of 10. A
    // name that does not fit is not cut short; the buffer stays untouched.
    if (text.size() + 1 > size)
        return 0;
    std::memcpy(name, text.c_str(), text.size() + 1);
    return 1;
}

void ZBArchive::SendRestorePerfCounters(bool final)
{
    CUpdatePerfCounter* module;
    {
        std::lock_guard<std::mutex> g(m_mu);
        module = m_counterModule;
        const int64_t now = static_cast<int64_t>(::time(nullptr));
        // m_lastReport starts at 0, so the first report passes. After one at second 1000, a
        // non-final call at 1299 is dropped and one at 1300 goes out. A final report skips the
        // wait but still needs a module.
        if (module == nullptr || (!final && now - m_lastReport < kReportIntervalSeconds))
            return;
        m_lastReport = now;
        if (!m_perfManager)
            m_perfManager = std::make_unique<ZBJobPerfManager>(m_jobCtrl ? m_jobCtrl->GetJobID() : 0);
    }
    // Called without m_mu, so the module can use this reader from its callback. The manager is
    // made once and kept, so its job id is the one seen at the first report.
    module->OnUpdatePerfCounter(m_perfManager.get());
}

void ZBArchive::SetSequenceNumber(long long number)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_sequence = number;
}

void ZBArchive::SetUpdateCounterModule2(CUpdatePerfCounter* module)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_counterModule = module;
}
