/*
 * Moves messages between two peers as length-prefixed frames, over a stream socket or a crossed
 * pair of in-memory queues. Sending encodes the record through ZbMessageCodec, puts a header
 * before it and hands the frame to the channel in one call; receiving takes one whole frame from
 * the channel, decodes it and gives the record to the caller's buffer. Separate send and receive
 * locks let one thread send while another waits. A close or transport error seen by a receive
 * marks the connection broken for good, while a time-out or a body that cannot be decoded leaves
 * it usable.
 */
#include "platform/messaging/CZbNetwork.h"

#include "common/FsrMessageCodes.h"

#include <endian.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>

namespace {

// Expects an empty frame: the code goes to bytes 0 to 7 and the body length to bytes 8 to 11, both
// big-endian, and the caller appends the body afterwards. SocketChannel::takeFrame() relies on the
// same layout.
void putHeader(std::vector<unsigned char>& frame, uint64_t code, uint32_t length)
{
    uint64_t c = htobe64(code);
    uint32_t l = htobe32(length);
    frame.resize(ZB_FRAME_HEADER_SIZE);
    std::memcpy(frame.data(), &c, 8);
    std::memcpy(frame.data() + 8, &l, 4);
}

// Owns the socket and an eventfd that wakes a waiting receive. Bytes read from the socket gather
// in m_pending, which outlives a single recvFrame() call, so a frame cut short by a time-out is
// completed by a later call.
class SocketChannel : public ZbFrameChannel {
public:
    explicit SocketChannel(int fd) : m_fd(fd), m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~SocketChannel() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_wake >= 0)
            ::close(m_wake);
    }

    // The eventfd keeps its count until it is read, so an interrupt sent while nobody waits still
    // reaches a later wait. Several interrupts before that read add up in one counter and cause a
    // single early return.
    void interrupt() override
    {
        if (m_wake >= 0) {
            uint64_t one = 1;
            ssize_t n = ::write(m_wake, &one, sizeof one);
            (void)n;
        }
    }

    bool sendFrame(const std::vector<unsigned char>& frame) override
    {
        size_t done = 0;
        while (done < frame.size()) {
            // A stream socket may accept just part of the frame, so the loop goes on from done.
            // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE; a
            // descriptor that is not a socket falls back to write().
            ssize_t n = ::send(m_fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == ENOTSOCK)
                n = ::write(m_fd, frame.data() + done, frame.size() - done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    RecvStatus recvFrame(int timeoutMs, uint64_t* code, std::vector<unsigned char>& body) override
    {
        // One fixed deadline covers the whole call, so signals and partial arrivals do not stretch
        // the wait. With 3000 ms given and 1200 ms gone, the next poll waits at most 1800 ms.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
        for (;;) {
            // Buffered bytes come first: one read may have brought in several frames, and poll()
            // would not report bytes already taken off the socket.
            RecvStatus st = takeFrame(code, body);
            if (st != RecvStatus::TimedOut)
                return st;
            int wait = -1;
            if (timeoutMs >= 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                  std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    return RecvStatus::TimedOut;
                wait = static_cast<int>(left.count());
            }
            pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
            int r = ::poll(p, m_wake >= 0 ? 2 : 1, wait);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                return RecvStatus::Error;
            }
            if (r == 0)
                return RecvStatus::TimedOut;
            // Reading the eventfd sets its counter back to zero; without that, later waits would
            // return at once as well. Socket data that arrived at the same moment stays for the
            // next call.
            if (m_wake >= 0 && (p[1].revents & POLLIN)) {
                uint64_t count;
                ssize_t n = ::read(m_wake, &count, sizeof count);
                (void)n;
                return RecvStatus::TimedOut;
            }
            unsigned char chunk[64 * 1024];
            // MSG_DONTWAIT keeps a false readiness report from blocking past the deadline; EAGAIN
            // then leads back to poll().
            ssize_t n = ::recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n < 0 && errno == ENOTSOCK)
                n = ::read(m_fd, chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                    continue;
                return RecvStatus::Error;
            }
            // End of stream between frames is an orderly close. With bytes still in m_pending the
            // peer stopped in the middle of a frame, which is an error.
            if (n == 0)
                return m_pending.empty() ? RecvStatus::Closed : RecvStatus::Error;
            m_pending.insert(m_pending.end(), chunk, chunk + n);
        }
    }

    void shutdown() override
    {
        if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_RDWR);
    }

