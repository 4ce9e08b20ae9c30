#pragma once
// platform/messaging/: what passes between the session and its peers: the
// connection, the network form of the records, the message framework, sync
// mapping messages, mangled host names and the message arbiter.

// Messaging connection between the session and its two peers. A message is a
// frame (64-bit code, 32-bit body length, body) carrying the record of its code
// in network form (see MessageCodec.h). Frames travel over a stream socket or
// over an in-process pair of queues; one thread may send while another
// receives.
#include "common/YbError.h"
#include "platform/messaging/MessageCodec.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// Message buffer of the connection. A received buffer owns the decoded record
// and everything it points to; an external buffer stays its caller's.
struct zbsDatabuf_v2 {
    zbsDatabuf_v2() = default;
    ~zbsDatabuf_v2() = default;
    zbsDatabuf_v2(zbsDatabuf_v2&&) noexcept = default;
    zbsDatabuf_v2& operator=(zbsDatabuf_v2&&) noexcept = default;
    zbsDatabuf_v2(const zbsDatabuf_v2&) = delete;
    zbsDatabuf_v2& operator=(const zbsDatabuf_v2&) = delete;

    void setExternalBuffer(void* block, size_t size)
    {
        m_owned.reset();
        m_data = block;
        m_validLen = size;
    }
    void* getDataBuffer() const { return m_data; }
    size_t getValidLen() const { return m_validLen; }
    bool ownsData() const { return m_owned != nullptr; }

    // Takes a decoded message; the record becomes the data area.
    void adoptDecoded(std::unique_ptr<ZbDecodedMessage> msg)
    {
        m_owned = std::move(msg);
        m_data = m_owned ? m_owned->record() : nullptr;
        m_validLen = m_owned ? m_owned->recordSize() : 0;
    }
    // Releases what a receive allocated; an external block is only forgotten.
    void release()
    {
        m_owned.reset();
        m_data = nullptr;
        m_validLen = 0;
    }

private:
    std::unique_ptr<ZbDecodedMessage> m_owned;
    void* m_data = nullptr;
    size_t m_validLen = 0;
};

// A record to send: its length in bytes and where it is.
struct zbsDatabuf {
    uint32_t len = 0;
    void* buf = nullptr;
};

// Transport of whole frames.
class ZbFrameChannel {
public:
    enum class RecvStatus { Ok, TimedOut, Closed, Error };
    virtual ~ZbFrameChannel() = default;
    // Sends one whole frame (header and body); false when it could not be sent.
    virtual bool sendFrame(const std::vector<unsigned char>& frame) = 0;
    // Receives one whole frame; timeoutMs < 0 waits without limit. A time-out
    // never loses the bytes of a frame that has begun to arrive.
    virtual RecvStatus recvFrame(int timeoutMs, uint64_t* code, std::vector<unsigned char>& body) = 0;
    // Ends the channel: the peer sees it closed, a blocked receive returns.
    virtual void shutdown() = 0;
    // Makes a receive that waits (or the next one) return as timed out.
    virtual void interrupt() = 0;
};

class CZbNetwork {
public:
    explicit CZbNetwork(std::unique_ptr<ZbFrameChannel> channel);
    ~CZbNetwork();
    CZbNetwork(const CZbNetwork&) = delete;
    CZbNetwork& operator=(const CZbNetwork&) = delete;

    // A connection over a connected stream socket; the connection owns the fd.
    static std::unique_ptr<CZbNetwork> fromSocket(int fd);
    // Two connections joined by a socket pair.
    static std::pair<std::unique_ptr<CZbNetwork>, std::unique_ptr<CZbNetwork>> socketPair();
    // Two connections joined in process (the restore head of the local store).
    static std::pair<std::unique_ptr<CZbNetwork>, std::unique_ptr<CZbNetwork>> inProcessPair();

    // Receives one message. timeout is in seconds, -1 for no limit. On success
    // *code is set and buf owns the decoded record. timedOut tells a time-out
    // apart from a final failure (closed connection, bad frame).
    CYbError ReceiveXDRMessage(uint64_t* code, zbsDatabuf_v2* buf, void* header, int flags, int timeout,
                               bool& timedOut);
    // Sends one message; buf holds the record of the code (or nothing for a
    // code without record) and its length.
    CYbError SendXDRMessage(uint64_t code, zbsDatabuf_v2* buf, int flags, int timeout, bool& timedOut);
    // Releases what the receive of this message allocated.
    CYbError FreeReceivedMessage(uint64_t code, zbsDatabuf_v2* buf);

    // Convenience for callers that hold a record and its length.
    CYbError Send(uint64_t code, const void* record = nullptr, size_t length = 0);

    void shutdown();
    // A receive waiting on another thread returns at once as timed out, so
    // that its caller looks at its stop flag without waiting out the time-out.
    void interruptReceive();
    bool isBroken() const;

private:
    std::unique_ptr<ZbFrameChannel> m_channel;
    std::mutex m_sendLock;
    std::mutex m_recvLock;
    mutable std::mutex m_stateLock;
    bool m_broken = false;
};
