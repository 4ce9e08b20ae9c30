#include "archive/RoadHarness.h"

#include "common/PipelineBuffer.h"
#include "archive/FsRestoreArchive.h"
#include "platform/store/ArchiveStore.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace fsrtest {

// The line is stored under the lock, but waking the waiters and running the hook happen after its
// release. A hook may therefore call calls(), count() or dataOf(), which take the same
// non-recursive mutex.
void RecordingSession::record(const std::string& call)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_calls.push_back(call);
    }
    m_changed.notify_all();
    if (onCall)
        onCall(call);
}

std::vector<std::string> RecordingSession::calls() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_calls;
}

size_t RecordingSession::count(const std::string& prefix) const
{
    std::lock_guard<std::mutex> g(m_lock);
    size_t n = 0;
    // rfind with position 0 matches only at the start, and the true or false adds 1 or 0. The
    // prefix "OPT" also counts "OPT2" lines; "OPT " with a space does not.
    for (const auto& c : m_calls)
        n += c.rfind(prefix, 0) == 0;
    return n;
}

bool RecordingSession::waitForCall(const std::string& call, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> g(m_lock);
    // The condition is checked before the first sleep, so a call recorded earlier counts at once.
    // Unlike count(), the whole line must match: "DATA" does not find "DATA 12". After the timeout
    // the result is false.
    return m_changed.wait_for(g, timeout, [&] {
        for (const auto& c : m_calls)
            if (c == call)
                return true;
        return false;
    });
}

std::string RecordingSession::dataOf(const std::string& name) const
{
    std::lock_guard<std::mutex> g(m_lock);
    std::string out;
    // Pieces are joined in the order of arrival. If one name was sent twice, the result holds both
    // contents one after the other.
    for (const auto& [n, bytes] : m_data)
        if (n == name)
            out += bytes;
    return out;
}

void RecordingSession::ProcessPlFsPreHdr(FSRPreHeader* pre, KJFileHeader*)
{
    record("PRE " + std::to_string(pre->flags) + " " + pre->name);
}

void RecordingSession::OnBufferPlFsHdr(void* buffer, KJFileHeader* header, FSRPreHeader*)
{
    const unsigned char* payload = static_cast<unsigned char*>(buffer) + PL_BUFFER_HEADER_SIZE;
    // A header that fails the check is logged as "HDR?" and goes no further: the current name
    // stays that of the previous file and no object is made.
    if (!FsrConvertKJFileHeaderChecked(payload, static_cast<size_t>(m_lastBufferLength), header)) {
        record("HDR?");
        return;
    }
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_currentName = header->h_filename;
    }
    // Objects are made only for tests that set makeObjectPath; the others check the log alone.
    // OnBufferPlFsEof closes and deletes the object.
    if (makeObjectPath)
        m_curObject = new FakeRestoreObject(makeObjectPath(header->h_filename), objectLog);
    // Logged last, so a test that waited for this line finds the name and the object in place.
    record(std::string("HDR ") + header->h_filename);
}

void RecordingSession::OnBufferPlFsOptHdr(void*, int length) { record("OPT " + std::to_string(length)); }

void RecordingSession::OnBufferPlFsOptHdr2(void* buffer, int length)
{
    const char* p = static_cast<const char*>(buffer) + PL_BUFFER_HEADER_SIZE;
    // The payload need not end in a NUL. strnlen stops at the first one or at the given length, so
    // nothing beyond the buffer is read.
    record("OPT2 " + std::string(p, strnlen(p, static_cast<size_t>(length))));
}

void RecordingSession::OnBufferPlFsIndexHdr(void*, int length) { record("IDX " + std::to_string(length)); }

// The bytes are stored before the line is logged, so once "DATA 5" is seen dataOf() includes them.
// The inner block ends the lock first, as record() takes the same mutex and would otherwise block
// for good.
void RecordingSession::OnBufferPlData(void* buffer, int length)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_data.emplace_back(m_currentName,
                            std::string(static_cast<const char*>(buffer) + PL_BUFFER_HEADER_SIZE,
                                        static_cast<size_t>(length)));
    }
    record("DATA " + std::to_string(length));
}

