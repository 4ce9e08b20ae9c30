/*
 * Sets up a Unix-domain stream socket between two local processes and carries the short exchange
 * that opens a connection. The connecting side sends a hello, which is a magic and the job
 * document, and the listening side replies with another magic, a flag byte and a sentence. Texts
 * travel behind a four-byte big-endian length, and both ends must keep to the same order and
 * limits. Each receive works against one deadline for its whole message. The descriptors returned
 * by the listen and connect calls belong to the caller.
 */
#include "tools/peer/HostLink.h"

#include <endian.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace fsrpeer {

namespace {

// Eight bytes each with no terminating zero, so they are compared with memcmp and sizeof gives the
// length sent. They differ by direction, which lets each end notice that it reached the wrong
// role.
const char kHelloMagic[8] = {'F', 'S', 'R', 'H', 'E', 'L', 'L', 'O'};
const char kAnswerMagic[8] = {'F', 'S', 'R', 'A', 'N', 'S', 'W', 'R'};

std::string errnoText(int err)
{
    return std::strerror(err);
}

// Loops because send may take only part of the data. Size 0 succeeds without a call, which is how
// an empty text passes.
bool writeAll(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
        // SIGPIPE would end the process by default.
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly size bytes before the deadline: the session's connection
// takes over the socket afterwards, so nothing beyond them may be read.
bool readExactly(int fd, void* data, size_t size, std::chrono::steady_clock::time_point deadline, std::string& error)
{
    char* p = static_cast<char*>(data);
    while (size > 0) {
        // The remaining time is worked out anew on every pass, so interruptions and data arriving
        // in small pieces do not extend the wait. Less than one millisecond rounds down to 0 and
        // counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = "the other side did not answer in time";
            return false;
        }
        pollfd pfd{fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            error = errnoText(errno);
            return false;
        }
        // A poll that ran out goes back to the top, where the deadline check sets the error.
        if (r == 0)
            continue;
        ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0) {
            error = errnoText(errno);
            return false;
        }
        if (n == 0) {
            error = "the other side closed the connection";
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool readBlock(int fd, std::string& out, size_t limit, std::chrono::steady_clock::time_point deadline,
               std::string& error)
{
    uint32_t be = 0;
    if (!readExactly(fd, &be, sizeof be, deadline, error))
        return false;
    // The limit is checked before the resize, so a length claimed by the other side cannot force a
    // large allocation. A length of 300 arrives as the bytes 00 00 01 2C.
    uint32_t length = be32toh(be);
    if (length > limit) {
        error = "the other side sent " + std::to_string(length) + " bytes where at most " + std::to_string(limit) +
                " belong";
        return false;
    }
    out.resize(length);
    return length == 0 || readExactly(fd, out.data(), length, deadline, error);
}

bool writeBlock(int fd, const std::string& text)
{
    uint32_t be = htobe32(static_cast<uint32_t>(text.size()));
    return writeAll(fd, &be, sizeof be) && writeAll(fd, text.data(), text.size());
}

bool fillAddress(const std::string& path, sockaddr_un& addr)
{
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for a terminating zero, which the cleared structure already holds.
    // A longer path is refused, since a shortened one would name another socket.
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    return true;
}

}  // namespace

int ListenUnix(const std::string& path, std::string& error)
{
    // "/run/x/s" splits into "/run/x" and "s", "/s" into "/" and "s", and a bare "s" lies in ".".
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        error = "the socket path " + path + " does not name a socket";
        return -1;
    }
    sockaddr_un probe;
    if (!fillAddress(path, probe)) {
        error = "the socket path " + path + " is too long";
        return -1;
    }
    // Makes the last directory only; its parents must exist. EEXIST is accepted because the checks
    // below judge whatever stands there.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make the socket's directory " + dir + ": " + errnoText(errno);
        return -1;
    }
    // O_NOFOLLOW refuses a symbolic link as the last component. The later checks, the unlink and
    // the chmod go through this descriptor, so they all concern the same directory.
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (dirFd < 0 || ::fstat(dirFd, &st) != 0) {
        error = "cannot open the socket's directory " + dir + ": " + errnoText(errno);
        if (dirFd >= 0)
            ::close(dirFd);
        return -1;
    }
    // Whoever can enter the directory could reach the socket, if only in the
    // moment between its bind and a change of its mode.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        ::close(dirFd);
        error = "the socket's directory " + dir +
                " must belong to this user and be closed to everyone else (mode 0700); give a socket path in a "
                "directory of your own, which is made when it does not exist";
        return -1;
    }
    // A socket left at the name would make bind fail, so it is removed first. Links are not
    // followed: a symbolic link is no socket and stops the call, as does an ordinary file.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(st.st_mode) || ::unlinkat(dirFd, name.c_str(), 0) != 0) {
            ::close(dirFd);
            error = path + " exists and is not a socket this host may replace";
            return -1;
        }
    }
    // Bound through the directory just checked, so that a directory put at
    // its name in the meantime is never used.
    sockaddr_un addr;
    // The prefix can make a long name outgrow the address; the plain path, already found to fit,
    // is used then.
    std::string through = "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
    if (!fillAddress(through, addr))
        fillAddress(path, addr);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = "cannot make a socket: " + errnoText(errno);
        ::close(dirFd);
        return -1;
    }
    // bind creates the socket file under the umask, so the file is closed to others from its first
    // moment. The umask belongs to the whole process and is put back at once.
    mode_t old = ::umask(0077);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = errno;
    ::umask(old);
    if (rc != 0 && addr.sun_path[0] == '/' && std::strncmp(addr.sun_path, "/proc/", 6) == 0) {
        // No /proc: the checked directory still keeps everyone else out.
        fillAddress(path, addr);
        old = ::umask(0077);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        err = errno;
        ::umask(old);
    }
    if (rc != 0 || ::fchmodat(dirFd, name.c_str(), 0600, 0) != 0 || ::listen(fd, 4) != 0) {
        // After a successful bind, err is out of date: the failure came from the chmod or from
        // listen, and errno still holds it.
        if (rc == 0)
            err = errno;
        error = "cannot listen at " + path + ": " + errnoText(err);
        ::close(fd);
        ::close(dirFd);
        return -1;
    }
    ::close(dirFd);
    return fd;
}

