// The receiver loop, the bounded message queue with its stop handling, and
// the message-processing thread.
#include "session/FqnRestore.h"

#include "archive/FsRestoreArchive.h"
#include "common/YbError.h"
#include "control/FqnRestoreUNIX.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "platform/records/EvEvent.h"
#include "platform/records/JobJournal.h"
#include "platform/records/LogWriter.h"
#include "platform/proxy/ProxyRestore.h"
#include "platform/messaging/RestoreArbiter.h"
#include "platform/host/ZbThread.h"
#include "stream/FileResult.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <thread>

namespace {
// Longest single wait of the receiver's slot loop and the processing loop, in milliseconds. Each
// looks at its stop flag again after a slice, so a stop is noticed within about a second there.
constexpr unsigned long kSliceMs = 1000;
// Counted anew from each handled error report answer, not once from the first.
constexpr int64_t kErrorReportWindowSec = 180;

// The processing thread's own log context in a multi-stream job, where
// several jobs share the process: its lines carry the job's id until the
// thread ends, whichever way it leaves.
class ThreadLogContext {
public:
    // With ownContext false m_instance stays null, which also turns the destructor into a no-op:
    // the thread then keeps the log context it had.
    ThreadLogContext(bool ownContext, long long jobId)
    {
        if (!ownContext)
            return;
        EvDebugFileInstance jobInstance(jobId);
        m_instance = std::make_unique<ThLvlEvDebugFileInstance>(jobInstance);
        EvDebug::initialize(m_instance.get(), 0x72471d55, 0, false, "");
    }
    // Runs before m_instance is destroyed, so the thread's log is detached from the instance while
    // that still exists.
    ~ThreadLogContext()
    {
        if (m_instance)
            EvDebug::initialize(nullptr, 0, 0, false, "");
    }
    ThreadLogContext(const ThreadLogContext&) = delete;
    ThreadLogContext& operator=(const ThreadLogContext&) = delete;

private:
    std::unique_ptr<ThLvlEvDebugFileInstance> m_instance;
};

// Signal dispositions belong to the whole process, not to the calling thread. With SIGPIPE
// ignored, a write to a closed connection fails with an error instead of ending the process.
void ignoreJobSignals()
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE, SIGALRM})
        sigaction(sig, &ignore, nullptr);
}
}  // namespace

// Only raises the flag and does not wait. The receiver sees it at the top of its loop or between
// two slices of its slot wait, so a receive in progress has to return first.
FqnRestore* FqnRestore::terminateReceiveMsgsThread()
{
    m_stopReceive = 1;
    return this;
}

// The flag stays set after a terminate, and a receiver started with it set would skip its loop and
// go straight to the shutdown part.
FqnRestore* FqnRestore::enableReceiveMsgsThread()
{
    m_stopReceive = 0;
    return this;
}

// Raises the flag first and wakes the waiters second, so that a woken waiter already finds it set.
// The thread is not joined here; receiveRestoreMsgs does that.
FqnRestore* FqnRestore::terminateProcessMsgsThread()
{
    m_stopProcess = 1;
    // The processing thread's handlers that wait for the reader thread's end
    // leave their wait at once (waitForPLThreadOrStop), not at its limit: a
    // reader that ends the process on a full disk never ends by itself.
    {
        // The broadcast is made under the monitor, so a waiter that tests the flag under the same
        // monitor cannot miss it between its test and its wait.
        ZbMonitorLock lock(&m_pipelineRunning);
        m_pipelineRunning.broadcast();
    }
    // A virtual-tape mount may be waiting for a drive on the processing
    // thread: the wait ends now.
    if (m_archive)
        m_archive->stopTapeBackEnd();
    return this;
}

// Needed before the thread is launched again: with the flag still set, processRestoreMsgs would
// leave on its first turn without taking a message.
FqnRestore* FqnRestore::enableProcessMsgsThread()
{
    m_stopProcess = 0;
    return this;
}

