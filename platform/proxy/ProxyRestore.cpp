// The proxy restore channel of this machine (ProxyRestoreLocal.h). Framing:
// ProxyFraming.h. The client's socket lives in a directory of its own, mode
// 0700, made for the job; the socket is 0600, and only the process the
// channel started, running as this process's user, is accepted
// (SO_PEERCRED), so statuses come only from the client this job launched.
#include "platform/proxy/ProxyRestoreLocal.h"

#include "archive/VTLDataHandler.h"
#include "common/KJFileHeader.h"
#include "platform/proxy/ClClientManager.h"
#include "platform/records/LogWriter.h"
#include "platform/proxy/ProxyFraming.h"
#include "platform/records/TaskOptions.h"
#include "platform/records/ZBPlatformInfo.h"
#include "platform/host/ZbProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Guards both hooks below. Users copy the hook under this lock and call the copy after releasing
// it, so a hook may run long or set a hook itself without blocking on this mutex.
std::mutex g_makerLock;
std::function<ProxyRestore*()> g_maker;
ProxyClientLauncher g_launcher;

// Item data goes to the client in pieces of this size.
constexpr size_t kDataPiece = 1u << 20;
// Bounds the queue of per-file statuses a client can make the engine hold.
constexpr size_t kMaxQueuedStatuses = 1u << 20;

// A missing or zero setting gives the fallback, so a configured 0 cannot turn a wait into an
// immediate timeout.
unsigned long settingSeconds(const char* key, unsigned long fallback)
{
    unsigned long value = 0;
    if (!ZBPlatformInfo::getNumber("ProxyClient", key, value) || value == 0)
        return fallback;
    return value;
}

// One FileStatus frame, kept from its arrival on the receiver thread until
// getFileRestoreStatusInfo hands it out.
struct FileStatus {
    std::string name;
    int32_t status;
    std::string reason;
    uint64_t size;
};

// The engine's end of the channel. init, launchClient and acceptClient must run in that order,
// unless a connected socket is given to the constructor. After that the caller's thread sends
// frames, while one receiver thread reads the client's frames and records the answers under
// m_stateLock. The waiting methods sleep on m_changed until the receiver, a close or a stop
// changes that state.
class ProxyRestoreImpl : public ProxyRestore {
public:
    ProxyRestoreImpl() = default;
    // Takes over a connected socket, which the destructor closes. The thread starts in the body,
    // when every member already has its initial value. There is no child process and no listening
    // socket here, so launchClient and acceptClient refuse to run on such an object.
    ProxyRestoreImpl(int fd, long long jobId) : m_jobId(jobId), m_fd(fd) { startReceiver(); }
    ~ProxyRestoreImpl() override;

    long long getJobID() const override { return m_jobId; }
    int32_t getFenwoldID() const override { return m_fenwoldId; }
    int32_t getAppId() const override { return m_appId; }

    CYbError init(int32_t fenwoldId, int32_t appId, int32_t destClientId, long long jobId, const std::string& address,
                  int port) override;
    CYbError launchClient() override;
    CYbError acceptClient() override;
    CYbError prepareWithRestoreTask(const EvRstTask& task) override;

    // The setters only fill m_start. The client learns the values with sendJobStart, so a change
    // after that call does not reach it unless the job start is sent again.
    void setUnconditionalOverwrite(bool on) override { m_start.unconditional = on; }
    void setDoNotOverwrite(bool on) override { m_start.doNotOverwrite = on; }
    void setOverwriteWhenExists(bool on) override { m_start.whenExists = on; }
    void setMBRFlag(const std::string& value) override { m_start.mbrFlag = value; }
    void setObjectDiffFlag(const std::string& value) override { m_start.objectDiffFlag = value; }
    void setTargetASP(const std::string& value) override { m_start.targetASP = value; }
    void setRestoreOptions(unsigned long options) override { m_start.restoreOptions = options; }
    CYbError sendJobStart() override;
    CYbError sendSourceFilters() override;
    CYbError addSourceDestination(const std::string& source, const std::string& destination) override;
    CYbError getFiltersFor(const std::string& path, std::list<std::string>* filters) override;

    CYbError registerUnmodifiedPreHeader(const std::string& name) override { return sendPreHeader(0, name); }
    CYbError registerPreHeader(bool first, const std::string& name) override
    {
        return sendPreHeader(first ? 1 : 2, name);
    }
    CYbError registerArchiveContentEntry(const std::string& path) override;
    CYbError setKjHeader(const KJFileHeader& header) override;
    CYbError setOptHeader(const uint8_t* data, size_t length) override;
    CYbError sendHeader() override;
    CYbError sendArchvieEntries() override;
    CYbError sendData(const uint8_t* data, size_t length) override;
    CYbError sendGoodEOF() override { return sendItemEnd(ProxyKind::GoodEOF); }
    CYbError sendBadEOF() override { return sendItemEnd(ProxyKind::BadEOF); }
    CYbError waitForItemReports(uint32_t& lastItemReports) override;

