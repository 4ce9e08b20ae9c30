/*
 * Turns what the restore, backup and job control clients are told into records of the job journal.
 * Arguments streamed in with operator<< gather in m_args until a pending cause takes them, so they
 * must be given before the cause is set. Registration, through initClient or Init2, checks the
 * results directory, stores the job id and makes that job the journal's current one before the
 * init record is written. A client that was not registered passes id 0, which the journal replaces
 * with its current job. A true result from the recording methods does not say that the write
 * succeeded, because the journal reports no outcome.
 */
#include "platform/records/JobClient.h"

#include "common/ErrnoText.h"
#include "platform/records/JobJournal.h"
#include "platform/records/StoreResults.h"
#include "platform/records/ZBPlatformInfo.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <endian.h>
#include <sys/stat.h>

namespace {

// The job results root is where the journal and the results go; a client
// cannot work for a job without it.
bool jobResultsRootReady()
{
    std::string dir = ZBPI_Base::getJobResultsDirectory();
    if (ZBPI_Base::createDirectories(dir))
        return true;
    FSR_LOG(-1, "Job results directory [%s] is not available: %s", dir.c_str(),
            std::strerror(errno));
    return false;
}

} // namespace

// --- ZBJobClient ------------------------------------------------------------

ZBJobClient& ZBJobClient::operator<<(int value)
{
    // The bytes handed on are little-endian whatever the host is, and the type constant tells
    // their width: 1 goes as 01 00 00 00.
    uint32_t le = htole32(static_cast<uint32_t>(value));
    addArgument(&le, EV_ARG_INT32);
    return *this;
}

ZBJobClient& ZBJobClient::operator<<(unsigned int value)
{
    // Widened to 64 bits rather than sent as EV_ARG_INT32, which is signed: 4294967295 keeps its
    // value instead of turning into -1.
    return *this << static_cast<unsigned long long>(value);
}

ZBJobClient& ZBJobClient::operator<<(unsigned long value)
{
    return *this << static_cast<unsigned long long>(value);
}

ZBJobClient& ZBJobClient::operator<<(unsigned long long value)
{
    uint64_t le = htole64(static_cast<uint64_t>(value));
    addArgument(&le, EV_ARG_UINT64);
    return *this;
}

ZBJobClient& ZBJobClient::operator<<(const char* text)
{
    // A null text still takes its place as an empty string, so the arguments after it keep their
    // positions.
    addArgument(text != nullptr ? text : "", EV_ARG_STRING);
    return *this;
}

ZBJobClient& ZBJobClient::operator<<(const std::string& text)
{
    addArgument(text.c_str(), EV_ARG_STRING);
    return *this;
}

void ZBJobClient::addArgument(const void* data, int type)
{
    // A refused argument is only logged. The chain of << goes on, and the cause is recorded
    // without it.
    if (!m_args.add(data, type))
        FSR_LOG(-1, "Pending-cause argument of type %d dropped", type);
}

bool ZBJobClient::recordCause(unsigned int code, int msgType, bool withEvent, int eventLevel)
{
    nlohmann::json args = EvArgumentList::toJson(m_args.take());
    nlohmann::json cause;
    cause["code"] = EvCodeText(code);
    // A copy is stored here because the event below moves the original array away.
    cause["args"] = args;
    cause["msgType"] = msgType;
    cause["event"] = withEvent;
    FSR_LOG(1, "Setting pending cause 0x%08x (%zu arguments)%s", code, args.size(),
            withEvent ? " with event" : "");
    // The cause goes first and the event second, under separate takings of the journal's lock, so
    // a record from another thread may stand between them.
    JobJournal::record(getJobId(), "pendingCause", cause);
    if (withEvent) {
        nlohmann::json ev;
        ev["severity"] = "jobClient";
        ev["level"] = eventLevel;
        ev["code"] = EvCodeText(code);
        ev["args"] = std::move(args);
        JobJournal::record(getJobId(), "event", ev);
    }
    return true;
}

bool ZBJobClient::setPendingCause(unsigned int code, const void* /*jobList*/, bool /*flag1*/,
                                  int msgType, long long, long long, long long, bool, long long,
                                  long long, long long, long long)
{
    return recordCause(code, msgType, false, 0);
}

bool ZBJobClient::setPendingCauseAndEvent(unsigned int code, int eventLevel, long long, bool,
                                          int msgType, bool, long long, long long, long long,
                                          long long)
{
    return recordCause(code, msgType, true, eventLevel);
}

bool ZBJobClient::addJobProgress(int amount)
{
    // Each inner pair begins with a string, so the JSON library builds an object from the list,
    // and the journal merges its keys into the record: an amount of 5 gives "op":"add","value":5.
    JobJournal::record(getJobId(), "progress", {{"op", "add"}, {"value", amount}});
    return true;
}

