/*
 * Routes the calls of a file-system restore to one of two back ends, the ZBArchive reader or the
 * VTL tape handler. open() looks up the archive file's description to choose the back end, and
 * initiateFor creates it on first use; calls that arrive earlier go through ensureTarget, which
 * settles on the wanted target. Once set, the current target stays for the life of the object, and
 * an open that needs the other one is refused. Options given before the reader exists are
 * collected and handed over when it is created. Calls that the tape side has no counterpart for
 * return a neutral result.
 */
#include "archive/FsRestoreArchive.h"

#include "archive/VTLDataHandler.h"
#include "common/YbError.h"
#include "platform/messaging/CZbNetwork.h"
#include "platform/records/JobClient.h"
#include "platform/records/LogWriter.h"

#include <mutex>
#include <new>

namespace {

// Guards g_readerFactory, which is shared by every FsRestoreArchive in the process.
std::mutex g_factoryLock;
FsRestoreArchive::ReaderFactory g_readerFactory;

const char* targetLabel(ArchiveTarget t)
{
    switch (t) {
    case ARCHIVE_TARGET_NONE: return "None";
    case ARCHIVE_TARGET_ZBARCHIVE: return "ZBArhive";
    case ARCHIVE_TARGET_VTL: return "VTL";
    default: return "Unknown";
    }
}

// The factory is copied under the lock and called after its release, so a slow factory, or one
// that sets a new factory, cannot block on this lock. An empty factory means the normal reader.
ZBArchive* makeReader(ZBJobCtrlClient* jobCtrl, const char* name)
{
    FsRestoreArchive::ReaderFactory factory;
    {
        std::lock_guard<std::mutex> g(g_factoryLock);
        factory = g_readerFactory;
    }
    if (factory)
        return factory(jobCtrl, true, name);
    // The nothrow form yields null when memory runs out, which initiateFor turns into an error
    // result instead of an exception.
    return new (std::nothrow) ZBArchive(jobCtrl, true, name);
}

}  // namespace

FsRestoreArchivePrivate::FsRestoreArchivePrivate(long long jobId, ZBJobCtrlClient* ctrl, ProxyRestore* proxyRestore,
                                                 const std::string& name, FsRestoreArchive* self)
    : proxy(proxyRestore), arMgr(static_cast<int>(jobId)), jobCtrl(ctrl), clientName(name), owner(self)
{
}

// The two back ends are owned here and deleting a null one is harmless. The job control client and
// the proxy are borrowed and are left alone.
FsRestoreArchivePrivate::~FsRestoreArchivePrivate()
{
    delete archive;
    delete vtl;
}

void FsRestoreArchive::setReaderFactoryForTesting(ReaderFactory factory)
{
    std::lock_guard<std::mutex> g(g_factoryLock);
    g_readerFactory = std::move(factory);
}

// Without a job control client the job id is 0.
FsRestoreArchive::FsRestoreArchive(ZBJobCtrlClient* jobCtrl, ProxyRestore* proxy, const std::string& clientName)
    : m_private(new FsRestoreArchivePrivate(jobCtrl ? jobCtrl->GetJobID() : 0, jobCtrl, proxy, clientName, this))
{
}

FsRestoreArchive::~FsRestoreArchive()
{
    delete m_private;
}

// Both pointers are borrowed and read later by OnUpdatePerfCounter, so they must stay valid as
// long as counter updates can arrive.
void FsRestoreArchive::setPerfCounterInfo(PerfCounter* perf, std::vector<_rstrPerfCounterInfo>* table)
{
    m_perf = perf;
    m_perfTable = table;
}

void FsRestoreArchive::setSequenceNumber(long long sequenceNumber)
{
    m_private->sequenceNumber = sequenceNumber;
    if (m_private->current == ARCHIVE_TARGET_ZBARCHIVE)
        m_private->archive->SetSequenceNumber(sequenceNumber);
}

void FsRestoreArchive::setArchiveManagerStore(const std::string& dir)
{
    m_private->arMgr.setStoreDirectory(dir);
}