    void registerVTLDataHandler(VTLDataHandler* handler) override;
    void unRegisterVTLDataHandler() override;
    CYbError tapeRestore(const std::vector<std::string>& drives, const std::vector<std::string>& tapes,
                         const std::vector<int64_t>& sequences, uint64_t flags, IBMiSAVCommandType command,
                         const std::string& path, const std::list<std::string>& filters) override;
    CYbError tapeClose() override { return sendBare(ProxyKind::TapeClose); }
    CYbError serveClient() override;

    CYbError onCloseArchive() override;
    CYbError stopServing() override;
    CYbError sendJobComplete() override;
    CYbError getFileRestoreStatusInfo(std::string& name, int32_t& status, std::string& reason,
                                      uint64_t& size) override;

private:
    CYbError send(const ProxyMessage& msg);
    CYbError sendBare(ProxyKind kind)
    {
        ProxyMessage m;
        m.kind = kind;
        return send(m);
    }
    CYbError sendPreHeader(uint32_t kind, const std::string& name);
    // Called ahead of data, archive paths and item ends, so that the client has the item's header
    // before anything that belongs to the item.
    CYbError sendPendingHeader() { return m_headerPending ? sendHeader() : CYbError::Success(); }
    CYbError sendItemEnd(ProxyKind kind);
    void startReceiver();
    void receive();
    void answerTapeMount(const std::string& barcode);
    void removeSocket();

    long long m_jobId = 0;
    int32_t m_fenwoldId = 0;
    int32_t m_appId = 0;
    int32_t m_destClientId = 0;
    std::string m_address;

    // Set before the receiver thread starts and closed only after it was joined, which is why that
    // thread can use it without a lock.
    int m_fd = -1;
    int m_listenFd = -1;
    // A non-empty path means the entry was planned or made on disk and is still to be removed by
    // removeSocket.
    std::string m_socketDir;
    std::string m_socketPath;
    // The process that acceptClient compares with the peer's credentials. Zero or less means that
    // no client was launched.
    pid_t m_clientPid = -1;
    // Empty when a launcher hook started the client: that process is then neither waited for nor
    // killed here.
    std::unique_ptr<ZbProcess> m_child;

    ProxyMessage m_start;
    std::vector<std::pair<std::string, std::string>> m_filters;
    std::vector<std::string> m_archiveEntries;
    std::vector<uint8_t> m_kjHeader;
    // An item without an optional header has its header sent with its first
    // data or its end: the client learns every item's name and kind.
    bool m_headerPending = false;
    std::vector<uint8_t> m_optHeader;

    // Held for the writing of one whole frame. The caller's thread and the receiver thread, which
    // answers tape mounts, both write to the socket, and their bytes must not mix.
    std::mutex m_sendLock;
    std::thread m_receiver;

    // Handler calls happen under their own lock, so unregistering waits for
    // a request that is being answered.
    std::mutex m_handlerLock;
    VTLDataHandler* m_handler = nullptr;

    // Guards the fields from m_statuses down. It is not recursive and send takes it, so send must
    // not be called while holding it.
    std::mutex m_stateLock;
    std::condition_variable m_changed;
    std::deque<FileStatus> m_statuses;
    // Set once by the receiver as it ends and not reset: from then on every send is refused with
    // ENOTCONN.
    bool m_dropped = false;
    bool m_stopped = false;
    std::string m_dropReason;
    // A count and not a flag to wait for: a TapeRestoreDone that arrives before serveClient is
    // called stays here and is taken by that call.
    unsigned m_tapeDone = 0;
    ProxyMessage m_tapeDoneMsg;
    bool m_jobAck = false;
    ProxyMessage m_jobAckMsg;
    // Only grows. serveClient compares it with the value it saw on entry, so a close is noticed
    // even if the waiter wakes late.
    uint64_t m_closeCount = 0;
    bool m_serving = false;
    // Item ends sent and answered by the client's ItemDone; the reports it
    // made for the last one answered.
    uint64_t m_itemEndsSent = 0;
    uint64_t m_itemEndsDone = 0;
    uint32_t m_lastItemReports = 0;
    // The end of the item that ended last reached the client.
    bool m_lastEndSent = false;
};

// The order matters. The shutdown wakes a receiver blocked in its read, the join waits for it to
// leave, and only then is the descriptor closed. Closing it earlier could let the same number be
// reused for another file while the thread still reads from it.
ProxyRestoreImpl::~ProxyRestoreImpl()
{
    if (m_fd >= 0)
        ::shutdown(m_fd, SHUT_RDWR);
    if (m_receiver.joinable())
        m_receiver.join();
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    removeSocket();
    if (m_child && m_child->running()) {
        // The client ends once its connection is gone; one that does not is killed.
        int status = 0;
        char text[128];
        if (!m_child->WaitForProcessToEnd(status, text, sizeof text, static_cast<int>(settingSeconds("nExitWaitSec", 10))))
            m_child->Kill();
    }
}

