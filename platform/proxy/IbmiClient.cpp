/*
 * Runs the client end of a restore over a socket: it greets the engine, then handles one message
 * after another, writing files, directories and hard links below a root and reporting each path
 * with 0 or an errno value. An item comes either as header, path, data and end messages, or as a
 * tape request whose streams are read here. The item fields carry state from message to message
 * until closeItem clears them, while filters, group target and known links outlast an item. A
 * failed item is only reported; a lost connection or an unexpected message ends the run.
 */
#include "platform/proxy/IbmiClient.h"

#include "common/FdText.h"
#include "common/KJFileHeader.h"
#include "platform/records/LogWriter.h"
#include "platform/proxy/ProxyFraming.h"
#include "platform/store/TapeDriveReader.h"
#include "platform/host/ZbPathScope.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <tuple>
#include <memory>
#include <vector>

namespace {

// Bounds what one item may gather in memory across its volumes.
constexpr size_t kMaxItemBytes = 1u << 30;
// Bounds the chain of volumes one item may continue on.
constexpr int kMaxVolumesPerItem = 256;
// Bounds the paths one item (a group of hard links) may be restored under.
constexpr size_t kMaxItemPaths = 1u << 16;
// Bounds the backed-up files with several links whose first path is kept.
constexpr size_t kMaxLinkedInodes = 1u << 20;

// A backed-up file with several links, as its headers describe it.
struct InodeKey {
    uint64_t inode;
    uint32_t device;
    uint64_t mtime;
    uint64_t size;
    bool operator<(const InodeKey& o) const
    {
        // Two items count as links of one file only when all four values agree. The same inode and
        // device with another mtime is a different file and gets its own data.
        return std::tie(inode, device, mtime, size) < std::tie(o.inode, o.device, o.mtime, o.size);
    }
};

std::string withoutMediaSuffix(const std::string& barcode)
{
    // "ABC123L6" becomes "ABC123". A barcode that is nothing but the suffix stays whole, so the
    // result is not emptied.
    if (barcode.size() > 2 && barcode.compare(barcode.size() - 2, 2, "L6") == 0)
        return barcode.substr(0, barcode.size() - 2);
    return barcode;
}

// Serves one connection on one thread. The socket is borrowed and closed by RunIbmiClient; the
// item's file descriptor belongs to this class and is closed by endItem or closeItem.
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
    // Opens the item, or links it to the path that received its file when
    // an earlier item was another link of the same backed-up file.
    int startItem(std::string& reason);
    // A directory item has no data: it is made when its end comes.
    int makeItemDirectory(std::string& reason);
    // The item's header names it when no pre-header did.
    void takeHeader(const ProxyMessage& m);
    // The paths of a group of hard links sent with the item: the first
    // receives the data, the others are linked to it.
    void takeEntries(const ProxyMessage& m);
    // Where the item is written.
    std::string itemTarget() const;
    // Ends the item and reports every path it was restored under, then
    // tells the engine it is done; false when the connection is lost.
    bool endItem(bool good, std::string& error);
    // A further path of the group whose first path the last "first"
    // pre-header named: linked to where that path was written.
    bool linkMember(const std::string& name, std::string& error);
    // Makes `link` a hard link of `existing` (both targets); 0 or an errno
    // value with `reason`.
    int linkTarget(const std::string& existing, const std::string& link, std::string& reason);
    void closeItem();

    int m_fd;
    ZbPathScope m_scope;
    // Messages that arrived while readStream waited for a mount reply. next empties this queue
    // before it reads the socket, which keeps them in the order they were sent.
    std::deque<ProxyMessage> m_pending;
    ProxyMessage m_start;
    std::vector<std::pair<std::string, std::string>> m_filters;
    // Set by the first report with ENOSPC and not reset, so the acknowledgement at the end of the
    // job can still tell of it.
    bool m_diskFull = false;