void FqnRestore::enableReadPipelineThread()
{
    m_stopPipeline = 0;
}

// Frees a message that is no longer in the queue. The order matters: the network object needs the
// code and the still filled buffer, so it goes before the buffer is released and deleted.
void FqnRestore::freeQueuedMsg(FqnRestoreMsg* msg)
{
    if (msg == nullptr)
        return;
    if (msg->data) {
        if (m_firNetwork)
            m_firNetwork->FreeReceivedMessage(msg->code, msg->data);
        msg->data->release();
        delete msg->data;
    }
    delete msg;
}

// Reads one message a turn and hands it to the processing thread through two semaphores: a free
// slot is taken before the push, and the queued count is raised after it. Once the loop ends, for
// whichever reason, this thread stops and joins the processing and pipeline threads, so its return
// means that both are done.
void FqnRestore::receiveRestoreMsgs()
{
    bool fatal = false;
    const char* fn = "FqnRestore::receiveRestoreMsgs";

    while (!m_stopReceive) {
        // A fresh buffer each turn, because a queued message takes its buffer along. On every path
        // that does not queue, the unique_ptr deletes it.
        auto buf = std::make_unique<zbsDatabuf_v2>();
        uint64_t code = 0;
        ignoreJobSignals();
        if (m_archive)
            m_archive->SendRestorePerfCounters(false);
        m_perf.StartPerfCounter(fn, 0);
        m_perf.StartPerfCounter(fn, 13);
        bool timedOut = false;
        CYbError err = m_firNetwork->ReceiveXDRMessage(&code, buf.get(), nullptr, 0, 1, timedOut);
        // A timeout only means that the peer was quiet: the loop goes on. Counter 13, which is
        // stopped with a byte count, is cancelled because nothing arrived.
        if (err.IsError() && timedOut) {
            if (!m_stopReceive)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            m_perf.StopPerfCounter(fn, 0, 0);
            m_perf.CancelPerfCounter(fn, 13);
            continue;
        }
        // Any error other than a timeout ends the loop for good and selects the fatal branch of
        // the shutdown below.
        if (err.IsError()) {
            m_perf.CancelPerfCounter(fn, 0);
            m_perf.CancelPerfCounter(fn, 13);
            FSR_LOG(-1, "Error [%s] from CZbNetwork::ReceiveXDRMessage.", err.AsString(eErrorOutputOneLine).c_str());
            // A job that was going on ends because its peer went away: the
            // program that started the session tells its user why.
            if (!m_fatalError && !m_stopReceived)
                JobJournal::record(0, "peerLost", {{"cause", err.GetText()}});
            terminateOnFatalError();
            fatal = true;
            sendMsgToFIR(FSR_MSG_FAILURE);
            break;
        }
        m_perf.StopPerfCounter(fn, 0, 0);
        m_perf.StopPerfCounter(fn, 13, buf->getValidLen());

        // Answered on this thread, without a slot or a queue entry, so the processing thread never
        // sees this code.
        if (code == FSR_MSG_KEEPALIVE) {
            FSR_LOG(0, "Received FSR_MSG_KEEPALIVE");
            KeepAliveRestoreHeadSession();
            m_firNetwork->FreeReceivedMessage(code, buf.get());
            continue;
        }

        m_perf.StartPerfCounter(fn, 10);
        bool slot = false;
        // While the queue is full nothing more is read from the connection. The wait is cut into
        // slices so that m_stopReceive can end it.
        while (!m_stopReceive) {
            if (m_freeSlotsSem->wait(kSliceMs)) {
                slot = true;
                break;
            }
        }
        // Reached only when the receiver was told to stop. The message never got into the queue,
        // so freeQueuedMsg will not see it and its record is freed here.
        if (!slot) {
            m_perf.CancelPerfCounter(fn, 10);
            m_firNetwork->FreeReceivedMessage(code, buf.get());
            break;
        }
        m_perf.StopPerfCounter(fn, 10, 0);

        // Acted on before it is queued, so messages ahead of it cannot delay the stop. It is still
        // queued afterwards, to pass the arbiter like the others; dispatchMessage then does
        // nothing with it.
        if (code == FSR_MSG_STOP) {
            m_unix->SetStopMsgSent(true);
            FSR_LOG(0, "Received FSR_MSG_STOP");
            processStopMsg();
            sendMsgToRestoreHead(FSR_MSG_STOP);
        }

        auto* msg = new FqnRestoreMsg(code);
        // From here the queue owns the buffer, and freeQueuedMsg deletes it after the message was
        // handled.
        msg->data = buf.release();
        {
            std::lock_guard<std::mutex> g(m_queueMutex);
            m_msgQueue.push_back(msg);
        }
        // Raised only after the push, so a thread woken by it finds the message in place.
        m_queuedMsgsSem->release(1);
    }

    // A lost connection stands for a stop the peer can no longer send. IsStopMsgSent keeps the
    // stop from being carried out twice when one had already arrived. A multi-stream job takes the
    // other branch.
    if (fatal && m_multiStreamSynthFull == 0) {
        if (!m_unix->IsStopMsgSent()) {
            m_unix->SetStopMsgSent(true);
            FSR_LOG(-1, "Fatal Error encountered: Sending FSR_MSG_STOP");
            processStopMsg();
            sendMsgToRestoreHead(FSR_MSG_STOP);
        }
        // The workers are told to leave the factory alone on their way out;
        // they are still joined below so that nothing they use is freed early.
        FSR_LOG(0, "Exiting thread without waiting for children threads to complete ...");
        suddenExitFlag = true;
    } else {
        FSR_LOG(0, "Waiting for children threads to complete...");
    }
    // Both flags must be raised before the joins, which would otherwise wait for loops that were
    // never told to end. The processing loop tests its flag before each message: the one in hand
    // is finished, those behind it stay queued.
    terminateProcessMsgsThread();
    terminateReadPipelineThread();
    FSR_LOG(0, "Finishing restore");
    if (m_processThread)
        m_processThread->join();
    if (m_pipelineThread)
        m_pipelineThread->join();
    FSR_LOG(0, "Exiting the receiveRestoreMsgs thread...");
}