// Runs on a failed init, after the accept and in the destructor, so it must bear repeated calls: a
// cleared path makes the next call do nothing. The socket is unlinked first because rmdir removes
// only an empty directory.
void ProxyRestoreImpl::removeSocket()
{
    if (!m_socketPath.empty()) {
        ::unlink(m_socketPath.c_str());
        m_socketPath.clear();
    }
    if (!m_socketDir.empty()) {
        ::rmdir(m_socketDir.c_str());
        m_socketDir.clear();
    }
}

// Prepares the listening socket but starts nothing. The channel is a Unix domain socket, so an
// address on another machine is refused and the port is ignored. What was made before a later
// failure is released by removeSocket or the destructor.
CYbError ProxyRestoreImpl::init(int32_t fenwoldId, int32_t appId, int32_t destClientId, long long jobId,
                                const std::string& address, int)
{
    m_fenwoldId = fenwoldId;
    m_appId = appId;
    m_destClientId = destClientId;
    m_jobId = jobId;
    m_address = address;
    if (!ClClientManager::IsLocalAddress(address))
        return FXErrorUtil::ErrorErrNo(FXLOC, EHOSTUNREACH, "The proxy client [%s] is not reachable from this machine",
                                       address.c_str());
    const char* temp = ZBPI_Base::getTessalTempDirectory();
    // A null and an empty temporary directory both lead to /tmp.
    std::string base = temp && *temp ? temp : "/tmp";
    ZBPI_Base::createDirectories(base);
    // For job 42 below /tmp this is /tmp/proxy-42-XXXXXX. mkdtemp overwrites the six X in place,
    // so it needs a writable copy that ends in a zero byte.
    std::string pattern = base + "/proxy-" + std::to_string(jobId) + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkdtemp makes the directory 0700: only this user reaches the socket.
    if (::mkdtemp(buf.data()) == nullptr)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Cannot create the proxy socket directory below [%s]",
                                       base.c_str());
    m_socketDir = buf.data();
    m_socketPath = m_socketDir + "/client.sock";
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // The path needs room for its closing zero byte. On Linux sun_path has 108 bytes, so 107
    // characters pass and 108 are refused; a cut path would name another socket than the one the
    // client is told.
    if (m_socketPath.size() >= sizeof sun.sun_path) {
        removeSocket();
        return FXErrorUtil::ErrorErrNo(FXLOC, ENAMETOOLONG, "The proxy socket path is too long");
    }
    std::memcpy(sun.sun_path, m_socketPath.c_str(), m_socketPath.size() + 1);
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The steps run left to right and stop at the first failure. The mode is set before listen,
    // and until listen no connection can be made, so no peer gets in under the mode that bind gave
    // the file.
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0 ||
        ::chmod(m_socketPath.c_str(), 0600) != 0 || ::listen(m_listenFd, 4) != 0) {
        // Saved first, because the calls that build the message may change errno.
        int err = errno;
        return FXErrorUtil::ErrorErrNo(FXLOC, err, "Cannot listen on the proxy socket [%s]: %s", m_socketPath.c_str(),
                                       std::strerror(err));
    }
    return CYbError::Success();
}

// Starts the client, through the launcher hook if one is set and otherwise as a child process.
// Needs the listening socket from init, because the client is given its path. Success means only
// that the process was started; acceptClient finds out whether it connects.
CYbError ProxyRestoreImpl::launchClient()
{
    if (m_listenFd < 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, ENOTCONN, "The proxy channel is not initialised");
    ProxyClientLauncher launcher;
    {
        std::lock_guard<std::mutex> g(g_makerLock);
        launcher = g_launcher;
    }
    std::string error;
    if (launcher) {
        // The hook must fill in the process id: acceptClient gives up at once without one and
        // refuses a peer with a different one.
        if (!launcher(m_socketPath, m_clientPid, error))
            return FXErrorUtil::ErrorErrNo(FXLOC, ECHILD, "Cannot launch the IBM i client: %s", error.c_str());
        return CYbError::Success();
    }
    std::string program;
    if (!ClClientManager::FindClientProgram(program, error))
        return FXErrorUtil::ErrorErrNo(FXLOC, ENOENT, "%s", error.c_str());
    ZbChildPlan plan;
    plan.argv = {program, "ibmi-client", "--connect", m_socketPath};
    std::string root;
    // The client gets a root directory only when one is configured; an empty setting counts as
    // none.
    if (ZBPlatformInfo::getString("ProxyClient", "dClientRoot", root) && !root.empty()) {
        plan.argv.push_back("--root");
        plan.argv.push_back(root);
    }
    m_child.reset(new ZbProcess());
    char text[256] = {};
    if (!m_child->Fork(plan, text, sizeof text))
        return FXErrorUtil::ErrorErrNo(FXLOC, ECHILD, "Cannot launch the IBM i client [%s]: %s", program.c_str(), text);
    m_clientPid = m_child->GetChildPid();
    return CYbError::Success();
}

