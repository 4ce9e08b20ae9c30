/*
 * Client end of a restore: it answers frames from an engine over one stream socket and writes
 * files and directories below a root directory. A loop dispatches the frames by kind, and an item
 * arrives in one of two ways. Either its name, header, data and end come as successive frames,
 * with the open item kept in members between them, or a tape request makes the client read the
 * parts from the drives itself, asking for further volumes over the same socket. Job options and
 * filters have to arrive before the items they govern, because they are consulted as each target
 * is resolved. A failed item is reported and the loop goes on, while a broken connection or an
 * unexpected frame ends it.
 */
#include "platform/IbmiClient.h"

#include "common/FdText.h"
#include "common/KJFileHeader.h"
#include "platform/LogWriter.h"
#include "platform/ProxyFraming.h"
#include "platform/TapeDriveReader.h"
#include "platform/ZbLongPathHandler.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace {

// Bounds what one item may gather in memory across its volumes.
constexpr size_t kMaxItemBytes = 1u << 30;
// Bounds the chain of volumes one item may continue on.
constexpr int kMaxVolumesPerItem = 256;

// Mount requests carry the barcode without a trailing "L6": "ABC123L6" becomes "ABC123". A barcode
// that is just "L6" is kept, so the result is not empty unless the input was.
std::string withoutMediaSuffix(const std::string& barcode)
{
    if (barcode.size() > 2 && barcode.compare(barcode.size() - 2, 2, "L6") == 0)
        return barcode.substr(0, barcode.size() - 2);
    return barcode;
}

// Holds the state of one connection. The socket is borrowed: RunIbmiClient closes it after this
// object is gone.
class IbmiClient {
public:
    IbmiClient(int fd, const std::string& root) : m_fd(fd), m_scope(root.empty() ? "/" : root, true) {}

    int run(std::string& error);

private:
    bool next(ProxyMessage& m, std::string& error);
    bool send(const ProxyMessage& m, std::string& error);
    bool report(const std::string& name, int32_t status, const std::string& reason, uint64_t size,
                std::string& error);
    bool tapeRestore(const ProxyMessage& m, std::string& error);
    // 0, or an errno value with `reason`.
    int readStream(const std::string& drive, int64_t sequence, TapeFile& first, std::vector<uint8_t>& data,
                   std::string& reason, std::string& error, bool& connectionLost);
    // The target's path relative to the root; EXDEV with `reason` when it
    // would leave it.
    int belowRoot(const std::string& target, std::string& rel, std::string& reason) const;
    int openTarget(const std::string& target, int& fd, std::string& reason);
    int writeItem(const std::string& target, uint32_t mode, const std::vector<uint8_t>& data, std::string& reason);
    std::string targetOf(const std::string& name) const;
    // Item road: the proxy restore objects send name, header, data and end.
    int openItem(std::string& reason);
    // A directory item has no data: it is made when its end comes.
    int makeItemDirectory(std::string& reason);
    // The item's header names it when no pre-header did.
    void takeHeader(const ProxyMessage& m);
    void closeItem();

    int m_fd;
    ZbPathScope m_scope;
    // Frames that arrived while readStream was waiting for a mount reply, oldest first. next()
    // drains them before it reads the socket, which keeps the engine's order.
    std::deque<ProxyMessage> m_pending;
    // The latest JobStart frame, kept whole because openTarget reads its overwrite flags for each
    // file.
    ProxyMessage m_start;
    std::vector<std::pair<std::string, std::string>> m_filters;
    // Set by any report with ENOSPC and not cleared again, so that the final acknowledgement can
    // tell of a full disk even when later items succeeded.
    bool m_diskFull = false;

    std::string m_itemName;
    bool m_itemNamedByPreHeader = false;
    bool m_itemDir = false;
    // -1 while no file is open. Opening is put off until the first data frame, or until the end
    // frame for an item without data.
    int m_itemFd = -1;
    // The first errno value met by the current item. Once it is set, further data frames are
    // discarded and the failure is told at the item's end.
    int m_itemError = 0;
    std::string m_itemReason;
    uint64_t m_itemSize = 0;
};