// Runs on the receiver thread. It first ends the waits that could hold up the other threads, then
// filters the queue under its mutex, so the processing thread cannot take a message halfway
// through.
int FqnRestore::processStopMsg()
{
    // A stop ends the waits of a virtual-tape job at once: a mount waiting
    // for a drive on the processing thread, and the reader waiting for the
    // proxy client to finish.
    if (m_archive)
        m_archive->stopTapeBackEnd();
    if (isProxyClientDestination() && m_proxyRestore) {
        FSR_LOG(0, "Stop: ending the wait for the proxy client");
        m_proxyRestore->stopServing();
    }
    std::lock_guard<std::mutex> g(m_queueMutex);
    m_stopReceived = 1;
    FSR_LOG(0, "Removing messages from the queue...");
    // The size is fixed up front because the loop appends to the queue it walks. Each old entry is
    // popped once and, if kept, pushed to the back, which preserves the order: SEEK_TO_OFFSET, A,
    // WAIT_ARCHIVE_CLOSED, B becomes A, WAIT_ARCHIVE_CLOSED, RESTORE_END, B.
    size_t n = m_msgQueue.size();
    for (size_t i = 0; i < n; ++i) {
        FqnRestoreMsg* msg = m_msgQueue.front();
        m_msgQueue.pop_front();
        if (msg->code == FSR_MSG_SEEK_TO_OFFSET) {
            freeQueuedMsg(msg);
            // The slot goes back, but the queued count is not lowered. The processing thread may
            // therefore wake once for each removed message and find the queue empty, which it
            // allows for.
            m_freeSlotsSem->release(1);
            continue;
        }
        m_msgQueue.push_back(msg);
        if (msg->code == FSR_MSG_WAIT_ARCHIVE_CLOSED) {
            // Placed right behind the wait message, so the restore is ended as soon as that one is
            // handled, without the peer asking for it. It needs its own count on the semaphore to
            // be picked up.
            m_msgQueue.push_back(new FqnRestoreMsg(FSR_MSG_RESTORE_END));
            m_queuedMsgsSem->release(1);
        }
    }
    return 1;
}

