// Sends to the controlling peer and to the restore head, and the restore
// head's keep-alive.
#include "session/FqnRestore.h"

#include "archive/FsRestoreArchive.h"
#include "control/FqnRestoreUNIX.h"
#include "platform/records/LogWriter.h"

int FqnRestore::sendMsgToFIR(uint64_t code)
{
    // A distributed restore publishes its progress before this code goes out. It does so even with
    // no peer connected, because the null check comes after.
    if (code == FSR_MSG_WAIT_ARCHIVE_CLOSED && isDistributedRestore())
        updateRestoreProgress(0);
    if (m_firNetwork == nullptr)
        return 0;
    // The other overload takes the same mutex, so two threads sending through these methods are
    // never inside Send on this connection at once.
    std::lock_guard<std::mutex> g(m_firSendMutex);
    CYbError err = m_firNetwork->Send(code);
    if (err.IsError()) {
        FSR_LOG(-1, "CZbNetwork::SendXDRMessage() returned error [%s]", err.AsString(eErrorOutputOneLine).c_str());
        return 0;
    }
    return 1;
}

int FqnRestore::sendMsgToFIR(uint64_t code, zbsDatabuf* data)
{
    const char* fn = "FqnRestore::sendMsgToFIR";
    if (m_firNetwork == nullptr)
        return 0;
    std::lock_guard<std::mutex> g(m_firSendMutex);
    m_perf.StartPerfCounter(fn, 3);
    m_perf.StartPerfCounter(fn, 14);
    CYbError err = m_firNetwork->Send(code, data ? data->buf : nullptr, data ? data->len : 0);
    if (err.IsError()) {
        m_perf.CancelPerfCounter(fn, 3);
        m_perf.CancelPerfCounter(fn, 14);
        FSR_LOG(-1, "CZbNetwork::SendXDRMessage() returned error [%s]", err.AsString(eErrorOutputOneLine).c_str());
        return 0;
    }
    // Counter 3 is stopped with 0 and counter 14 with the payload's byte count. Each way out after
    // the start must stop or cancel both.
    m_perf.StopPerfCounter(fn, 3, 0);
    m_perf.StopPerfCounter(fn, 14, data ? data->len : 0);
    return 1;
}

int FqnRestore::sendMsgToRestoreHead(uint64_t code)
{
    return sendMsgToRestoreHead(code, nullptr);
}

int FqnRestore::sendMsgToRestoreHead(uint64_t code, zbsDatabuf* data)
{
    const char* fn = "FqnRestore::sendMsgToRestoreHead";
    // An archive that is not a ZB archive handles the message itself and no network is used. If it
    // refuses, the job ends: terminateOnFatalError may come back here with FSR_MSG_STOP, but only
    // once, because the stop is claimed before it is sent.
    if (m_archive && !m_archive->isZBArchive()) {
        if (m_archive->handleRestoreHeadMessage(code, data ? data->buf : nullptr, data ? data->len : 0))
            return 1;
        terminateOnFatalError();
        return 0;
    }
    {
        // The head is read once, under the lock that every change of it
        // takes: a failed open on the processing thread may clear it while
        // the receiver or the reader sends.
        std::lock_guard<std::mutex> g(m_headSendMutex);
        CZbNetwork* head = m_headSession;
        if (head == nullptr) {
            FSR_LOG(-1, "Could not send %s to Restore Head - not connected!",
                    ZBS_FileSystemRestore_PM_STRING(static_cast<uint32_t>(code)));
            return 0;
        }
        // A message without a data object is not measured, so the start, cancel and stop calls all
        // depend on this same test.
        if (data) {
            m_perf.StartPerfCounter(fn, 1);
            m_perf.StartPerfCounter(fn, 16);
        }
        CYbError err = head->Send(code, data ? data->buf : nullptr, data ? data->len : 0);
        if (err.IsError()) {
            if (data) {
                m_perf.CancelPerfCounter(fn, 1);
                m_perf.CancelPerfCounter(fn, 16);
            }
            FSR_LOG(-1, "CZbNetwork::SendXDRMessage() returned error [%s]", err.AsString(eErrorOutputOneLine).c_str());
            return 0;
        }
        if (data) {
            m_perf.StopPerfCounter(fn, 1, 0);
            m_perf.StopPerfCounter(fn, 16, data->len);
        }
    }
    // Only a successful network send counts as use; a failed one, or one the archive handled,
    // leaves the time as it was.
    UpdateRestoreHeadSessionUsage();
    return 1;
}

void FqnRestore::UpdateRestoreHeadSessionUsage()
{
    m_headLastUsed = now();
}

void FqnRestore::KeepAliveRestoreHeadSession()
{
    int64_t last = m_headLastUsed;
    // A last use of 0 means nothing has been recorded yet, and an interval of 0 turns the
    // keep-alive off.
    if (last == 0 || m_keepAliveInterval == 0)
        return;
    // The comparison is strict: with a last use of 1000 and an interval of 300, 1300 sends nothing
    // and 1301 sends.
    if (now() - last > static_cast<int64_t>(m_keepAliveInterval)) {
        if (sendMsgToRestoreHead(FSR_MSG_KEEPALIVE))
            FSR_LOG(0, "Sent Keep Alive Message to FSRestoreHead");
        else
            FSR_LOG(-1, "Failed to Send Keep Alive Message to FSRestoreHead");
    }
}