// Waits until the launched process has connected and greeted, for 60 seconds unless configured
// otherwise. A connection from another process is closed and the wait goes on, while a wrong
// greeting from the right process ends the attempt.
CYbError ProxyRestoreImpl::acceptClient()
{
    if (m_listenFd < 0 || m_clientPid <= 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, ENOTCONN, "No IBM i client was launched");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(settingSeconds("nAcceptSec", 60));
    for (;;) {
        // Computed anew in each round from a fixed deadline, so refused connections and
        // interrupted polls do not start the wait afresh.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return FXErrorUtil::ErrorErrNo(FXLOC, ETIMEDOUT, "The IBM i client did not connect");
        // A child that ended will never connect.
        if (m_child && m_child->running()) {
            int status = 0;
            char text[64];
            // A zero wait only asks whether the child has ended, so the loop is not held up here.
            if (m_child->WaitForProcessToEnd(status, text, sizeof text, 0))
                return FXErrorUtil::ErrorErrNo(FXLOC, ECHILD, "The IBM i client ended before it connected");
        }
        pollfd p{m_listenFd, POLLIN, 0};
        // Polls for at most 200 ms so that the end of the child is noticed soon: with 60000 ms
        // left it waits 200, with 50 left it waits 50.
        int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
        if (rc < 0 && errno != EINTR)
            return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Waiting for the IBM i client failed");
        if (rc <= 0)
            continue;
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ucred cred{};
        socklen_t len = sizeof cred;
        // The kernel supplies these credentials, not the peer. If they cannot be read, the zeroed
        // structure fails no comparison first: the failed call alone already refuses the
        // connection.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid != m_clientPid ||
            cred.uid != ::geteuid()) {
            FSR_LOG(-1, "Refused a connection from pid %d uid %u: not the IBM i client this job launched",
                    static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid));
            ::close(fd);
            continue;
        }
        ProxyMessage hello;
        std::string error;
        // The greeting is read here, before the receiver thread exists, so two readers do not
        // compete for the same bytes. A different protocol version is refused like a wrong frame.
        if (ReadProxyMessage(fd, hello, error) != ProxyReadResult::Ok || hello.kind != ProxyKind::Hello ||
            hello.number != kProxyProtocolVersion) {
            ::close(fd);
            return FXErrorUtil::ErrorErrNo(FXLOC, EPROTO, "The IBM i client did not greet the channel: %s",
                                           error.empty() ? "wrong first frame" : error.c_str());
        }
        // Must be set before startReceiver, whose thread reads it without a lock. The listening
        // socket and its path can go now: an accepted connection does not depend on them.
        m_fd = fd;
        ::close(m_listenFd);
        m_listenFd = -1;
        removeSocket();
        startReceiver();
        return CYbError::Success();
    }
}

CYbError ProxyRestoreImpl::prepareWithRestoreTask(const EvRstTask& task)
{
    // The client restores for this job only: a task record of another job
    // means the job's set-up is not what the channel was made for. A job
    // without task options has nothing to add.
    if (task.getJobId() != m_jobId)
        return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "The restore task record is of job %lld, not %lld",
                                       task.getJobId(), m_jobId);
    m_start.jobId = static_cast<uint64_t>(m_jobId);
    return CYbError::Success();
}

// The way out for every frame after the greeting. The state lock is released before the write,
// which may block on a full socket: the receiver needs that lock to take in the client's reports,
// and a client stuck sending reports might not read the data being written.
CYbError ProxyRestoreImpl::send(const ProxyMessage& msg)
{
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        if (m_fd < 0 || m_dropped)
            return FXErrorUtil::ErrorErrNo(FXLOC, ENOTCONN, "The IBM i client is not connected%s%s",
                                           m_dropReason.empty() ? "" : ": ", m_dropReason.c_str());
    }
    std::lock_guard<std::mutex> g(m_sendLock);
    if (!WriteProxyMessage(m_fd, msg)) {
        int err = errno;
        return FXErrorUtil::ErrorErrNo(FXLOC, err, "Sending the %s to the IBM i client failed: %s",
                                       ProxyKindName(msg.kind), std::strerror(err));
    }
    return CYbError::Success();
}

