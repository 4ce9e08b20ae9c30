// The session's steps for a restore through a proxy client: the channel at
// start-up, the job start at the first archive open, the client's results
// at the restore end and the strip levels of IBM i source paths.
#include "session/ProxySteps.h"

#include "common/PathText.h"
#include "control/FqnRestoreUNIX.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "objects/FsRestoreObject.h"
#include "platform/proxy/ClClientManager.h"
#include "platform/messaging/DemangleHostName.h"
#include "platform/records/EvEvent.h"
#include "platform/records/JobClient.h"
#include "platform/records/LogWriter.h"
#include "platform/proxy/ProxyRestore.h"
#include "platform/records/TaskOptions.h"
#include "platform/records/ZBPlatformInfo.h"
#include "session/FqnRestore.h"
#include "session/FsRestoreStatistics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// The size test comes first because the pointer arithmetic would otherwise start before the
// string. For "/qsys.lib" and ".LIB", 9 - 4 gives offset 5, and ".lib" matches there whatever its
// case.
bool endsWithNoCase(const std::string& s, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    return s.size() >= n && strncasecmp(s.c_str() + s.size() - n, suffix, n) == 0;
}

} // namespace

// Cuts blanks at both ends first, then line ends from what is left. Blanks, "X", a carriage return
// and a blank come out as "X"; a line of nothing but blanks or line ends comes out empty.
std::string TrimProxyOverrideLine(const std::string& line)
{
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos)
        return std::string();
    size_t e = line.find_last_not_of(" \t");
    std::string s = line.substr(b, e - b + 1);
    e = s.find_last_not_of("\n\r");
    return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

// Returns true with the trimmed first line in value, which an empty file leaves empty. On false,
// value is untouched and why tells the two cases apart: empty when the file does not exist, a
// reason when it exists but was refused or could not be read.
bool ReadProxyOverrideFile(const std::string& dir, const char* name, std::string& value, std::string& why)
{
    why.clear();
    const std::string path = dir + "/" + name;
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from hanging on a FIFO with no writer. The checks below use fstat on this descriptor, so
    // they judge the very file that is read, even if the name is replaced meanwhile.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT)
            why = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    struct stat st;
    char buf[kMaxProxyOverrideFile + 1];
    // Stays negative unless the read succeeds, and every branch that leaves it so also fills why.
    // The return on a non-empty why must therefore stay ahead of the cast to size_t below.
    ssize_t n = -1;
    if (::fstat(fd, &st) != 0)
        why = std::string("cannot examine: ") + std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_uid != 0)
        why = "not owned by root";
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        why = "writable by group or others";
    else if (st.st_size > static_cast<off_t>(kMaxProxyOverrideFile))
        why = "larger than " + std::to_string(kMaxProxyOverrideFile) + " bytes";
    else if ((n = ::read(fd, buf, kMaxProxyOverrideFile)) < 0)
        why = std::string("cannot read: ") + std::strerror(errno);
    ::close(fd);
    if (!why.empty())
        return false;
    std::string text(buf, static_cast<size_t>(n));
    // The first line keeps its carriage return: the trim removes it after the blanks.
    const size_t nl = text.find('\n');
    value = TrimProxyOverrideLine(nl == std::string::npos ? text : text.substr(0, nl));
    return true;
}

// Runs the start-up as a chain in which each step needs the one before: client manager, proxy
// object, init, launch, accept. The first error ends it and gives false.
bool FqnRestore::startProxyClient()
{
    std::string address;
    std::string host;
    int first = 0;
    int second = 0;
    DemangleHostName(m_initData->destMachine ? m_initData->destMachine : "", address, host, first, second);
    FSR_LOG(0, "Creating proxy connection to [%s]", address.c_str());
    // Set before any step can fail, so collectProxyResults can meet proxy mode with no proxy
    // object and has to test the pointer itself.
    m_proxyMode = true;
    m_unix->m_proxyHostName = host;

    const long long jobId = m_initData->jobId;
    // A destination client id of 0 means none was given; the client is then named by the pair of
    // numbers from the init data instead.
    std::unique_ptr<ClClientManager> manager(
        getDestClientId() == 0
            ? new ClClientManager(address, 0, static_cast<int32_t>(m_initData->fenwoldNumber),
                                  static_cast<int32_t>(m_initData->appNumber))
            : new ClClientManager(address, 0, static_cast<int32_t>(getDestClientId())));
    CYbError err = manager->checkAndStart(m_event, jobId);
    if (err.IsError()) {
        FSR_LOG(-1, "%s", err.AsString(eErrorOutputOneLine).c_str());
        return false;
    }
    // From here the pointer stays set even if init, launch or accept fails. The later steps test
    // only the pointer, so the result of this method has to be heeded before they are called.
    m_proxyRestore = CreateProxyRestore();
    FSR_LOG(0, "Created proxy=<%p>", static_cast<void*>(m_proxyRestore));
    err = m_proxyRestore->init(static_cast<int32_t>(m_initData->fenwoldNumber),
                               static_cast<int32_t>(m_initData->appNumber), static_cast<int32_t>(getDestClientId()),
                               jobId, address, 0);
    FSR_LOG(0, "Connected to client cmd launcher, status=%s", err.AsString(eErrorOutputOneLine).c_str());
    if (!err.IsError()) {
        err = m_proxyRestore->launchClient();
        FSR_LOG(0, "Launched client, status=%s", err.AsString(eErrorOutputOneLine).c_str());
        if (!err.IsError()) {
            err = m_proxyRestore->acceptClient();
            FSR_LOG(0, "Accepted client connection, status=%s", err.AsString(eErrorOutputOneLine).c_str());
        }
    }
    return !err.IsError();
}