bool IbmiClient::next(ProxyMessage& m, std::string& error)
{
    if (!m_pending.empty()) {
        m = std::move(m_pending.front());
        m_pending.pop_front();
        return true;
    }
    const ProxyReadResult r = ReadProxyMessage(m_fd, m, error);
    if (r == ProxyReadResult::Closed)
        error = "the engine closed the connection";
    // A closed connection counts as a failure here too: a job ends properly through JobComplete,
    // not through end of stream.
    return r == ProxyReadResult::Ok;
}

bool IbmiClient::send(const ProxyMessage& m, std::string& error)
{
    if (WriteProxyMessage(m_fd, m))
        return true;
    error = std::string("send failed: ") + std::strerror(errno);
    return false;
}

bool IbmiClient::report(const std::string& name, int32_t status, const std::string& reason, uint64_t size,
                        std::string& error)
{
    if (status == ENOSPC)
        m_diskFull = true;
    ProxyMessage m;
    m.kind = ProxyKind::FileStatus;
    m.name = name;
    m.status = status;
    m.reason = reason;
    m.size = size;
    return send(m, error);
}

std::string IbmiClient::targetOf(const std::string& name) const
{
    // A selection restored elsewhere: its destination replaces its source.
    for (const auto& f : m_filters) {
        const std::string& src = f.first;
        if (src.empty() || f.second.empty())
            continue;
        // The match must end at a path boundary. With "/a" mapped to "/b", "/a/x" gives "/b/x" but
        // "/ab" stays as it is. The first filter that matches wins, so their order matters.
        if (name == src || (name.size() > src.size() && name.compare(0, src.size(), src) == 0 &&
                            (src.back() == '/' || name[src.size()] == '/')))
            return f.second + name.substr(src.size());
    }
    return name;
}

int IbmiClient::belowRoot(const std::string& target, std::string& rel, std::string& reason) const
{
    // Absolute names are joined below the root.
    const size_t start = target.find_first_not_of('/');
    // "/x/y" becomes "x/y". A name made only of slashes, or an empty one, leaves nothing and is
    // refused below, as the root itself is not a valid target.
    rel = start == std::string::npos ? std::string() : target.substr(start);
    std::vector<std::string> comps;
    if (rel.empty() || !m_scope.components(rel, comps) || comps.empty()) {
        reason = "the name leaves the destination";
        return EXDEV;
    }
    return 0;
}

// Shared by both ways of restoring. On success the caller owns fd and must close it; on failure fd
// is left untouched, so an item's descriptor stays at -1. Filters must already have been applied
// through targetOf, so that a redirected destination is held to the root as well.
int IbmiClient::openTarget(const std::string& target, int& fd, std::string& reason)
{
    std::string rel;
    if (int err = belowRoot(target, rel, reason))
        return err;
    // Unconditional overrides doNotOverwrite. The test comes before any directory is created, so a
    // refused item leaves no new directories behind.
    if (m_start.doNotOverwrite && !m_start.unconditional && m_scope.exists(rel)) {
        reason = "exists and is not overwritten";
        return EEXIST;
    }
    const size_t slash = rel.rfind('/');
    // For "a/b/c" this creates "a/b"; a name without a slash needs no directory.
    if (slash != std::string::npos && m_scope.mkdirs(rel.substr(0, slash)) != 0) {
        // Saved at once, because building the reason string may itself change errno.
        int err = errno;
        reason = std::string("cannot create its directory: ") + std::strerror(err);
        return err;
    }
    ZbOwnFile file;
    if (m_scope.openOwnFile(rel, true, file) < 0) {
        int err = errno;
        reason = std::string("cannot open: ") + std::strerror(err);
        return err;
    }
    fd = file.fd;
    return 0;
}

int IbmiClient::writeItem(const std::string& target, uint32_t mode, const std::vector<uint8_t>& data,
                          std::string& reason)
{
    int fd = -1;
    int err = openTarget(target, fd, reason);
    if (err != 0)
        return err;
    // Data goes in before the mode is set. The mask drops the file type bits, so 0100644 is
    // applied as 0644.
    if (!FsrWriteAll(fd, data.data(), data.size()))
        err = errno;
    else if (::fchmod(fd, mode & 07777) != 0)
        err = errno;
    // The descriptor is closed whatever happened before. Its error counts only when nothing failed
    // earlier, since close may be the first call to report a delayed write error.
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0)
        reason = std::string("cannot write: ") + std::strerror(err);
    return err;
}