CYbError ProxyRestoreImpl::sendJobStart()
{
    // A new ProxyMessage has the kind Hello, so the kind must be set before the collected settings
    // can go out.
    m_start.kind = ProxyKind::JobStart;
    m_start.jobId = static_cast<uint64_t>(m_jobId);
    return send(m_start);
}

CYbError ProxyRestoreImpl::sendSourceFilters()
{
    ProxyMessage m;
    m.kind = ProxyKind::SourceFilters;
    // Copied, not moved: getFiltersFor still needs the list after it was sent.
    m.filters = m_filters;
    return send(m);
}

CYbError ProxyRestoreImpl::addSourceDestination(const std::string& source, const std::string& destination)
{
    m_filters.emplace_back(source, destination);
    return CYbError::Success();
}

// Adds to the caller's list without clearing it, in the order the sources were registered. Only
// sources are compared; destinations play no part.
CYbError ProxyRestoreImpl::getFiltersFor(const std::string& path, std::list<std::string>* filters)
{
    if (filters == nullptr)
        return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "No list for the filters");
    // Compares whole path components. /a/b lies within /a because a slash follows the prefix, but
    // /ab does not. An outer path that ends in a slash, such as /, needs no further slash after
    // it.
    auto within = [](const std::string& inner, const std::string& outer) {
        return inner == outer || (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
                                  (outer.back() == '/' || inner[outer.size()] == '/'));
    };
    // The selections that lie in the item, or that the item lies in.
    for (const auto& f : m_filters)
        if (!f.first.empty() && (within(f.first, path) || within(path, f.first)))
            filters->push_back(f.first);
    return CYbError::Success();
}

CYbError ProxyRestoreImpl::sendPreHeader(uint32_t kind, const std::string& name)
{
    ProxyMessage m;
    m.kind = ProxyKind::PreHeader;
    m.number = kind;
    m.name = name;
    return send(m);
}

// Only collects. The paths leave with sendArchvieEntries or the item's end, so they must be
// registered after setKjHeader, which empties the list.
CYbError ProxyRestoreImpl::registerArchiveContentEntry(const std::string& path)
{
    m_archiveEntries.push_back(path);
    return CYbError::Success();
}

// Copies the header's memory as it is, so the client must use the same structure layout and byte
// order; the big-endian rule of the frames does not reach inside these bytes. Nothing is sent yet,
// which leaves time for setOptHeader.
CYbError ProxyRestoreImpl::setKjHeader(const KJFileHeader& header)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&header);
    m_kjHeader.assign(p, p + sizeof header);
    // Paths registered before an item's header belong to no item.
    m_archiveEntries.clear();
    m_headerPending = true;
    return CYbError::Success();
}

// Keeps a copy for the next sendHeader and must therefore come before the item's first data or
// end. A length of 0 leaves the buffer empty, and no OptHeader frame is sent. Exactly 16777216
// bytes still pass the limit.
CYbError ProxyRestoreImpl::setOptHeader(const uint8_t* data, size_t length)
{
    if (length > kMaxProxyPayload)
        return FXErrorUtil::ErrorErrNo(FXLOC, EMSGSIZE, "Optional header of %zu bytes is over the limit", length);
    m_optHeader.assign(data, data + length);
    return CYbError::Success();
}

// Sends the header and, if there is one, the optional header right after it. The pending mark goes
// before the send, so a failed header is not tried again by the next data or end.
CYbError ProxyRestoreImpl::sendHeader()
{
    ProxyMessage m;
    m.kind = ProxyKind::Header;
    m.bytes = m_kjHeader;
    m_headerPending = false;
    CYbError err = send(m);
    if (!err.IsError() && !m_optHeader.empty()) {
        m.kind = ProxyKind::OptHeader;
        m.bytes.swap(m_optHeader);
        err = send(m);
    }
    // Needed even after a successful send: the swap left the bytes of the file header in this
    // buffer, and the next item would send them as its optional header.
    m_optHeader.clear();
    return err;
}

CYbError ProxyRestoreImpl::sendArchvieEntries()
{
    CYbError err = sendPendingHeader();
    if (err.IsError())
        return err;
    ProxyMessage m;
    m.kind = ProxyKind::ArchiveEntries;
    // The swap empties the member, so each path is sent once, and a failed send does not keep the
    // paths for a later one.
    m.texts.swap(m_archiveEntries);
    return send(m);
}