// Without a proxy object there is nothing to prepare, and that counts as success.
bool FqnRestore::prepareProxyWithTask()
{
    if (m_proxyRestore == nullptr)
        return true;
    std::shared_ptr<EvRstTask> task;
    CYbError err = m_unix->getRestoreTaskObject(m_initData->jobId, task, true);
    // The lookup can succeed and still yield no task; that becomes an ENOENT error so that the
    // pointer is not dereferenced.
    if (!err.IsError())
        err = task ? m_proxyRestore->prepareWithRestoreTask(*task)
                   : FXErrorUtil::ErrorErrNo(FXLOC, ENOENT, "No restore task record");
    if (!err.IsError())
        return true;
    FSR_LOG(-1, "%s", err.AsString(eErrorOutputOneLine).c_str());
    // Only an error of this kind carries an event code as its value, so only then is it raised as
    // an event and set as pending cause. Other kinds are just logged.
    if (err.GetKind() == FXErrorKind::EventMessage) {
        const uint32_t code = static_cast<uint32_t>(err.GetValue());
        m_event->MinorEvent(code, 0, 0);
        if (m_jobClientReady)
            m_jobClient->setPendingCause(code);
    }
    return false;
}

// For each setting the task's option wins, and the file is looked at only when the task or the
// option is absent. A setting found in neither place is not touched. Needs a non-null
// m_proxyRestore.
void FqnRestore::applyProxyOverrides()
{
    struct Override {
        uint32_t option;
        const char* file;
        void (ProxyRestore::*set)(const std::string&);
    };
    static const Override kOverrides[] = {
        {kTaskOptionProxyMBRFlag, "MBRFlag", &ProxyRestore::setMBRFlag},
        {kTaskOptionProxyObjectDiffFlag, "ObjectDiffFlag", &ProxyRestore::setObjectDiffFlag},
        {kTaskOptionProxyTargetASP, "TargetASP", &ProxyRestore::setTargetASP},
    };
    // Never from a world-writable place: the job's own options first, then
    // root's files in the agent directory.
    const std::shared_ptr<EvRstTask> task = restoreTask();
    const std::string dir = ZBPI_Base::getAgentDirectory();
    for (const Override& o : kOverrides) {
        std::string value;
        std::string why;
        if (task && task->getOptionString(o.option, value) == 0) {
            (m_proxyRestore->*o.set)(TrimProxyOverrideLine(value));
        } else if (ReadProxyOverrideFile(dir, o.file, value, why)) {
            FSR_LOG(0, "Proxy override %s [%s] from %s", o.file, value.c_str(), dir.c_str());
            (m_proxyRestore->*o.set)(value);
        } else if (!why.empty()) {
            FSR_LOG(-1, "Ignoring the proxy override file %s/%s: %s", dir.c_str(), o.file, why.c_str());
        }
    }
}