// Appends one stream to data, following it from volume to volume. Only the first part is handed
// back in first, as that is where the caller finds name and mode. A failure of the item comes back
// as a nonzero status alone; connectionLost is set as well when the socket failed and no report
// can be sent.
int IbmiClient::readStream(const std::string& drive, int64_t sequence, TapeFile& first, std::vector<uint8_t>& data,
                           std::string& reason, std::string& error, bool& connectionLost)
{
    TapeDriveReader& reader = GetTapeDriveReader();
    // A negative sequence is what the caller passes when the request has none for this drive. It
    // fails before the reader is called.
    if (sequence < 0 || !reader.readTapeFile(drive, static_cast<uint64_t>(sequence), first, reason))
        return reason.empty() ? EIO : ENOENT;
    data.insert(data.end(), first.data.begin(), first.data.end());
    bool continued = first.continued;
    std::string nextBarcode = first.nextBarcode;
    // The counter holds the volumes already read, starting with the one above. At 255 one more may
    // still be mounted; at 256 a further continuation is refused, which also ends a chain that
    // loops back on itself.
    for (int volumes = 1; continued; ++volumes) {
        if (volumes >= kMaxVolumesPerItem) {
            reason = "the item continues on too many volumes";
            return EOVERFLOW;
        }
        ProxyMessage req;
        req.kind = ProxyKind::TapeMountRequest;
        req.barcode = withoutMediaSuffix(nextBarcode);
        if (!send(req, error)) {
            connectionLost = true;
            return EIO;
        }
        // Requests the engine sent meanwhile wait their turn.
        ProxyMessage reply;
        for (;;) {
            // Reads the socket directly and not through next(), which would hand back the frames
            // queued just below and keep this loop spinning without ever reaching the reply.
            if (ReadProxyMessage(m_fd, reply, error) != ProxyReadResult::Ok) {
                connectionLost = true;
                return EIO;
            }
            if (reply.kind == ProxyKind::TapeMountReply)
                break;
            m_pending.push_back(std::move(reply));
        }
        if (reply.status != 0) {
            reason = "volume " + nextBarcode + " was not mounted: " + reply.reason;
            return reply.status;
        }
        uint64_t seq = 0;
        TapeFile part;
        // On a continuation volume the sequence number from the request no longer applies, so
        // reading starts at whatever the reader gives as first.
        if (!reader.firstSequence(drive, seq, reason) || !reader.readTapeFile(drive, seq, part, reason))
            return EIO;
        // Tested before the append. data also holds the streams gathered earlier for the same
        // item, so the limit covers their sum; exactly 1 << 30 bytes still passes.
        if (data.size() + part.data.size() > kMaxItemBytes) {
            reason = "the item is over the client's size limit";
            return EFBIG;
        }
        data.insert(data.end(), part.data.begin(), part.data.end());
        continued = part.continued;
        nextBarcode = part.nextBarcode;
    }
    return 0;
}

// Gathers the whole item in memory and opens the target only after all streams were read, so a
// failed read leaves an existing file as it was. Returns false only when the connection failed; an
// item that could not be restored is reported and gives true if the report went out.
bool IbmiClient::tapeRestore(const ProxyMessage& m, std::string& error)
{
    // One part of the item per stream, in stream order.
    std::vector<uint8_t> data;
    std::string name = m.path;
    uint32_t mode = 0600;
    int status = 0;
    std::string reason;
    for (size_t s = 0; s < m.drives.size() && status == 0; ++s) {
        TapeFile first;
        bool lost = false;
        // With two drives and one sequence, the second drive gets -1 and the item fails with EIO,
        // in place of reading past the end of the list.
        status = readStream(m.drives[s], s < m.sequences.size() ? m.sequences[s] : -1, first, data, reason, error,
                            lost);
        if (lost)
            return false;
        // The first stream decides name and mode, and later ones add only data. The requested path
        // stays in use when the tape gives no name, or when the first read fails and the report
        // still needs one.
        if (status == 0 && s == 0) {
            if (!first.name.empty())
                name = first.name;
            mode = first.mode;
        }
    }
    const std::string target = targetOf(name);
    if (status == 0)
        status = writeItem(target, mode, data, reason);
    return report(target, status, reason, status == 0 ? data.size() : 0, error);
}