// Closes an item in a fixed order: pending header, waiting paths, then the end frame. Each end
// sent is counted, because waitForItemReports matches the client's ItemDone answers to ends by
// number alone.
CYbError ProxyRestoreImpl::sendItemEnd(ProxyKind kind)
{
    CYbError err = sendPendingHeader();
    // The paths of a group without data reach the client with its end.
    if (!err.IsError() && !m_archiveEntries.empty())
        err = sendArchvieEntries();
    if (err.IsError())
        return err;
    // Counted before the send: the client's answer may come before the
    // send returns.
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        ++m_itemEndsSent;
        m_lastEndSent = false;
    }
    err = sendBare(kind);
    std::lock_guard<std::mutex> g(m_stateLock);
    // An end that was not sent gets no answer. Left in the count, it would make the next
    // waitForItemReports wait for one until its timeout.
    if (err.IsError())
        --m_itemEndsSent;
    else
        m_lastEndSent = true;
    return err;
}

// Waits until every end sent so far is answered. With 3 ends sent and 2 answered it sleeps; the
// third ItemDone makes the counts equal, and its report count is returned. On an error the count
// stays 0. The caller can then fetch that many statuses, since the client sends them before
// ItemDone and the receiver queues frames in order.
CYbError ProxyRestoreImpl::waitForItemReports(uint32_t& lastItemReports)
{
    lastItemReports = 0;
    std::unique_lock<std::mutex> g(m_stateLock);
    if (!m_lastEndSent)
        return FXErrorUtil::ErrorErrNo(FXLOC, ENOTCONN, "The item's end did not reach the IBM i client");
    const bool done = m_changed.wait_for(g, std::chrono::seconds(settingSeconds("nItemReportSec", 300)), [&] {
        return m_itemEndsDone >= m_itemEndsSent || m_dropped || m_stopped;
    });
    // Tested before the drop and the stop: an answer that arrived counts even if the connection
    // ended just after it.
    if (m_itemEndsDone >= m_itemEndsSent) {
        lastItemReports = m_lastItemReports;
        return CYbError::Success();
    }
    if (m_dropped)
        return FXErrorUtil::ErrorErrNo(FXLOC, ECONNRESET, "The IBM i client's connection ended: %s",
                                       m_dropReason.c_str());
    if (!done)
        return FXErrorUtil::ErrorErrNo(FXLOC, ETIMEDOUT, "The IBM i client did not finish the item");
    return FXErrorUtil::ErrorErrNo(FXLOC, ECANCELED, "The job stopped while the IBM i client finished an item");
}

// Splits the data into pieces of at most 1 MiB: 2621440 bytes go as 1048576, 1048576 and 524288. A
// length of 0 sends no Data frame but still flushes a pending header. After an error, earlier
// pieces may already be with the client.
CYbError ProxyRestoreImpl::sendData(const uint8_t* data, size_t length)
{
    CYbError pending = sendPendingHeader();
    if (pending.IsError())
        return pending;
    ProxyMessage m;
    m.kind = ProxyKind::Data;
    for (size_t done = 0; done < length;) {
        const size_t n = std::min(kDataPiece, length - done);
        m.bytes.assign(data + done, data + done + n);
        CYbError err = send(m);
        if (err.IsError())
            return err;
        done += n;
    }
    return CYbError::Success();
}

// The pointer is borrowed and not deleted here, so the handler must live until it is unregistered.
void ProxyRestoreImpl::registerVTLDataHandler(VTLDataHandler* handler)
{
    std::lock_guard<std::mutex> g(m_handlerLock);
    m_handler = handler;
}

// Once this returns, no call to the old handler is running or will start, and it can be destroyed.
// Calling it from inside the handler's own mount call would deadlock, because the receiver holds
// this lock during that call.
void ProxyRestoreImpl::unRegisterVTLDataHandler()
{
    std::lock_guard<std::mutex> g(m_handlerLock);
    m_handler = nullptr;
}

CYbError ProxyRestoreImpl::tapeRestore(const std::vector<std::string>& drives, const std::vector<std::string>& tapes,
                                       const std::vector<int64_t>& sequences, uint64_t flags,
                                       IBMiSAVCommandType command, const std::string& path,
                                       const std::list<std::string>& filters)
{
    // The three lists are parallel: entry i of each describes stream i, so they must have equal
    // lengths and at least one entry.
    if (drives.size() != tapes.size() || drives.size() != sequences.size() || drives.empty())
        return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "A tape restore needs one drive, tape and sequence per stream");
    ProxyMessage m;
    m.kind = ProxyKind::TapeRestore;
    m.drives = drives;
    m.tapes = tapes;
    m.sequences = sequences;
    m.flags = flags;
    m.command = command;
    m.path = path;
    m.tapeFilters.assign(filters.begin(), filters.end());
    // Success means only that the request was sent. The outcome comes later as TapeRestoreDone,
    // which serveClient waits for.
    return send(m);
}