int ConnectUnix(const std::string& path, std::string& error)
{
    sockaddr_un addr;
    if (!fillAddress(path, addr)) {
        error = "the socket path " + path + " is too long";
        return -1;
    }
    int err = 0;
    // Fifty attempts with 100 ms between them give a starting host about five seconds. Each
    // attempt uses a new socket and closes it on failure.
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = "cannot make a socket: " + errnoText(errno);
            return -1;
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            return fd;
        err = errno;
        ::close(fd);
        // Only a host that is not there yet is waited for.
        if (err != ENOENT && err != ECONNREFUSED)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error = "cannot connect to the host at " + path + ": " + errnoText(err);
    return -1;
}

// The kernel supplies these identities, not the other process's messages. On failure uid and pid
// stay untouched.
bool PeerOf(int fd, uid_t& uid, pid_t& pid)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    uid = cred.uid;
    pid = cred.pid;
    return true;
}

// Accepts the user this process effectively runs as, and root.
bool PeerAllowed(uid_t uid)
{
    return uid == ::geteuid() || uid == 0;
}

bool SendHello(int fd, const std::string& jobDocument, std::string& error)
{
    // Checked before anything is sent, with the same limit the receiving side applies, so an
    // oversized document leaves no half-sent hello.
    if (jobDocument.size() > kMaxHelloJob) {
        error = "the job document is too large";
        return false;
    }
    if (!writeAll(fd, kHelloMagic, sizeof kHelloMagic) || !writeBlock(fd, jobDocument)) {
        error = "cannot send the job to the host: " + errnoText(errno);
        return false;
    }
    return true;
}

bool ReceiveHello(int fd, std::string& jobDocument, int timeoutMs, std::string& error)
{
    // One deadline covers magic, length and document together.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char magic[sizeof kHelloMagic];
    if (!readExactly(fd, magic, sizeof magic, deadline, error))
        return false;
    if (std::memcmp(magic, kHelloMagic, sizeof magic) != 0) {
        error = "the other side is not fsrestore control";
        return false;
    }
    return readBlock(fd, jobDocument, kMaxHelloJob, deadline, error);
}

bool SendAnswer(int fd, bool accepted, const std::string& sentence)
{
    unsigned char flag = accepted ? 1 : 0;
    // Cut to the limit the receiver enforces, since a longer sentence would make it reject the
    // whole answer.
    std::string text = sentence.substr(0, kMaxAnswerText);
    return writeAll(fd, kAnswerMagic, sizeof kAnswerMagic) && writeAll(fd, &flag, 1) && writeBlock(fd, text);
}

bool ReceiveAnswer(int fd, bool& accepted, std::string& sentence, int timeoutMs, std::string& error)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char magic[sizeof kAnswerMagic];
    unsigned char flag = 0;
    if (!readExactly(fd, magic, sizeof magic, deadline, error))
        return false;
    if (std::memcmp(magic, kAnswerMagic, sizeof magic) != 0) {
        error = "the other side is not fsrestore host";
        return false;
    }
    if (!readExactly(fd, &flag, 1, deadline, error) || !readBlock(fd, sentence, kMaxAnswerText, deadline, error))
        return false;
    // Set only once the complete answer has arrived; a flag other than 1 means refused. The return
    // value tells only whether an answer was read, so callers need both.
    accepted = flag == 1;
    return true;
}

}  // namespace fsrpeer