// Creates the back end if there is none yet and makes it current. p.current is set only once the
// object exists, so a current target of ZBArchive or VTL guarantees a non-null pointer, which the
// forwarding methods rely on.
CYbError FsRestoreArchive::initiateFor(ArchiveTarget target)
{
    FsRestoreArchivePrivate& p = *m_private;
    switch (target) {
    case ARCHIVE_TARGET_ZBARCHIVE:
        if (p.archive == nullptr) {
            p.archive = makeReader(p.jobCtrl, p.clientName.empty() ? nullptr : p.clientName.c_str());
            if (p.archive == nullptr)
                return FXErrorUtil::ErrorWin32(FXCodeLocation("FsRestoreArchive", __func__, __LINE__), 14,
                                               "Failed allocate ZBArchive");
            p.current = ARCHIVE_TARGET_ZBARCHIVE;
            // Hands over the whole set of options collected by setOptions so far, including those
            // given before the reader existed.
            p.archive->setOptions(p.options);
            p.archive->SetUpdateCounterModule2(p.owner);
            return CYbError::Success();
        }
        p.current = ARCHIVE_TARGET_ZBARCHIVE;
        return CYbError::Success();
    case ARCHIVE_TARGET_VTL:
        if (p.vtl == nullptr) {
            // The lock is shared with stopTapeBackEnd. Creation and the vtlStopped test happen
            // under it together, so a stop request either finds the new handler or is seen here
            // and applied at once.
            std::lock_guard<std::mutex> g(p.vtlLock);
            p.vtl = VTLDataHandler::Create(p.proxy);
            if (p.vtl == nullptr)
                return FXErrorUtil::ErrorWin32(FXCodeLocation("FsRestoreArchive", __func__, __LINE__), 14,
                                               "Failed allocate VTLDataHandler");
            if (p.vtlStopped)
                p.vtl->stop();
        }
        p.current = ARCHIVE_TARGET_VTL;
        return CYbError::Success();
    // An unsupported target is logged but reported as success with p.current unchanged. This is
    // why callers still handle the "none" case after ensureTarget returned true.
    default:
        FSR_LOG(-1, "Unsupported target mode %d", static_cast<int>(target));
        return CYbError::Success();
    }
}

// Once a target is current this does nothing, so the first call that gets here without an open
// fixes the back end according to p.wanted.
bool FsRestoreArchive::ensureTarget()
{
    if (m_private->current != ARCHIVE_TARGET_NONE)
        return true;
    CYbError err = initiateFor(m_private->wanted);
    if (err.IsError()) {
        FSR_LOG(-1, "%s", err.AsString(eErrorOutputOneLine).c_str());
        return false;
    }
    return true;
}

// Looks up the archive file's description and selects tape only when its name says so. A failed
// lookup falls back to ZBArchive and stores no description.
ArchiveTarget FsRestoreArchive::getTargetModeForArchive(OpenArgs_t* args)
{
    FSR_LOG(3, "Fetch information for aFile (%lu %lu)", static_cast<unsigned long>(args->archiveFileId),
            static_cast<unsigned long>(args->archiveGroupId));
    GetAfileInfoArgsFW_t request;
    request.archiveFileId = args->archiveFileId;
    request.reserved = 0;
    // The step through uint32_t keeps a negative id from being sign-extended: -1 is sent as
    // 4294967295, not as a value with all 64 bits set.
    request.fenwoldId = static_cast<uint64_t>(static_cast<uint32_t>(args->fenwoldId));
    GetAfileInfoRetFW_t info;
    ArchiveTarget target = ARCHIVE_TARGET_ZBARCHIVE;
    if (m_private->arMgr.getAfileInfo(&request, &info) == 0) {
        FSR_LOG(3, "AFile %lu group %lu name '%s'", static_cast<unsigned long>(info.archiveFileId),
                static_cast<unsigned long>(info.archiveGroupId), info.name.c_str());
        // open() passes this entry to the tape handler and cachedDescription returns it; all three
        // places cut the id to 32 bits in the same way, and the keys match only as long as they
        // do.
        m_private->afileInfo[static_cast<int32_t>(args->archiveFileId)] = info;
        if (info.name == "IBMVTL")
            target = ARCHIVE_TARGET_VTL;
    }
    if (target == ARCHIVE_TARGET_VTL)
        FSR_LOG(0, "For aFile (%lu %lu) target mode is VTLData", static_cast<unsigned long>(args->archiveFileId),
                static_cast<unsigned long>(args->archiveGroupId));
    else
        FSR_LOG(0, "For aFile (%lu %lu) target mode is ZBArchive", static_cast<unsigned long>(args->archiveFileId),
                static_cast<unsigned long>(args->archiveGroupId));
    return target;
}

// Options accumulate and are not cleared here: 0x1 followed by 0x4 leaves 0x5. A current reader is
// given just the new bits, as it received the earlier ones before.
int FsRestoreArchive::setOptions(uint64_t options)
{
    FsRestoreArchivePrivate& p = *m_private;
    p.options |= options;
    FSR_LOG(0, "Setting restore options[0X%llX],[0X%llX], mode[%s]", static_cast<unsigned long long>(options),
            static_cast<unsigned long long>(p.options), targetLabel(p.current.load()));
    if (p.current == ARCHIVE_TARGET_ZBARCHIVE)
        return p.archive->setOptions(options);
    return 0;
}