// Blocks without a time limit until the tape restore is reported done, the connection drops, the
// archive is closed or the job is stopped. A finished restore is tested first, so its result wins
// over a drop that follows it.
CYbError ProxyRestoreImpl::serveClient()
{
    std::unique_lock<std::mutex> g(m_stateLock);
    // Only closes after this point end the wait. If the count is 2 here, earlier closes are
    // ignored and the next one makes it 3.
    const uint64_t closes = m_closeCount;
    m_serving = true;
    m_changed.wait(g, [&] { return m_tapeDone > 0 || m_dropped || m_stopped || m_closeCount != closes; });
    m_serving = false;
    if (m_tapeDone > 0) {
        --m_tapeDone;
        if (m_tapeDoneMsg.status != 0)
            return FXErrorUtil::ErrorErrNo(FXLOC, m_tapeDoneMsg.status, "The IBM i client's tape restore failed: %s",
                                           m_tapeDoneMsg.reason.c_str());
        return CYbError::Success();
    }
    if (m_dropped)
        return FXErrorUtil::ErrorErrNo(FXLOC, ECONNRESET, "The IBM i client's connection ended: %s",
                                       m_dropReason.c_str());
    return FXErrorUtil::ErrorErrNo(FXLOC, ECANCELED, "The job stopped while the IBM i client was restoring");
}

CYbError ProxyRestoreImpl::onCloseArchive()
{
    // Ends a wait for the client: the archive is closed, whatever the client
    // still does.
    std::lock_guard<std::mutex> g(m_stateLock);
    // Wakes every waiter, but only serveClient looks at this count; a wait for item reports or for
    // the job's end goes back to sleep.
    ++m_closeCount;
    m_changed.notify_all();
    return CYbError::Success();
}

CYbError ProxyRestoreImpl::stopServing()
{
    std::lock_guard<std::mutex> g(m_stateLock);
    // Not reset, so it also ends later serveClient and waitForItemReports calls whose answer is
    // not there yet. The wait in sendJobComplete does not look at it and can still collect the
    // client's final status.
    m_stopped = true;
    ++m_closeCount;
    m_changed.notify_all();
    return CYbError::Success();
}

CYbError ProxyRestoreImpl::sendJobComplete()
{
    CYbError err = sendBare(ProxyKind::JobComplete);
    if (err.IsError())
        return err;
    std::unique_lock<std::mutex> g(m_stateLock);
    // A client that never answers cannot hold the job's end for ever.
    const bool answered = m_changed.wait_for(g, std::chrono::seconds(settingSeconds("nJobCompleteSec", 300)),
                                             [&] { return m_jobAck || m_dropped; });
    // The answer is tested before the drop, because a client may close the connection right after
    // sending it.
    if (m_jobAck) {
        if (m_jobAckMsg.status != 0)
            return FXErrorUtil::ErrorErrNo(FXLOC, m_jobAckMsg.status, "The IBM i client ended the job with: %s",
                                           m_jobAckMsg.reason.c_str());
        return CYbError::Success();
    }
    if (!answered)
        return FXErrorUtil::ErrorErrNo(FXLOC, ETIMEDOUT, "The IBM i client did not answer the job complete");
    return FXErrorUtil::ErrorErrNo(FXLOC, ECONNRESET, "The IBM i client's connection ended: %s", m_dropReason.c_str());
}

// Hands out the oldest queued status and removes it. It does not wait: ENOENT means that nothing
// is queued at this moment, which a caller can use to end its loop.
CYbError ProxyRestoreImpl::getFileRestoreStatusInfo(std::string& name, int32_t& status, std::string& reason,
                                                    uint64_t& size)
{
    std::lock_guard<std::mutex> g(m_stateLock);
    if (m_statuses.empty())
        return FXErrorUtil::ErrorErrNo(FXLOC, ENOENT, "No further file status");
    FileStatus& s = m_statuses.front();
    name = std::move(s.name);
    status = s.status;
    reason = std::move(s.reason);
    size = s.size;
    m_statuses.pop_front();
    return CYbError::Success();
}

void ProxyRestoreImpl::startReceiver()
{
    m_receiver = std::thread([this] { receive(); });
}

// Runs on the receiver thread, so no further client frame is read until the mount is answered. The
// reply is sent after the handler lock is released, so a slow write does not hold up
// unregistering.
void ProxyRestoreImpl::answerTapeMount(const std::string& barcode)
{
    ProxyMessage reply;
    reply.kind = ProxyKind::TapeMountReply;
    {
        std::lock_guard<std::mutex> g(m_handlerLock);
        if (m_handler == nullptr) {
            reply.status = ENODEV;
            reply.reason = "no virtual-tape restore is running";
        } else {
            // Lives only for this call, so the handler must not keep the pointer.
            ClTapeInfoMsg request(barcode);
            CYbError err = m_handler->handleTapeMountMessage(&request);
            if (err.IsError()) {
                // The client reads status 0 as mounted. An error that is not an errno, or that has
                // the value 0, is therefore sent as EIO.
                reply.status = err.GetKind() == FXErrorKind::ErrNo && err.GetValue() != 0 ? err.GetValue() : EIO;
                reply.reason = err.GetText();
            }
        }
    }
    FSR_LOG(2, "Tape mount for [%s]: %d %s", barcode.c_str(), reply.status, reply.reason.c_str());
    CYbError err = send(reply);
    if (err.IsError())
        FSR_LOG(-1, "%s", err.AsString(eErrorOutputOneLine).c_str());
}