bool ZBJobClient::updateJobProgress(int percent)
{
    JobJournal::record(getJobId(), "progress", {{"op", "update"}, {"value", percent}});
    return true;
}

bool ZBJobClient::initClient(const char* kind, const char* name, long long jobId,
                             int platformType)
{
    // Zero means "no job known" to the journal, so it cannot serve as a registered id.
    if (jobId == 0) {
        FSR_LOG(-1, "Job client cannot be registered without a job id");
        return false;
    }
    if (!jobResultsRootReady())
        return false;
    // Reached only after both checks passed, so a failed registration leaves the earlier id in
    // place. setJobId comes before the init record because it writes out the records held so far,
    // which therefore precede "init" in the file.
    m_jobId.store(jobId, std::memory_order_relaxed);
    JobJournal::setJobId(jobId);
    JobJournal::record(jobId, "init",
                       {{"client", kind},
                        {"name", name != nullptr ? name : ""},
                        {"platformType", platformType}});
    return true;
}

// --- ZBRstJobClient, ZBBkpJobClient -----------------------------------------

bool ZBRstJobClient::init(const char* name, long long jobId, int platformType, bool /*flag*/,
                          void* /*context*/)
{
    return initClient("restore", name, jobId, platformType);
}

bool ZBRstJobClient::complete(int status, int statusFor, int pendingCause)
{
    JobJournal::record(getJobId(), "complete",
                       {{"status", status}, {"statusFor", statusFor}, {"pendingCause", pendingCause}});
    return true;
}

bool ZBRstJobClient::recordItemFailure(const std::string& name, const std::string& destination, uint32_t code,
                                       const std::string& reason, int cause)
{
    nlohmann::json rec;
    rec["path"] = StoreResults::EscapeForLine(name.c_str());
    // The raw names are compared, before escaping, and the destination is left out when it would
    // only repeat the path.
    if (!destination.empty() && destination != name)
        rec["destination"] = StoreResults::EscapeForLine(destination.c_str());
    rec["code"] = EvCodeText(code);
    rec["reason"] = reason;
    // Zero or a negative cause leaves out both keys, so a reader must not expect "errno" in every
    // failed item.
    if (cause > 0) {
        rec["errno"] = cause;
        rec["cause"] = FsrErrnoText(cause);
    }
    JobJournal::record(getJobId(), "itemFailed", rec);
    return true;
}

bool ZBBkpJobClient::init(const char* name, long long jobId, int platformType, bool /*flag*/,
                          void* /*context*/)
{
    return initClient("backup", name, jobId, platformType);
}

bool ZBBkpJobClient::addBackupFileFailures(unsigned long count)
{
    JobJournal::record(getJobId(), "progress", {{"op", "backupFileFailures"}, {"value", count}});
    return true;
}

// --- ZBJobCtrlClient --------------------------------------------------------

bool ZBJobCtrlClient::Init2(long long jobId, const char* name, int controlFlags, int platformType,
                            const char* text, void* /*context*/)
{
    if (jobId == 0) {
        FSR_LOG(-1, "Job control cannot be registered without a job id");
        return false;
    }
    if (!jobResultsRootReady())
        return false;
    m_jobId.store(jobId, std::memory_order_relaxed);
    JobJournal::setJobId(jobId);
    JobJournal::record(jobId, "init",
                       {{"client", "jobControl"},
                        {"name", name != nullptr ? name : ""},
                        {"controlFlags", controlFlags},
                        {"platformType", platformType},
                        {"text", text != nullptr ? text : ""},
                        {"verbosity", m_verbosity}});
    // Set last, with release order: a thread that reads true with acquire in
    // finishedWorkWithoutExit also sees the job id stored above.
    m_ready.store(true, std::memory_order_release);
    return true;
}

bool ZBJobCtrlClient::finishedWorkWithoutExit(int timeoutMs)
{
    if (!m_ready.load(std::memory_order_acquire)) {
        FSR_LOG(-1, "Job control was not initialised; work-finished notice not sent");
        return false;
    }
    JobJournal::record(GetJobID(), "workFinished", {{"timeoutMs", timeoutMs}});
    return true;
}

std::string ZBJobCtrlClient::quitFilePath(long long jobId)
{
    std::string dir = ZBPI_Base::getJobResultsDirectory();
    // Without this check an empty directory would give a path in the file system root, such as
    // "/quit-42".
    if (dir.empty())
        return std::string();
    return dir + "/quit-" + std::to_string(jobId);
}

bool ZBJobCtrlClient::checkQuitFlag()
{
    long long jobId = GetJobID();
    // Before Init2 has stored an id there is no file name to look for, and the answer is no.
    if (jobId == 0)
        return false;
    std::string path = quitFilePath(jobId);
    struct stat st;
    // The file is looked up anew on each call, and its content does not matter. With lstat a
    // symbolic link counts even when its target is gone. An lstat failure of whatever kind reads
    // as "not told to quit".
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}