int IbmiClient::openItem(std::string& reason)
{
    return openTarget(targetOf(m_itemName), m_itemFd, reason);
}

int IbmiClient::makeItemDirectory(std::string& reason)
{
    std::string target = targetOf(m_itemName);
    // "/a/b/" is cut to "/a/b". The size test stops at a lone "/", which belowRoot then refuses.
    while (target.size() > 1 && target.back() == '/')
        target.pop_back();
    std::string rel;
    if (int err = belowRoot(target, rel, reason))
        return err;
    // Cleared so that an old errno value is not taken for the cause; if mkdirs fails without
    // setting one, EIO stands in, because 0 would read as success.
    errno = 0;
    if (m_scope.mkdirs(rel) != 0) {
        const int err = errno ? errno : EIO;
        reason = std::string("cannot create the directory: ") + std::strerror(err);
        return err;
    }
    return 0;
}

void IbmiClient::takeHeader(const ProxyMessage& m)
{
    if (m.bytes.size() < sizeof(KJFileHeader))
        return;
    KJFileHeader h;
    // Copied out because the byte buffer need not be aligned for the header type.
    std::memcpy(&h, m.bytes.data(), sizeof h);
    // A name from the pre-header takes precedence. The length is bounded because a name that fills
    // the field has no terminating zero.
    if (m_itemName.empty())
        m_itemName.assign(h.h_filename, ::strnlen(h.h_filename, sizeof h.h_filename));
    // Taken even when the pre-header gave the name, as the header is the only source for the file
    // type.
    m_itemDir = (h.h_mode & S_IFMT) == S_IFDIR;
}

// Returns the item state to its starting values and can be called with no item open. Anything a
// report still needs must be copied out first.
void IbmiClient::closeItem()
{
    if (m_itemFd >= 0)
        ::close(m_itemFd);
    m_itemFd = -1;
    m_itemName.clear();
    m_itemNamedByPreHeader = false;
    m_itemDir = false;
    m_itemError = 0;
    m_itemReason.clear();
    m_itemSize = 0;
}