private:
    // A whole frame from what has arrived, or TimedOut when more is needed.
    RecvStatus takeFrame(uint64_t* code, std::vector<unsigned char>& body)
    {
        if (m_pending.size() < ZB_FRAME_HEADER_SIZE)
            return RecvStatus::TimedOut;
        uint64_t c;
        uint32_t l;
        std::memcpy(&c, m_pending.data(), 8);
        std::memcpy(&l, m_pending.data() + 8, 4);
        l = be32toh(l);
        // Checked before waiting for the body, so an absurd length fails at once instead of making
        // the receiver buffer up to it.
        if (l > ZB_MAX_FRAME_BODY)
            return RecvStatus::Error;
        if (m_pending.size() < ZB_FRAME_HEADER_SIZE + l)
            return RecvStatus::TimedOut;
        *code = be64toh(c);
        body.assign(m_pending.begin() + ZB_FRAME_HEADER_SIZE, m_pending.begin() + ZB_FRAME_HEADER_SIZE + l);
        // Removes just this frame; bytes of the following one move to the front and are found by
        // the next call.
        m_pending.erase(m_pending.begin(), m_pending.begin() + ZB_FRAME_HEADER_SIZE + l);
        return RecvStatus::Ok;
    }

    int m_fd;
    int m_wake;
    std::vector<unsigned char> m_pending;
};

// One direction of an in-process pair.
struct FrameQueue {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::vector<unsigned char>> frames;
    // Once set it stays set. Frames queued before the close can still be received.
    bool closed = false;
    // A flag rather than a count: several interrupts before a receive merge into one.
    bool interrupted = false;
};

// One end of an in-process connection. It receives from m_in and sends to m_out; the other end
// holds the same two queues swapped, and shared ownership keeps them alive until both ends are
// gone.
class QueueChannel : public ZbFrameChannel {
public:
    QueueChannel(std::shared_ptr<FrameQueue> in, std::shared_ptr<FrameQueue> out)
        : m_in(std::move(in)), m_out(std::move(out))
    {
    }
    ~QueueChannel() override { shutdown(); }

    bool sendFrame(const std::vector<unsigned char>& frame) override
    {
        std::lock_guard<std::mutex> g(m_out->lock);
        if (m_out->closed)
            return false;
        m_out->frames.push_back(frame);
        m_out->ready.notify_all();
        return true;
    }

    RecvStatus recvFrame(int timeoutMs, uint64_t* code, std::vector<unsigned char>& body) override
    {
        std::unique_lock<std::mutex> g(m_in->lock);
        auto have = [this] { return !m_in->frames.empty() || m_in->closed || m_in->interrupted; };
        if (timeoutMs < 0)
            m_in->ready.wait(g, have);
        else if (!m_in->ready.wait_for(g, std::chrono::milliseconds(timeoutMs), have))
            return RecvStatus::TimedOut;
        // A queued frame wins over an interrupt: the receive reports a time-out for it just when
        // there is nothing to deliver. The flag is used up in both cases.
        if (m_in->interrupted && m_in->frames.empty()) {
            m_in->interrupted = false;
            return RecvStatus::TimedOut;
        }
        m_in->interrupted = false;
        // The wait has ended with neither a frame nor an interrupt, so the queue must be closed.
        if (m_in->frames.empty())
            return RecvStatus::Closed;
        std::vector<unsigned char> frame = std::move(m_in->frames.front());
        m_in->frames.pop_front();
        uint64_t c;
        // The length in the header is not needed here, because the deque keeps frames apart; the
        // body is whatever follows the header.
        std::memcpy(&c, frame.data(), 8);
        *code = be64toh(c);
        body.assign(frame.begin() + ZB_FRAME_HEADER_SIZE, frame.end());
        return RecvStatus::Ok;
    }

    void interrupt() override
    {
        std::lock_guard<std::mutex> g(m_in->lock);
        m_in->interrupted = true;
        m_in->ready.notify_all();
    }

    void shutdown() override
    {
        // Takes the two locks one after the other and never together, so both ends can shut down
        // at the same time without a deadlock.
        for (auto* q : {m_in.get(), m_out.get()}) {
            std::lock_guard<std::mutex> g(q->lock);
            q->closed = true;
            q->ready.notify_all();
        }
    }

private:
    std::shared_ptr<FrameQueue> m_in;
    std::shared_ptr<FrameQueue> m_out;
};

}  // namespace

CZbNetwork::CZbNetwork(std::unique_ptr<ZbFrameChannel> channel) : m_channel(std::move(channel)) {}

CZbNetwork::~CZbNetwork() = default;

std::unique_ptr<CZbNetwork> CZbNetwork::fromSocket(int fd)
{
    return std::make_unique<CZbNetwork>(std::make_unique<SocketChannel>(fd));
}

std::pair<std::unique_ptr<CZbNetwork>, std::unique_ptr<CZbNetwork>> CZbNetwork::socketPair()
{
    int fds[2];
    // On failure both pointers of the returned pair are null, so callers must test them.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return {};
    return {fromSocket(fds[0]), fromSocket(fds[1])};
}

std::pair<std::unique_ptr<CZbNetwork>, std::unique_ptr<CZbNetwork>> CZbNetwork::inProcessPair()
{
    auto a = std::make_shared<FrameQueue>();
    auto b = std::make_shared<FrameQueue>();
    // The queues are passed crosswise: what the first connection sends into b, the second receives
    // from b, and the other way round through a.
    return {std::make_unique<CZbNetwork>(std::make_unique<QueueChannel>(a, b)),
            std::make_unique<CZbNetwork>(std::make_unique<QueueChannel>(b, a))};
}