void RecordingSession::OnBufferPlHole(void* buffer)
{
    uint32_t n = 0;
    // This handler is given no length, so the size of the payload comes from the session's
    // m_lastBufferLength.
    FsrParseHolePayload(static_cast<unsigned char*>(buffer) + PL_BUFFER_HEADER_SIZE,
                        static_cast<size_t>(m_lastBufferLength), &n);
    record("HOLE " + std::to_string(n));
}

void RecordingSession::OnBufferPlFsEof(void*, KJFileHeader*)
{
    // The object is closed and deleted before "EOF" is logged, so a test waiting for that line can
    // already examine the outcome. The null afterwards keeps a second end mark from deleting it
    // twice.
    if (m_curObject) {
        m_curObject->closeObject();
        delete m_curObject;
        m_curObject = nullptr;
    }
    record("EOF");
}

void RecordingSession::OnBufferPlFsBadEof(void*, KJFileHeader*) { record("BAD"); }

void RecordingSession::OnBufferPlFsReadErr(void* buffer)
{
    FsrReadErrorPayload err;
    FsrParseReadErrorPayload(static_cast<unsigned char*>(buffer) + PL_BUFFER_HEADER_SIZE,
                             static_cast<size_t>(m_lastBufferLength), &err);
    record("READERR " + std::to_string(err.offset));
}

void RecordingSession::OnBufferPlFSProbeReply(void* buffer, int length)
{
    uint64_t token = 0, flags = 0;
    FsrParseProbeReplyPayload(static_cast<unsigned char*>(buffer) + PL_BUFFER_HEADER_SIZE,
                              static_cast<size_t>(length), &token, &flags);
    // The session's regular handling comes before the log line, so when "PROBE n" appears the
    // reply has been processed.
    FqnRestore::OnBufferPlFSProbeReply(buffer, length);
    record("PROBE " + std::to_string(token));
}

RoadRun::RoadRun() : SessionRun(std::make_shared<RecordingSession>()) {}

uint64_t RoadRun::openArchive(uint64_t archiveId, uint64_t groupId, std::chrono::milliseconds timeout)
{
    FSROpenArchive open;
    open.archiveFirstId = 2;
    open.archiveGroupId = groupId;
    open.archiveId = archiveId;
    open.copyId = 1;
    // Earlier opens on the same connection have left replies behind. Only a count above these
    // values belongs to this request, which is why both are taken before sending.
    const size_t successes = peer().count(FSR_MSG_SUCCESS);
    const size_t failures = peer().count(FSR_MSG_FAILURE);
    if (!peer().send(FSR_MSG_OPEN_ARCHIVE, &open, sizeof open))
        return 0;
    uint64_t reply = 0;
    // The outcome is read from "reply", which stays 0 if neither count rises in time. A failed
    // send returns 0 as well, so callers see 0 for "no answer".
    Eventually(
        [&] {
            if (peer().count(FSR_MSG_SUCCESS) > successes)
                reply = FSR_MSG_SUCCESS;
            else if (peer().count(FSR_MSG_FAILURE) > failures)
                reply = FSR_MSG_FAILURE;
            return reply != 0;
        },
        timeout);
    if (reply)
        peer().waitFor(reply, std::chrono::milliseconds(100));
    return reply;
}

SeekRequest::SeekRequest(const std::vector<uint64_t>& offsets) : entries(offsets.size())
{
    for (size_t i = 0; i < offsets.size(); ++i)
        entries[i].offset = offsets[i];
    array.count = static_cast<uint32_t>(entries.size());
    // Points into this object's own vector, so the request must outlive its use, and a copy of it
    // would still point at the original's entries.
    array.entries = entries.data();
}

