/*
 * Mounts a small FUSE file system with mount(2) and answers the kernel's requests itself. The
 * constructor opens /dev/fuse, hands that descriptor to the mount and starts a thread. In serve()
 * the thread reads one request at a time and passes it to answer(), which writes the reply to the
 * same descriptor. The destructor unmounts, then ends the thread, and closes the descriptor last.
 */
#include "harness/TinyFuse.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace fsrtest {

namespace {

// The kernel reserves node 1 for the root (FUSE_ROOT_ID), so the link takes the next number.
constexpr uint64_t kLinkNode = 2;
// The kernel wants room for a whole write in every read.
constexpr size_t kReadRoom = 1 << 17;

}  // namespace

TinyFuse::TinyFuse(const std::string& mountPoint, const std::string& linkName, const std::string& linkTarget,
                   uid_t rootUid, uid_t linkUid)
    : m_mountPoint(mountPoint), m_linkName(linkName), m_linkTarget(linkTarget), m_rootUid(rootUid), m_linkUid(linkUid)
{
    m_fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (m_fd < 0) {
        m_error = std::string("/dev/fuse: ") + std::strerror(errno);
        return;
    }
    // The kernel reads rootmode as octal: 40000 is the directory type bit. allow_other admits
    // processes of users other than the one who mounted.
    const std::string options =
        "fd=" + std::to_string(m_fd) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (::mount("tinyfuse", m_mountPoint.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        m_error = std::string("mount: ") + std::strerror(errno);
        ::close(m_fd);
        // Keeps the destructor from closing the descriptor a second time.
        m_fd = -1;
        return;
    }
    m_mounted = true;
    m_server = std::thread([this] { serve(); });
}

TinyFuse::~TinyFuse()
{
    // MNT_DETACH lets the unmount succeed even while something still uses the mount. The thread is
    // still serving at this point.
    if (m_mounted)
        ::umount2(m_mountPoint.c_str(), MNT_DETACH);
    m_stop = true;
    if (m_server.joinable())
        m_server.join();
    if (m_fd >= 0)
        ::close(m_fd);
}

void TinyFuse::serve()
{
    std::vector<char> buffer(kReadRoom);
    while (!m_stop) {
        struct pollfd p = {m_fd, POLLIN, 0};
        // The 50 ms limit bounds how long the destructor waits for m_stop to be noticed.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
        if (n < 0) {
            // ENOENT: a request interrupted before it was read.
            if (errno == EINTR || errno == EAGAIN || errno == ENOENT)
                continue;
            return;  // ENODEV: unmounted
        }
        // answer() subtracts the header size from the length, so a shorter read must not reach it.
        if (static_cast<size_t>(n) >= sizeof(fuse_in_header))
            answer(buffer.data(), static_cast<size_t>(n));
    }
}

void TinyFuse::answer(const char* request, size_t length)
{
    fuse_in_header in;
    std::memcpy(&in, request, sizeof in);
    const char* body = request + sizeof in;
    const size_t bodyLength = length - sizeof in;

    auto attrOf = [this](uint64_t node) {
        fuse_attr a{};
        a.ino = node;
        a.blksize = 4096;
        if (node == kLinkNode) {
            a.mode = S_IFLNK | 0777;
            a.nlink = 1;
            a.uid = m_linkUid;
            a.size = m_linkTarget.size();
        } else {
            a.mode = S_IFDIR | 0755;
            a.nlink = 2;
            a.uid = m_rootUid;
        }
        return a;
    };
    std::vector<char> reply;
    int error = 0;
    auto put = [&reply](const void* p, size_t n) {
        reply.insert(reply.end(), static_cast<const char*>(p), static_cast<const char*>(p) + n);
    };
    switch (in.opcode) {
    case FUSE_INIT: {
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = FUSE_KERNEL_MINOR_VERSION;
        out.max_write = 4096;
        out.time_gran = 1;
        out.max_background = 1;
        out.congestion_threshold = 1;
        put(&out, sizeof out);
        break;
    }
    case FUSE_LOOKUP: {
        const std::string name(body, strnlen(body, bodyLength));
        if (in.nodeid != FUSE_ROOT_ID || name != m_linkName) {
            error = -ENOENT;
            break;
        }
        // The validity times stay zero, so the kernel asks again instead of relying on a cached
        // entry.
        fuse_entry_out out{};
        out.nodeid = kLinkNode;
        out.attr = attrOf(kLinkNode);
        put(&out, sizeof out);
        break;
    }
    case FUSE_GETATTR: {
        fuse_attr_out out{};
        out.attr = attrOf(in.nodeid);
        put(&out, sizeof out);
        break;
    }
    case FUSE_READLINK:
        if (in.nodeid != kLinkNode)
            error = -EINVAL;
        else
            put(m_linkTarget.data(), m_linkTarget.size());
        break;
    case FUSE_STATFS: {
        fuse_statfs_out out{};
        out.st.bsize = 4096;
        out.st.frsize = 4096;
        out.st.namelen = 255;
        put(&out, sizeof out);
        break;
    }
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
        return;  // never answered
    default:
        // Refused rather than ignored, because the calling process would wait for a reply.
        error = -ENOSYS;
        break;
    }
    fuse_out_header out{};
    // The length must match the bytes written. The header takes 16 bytes, so a 5-byte link target
    // gives 21, and an error reply gives 16.
    out.len = static_cast<uint32_t>(sizeof out + (error == 0 ? reply.size() : 0));
    out.error = error;
    out.unique = in.unique;
    std::vector<char> whole(sizeof out);
    std::memcpy(whole.data(), &out, sizeof out);
    if (error == 0)
        whole.insert(whole.end(), reply.begin(), reply.end());
    // A reply has to go out in a single write. One the kernel rejects, for instance because its
    // request was interrupted, is not counted.
    if (::write(m_fd, whole.data(), whole.size()) == static_cast<ssize_t>(whole.size()))
        ++m_answered;
}

}  // namespace fsrtest