bool FqnRestore::launchProcessRestoreMsgsThread(void* (*entry)(void*))
{
    delete m_processThread;
    m_processThread = new (std::nothrow) ZbThread();
    if (m_processThread == nullptr)
        return false;
    // Set before the start so that a quick thread cannot clear it first.
    m_processRunning = 1;
    // Zero means the thread started; otherwise the running mark set above is taken back.
    if (m_processThread->createThread(entry, this) != 0) {
        m_processRunning = 0;
        return false;
    }
    return true;
}

// Thread entry: the argument is the session that launchProcessRestoreMsgsThread passed, and the
// int result travels inside the pointer value.
void* FqnRestore::processRestoreMsgsStatic(void* session)
{
    return reinterpret_cast<void*>(static_cast<intptr_t>(static_cast<FqnRestore*>(session)->processRestoreMsgs()));
}

// Returns 1 when told to stop, 0 when there is no archive or the arbiter reports a failure. Each
// turn looks at the stop flag, the deferred archive-closed answer and a suspension, in that order,
// before it takes a message.
int FqnRestore::processRestoreMsgs()
{
    const char* fn = "FQnRestore::processRestoreMsgs";
    ThreadLogContext logContext(m_multiStreamSynthFull != 0, m_initData ? m_initData->jobId : 0);
    FSR_LOG(0, "Setting Multi tagged buffer");
    if (m_archive == nullptr) {
        FSR_LOG(-1, "Archive object is not allocated in processRestoreMsgs");
        return 0;
    }
    m_archive->setOptions(1);
    int keepAliveTurns = 0;

    for (;;) {
        if (m_stopProcess) {
            if (getAppType() == 0x7d && m_factory && (m_factory->getOptions() & FSR_OPT_DB_LOG_RESTORE))
                writePostgresLogList();
            m_processRunning = 0;
            FSR_LOG(0, "Exiting the processRestoreMsgs thread...");
            return 1;
        }
        // Each answer lowers the deferral before it goes out: the peer may act
        // on the answer at once and must not find the job still waiting.
        if (m_waitArchiveClosedDeferred && now() > m_errorReportDeadline) {
            FSR_LOG(0, "Sending FSR_MSG_WAIT_ARCHIVE_CLOSED after timeout for FSR_MSG_ERROR_REPORT");
            m_waitArchiveClosedDeferred = false;
            sendMsgToFIR(FSR_MSG_WAIT_ARCHIVE_CLOSED);
        }
        // While suspended, messages stay queued and each turn sleeps one slice. The counter passes
        // 9 on the tenth sleep, so a keep-alive goes out about every 10 seconds.
        if (m_unix->GetSuspendReasons() != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
            if (++keepAliveTurns > 9) {
                KeepAliveRestoreHeadSession();
                keepAliveTurns = 0;
            }
            // With 4 seeks allowed, 4 sent keeps the processing suspended and 3 asks for it to
            // resume.
            if (m_unix->GetSeeksSent() < m_unix->GetSeeksAllowed())
                m_unix->ResumeRestoreMessageProcessor();
            continue;
        }

        m_perf.StartPerfCounter(fn, 11);
        // An idle second sends a keep-alive and goes back to the top, so the stop flag and the
        // deferred answer are looked at even when no message comes.
        if (!m_queuedMsgsSem->wait(kSliceMs)) {
            m_perf.CancelPerfCounter(fn, 11);
            KeepAliveRestoreHeadSession();
            continue;
        }
        m_perf.StopPerfCounter(fn, 11, 0);

        FqnRestoreMsg* msg = nullptr;
        {
            std::lock_guard<std::mutex> g(m_queueMutex);
            // Happens after processStopMsg removed seek messages whose counts are still on the
            // semaphore. No slot is given back, as nothing was popped.
            if (m_msgQueue.empty())
                continue;
            msg = m_msgQueue.front();
            m_msgQueue.pop_front();
            // The slot is free as soon as the message leaves the queue, so the receiver can queue
            // the next one while this one is being handled.
            m_freeSlotsSem->release(1);
        }

        bool consumed = false;
        // The arbiter sees every message first and may mark it consumed. A negative result ends
        // the thread, and the popped message has to be freed here.
        if (m_arbiter->messageHandler(m_initData, m_setParams, m_srcPaths, msg, consumed) < 0) {
            freeQueuedMsg(msg);
            return 0;
        }
        // The message is freed right after this call, so a handler must not keep the record
        // pointer it was given.
        dispatchMessage(msg, consumed);
        freeQueuedMsg(msg);
    }
}