int FsRestoreArchive::PreOpenArchiveFile(FSRPreOpenArchive* request)
{
    if (!ensureTarget())
        return kFailure;
    if (m_private->current == ARCHIVE_TARGET_ZBARCHIVE)
        return m_private->archive->PreOpenArchiveFile(request);
    return 0;
}

// The target is chosen anew for each archive file. The first open creates the back end; later ones
// must need the same kind, or they fail before either back end is called.
int FsRestoreArchive::open(OpenArgs_t* args, OpenRet_t* ret)
{
    FsRestoreArchivePrivate& p = *m_private;
    FSR_LOG(3, "Open Archive %lu group %lu copy:%lu", static_cast<unsigned long>(args->archiveFileId),
            static_cast<unsigned long>(args->archiveGroupId), static_cast<unsigned long>(args->copyPrecedence));
    p.wanted = getTargetModeForArchive(args);
    if (p.current != p.wanted) {
        if (p.current != ARCHIVE_TARGET_NONE) {
            FSR_LOG(-1, "Archive target is changed from %d to %d with open archive (%lu %lu)",
                    static_cast<int>(p.current.load()), static_cast<int>(p.wanted),
                    static_cast<unsigned long>(args->archiveFileId), static_cast<unsigned long>(args->archiveGroupId));
            return kFailure;
        }
        CYbError err = initiateFor(p.wanted);
        if (err.IsError()) {
            FSR_LOG(-1, "%s", err.AsString(eErrorOutputOneLine).c_str());
            return kFailure;
        }
    }
    if (p.current == ARCHIVE_TARGET_ZBARCHIVE)
        return p.archive->openArchiveFile(args, ret);
    // The description is present at this point, because getTargetModeForArchive selects VTL only
    // right after storing it in the same call.
    if (p.current == ARCHIVE_TARGET_VTL)
        return p.vtl->open(args, ret, p.afileInfo[static_cast<int32_t>(args->archiveFileId)]);
    return 0;
}

int FsRestoreArchive::readBuffer(ReadBufArgs_t* args, ReadBufRet_t* ret)
{
    if (!ensureTarget())
        return 0;
    switch (m_private->current) {
    case ARCHIVE_TARGET_ZBARCHIVE: return m_private->archive->readBuffer(args, ret);
    case ARCHIVE_TARGET_VTL: return m_private->vtl->readBuffer(args, ret);
    default: return 0;
    }
}

int FsRestoreArchive::freeBuffer(FreeBufArgs_t* args, FreeBufRet_t* ret)
{
    if (!ensureTarget())
        return kFailure;
    switch (m_private->current) {
    case ARCHIVE_TARGET_ZBARCHIVE: return m_private->archive->freeBuffer(args, ret);
    case ARCHIVE_TARGET_VTL: return m_private->vtl->freeBuffer(args, ret);
    default: return 0;
    }
}

// Only the ZBArchive reader has a pipeline to close; for another target this is a successful
// no-op.
int FsRestoreArchive::closePipeline(ClosePipelineArgs_t* args, ClosePipelineRet_t* ret)
{
    if (!ensureTarget())
        return kFailure;
    if (m_private->current == ARCHIVE_TARGET_ZBARCHIVE)
        return m_private->archive->closePipeline(args, ret);
    return 0;
}

bool FsRestoreArchive::isPipeLineRunning()
{
    if (!ensureTarget())
        return false;
    return m_private->current == ARCHIVE_TARGET_ZBARCHIVE && m_private->archive->isPipeLineRunning();
}

void FsRestoreArchive::setSynthFullMode(bool on)
{
    // The result can be ignored: if setting up failed, the current target is still "none" and the
    // test below skips the reader.
    ensureTarget();
    if (m_private->current == ARCHIVE_TARGET_ZBARCHIVE)
        m_private->archive->setSynthFullMode(on);
}

void FsRestoreArchive::SetReaderId(int id)
{
    ensureTarget();
    if (m_private->current == ARCHIVE_TARGET_ZBARCHIVE)
        m_private->archive->SetReaderId(id);
}

int FsRestoreArchive::GetResourceConsumerId()
{
    if (!ensureTarget())
        return 0;
    return m_private->current == ARCHIVE_TARGET_ZBARCHIVE ? m_private->archive->GetResourceConsumerId() : 0;
}