    std::string m_itemName;
    bool m_itemDir = false;
    int m_itemFd = -1;
    // The first error of the item. While it is set, further data is dropped, and endItem reports
    // it.
    int m_itemError = 0;
    std::string m_itemReason;
    uint64_t m_itemSize = 0;
    std::vector<std::string> m_itemEntries;
    // The item is the first path of a group by index: its members are
    // linked to where it was written (m_groupTarget, empty when it failed).
    bool m_itemStartsGroup = false;
    std::string m_groupTarget;
    // The status given to further paths while m_groupTarget is empty: ENOENT until a first path
    // has been tried, then that path's own error.
    int m_groupStatus = ENOENT;
    // An item whose header counts several links: where the first of them
    // was written, so that the others are linked to it.
    bool m_itemHasLinks = false;
    InodeKey m_itemKey{};
    bool m_itemLinked = false;
    std::map<InodeKey, std::string> m_linkedInodes;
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

// With the filter "/data" to "/restore", "/data/a" becomes "/restore/a", but "/database" stays as
// it is because the character after the prefix is not a slash. The first matching filter wins, and
// one with an empty side is passed over.
std::string IbmiClient::targetOf(const std::string& name) const
{
    // A selection restored elsewhere: its destination replaces its source.
    for (const auto& f : m_filters) {
        const std::string& src = f.first;
        if (src.empty() || f.second.empty())
            continue;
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
    // "//a/b" becomes "a/b". A name made only of slashes leaves nothing and is refused, so the
    // root itself can't be a target.
    rel = start == std::string::npos ? std::string() : target.substr(start);
    std::vector<std::string> comps;
    if (rel.empty() || !m_scope.components(rel, comps) || comps.empty()) {
        reason = "the name leaves the destination";
        return EXDEV;
    }
    return 0;
}

// On success the caller owns fd and has to close it; on failure fd is left untouched. The
// overwrite check comes first, so a refused target gets no directories made for it.
int IbmiClient::openTarget(const std::string& target, int& fd, std::string& reason)
{
    std::string rel;
    if (int err = belowRoot(target, rel, reason))
        return err;
    if (m_start.doNotOverwrite && !m_start.unconditional && m_scope.exists(rel)) {
        reason = "exists and is not overwritten";
        return EEXIST;
    }
    const size_t slash = rel.rfind('/');
    // For "a/b/c" this makes "a/b"; a name without a slash lies directly in the root and needs
    // nothing.
    if (slash != std::string::npos && m_scope.mkdirs(rel.substr(0, slash)) != 0) {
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
    // The mask leaves permission, set-id and sticky bits and drops the file type held in the same
    // number. The descriptor is closed even after a failed write, and the close result counts as
    // well, since some write errors show up only then; the earlier error is kept.
    if (!FsrWriteAll(fd, data.data(), data.size()))
        err = errno;
    else if (::fchmod(fd, mode & 07777) != 0)
        err = errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0)
        reason = std::string("cannot write: ") + std::strerror(err);
    return err;
}

// Appends one stream to data, following it from volume to volume for as long as a part says that
// it continues. When connectionLost is set the caller must stop without a report; other failures
// come back as an errno value for the item.
int IbmiClient::readStream(const std::string& drive, int64_t sequence, TapeFile& first, std::vector<uint8_t>& data,
                           std::string& reason, std::string& error, bool& connectionLost)
{
    TapeDriveReader& reader = GetTapeDriveReader();
    // A negative sequence, which tapeRestore passes when the request lists fewer sequences than
    // drives, fails here before the drive is read.
    if (sequence < 0 || !reader.readTapeFile(drive, static_cast<uint64_t>(sequence), first, reason))
        return reason.empty() ? EIO : ENOENT;
    data.insert(data.end(), first.data.begin(), first.data.end());
    bool continued = first.continued;
    std::string nextBarcode = first.nextBarcode;
    for (int volumes = 1; continued; ++volumes) {
        // volumes counts the parts already read, so 256 volumes are accepted and a request for one
        // more is refused.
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
            // Read straight from the socket and not through next, which would hand back the very
            // messages queued below and never reach the reply.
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
        if (!reader.firstSequence(drive, seq, reason) || !reader.readTapeFile(drive, seq, part, reason))
            return EIO;
        // data also holds the item's earlier streams, so they count towards the limit too.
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

// Sends exactly one report unless the connection is lost, which is the only case for false. Name
// and mode come from the first stream; the path in the request serves when the tape gives no name.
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
        status = readStream(m.drives[s], s < m.sequences.size() ? m.sequences[s] : -1, first, data, reason, error,
                            lost);
        if (lost)
            return false;
        if (status == 0 && s == 0) {
            if (!first.name.empty())
                name = first.name;
            mode = first.mode;
        }
    }
    // The target is opened only after all streams were read, so a tape error leaves an existing
    // file untouched.
    const std::string target = targetOf(name);
    if (status == 0)
        status = writeItem(target, mode, data, reason);
    return report(target, status, reason, status == 0 ? data.size() : 0, error);
}

std::string IbmiClient::itemTarget() const
{
    // A directory's name may end in "/"; it is reported without.
    std::string target = targetOf(m_itemEntries.empty() ? m_itemName : m_itemEntries.front());
    while (target.size() > 1 && target.back() == '/')
        target.pop_back();
    return target;
}

int IbmiClient::openItem(std::string& reason)
{
    return openTarget(itemTarget(), m_itemFd, reason);
}

int IbmiClient::startItem(std::string& reason)
{
    // Items that bring their own list of paths skip this lookup: endItem links those paths to the
    // item's own file.
    if (m_itemHasLinks && m_itemEntries.empty()) {
        auto it = m_linkedInodes.find(m_itemKey);
        if (it != m_linkedInodes.end()) {
            m_itemLinked = true;
            return linkTarget(it->second, itemTarget(), reason);
        }
    }
    return openItem(reason);
}

int IbmiClient::makeItemDirectory(std::string& reason)
{
    std::string target = itemTarget();
    while (target.size() > 1 && target.back() == '/')
        target.pop_back();
    std::string rel;
    if (int err = belowRoot(target, rel, reason))
        return err;
    // Cleared so that a failure which sets no errno is reported as EIO and not as a stale error
    // from an earlier call.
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
    // A header that is too short is ignored, and the item keeps whatever name it already had.
    if (m.bytes.size() < sizeof(KJFileHeader))
        return;
    KJFileHeader h;
    std::memcpy(&h, m.bytes.data(), sizeof h);
    if (m_itemName.empty())
        m_itemName.assign(h.h_filename, ::strnlen(h.h_filename, sizeof h.h_filename));
    // Directories commonly have a link count above 1 as well, so only regular files are marked as
    // having links. The key is filled for all items but looked up only for marked ones.
    m_itemDir = (h.h_mode & S_IFMT) == S_IFDIR;
    m_itemHasLinks = (h.h_mode & S_IFMT) == S_IFREG && h.h_nlink > 1;
    m_itemKey = InodeKey{h.inode(), h.h_dev, h.h_mtime, h.h_size};
}

// Paths add up when several such messages arrive for one item. Going over the limit fails the
// whole item with E2BIG, unless an earlier error is already recorded.
void IbmiClient::takeEntries(const ProxyMessage& m)
{
    for (const std::string& path : m.texts) {
        if (path.empty())
            continue;
        if (m_itemEntries.size() >= kMaxItemPaths) {
            if (m_itemError == 0) {
                m_itemError = E2BIG;
                m_itemReason = "the item has too many paths";
            }
            return;
        }
        m_itemEntries.push_back(path);
    }
}

// Both names must pass the root check before anything is changed. What stands at the new name is
// removed before the link is made, because linking does not replace an existing name.
int IbmiClient::linkTarget(const std::string& existing, const std::string& link, std::string& reason)
{
    std::string from, to;
    if (int err = belowRoot(existing, from, reason))
        return err;
    if (int err = belowRoot(link, to, reason))
        return err;
    // Two names can map to one path through the filters. Without this exit, doNotOverwrite would
    // report the file just written as already existing.
    if (from == to)
        return 0;
    struct stat st;
    if (m_scope.lstat(to, &st) == 0) {
        if (m_start.doNotOverwrite && !m_start.unconditional) {
            reason = "exists and is not overwritten";
            return EEXIST;
        }
        // The same device and inode mean that the name is already a link of this file, so there is
        // nothing to remove or create.
        struct stat primary;
        if (m_scope.lstat(from, &primary) == 0 && primary.st_dev == st.st_dev && primary.st_ino == st.st_ino)
            return 0;
        // Whatever stands at the name is replaced, never written through.
        if (S_ISDIR(st.st_mode)) {
            reason = "a directory stands at the name";
            return EISDIR;
        }
        if (m_scope.unlink(to) != 0) {
            const int err = errno;
            reason = std::string("cannot remove what stands at the name: ") + std::strerror(err);
            return err;
        }
    }
    const size_t slash = to.rfind('/');
    if (slash != std::string::npos && m_scope.mkdirs(to.substr(0, slash)) != 0) {
        const int err = errno ? errno : EIO;
        reason = std::string("cannot create its directory: ") + std::strerror(err);
        return err;
    }
    if (m_scope.link(from, to) != 0) {
        const int err = errno ? errno : EIO;
        reason = std::string("cannot link: ") + std::strerror(err);
        return err;
    }
    return 0;
}

bool IbmiClient::linkMember(const std::string& name, std::string& error)
{
    const std::string target = targetOf(name);
    std::string reason;
    // When the first path was not restored, its status is passed on for this one; otherwise
    // linkTarget replaces it.
    int status = m_groupStatus;
    if (m_groupTarget.empty())
        reason = "the first path of its group was not restored";
    else
        status = linkTarget(m_groupTarget, target, reason);
    return report(target, status, reason, 0, error);
}

// Settles the target and its status, copies what the reports need, clears the item and then sends
// one report per path. An item with three paths gives three reports and an ItemDone carrying 3;
// one without a name or paths gives only an ItemDone carrying 0.
bool IbmiClient::endItem(bool good, std::string& error)
{
    uint32_t reports = 0;
    if (!m_itemName.empty() || !m_itemEntries.empty()) {
        // Work that waited for the end is done here. A directory is made now, and an item that
        // received no data is opened now, which is how an empty file comes into being.
        if (m_itemDir && m_itemError == 0)
            m_itemError = makeItemDirectory(m_itemReason);
        else if (m_itemFd < 0 && !m_itemLinked && m_itemError == 0)
            m_itemError = startItem(m_itemReason);
        // A file is restored once its data is safely closed.
        if (m_itemFd >= 0) {
            if (::close(m_itemFd) != 0 && m_itemError == 0) {
                m_itemError = errno;
                m_itemReason = std::string("cannot write: ") + std::strerror(m_itemError);
            }
            m_itemFd = -1;
        }
        int status = m_itemError;
        std::string reason = m_itemReason;
        // A bad end changes only the status: the file already written stays in place. An error of
        // the item's own goes before it.
        if (status == 0 && !good) {
            status = EIO;
            reason = "the item ended badly in the backup";
        }
        const std::string target = itemTarget();
        const uint64_t size = status == 0 ? m_itemSize : 0;
        // Kept beyond closeItem, because the group's further paths arrive as later messages.
        if (m_itemStartsGroup) {
            m_groupTarget = status == 0 ? target : std::string();
            m_groupStatus = status == 0 ? 0 : status;
        }
        // Only a file that was written in full is remembered, so later links never point at a
        // failed one. When the map is full, later links are written as separate files.
        if (status == 0 && m_itemHasLinks && !m_itemLinked && m_itemEntries.empty() &&
            m_linkedInodes.size() < kMaxLinkedInodes)
            m_linkedInodes.emplace(m_itemKey, target);
        // With fewer than two paths both iterators are the end, which gives an empty list.
        const std::vector<std::string> others(m_itemEntries.size() > 1 ? m_itemEntries.begin() + 1
                                                                        : m_itemEntries.end(),
                                              m_itemEntries.end());
        // Everything used below was copied to locals first, since this call clears the fields.
        closeItem();
        if (!report(target, status, reason, size, error))
            return false;
        ++reports;
        for (const std::string& path : others) {
            const std::string link = targetOf(path);
            std::string why = reason;
            int linked = status;
            if (status == 0)
                linked = linkTarget(target, link, why);
            else
                why = "the first path of its group was not restored: " + reason;
            if (!report(link, linked, why, linked == 0 ? size : 0, error))
                return false;
            ++reports;
        }
    }
    closeItem();
    ProxyMessage done;
    done.kind = ProxyKind::ItemDone;
    done.number = reports;
    return send(done, error);
}

// May be called repeatedly, as endItem does, because the descriptor is set to -1 after closing. It
// leaves the group's target and status alone.
void IbmiClient::closeItem()
{
    if (m_itemFd >= 0)
        ::close(m_itemFd);
    m_itemFd = -1;
    m_itemName.clear();
    m_itemDir = false;
    m_itemError = 0;
    m_itemReason.clear();
    m_itemSize = 0;
    m_itemEntries.clear();
    m_itemStartsGroup = false;
    m_itemHasLinks = false;
    m_itemKey = InodeKey{};
    m_itemLinked = false;
}

// Gives 0 only after JobComplete; every other way out returns 1 with error set.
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
            // Kept for the whole job, since openTarget and linkTarget read its overwrite flags.
            m_start = m;
            FSR_LOG(0, "IBM i client: job %llu starts (member flag [%s], object difference flag [%s], target ASP [%s])",
                    static_cast<unsigned long long>(m.jobId), m.mbrFlag.c_str(), m.objectDiffFlag.c_str(),
                    m.targetASP.c_str());
            break;
        case ProxyKind::SourceFilters:
            m_filters = m.filters;
            break;
        case ProxyKind::PreHeader:
            // 0: the source name of a link, for the record; 1: the first
            // path of a group, named before its item; 2: a further path.
            if (m.number == 1) {
                // Drops an unfinished item before the new name is set; the other order would wipe
                // that name. Clearing the group target keeps members of this group from being
                // linked to a file of the previous one.
                closeItem();
                m_itemName = m.name;
                m_itemStartsGroup = true;
                m_groupTarget.clear();
                m_groupStatus = ENOENT;
            } else if (m.number == 2 && !linkMember(m.name, error)) {
                return 1;
            }
            break;
        case ProxyKind::Header:
            takeHeader(m);
            break;
        case ProxyKind::ArchiveEntries:
            takeEntries(m);
            break;
        case ProxyKind::OptHeader:
            break;
        case ProxyKind::Data:
            // Data for an unnamed item, a directory or a failed item is dropped, and reading goes
            // on to the item's end so that the following items can still be restored.
            if ((m_itemName.empty() && m_itemEntries.empty()) || m_itemDir || m_itemError != 0)
                break;
            // Opening waits for the first data, when the header and path messages sent ahead of it
            // have settled the target and the link lookup.
            if (m_itemFd < 0 && !m_itemLinked)
                m_itemError = startItem(m_itemReason);
            // A further link of a file already written takes none of its data.
            if (m_itemError == 0 && !m_itemLinked && !FsrWriteAll(m_itemFd, m.bytes.data(), m.bytes.size())) {
                m_itemError = errno;
                m_itemReason = std::string("cannot write: ") + std::strerror(m_itemError);
            }
            // Links count too, although their bytes are not written, so their report shows the
            // size of the contents.
            m_itemSize += m.bytes.size();
            break;
        case ProxyKind::GoodEOF:
        case ProxyKind::BadEOF:
            // Every item is reported when it is finished, whatever became
            // of it: its report is its results line.
            if (!endItem(m.kind == ProxyKind::GoodEOF, error))
                return 1;
            break;
        case ProxyKind::TapeRestore:
            if (!tapeRestore(m, error))
                return 1;
            break;
        case ProxyKind::TapeClose: {
            ProxyMessage done;
            done.kind = ProxyKind::TapeRestoreDone;
            if (!send(done, error))
                return 1;
            break;
        }
        case ProxyKind::JobComplete: {
            // An item still open when the job completes is closed without a report.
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
            error = std::string("unexpected ") + ProxyKindName(m.kind) + " frame from the engine";
            return 1;
        }
    }
}

} // namespace

int RunIbmiClient(int fd, const std::string& root, std::string& error)
{
    int rc = 1;
    {
        // The inner scope destroys the client, and with it the hold on the root, before the socket
        // is closed and the engine can notice the end.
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
    // A path as long as the field is refused as well, because the copy below includes the
    // terminating zero.
    if (socketPath.size() >= sizeof sun.sun_path) {
        error = "socket path too long";
        return -1;
    }
    std::memcpy(sun.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
        // The text is built before close, which could change errno.
        error = std::string("cannot connect to [") + socketPath + "]: " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// Exit codes are 2 for a missing socket path, 1 for a failed connection or run, and 0 for a
// completed job.
int IbmiClientMain(int argc, char** argv)
{
    std::string socketPath;
    std::string root = "/";
    // Starts at 0, so the first element is read as an option too. Unknown words, and an option
    // without its value, are skipped silently.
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