// Does its work once per session: later calls return true at the m_didSendStart test. The settings
// must reach the proxy object before sendJobStart.
bool FqnRestore::sendProxyJobStart()
{
    if (m_proxyRestore == nullptr || m_didSendStart)
        return true;
    if (m_factory) {
        m_proxyRestore->setUnconditionalOverwrite((m_factory->getOptions() & 0x4) != 0);
        m_proxyRestore->setDoNotOverwrite(m_factory->getDoNotOverwriteOption());
        m_proxyRestore->setOverwriteWhenExists(m_factory->getRestoreOnlyIfExistsOption());
        // Defaults for the three settings that can be overridden. They go in before
        // applyProxyOverrides, which calls a setter only where it finds a value; set afterwards
        // they would wipe out the overrides.
        m_proxyRestore->setMBRFlag("");
        m_proxyRestore->setObjectDiffFlag("");
        m_proxyRestore->setTargetASP("");
        m_proxyRestore->setRestoreOptions(static_cast<unsigned long>(m_setParams->options));
        applyProxyOverrides();
    }
    CYbError err = m_proxyRestore->sendJobStart();
    FSR_LOG(0, "Sent job start, status=%s", err.AsString(eErrorOutputOneLine).c_str());
    // Doubles as the failure flag: null at the end means both sends succeeded.
    const char* sentence = nullptr;
    uint32_t cause = 0;
    if (err.IsError()) {
        sentence = "Restore: Failed to setup job object.";
        cause = 0x060000AF;
    } else {
        // Set as soon as the start has gone out, before the filters, so that a failure of the
        // filters cannot cause a second job start.
        m_didSendStart = true;
        err = m_proxyRestore->sendSourceFilters();
        if (err.IsError()) {
            FSR_LOG(-1, "%s", err.AsString(eErrorOutputOneLine).c_str());
            sentence = "Restore: Failed to send source filters to client.";
            cause = 0x060000A9;
        }
    }
    if (sentence == nullptr)
        return true;
    setFailureReason(sentence);
    if (m_jobClientReady)
        m_jobClient->setPendingCause(cause);
    sendMsgToFIR(FSR_MSG_FAILURE);
    terminateOnFatalError();
    return false;
}

void FqnRestore::collectProxyResults()
{
    if (!m_proxyMode)
        return;
    if (m_proxyRestore == nullptr) {
        FSR_LOG(0, "proxy object is NULL");
        return;
    }
    // This status is kept apart from the loop's errors, since it decides the disk-full handling
    // below. The results are collected even when it is an error.
    CYbError status = m_proxyRestore->sendJobComplete();
    FSR_LOG(0, "Sent job complete, status=%s", status.AsString(eErrorOutputOneLine).c_str());
    std::string name;
    std::string reason;
    int32_t code = 0;
    uint64_t size = 0;
    // An error from the call is what ends the loop, whether the list is exhausted or the
    // connection failed. A size of 0 leaves the statistics' current size as it was.
    while (!m_proxyRestore->getFileRestoreStatusInfo(name, code, reason, size).IsError()) {
        m_accountCurrentFile = true;
        if (m_stats && size != 0)
            m_stats->setCurrFileSize(size);
        // The results line escapes the client's name like any other.
        HandleRestoreFileUpdate(name.c_str(), code, reason, m_curObject, std::string());
    }
    // Comes after the loop, so the files the client did report are accounted for before the job is
    // failed for lack of space.
    if (status.IsError() && status.GetKind() == FXErrorKind::ErrNo && status.GetValue() == ENOSPC) {
        setFailureReason("Restore: Insufficient disk space.");
        FSR_LOG(-1, "failing job with error:%s", getFailureReason().c_str());
        processDiskFullError();
    }
}

// Returns the caller's level unchanged unless the source or the destination is a QSYS path;
// otherwise the level is worked out afresh. The joined path d serves only for testing and logging.
uint64_t FqnRestore::proxyClientStripLevel(const std::string& path, const std::string& dest, uint64_t stripLevel)
{
    if (!isValidQSYSPath(dest) && !isValidQSYSPath(path))
        return stripLevel;
    FSR_LOG(2, "Processing stripLevel for proxy client");
    std::string d = dest;
    // Asks for one level more than the first that fits. It implies the branch below, as QSYS.LIB
    // itself ends in .LIB.
    bool once = endsWithNoCase(d, "QSYS.LIB") && !endsWithNoCase(path, ".LIB");
    if (endsWithNoCase(d, ".LIB") || d == "/") {
        stripLevel = 0;
        // Tries levels from 0 up until destination plus stripped source is a valid QSYS path. If
        // level 0 does not fit but 1 and 2 do, the result is 1, or 2 when once is set. Each retry
        // must start again from dest, or the tails would pile up in d.
        for (;;) {
            const std::string tail = stripPathLevlel(path, static_cast<int>(stripLevel));
            // Nothing is left to strip, so the search ends with the level reached; without this a
            // path that never fits would loop forever.
            if (tail.empty())
                break;
            d = FsrAppendPath(d, tail);
            if (!isValidQSYSPath(d)) {
                ++stripLevel;
                d = dest;
                continue;
            }
            if (once) {
                once = false;
                ++stripLevel;
                d = dest;
                continue;
            }
            break;
        }
    } else {
        // For any other destination no search is made: one level goes for a source on an IASP
        // path, none otherwise.
        stripLevel = isValidIASPPath(path) ? 1 : 0;
    }
    FSR_LOG(2, "Final values after processing: stripLevel[%lu] destinationPath[%s]",
            static_cast<unsigned long>(stripLevel), d.c_str());
    return stripLevel;
}
