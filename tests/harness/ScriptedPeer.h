#pragma once
// A controlling peer for tests: talks to a session over the real transport,
// sends records and keeps every message it receives, answering some codes by
// script.
#include "common/FsrMessageCodes.h"
#include "common/FsrRecords.h"
#include "platform/messaging/CZbNetwork.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fsrtest {

struct ReceivedMessage {
    uint64_t code = 0;
    std::shared_ptr<zbsDatabuf_v2> buf;  // keeps the decoded record and its texts alive
    size_t length() const { return buf ? buf->getValidLen() : 0; }
    template <typename T>
    const T* record() const
    {
        return buf && buf->getValidLen() >= sizeof(T) ? static_cast<const T*>(buf->getDataBuffer()) : nullptr;
    }
};

class ScriptedPeer {
public:
    using Responder = std::function<void(const ReceivedMessage&, ScriptedPeer&)>;

    // Takes the peer's end of a connection and starts receiving at once.
    explicit ScriptedPeer(std::unique_ptr<CZbNetwork> connection);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // A session-side connection and a peer on the other end of a socket pair.
    static std::pair<std::unique_ptr<CZbNetwork>, std::unique_ptr<ScriptedPeer>> overSocketPair();

    bool send(uint64_t code, const void* record = nullptr, size_t length = 0);
    bool sendInitData(const FSRInitData& init) { return send(FSR_MSG_INIT_DATA, &init, sizeof init); }
    bool sendSetParams(const char* dest, uint64_t numSrcPaths, uint64_t options);
    bool sendSrcPath(uint64_t index, uint64_t stripLevel, const char* path);

    // Answers every later message of `code` (on the receiving thread).
    void respond(uint64_t code, Responder responder);

    // The next message of `code` not yet taken, waiting at most `timeout`.
    std::optional<ReceivedMessage> waitFor(uint64_t code, std::chrono::milliseconds timeout);
    // The next message of any code not yet taken.
    std::optional<ReceivedMessage> next(std::chrono::milliseconds timeout);
    // Every message received so far, in order.
    std::vector<ReceivedMessage> received() const;
    size_t count(uint64_t code) const;
    // True once the session's side closed the connection.
    bool closed() const;

    // Closes the peer's side (the session sees the connection end).
    void close();

private:
    void receiveLoop();

    std::unique_ptr<CZbNetwork> m_conn;
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<ReceivedMessage> m_all;
    std::vector<bool> m_taken;
    std::map<uint64_t, Responder> m_responders;
    bool m_closed = false;
};

}  // namespace fsrtest