bool RoadRun::seek(const std::vector<uint64_t>& offsets)
{
    SeekRequest request(offsets);
    // The size covers the array structure, with the count and the pointer, and not the offsets.
    // The local request keeps them alive until send returns.
    return peer().send(FSR_MSG_SEEK_TO_OFFSET, &request.array, sizeof request.array);
}

bool RoadRun::endJob()
{
    if (!peer().send(FSR_MSG_RESTORE_END))
        return false;
    return finished();
}

int ScriptedArchiveReader::openArchiveFile(OpenArgs_t*, OpenRet_t* ret)
{
    // A scripted failure returns before anything is set up and leaves the caller's result
    // structure unwritten.
    if (openResult != 0)
        return openResult;
    auto [session, head] = CZbNetwork::inProcessPair();
    std::lock_guard<std::mutex> g(m_lock);
    m_sessionEnd = std::move(session);
    // Dropping the far end at once imitates a head that is lost right after a successful open.
    if (loseHead) {
        head.reset();
    } else {
        m_head = std::make_unique<ScriptedPeer>(std::move(head));
    }
    // Only lent: the reader owns the session end, and the pointer holds until the reader goes or
    // opens again.
    ret->headSession = m_sessionEnd.get();
    ret->copyId = 7;
    ret->appType = 29;
    return 0;
}

int ScriptedArchiveReader::readBuffer(ReadBufArgs_t*, ReadBufRet_t* ret)
{
    std::unique_lock<std::mutex> g(m_lock);
    // An empty queue is not an error. After 50 ms the call returns 1 with a null buffer, so the
    // caller gets control back and can notice a stop request before asking again.
    if (!m_ready.wait_for(g, std::chrono::milliseconds(50), [this] { return !m_queue.empty(); })) {
        ret->buffer = nullptr;
        return 1;
    }
    // Moved into a member because the caller receives a bare pointer to the bytes. They stay valid
    // until the next buffer is taken.
    m_out = std::move(m_queue.front());
    m_queue.erase(m_queue.begin());
    ret->buffer = m_out.bytes.data();
    ret->type = m_out.type;
    ret->length = m_out.payloadLength();
    return 1;
}

int ScriptedArchiveReader::freeBuffer(FreeBufArgs_t*, FreeBufRet_t*)
{
    // Nothing is released here, since m_out owns the bytes; the counter lets a test compare
    // buffers handed out with buffers given back.
    frees++;
    return 0;
}

void ScriptedArchiveReader::push(const PipelineBufferBytes& buffer)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_queue.push_back(buffer);
    m_ready.notify_all();
}

ScriptedReaderScope::ScriptedReaderScope()
{
    // The factory captures this scope, so the destructor has to take it out again, or a later open
    // would call into a dead object.
    FsRestoreArchive::setReaderFactoryForTesting([this](ZBJobCtrlClient*, bool, const char*) -> ZBArchive* {
        auto* r = new ScriptedArchiveReader();
        std::lock_guard<std::mutex> g(m_lock);
        // Remembers the newest reader without owning it; the scope never deletes it, and a second
        // open replaces the pointer.
        m_last = r;
        return r;
    });
}

ScriptedReaderScope::~ScriptedReaderScope() { FsRestoreArchive::setReaderFactoryForTesting(nullptr); }

ScriptedArchiveReader* ScriptedReaderScope::reader()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_last;
}

void PutArchive(const std::string& store, uint64_t id, uint64_t group, const std::vector<unsigned char>& bytes,
                const std::string& name, uint64_t appType)
{
    ArchiveStore s(store);
    if (s.prepare().IsError())
        throw std::runtime_error("cannot prepare the store");
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before the catalogue entry names it.
    std::ofstream(s.archiveFilePath(id), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ArchiveCatalogEntry e;
    e.id = id;
    e.archiveGroupId = group;
    e.name = name;
    e.appType = appType;
    if (s.putEntry(e).IsError())
        throw std::runtime_error("cannot write the catalogue");
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline catches a change during the final 20 ms sleep, and makes a
    // timeout of zero still test the condition once.
    return pred();
}

}  // namespace fsrtest