// The receiver thread's loop. In the switch, continue goes on to the next frame, while break
// leaves it with a reason in error and falls to the common ending, which marks the connection as
// dropped and ends the thread.
void ProxyRestoreImpl::receive()
{
    for (;;) {
        ProxyMessage m;
        std::string error;
        const ProxyReadResult r = ReadProxyMessage(m_fd, m, error);
        if (r == ProxyReadResult::Ok) {
            switch (m.kind) {
            case ProxyKind::FileStatus: {
                std::lock_guard<std::mutex> g(m_stateLock);
                // At 1048576 waiting statuses a new one is logged and dropped, and the connection
                // goes on. The client's report count can then be higher than the number of
                // statuses in the queue.
                if (m_statuses.size() < kMaxQueuedStatuses)
                    m_statuses.push_back({std::move(m.name), m.status, std::move(m.reason), m.size});
                else
                    FSR_LOG(-1, "Dropped the status of [%s]: too many statuses waiting", m.name.c_str());
                continue;
            }
            case ProxyKind::TapeMountRequest:
                answerTapeMount(m.barcode);
                continue;
            case ProxyKind::TapeRestoreDone: {
                std::lock_guard<std::mutex> g(m_stateLock);
                ++m_tapeDone;
                m_tapeDoneMsg = std::move(m);
                m_changed.notify_all();
                continue;
            }
            case ProxyKind::Hello:
                // A client on a socket pair greets here, not at an accept.
                if (m.number == kProxyProtocolVersion)
                    continue;
                error = "the client speaks protocol " + std::to_string(m.number);
                break;
            case ProxyKind::ItemDone: {
                std::lock_guard<std::mutex> g(m_stateLock);
                // An answer without an open item end would upset the matching by count, so it ends
                // the connection. The break also leaves this block and releases the lock, which
                // the common ending takes again.
                if (m_itemEndsDone >= m_itemEndsSent) {
                    error = "the client finished an item it was not sent";
                    break;
                }
                ++m_itemEndsDone;
                m_lastItemReports = m.number;
                m_changed.notify_all();
                continue;
            }
            case ProxyKind::JobCompleteAck: {
                std::lock_guard<std::mutex> g(m_stateLock);
                m_jobAck = true;
                m_jobAckMsg = std::move(m);
                m_changed.notify_all();
                continue;
            }
            default:
                error = std::string("unexpected ") + ProxyKindName(m.kind) + " frame from the client";
                break;
            }
        } else if (r == ProxyReadResult::Closed) {
            error = "the client closed the connection";
        }
        // A clean close is logged at another level than a failure or a protocol error, as it is
        // the normal end of a client.
        FSR_LOG(r == ProxyReadResult::Closed ? 2 : -1, "IBM i client connection: %s", error.c_str());
        // Nothing more is exchanged: the client, too, sees the end.
        ::shutdown(m_fd, SHUT_RDWR);
        // The flag and its reason change under one lock, so a woken waiter that sees the drop also
        // finds the reason.
        std::lock_guard<std::mutex> g(m_stateLock);
        m_dropped = true;
        m_dropReason = error;
        m_changed.notify_all();
        return;
    }
}

} // namespace

// Returns a new object that the caller must delete, from the maker hook if one is set and
// otherwise the implementation above.
ProxyRestore* CreateProxyRestore()
{
    std::function<ProxyRestore*()> maker;
    {
        std::lock_guard<std::mutex> g(g_makerLock);
        maker = g_maker;
    }
    return maker ? maker() : new ProxyRestoreImpl();
}

// An empty function brings back the built-in implementation for later CreateProxyRestore calls;
// existing objects are not affected.
void SetProxyRestoreMaker(std::function<ProxyRestore*()> maker)
{
    std::lock_guard<std::mutex> g(g_makerLock);
    g_maker = std::move(maker);
}

// Read at each launchClient, so it also applies to channels that exist but have not launched yet.
// An empty launcher brings back the child process.
void SetProxyClientLauncher(ProxyClientLauncher launcher)
{
    std::lock_guard<std::mutex> g(g_makerLock);
    g_launcher = std::move(launcher);
}

// The returned object owns the descriptor. The receiver starts at once and checks the client's
// greeting itself, as no accept comes before it.
ProxyRestore* CreateProxyRestoreOverSocket(int fd, long long jobId)
{
    return new ProxyRestoreImpl(fd, jobId);
}
