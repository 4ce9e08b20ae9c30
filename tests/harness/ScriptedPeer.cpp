/*
 * Plays the far end of a session's connection: one background thread receives messages into a
 * history, while the test sends records and waits on that history. m_all and m_taken grow in step
 * under m_lock; the waiting calls mark an entry as taken but leave it in place, so received and
 * count still see it. Each arrival, and the end of the connection, wakes the waiters through
 * m_changed.
 */
#include "harness/ScriptedPeer.h"

namespace fsrtest {

ScriptedPeer::ScriptedPeer(std::unique_ptr<CZbNetwork> connection) : m_conn(std::move(connection))
{
    // Started in the body, not the initialiser list, because the loop uses members declared after
    // m_thread, which must exist first.
    m_thread = std::thread([this] { receiveLoop(); });
}

ScriptedPeer::~ScriptedPeer()
{
    // Shutting the connection down lets the receive loop see it broken and return; without this
    // the join could wait for the other side to close.
    close();
    if (m_thread.joinable())
        m_thread.join();
}

std::pair<std::unique_ptr<CZbNetwork>, std::unique_ptr<ScriptedPeer>> ScriptedPeer::overSocketPair()
{
    auto [session, peer] = CZbNetwork::socketPair();
    return {std::move(session), std::make_unique<ScriptedPeer>(std::move(peer))};
}

bool ScriptedPeer::send(uint64_t code, const void* record, size_t length)
{
    return !m_conn->Send(code, record, length).IsError();
}

bool ScriptedPeer::sendSetParams(const char* dest, uint64_t numSrcPaths, uint64_t options)
{
    FSRSetParams p;
    p.destPath = const_cast<char*>(dest);
    p.numSrcPaths = numSrcPaths;
    p.options = options;
    return send(FSR_MSG_SET_PARAMS, &p, sizeof p);
}

bool ScriptedPeer::sendSrcPath(uint64_t index, uint64_t stripLevel, const char* path)
{
    FSRSrcPath p;
    p.index = index;
    p.stripLevel = stripLevel;
    p.path = const_cast<char*>(path);
    return send(FSR_MSG_SRC_PATH, &p, sizeof p);
}

void ScriptedPeer::respond(uint64_t code, Responder responder)
{
    // Messages that came in earlier are not answered, so register before the session can send the
    // code. A second call for a code replaces the first.
    std::lock_guard<std::mutex> g(m_lock);
    m_responders[code] = std::move(responder);
}

void ScriptedPeer::receiveLoop()
{
    for (;;) {
        // A fresh buffer for each message, since the history shares ownership of it and reuse
        // would overwrite earlier records.
        auto buf = std::make_shared<zbsDatabuf_v2>();
        uint64_t code = 0;
        bool timedOut = false;
        CYbError err = m_conn->ReceiveXDRMessage(&code, buf.get(), nullptr, 0, 1, timedOut);
        if (err.IsError()) {
            if (timedOut)
                continue;
            if (m_conn->isBroken())
                break;
            continue;  // a refused message; the stream stays in step
        }
        ReceivedMessage msg{code, buf};
        Responder responder;
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_all.push_back(msg);
            m_taken.push_back(false);
            auto it = m_responders.find(code);
            // Copied so that it can run after the lock is released: a responder may call respond
            // or received, which lock the same non-recursive mutex.
            if (it != m_responders.end())
                responder = it->second;
        }
        m_changed.notify_all();
        if (responder)
            responder(msg, *this);
    }
    std::lock_guard<std::mutex> g(m_lock);
    // Also set after this side's own close(), since the loop ends on a broken connection whichever
    // side ended it.
    m_closed = true;
    m_changed.notify_all();
}

std::optional<ReceivedMessage> ScriptedPeer::waitFor(uint64_t code, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> g(m_lock);
    std::optional<ReceivedMessage> found;
    // The history is searched before m_closed is looked at, so messages that came before the end
    // are still handed out. With A, B, A received, waitFor(B) takes the second entry and a
    // following next() gives the first.
    auto scan = [&] {
        for (size_t i = 0; i < m_all.size(); ++i) {
            if (!m_taken[i] && m_all[i].code == code) {
                m_taken[i] = true;
                found = m_all[i];
                return true;
            }
        }
        return m_closed;
    };
    m_changed.wait_for(g, timeout, scan);
    return found;
}

std::optional<ReceivedMessage> ScriptedPeer::next(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> g(m_lock);
    std::optional<ReceivedMessage> found;
    auto scan = [&] {
        for (size_t i = 0; i < m_all.size(); ++i) {
            if (!m_taken[i]) {
                m_taken[i] = true;
                found = m_all[i];
                return true;
            }
        }
        return m_closed;
    };
    m_changed.wait_for(g, timeout, scan);
    return found;
}

std::vector<ReceivedMessage> ScriptedPeer::received() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_all;
}

size_t ScriptedPeer::count(uint64_t code) const
{
    std::lock_guard<std::mutex> g(m_lock);
    size_t n = 0;
    for (const auto& m : m_all)
        n += m.code == code;
    return n;
}

bool ScriptedPeer::closed() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_closed;
}

void ScriptedPeer::close()
{
    m_conn->shutdown();
}

}  // namespace fsrtest