int FsRestoreArchive::getCurrentMediaAgent(char* name, size_t size)
{
    if (!ensureTarget())
        return 0;
    return m_private->current == ARCHIVE_TARGET_ZBARCHIVE ? m_private->archive->getCurrentMediaAgent(name, size) : 0;
}

// There is no ensureTarget here, so sending counters does not create a back end just to report on
// it.
void FsRestoreArchive::SendRestorePerfCounters(bool final)
{
    if (m_private->current == ARCHIVE_TARGET_ZBARCHIVE)
        m_private->archive->SendRestorePerfCounters(final);
}

// Also true while no target has been chosen, since it only rules out tape.
bool FsRestoreArchive::isZBArchive() const
{
    return m_private->current != ARCHIVE_TARGET_VTL;
}

// Restore head messages belong to the tape handler. With the ZBArchive reader one is logged as
// unexpected and fails; with no target yet it is accepted without effect.
bool FsRestoreArchive::handleRestoreHeadMessage(uint64_t code, zbsDatabuf* data)
{
    switch (m_private->current) {
    case ARCHIVE_TARGET_ZBARCHIVE:
        FSR_LOG(-1, "Unexpected call");
        return false;
    case ARCHIVE_TARGET_VTL:
        return m_private->vtl->handleRestoreHeadMessage(code, data);
    default:
        return true;
    }
}

bool FsRestoreArchive::handleRestoreHeadMessage(uint64_t code, const void* data, size_t length)
{
    if (data == nullptr)
        return handleRestoreHeadMessage(code, static_cast<zbsDatabuf*>(nullptr));
    // The wrapper lives on the stack and points at the caller's bytes without copying them, so
    // both are good only for the duration of the call. The length is cut to 32 bits.
    zbsDatabuf buf;
    buf.len = static_cast<uint32_t>(length);
    buf.buf = const_cast<void*>(data);
    return handleRestoreHeadMessage(code, &buf);
}

// Reached through the owner pointer that initiateFor registers with the reader. It returns at once
// until setPerfCounterInfo has supplied both pointers.
void FsRestoreArchive::OnUpdatePerfCounter(void* perfManager)
{
    if (m_perf == nullptr || m_perfTable == nullptr)
        return;
    // The index serves twice: entry i of the table describes statistic i of the counter object, so
    // the two must be kept in the same order.
    for (size_t i = 0; i < m_perfTable->size(); ++i) {
        double seconds = 0.0;
        unsigned int count = 0;
        unsigned long long size = 0;
        m_perf->GetStatTime(static_cast<int>(i), seconds, count);
        m_perf->GetStatSize(static_cast<int>(i), seconds, size);
        const _rstrPerfCounterInfo& entry = (*m_perfTable)[i];
        // A time counter is reported with its seconds and count only, so the size just read is
        // dropped.
        if (entry.baseType == CTRBASETYPE_TIME)
            size = 0;
        // Seconds are cut to whole numbers, so 2.9 is sent as 2.
        ZBJobPerfManager::AddPerfCounter(perfManager, 201, static_cast<unsigned int>(entry.jobCounterId),
                                         static_cast<unsigned int>(static_cast<long long>(seconds)), size, count,
                                         nullptr);
    }
}

uint64_t FsRestoreArchive::getOptions() const { return m_private->options; }
long long FsRestoreArchive::getSequenceNumber() const { return m_private->sequenceNumber; }
ArchiveTarget FsRestoreArchive::currentTarget() const { return m_private->current; }
ArchiveTarget FsRestoreArchive::wantedTarget() const { return m_private->wanted; }
// The object keeps ownership of this reader and of the tape handler below; either is null until it
// has been created, and callers must not delete them.
ZBArchive* FsRestoreArchive::archiveReader() const { return m_private->archive; }
VTLDataHandler* FsRestoreArchive::tapeBackEnd() const { return m_private->vtl; }

// The flag is set even when no handler exists, so that initiateFor stops one created later. An
// existing handler is stopped here, under the same lock.
void FsRestoreArchive::stopTapeBackEnd()
{
    std::lock_guard<std::mutex> g(m_private->vtlLock);
    m_private->vtlStopped = true;
    if (m_private->vtl)
        m_private->vtl->stop();
}

// Finds only files whose description was fetched by an earlier open; otherwise it returns false
// and leaves out unchanged.
bool FsRestoreArchive::cachedDescription(uint64_t archiveFileId, GetAfileInfoRetFW_t& out) const
{
    auto it = m_private->afileInfo.find(static_cast<int32_t>(archiveFileId));
    if (it == m_private->afileInfo.end())
        return false;
    out = it->second;
    return true;
}