namespace {
// Record of a queued message when it holds at least a whole T; the
// connection sizes every decoded record for its code, so anything shorter
// is a message that cannot be handled.
template <typename T>
T* recordOf(FqnRestoreMsg* msg)
{
    // A null result is passed on to most handlers as it is, so they must accept a null record.
    if (msg->data == nullptr || msg->data->getDataBuffer() == nullptr || msg->data->getValidLen() < sizeof(T))
        return nullptr;
    return static_cast<T*>(msg->data->getDataBuffer());
}
}  // namespace

// Works in two stages. The first switch holds what must happen even when the arbiter consumed the
// message; only messages not consumed go on to the log line and the handlers.
void FqnRestore::dispatchMessage(FqnRestoreMsg* msg, bool consumed)
{
    const uint64_t code = msg->code;
    switch (code) {
    case FSR_MSG_OPEN_ARCHIVE:
    case FSR_MSG_PRE_OPEN_ARCHIVE:
        // The arbiter did the opening, so only the answer is left to send. When not consumed, the
        // code goes on to its handler below.
        if (consumed)
            sendMsgToFIR(FSR_MSG_SUCCESS);
        break;
    case FSR_MSG_ERROR_REPORT_7_0: {
        FSR_LOG(0, "Processing FSR_MSG_ERROR_REPORT_7_0");
        // Compared as a signed number, so a count below zero also means none. This guards the
        // decrement further down.
        if (static_cast<int>(m_pendingErrorReports) < 1) {
            // No report is waiting for this answer: nothing to record.
            FSR_LOG(0, "Ignoring FSR_MSG_ERROR_REPORT_7_0 with no error report outstanding");
            consumed = true;
            break;
        }
        FSRErrorReport* answer = recordOf<FSRErrorReport>(msg);
        // A short record or a missing path gives an empty path, and the answer is still counted
        // off; otherwise the deferred archive-closed answer would have to wait for its timeout.
        const char* path = answer && answer->path ? answer->path : "";
        // A piece of an extent-based file fails its container, which gets
        // the one result line; anything else gets its own.
        if (!OnUnreadableFileExtentItem(path, FSR_ITEM_UNREADABLE))
            HandleRestoreFileUpdate(path, static_cast<int>(FSR_ITEM_UNREADABLE), nullptr, std::string());
        m_pendingErrorReports--;
        // Each answer extends the deadline: one handled at second 1000 sets it to 1180, and the
        // processing loop, which tests for later than that, gives up at 1181 at the earliest.
        m_errorReportDeadline = now() + kErrorReportWindowSec;
        int left = m_pendingErrorReports;
        FSR_LOG(0, "Will wait all (%d) reply for FSR_MSG_ERROR_REPORT_7_0.", left);
        // With two reports outstanding and the wait message deferred, the first answer leaves 1
        // and sends nothing; the second leaves 0 and releases the deferred answer.
        if (left == 0 && m_waitArchiveClosedDeferred) {
            m_waitArchiveClosedDeferred = false;
            sendMsgToFIR(FSR_MSG_WAIT_ARCHIVE_CLOSED);
        }
        consumed = true;
        break;
    }
    case FSR_MSG_WAIT_ARCHIVE_CLOSED: {
        FSR_LOG(0, "Processing FSR_MSG_WAIT_ARCHIVE_CLOSED");
        // Read once, so that the test and the log line use the same number.
        int pending = m_pendingErrorReports;
        if (pending < 1) {
            m_waitArchiveClosedDeferred = false;
            sendMsgToFIR(FSR_MSG_WAIT_ARCHIVE_CLOSED);
        } else {
            FSR_LOG(0, "Will wait all (%d) reply for FSR_MSG_ERROR_REPORT_7_0.", pending);
            m_waitArchiveClosedDeferred = true;
        }
        consumed = true;
        break;
    }
    default:
        break;
    }
    if (consumed)
        return;

    // Only chooses which codes are logged by name; a code missing here is still handled below.
    switch (code) {
    case FSR_MSG_OPEN_ARCHIVE:
    case FSR_MSG_SET_PARAMS:
    case FSR_MSG_SRC_PATH:
    case FSR_MSG_DEST_PATH:
    case FSR_MSG_READ_ALL:
    case FSR_MSG_CLOSE_ARCHIVE:
    case FSR_MSG_RESTART_INFO:
    case FSR_MSG_RESTORE_END:
    case FSR_MSG_OPEN_CHUNK:
    case FSR_MSG_ARCHFILES_ENDING_IN_CHUNK:
    case FSR_MSG_INIT_DATA_VER2:
    case FSR_JOB_START:
    case FSR_JOB_END:
    case FSR_MSG_RESTORE_VSRESTOREINFO2:
    case FSR_MSG_RESTORE_VSRESTORE_END:
    case FSR_GET_META_DATA_FOLDER:
    case FSR_MSG_START_VM_REPLICATION:
    case FSR_MSG_DISTRIBUTED_TASKID:
        FSR_LOG(2, "Processing %s", ZBS_PRIM_STRING(code));
        break;
    default:
        break;
    }

    switch (code) {
    case FSR_MSG_OPEN_ARCHIVE:
        OnMsgOpenArchive(recordOf<FSROpenArchive>(msg));
        break;
    case FSR_MSG_CLOSE_ARCHIVE:
        OnMsgCloseArchive();
        break;
    case FSR_MSG_RESTORE_END:
        if (m_archive)
            m_archive->SendRestorePerfCounters(true);
        OnMsgRestoreEnd();
        break;
    case FSR_MSG_RESTART_INFO:
        OnMsgRestartInfo();
        break;
    case FSR_MSG_READ_ALL:
        sendMsgToRestoreHead(FSR_MSG_READ_ALL);
        break;
    case FSR_MSG_SRC_PATH:
        OnMsgSrcPath(recordOf<FSRSrcPath>(msg));
        break;
    case FSR_MSG_SET_PARAMS:
        OnMsgSetParams(recordOf<FSRSetParams>(msg));
        break;
    case FSR_MSG_STOP:
        break;  // acted on by the receiver
    case FSR_MSG_DEST_PATH:
        OnMsgDestPath(recordOf<FSRDestPath>(msg));
        break;
    case FSR_MSG_ARCHIVE_ID:
        OnMsgArchiveId(recordOf<FSRArchiveId>(msg));
        break;
    case FSR_MSG_OPEN_CHUNK: {
        // The extra part travels with the fixed one; forward only what arrived.
        FSROpenChunk* chunk = recordOf<FSROpenChunk>(msg);
        // Exactly extraLen bytes must have followed the fixed part, or more: with 100 received,
        // 100 passes and 101 is dropped. Subtracting from the received length, instead of adding
        // to extraLen, keeps a huge extraLen from wrapping the sum. A null record is dropped here
        // too.
        if (chunk && msg->data->getValidLen() - FSR_LEN_OPEN_CHUNK_FIXED >= chunk->extraLen)
            OnMsgOpenChunk(chunk);
        else
            FSR_LOG(-1, "Dropping FSR_MSG_OPEN_CHUNK whose extra length exceeds what was received");
        break;
    }
    case FSR_MSG_ARCHFILES_ENDING_IN_CHUNK:
        OnMsgArchFilesEndingInChunk(recordOf<FSRArchFileIdArray>(msg));
        break;
    case FSR_GET_META_DATA_FOLDER:
        OnMsgGetMetaDataFolder(recordOf<FSRMetaDataFolder>(msg));
        break;
    case FSR_JOB_START:
        // Gets the buffer itself, as FSR_JOB_END does, so the length test of recordOf has not been
        // made for it.
        OnMsgJobStart(msg->data);
        break;
    case FSR_JOB_END:
        OnMsgJobEnd(msg->data);
        break;
    case FSR_MSG_PRE_OPEN_ARCHIVE:
        OnMsgPreOpenArchive(recordOf<FSRPreOpenArchive>(msg));
        break;
    case FSR_MSG_SNAP_SRC_PATH:
        OnMsgSnapSrc(recordOf<FSRSnapSrcPath>(msg));
        break;
    case FSR_MSG_SNAP_SRC_PATH_ARRAY:
        OnMsgSnapSrcArray(recordOf<FSRSnapSrcPathArray>(msg));
        break;
    case FSR_MSG_RESTORE_VSRESTORE_END:
        OnMsgVSRestoreEnd(recordOf<FSRVirtualServerRestoreEnd>(msg));
        break;
    case FSR_MSG_RESTORE_VSRESTOREINFO2:
        OnMsgVSRestoreInfo(recordOf<FSRVirtualServerRestoreInfo>(msg));
        break;
    case FSR_MSG_NAS_SEEK_ARCHIVE:
        OnMsgNasSeekArchive(recordOf<FSRNasSeekArchiveArray>(msg));
        break;
    case FSR_MSG_SEEK_TO_OFFSET:
        OnMsgSeekToOffset(recordOf<FSRSeekArchiveArray>(msg));
        break;
    case FSR_MSG_INIT_DATA_VER2:
        OnMsgInitDataVer2(recordOf<FSRInitDataVer2>(msg));
        break;
    case FSR_MSG_SEEK_TO_OFFSET_10:
        OnMsgSeekToOffset10(recordOf<FSRSeekArchiveArray_10>(msg));
        break;
    case FSR_MSG_START_VM_REPLICATION:
        OnMsgStartVMReplication();
        break;
    case FSR_MSG_DISTRIBUTED_TASKID: {
        FSRDistributedTaskId* id = recordOf<FSRDistributedTaskId>(msg);
        // A record that is too short leaves the earlier task id in place.
        if (id) {
            m_unix->SetMultiNodeTaskId(id->taskId);
            FSR_LOG(0, "Multi node task id [%d]", id->taskId);
        }
        break;
    }
    case FSR_MSG_SEEK_TO_OFFSET_10_V2: {
        FSRSeekArchiveArray_10_V2* seeks = recordOf<FSRSeekArchiveArray_10_V2>(msg);
        FSR_LOG(5, "Processing new seek buffer with [%d] elements", seeks ? static_cast<int>(seeks->count) : 0);
        OnMsgSeekToOffset10V2(seeks);
        break;
    }
    default:
        // An unknown code does not end the loop: it is reported, as an event too when there is an
        // event object, and the caller frees the message as usual.
        if (m_event) {
            *m_event << static_cast<unsigned long long>(code);
            m_event->MajorEvent(0x1700000e, 0, 0);
        }
        FSR_LOG(2, "Unrecognized message [%lx][%s] from ZBRestoreFiles object", static_cast<unsigned long>(code),
                ZBS_PRIM_STRING(code));
        break;
    }
}