// Returns 0 once JobComplete was handled and 1 with error set when the conversation broke off. The
// hello with the protocol version goes out before anything is read.
int IbmiClient::run(std::string& error)
{
    ProxyMessage hello;
    hello.kind = ProxyKind::Hello;
    hello.number = kProxyProtocolVersion;
    if (!send(hello, error))
        return 1;
    for (;;) {
        ProxyMessage m;
        if (!next(m, error))
            return 1;
        switch (m.kind) {
        case ProxyKind::JobStart:
            m_start = m;
            FSR_LOG(0, "IBM i client: job %llu starts (member flag [%s], object difference flag [%s], target ASP [%s])",
                    static_cast<unsigned long long>(m.jobId), m.mbrFlag.c_str(), m.objectDiffFlag.c_str(),
                    m.targetASP.c_str());
            break;
        case ProxyKind::SourceFilters:
            m_filters = m.filters;
            break;
        case ProxyKind::PreHeader:
            // A pre-header starts a new item, so what is left of the previous one is dropped
            // first. When number is 0 the name stays empty, and takeHeader fills it in.
            closeItem();
            if (m.number != 0) {
                m_itemName = m.name;
                m_itemNamedByPreHeader = true;
            }
            break;
        case ProxyKind::Header:
            takeHeader(m);
            break;
        case ProxyKind::ArchiveEntries:
        case ProxyKind::OptHeader:
            break;
        case ProxyKind::Data:
            // The frame has already been read off the socket, so skipping it keeps the stream in
            // step while a failed or unnamed item passes by.
            if (m_itemName.empty() || m_itemDir || m_itemError != 0)
                break;
            if (m_itemFd < 0)
                m_itemError = openItem(m_itemReason);
            if (m_itemError == 0 && !FsrWriteAll(m_itemFd, m.bytes.data(), m.bytes.size())) {
                m_itemError = errno;
                m_itemReason = std::string("cannot write: ") + std::strerror(m_itemError);
            }
            m_itemSize += m.bytes.size();
            break;
        case ProxyKind::GoodEOF:
        case ProxyKind::BadEOF:
            if (!m_itemName.empty()) {
                // Directories are made here, and a file that had no data frame is opened here, so
                // that an empty file is created too.
                if (m_itemDir && m_itemError == 0)
                    m_itemError = makeItemDirectory(m_itemReason);
                else if (m_itemFd < 0 && m_itemError == 0)
                    m_itemError = openItem(m_itemReason);
                int status = m_itemError;
                std::string reason = m_itemReason;
                // An error of the client's own is kept over the engine's bad end, as it names the
                // more exact cause.
                if (status == 0 && m.kind == ProxyKind::BadEOF) {
                    status = EIO;
                    reason = "the item ended badly in the backup";
                }
                const std::string target = targetOf(m_itemName);
                const uint64_t size = m_itemSize;
                // An item the engine sent has its own results line there; a
                // header-named one is reported here only when it failed, so
                // that no item is counted twice.
                const bool named = m_itemNamedByPreHeader;
                closeItem();
                // A header-named item with status 0 is silent and one with ENOSPC is reported; an
                // item named by a pre-header is reported either way. Size is given only for
                // success.
                if ((named || status != 0) && !report(target, status, reason, status == 0 ? size : 0, error))
                    return 1;
            }
            break;
        case ProxyKind::TapeRestore:
            if (!tapeRestore(m, error))
                return 1;
            break;
        case ProxyKind::TapeClose: {
            ProxyMessage done;
            // Frames are handled one at a time, so the reports for the tape requests taken before
            // this one have already been sent.
            done.kind = ProxyKind::TapeRestoreDone;
            if (!send(done, error))
                return 1;
            break;
        }
        case ProxyKind::JobComplete: {
            closeItem();
            ProxyMessage ack;
            ack.kind = ProxyKind::JobCompleteAck;
            if (m_diskFull) {
                ack.status = ENOSPC;
                ack.reason = "no space left on the destination";
            }
            send(ack, error);
            return 0;
        }
        default:
            // A mount reply that no readStream call is waiting for also ends up here and stops the
            // client.
            error = std::string("unexpected ") + ProxyKindName(m.kind) + " frame from the engine";
            return 1;
        }
    }
}

} // namespace

// Takes over fd and closes it on success and failure alike; the caller must not use it afterwards.
int RunIbmiClient(int fd, const std::string& root, std::string& error)
{
    int rc = 1;
    {
        // The inner block destroys the client before the socket it uses is closed.
        IbmiClient client(fd, root);
        rc = client.run(error);
    }
    ::close(fd);
    return rc;
}

int ConnectIbmiClient(const std::string& socketPath, std::string& error)
{
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // The terminating zero must fit as well, hence >=. With a 108-byte sun_path the longest path
    // accepted has 107 characters.
    if (socketPath.size() >= sizeof sun.sun_path) {
        error = "socket path too long";
        return -1;
    }
    std::memcpy(sun.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
        // The message is built before the close, which could overwrite errno.
        error = std::string("cannot connect to [") + socketPath + "]: " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// Exit status is 2 for a missing socket path, 1 when connecting or restoring fails and 0
// otherwise. Unknown arguments are skipped, and the last of a repeated option wins.
int IbmiClientMain(int argc, char** argv)
{
    std::string socketPath;
    std::string root = "/";
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--connect" && i + 1 < argc)
            socketPath = argv[++i];
        else if (a == "--root" && i + 1 < argc)
            root = argv[++i];
    }
    if (socketPath.empty()) {
        std::fprintf(stderr, "usage: fsrestore ibmi-client --connect SOCKET [--root DIR]\n");
        return 2;
    }
    std::string error;
    int fd = ConnectIbmiClient(socketPath, error);
    if (fd < 0) {
        std::fprintf(stderr, "ibmi-client: %s\n", error.c_str());
        return 1;
    }
    if (RunIbmiClient(fd, root, error) != 0) {
        std::fprintf(stderr, "ibmi-client: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