// Holds m_recvLock for the whole wait, so concurrent receivers take turns. The code and buffer are
// written only after a successful decode; on failure they keep what they had.
CYbError CZbNetwork::ReceiveXDRMessage(uint64_t* code, zbsDatabuf_v2* buf, void*, int, int timeout, bool& timedOut)
{
    timedOut = false;
    if (code == nullptr || buf == nullptr)
        return FXErrorUtil::ErrorInt(FXLOC, 22, "receive without a code or buffer");
    std::lock_guard<std::mutex> g(m_recvLock);
    if (isBroken())
        return FXErrorUtil::ErrorInt(FXLOC, 32, "connection is broken");

    uint64_t c = 0;
    std::vector<unsigned char> body;
    // Seconds become milliseconds, so 5 waits 5000 ms; a negative value means no limit.
    int timeoutMs = timeout < 0 ? -1 : timeout * 1000;
    switch (m_channel->recvFrame(timeoutMs, &c, body)) {
    case ZbFrameChannel::RecvStatus::Ok:
        break;
    case ZbFrameChannel::RecvStatus::TimedOut:
        timedOut = true;
        return FXErrorUtil::ErrorInt(FXLOC, 110, "receive timed out");
    case ZbFrameChannel::RecvStatus::Closed: {
        // m_stateLock is separate from m_recvLock so that isBroken() can answer while another
        // thread waits in a receive.
        std::lock_guard<std::mutex> s(m_stateLock);
        m_broken = true;
        return FXErrorUtil::ErrorInt(FXLOC, 104, "connection closed by the peer");
    }
    case ZbFrameChannel::RecvStatus::Error: {
        std::lock_guard<std::mutex> s(m_stateLock);
        m_broken = true;
        return FXErrorUtil::ErrorInt(FXLOC, 71, "receive failed: bad frame or transport error");
    }
    }

    auto msg = std::make_unique<ZbDecodedMessage>();
    ZbMessageCodec::Result r = ZbMessageCodec::Decode(c, body.data(), body.size(), *msg);
    if (r != ZbMessageCodec::Result::Ok) {
        // The frame was whole, so the stream stays in step; the message is
        // refused and the caller decides whether the connection goes on.
        return FXErrorUtil::ErrorInt(FXLOC, 74, "bad message 0x%llx (%s): %s, %zu bytes",
                                     static_cast<unsigned long long>(c), ZBS_PRIM_STRING(c),
                                     ZbMessageCodec::ResultName(r), body.size());
    }
    *code = c;
    buf->adoptDecoded(std::move(msg));
    return CYbError::Success();
}

// The flags and timeout arguments are not used, and timedOut is false on return whatever the
// outcome.
CYbError CZbNetwork::SendXDRMessage(uint64_t code, zbsDatabuf_v2* buf, int, int, bool& timedOut)
{
    timedOut = false;
    const void* record = buf ? buf->getDataBuffer() : nullptr;
    size_t length = buf ? buf->getValidLen() : 0;
    return Send(code, record, length);
}

CYbError CZbNetwork::Send(uint64_t code, const void* record, size_t length)
{
    std::vector<unsigned char> body;
    ZbMessageCodec::Result r = ZbMessageCodec::Encode(code, record, length, body);
    if (r != ZbMessageCodec::Result::Ok)
        return FXErrorUtil::ErrorInt(FXLOC, 22, "cannot encode message 0x%llx (%s): %s",
                                     static_cast<unsigned long long>(code), ZBS_PRIM_STRING(code),
                                     ZbMessageCodec::ResultName(r));
    std::vector<unsigned char> frame;
    frame.reserve(ZB_FRAME_HEADER_SIZE + body.size());
    putHeader(frame, code, static_cast<uint32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    // Encoding is done before the lock is taken; the lock covers the whole frame so that frames of
    // two senders cannot mix on a stream.
    std::lock_guard<std::mutex> g(m_sendLock);
    if (!m_channel->sendFrame(frame))
        return FXErrorUtil::ErrorErrNo(FXLOC, errno ? errno : EPIPE, "send of 0x%llx failed",
                                       static_cast<unsigned long long>(code));
    return CYbError::Success();
}

CYbError CZbNetwork::FreeReceivedMessage(uint64_t, zbsDatabuf_v2* buf)
{
    if (buf)
        buf->release();
    return CYbError::Success();
}

void CZbNetwork::shutdown()
{
    m_channel->shutdown();
}

void CZbNetwork::interruptReceive()
{
    m_channel->interrupt();
}

bool CZbNetwork::isBroken() const
{
    std::lock_guard<std::mutex> s(m_stateLock);
    return m_broken;
}
