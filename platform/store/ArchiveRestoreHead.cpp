#include "platform/store/ArchiveRestoreHead.h"

#include "common/FsrMessageCodes.h"
#include "common/FsrRecords.h"
#include "common/KJFileHeader.h"
#include "common/PipelineBuffer.h"
#include "platform/messaging/CZbNetwork.h"
#include "platform/records/LogWriter.h"
#include "platform/store/ArchiveStore.h"
#include "platform/store/ArchiveResync.h"
#include "platform/store/StoreFiles.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// A buffer that fails its own checks, or is cut off by the end of the file:
// damage that costs the item it belongs to. Anything else (an I/O error, a
// refused request) ends the stream.
bool isDamage(ArchiveReadResult r)
{
    switch (r) {
    case ArchiveReadResult::Truncated:
    case ArchiveReadResult::BadMagic:
    case ArchiveReadResult::BadLength:
    case ArchiveReadResult::BeyondEnd:
    case ArchiveReadResult::BadChecksum: return true;
    default: return false;
    }
}

using FsrStoreFiles::kReadWindow;

// What the restore head may hold read ahead of the session.
constexpr size_t kReadAheadBytes = 8 * 1024 * 1024;
constexpr size_t kReadAheadBuffers = 1024;
// What the session takes from the read-ahead at once, at most.
constexpr size_t kTakenBuffers = kReadAheadBuffers / 4;
constexpr size_t kTakenBytes = kReadAheadBytes / 4;
// Buffers of their own kept for reuse (what they may hold in all), and the
// largest one worth keeping: a large buffer newly mapped and faulted in
// costs more than reading it.
constexpr size_t kSpareCapacity = 2 * 1024 * 1024;
constexpr size_t kSpareBytes = 2 * kSpareCapacity;
// The restore head's ring: what is read ahead, what the session took and
// has not given back, and a read window to spare; buffers larger than an
// eighth of it have buffers of their own.
constexpr size_t kRingBytes = 16 * 1024 * 1024;
constexpr size_t kRingLargest = kRingBytes / 8;

std::atomic<uint64_t> g_headsSought{0};
std::atomic<uint64_t> g_headsBytesRead{0};
// Under the address checker each buffer has an allocation of its own, so
// that a read past its end meets a redzone, not the next buffer in the ring.
#if defined(__SANITIZE_ADDRESS__)
std::atomic<bool> g_ringViews{false};
#else
std::atomic<bool> g_ringViews{true};
#endif
}  // namespace

void ArchiveRestoreHead::setRingViews(bool on) { g_ringViews.store(on); }
bool ArchiveRestoreHead::ringViews() { return g_ringViews.load(); }

uint64_t ArchiveRestoreHead::processItemsSought() { return g_headsSought.load(); }
uint64_t ArchiveRestoreHead::processBytesRead() { return g_headsBytesRead.load(); }

std::unique_ptr<ArchiveRestoreHead> ArchiveRestoreHead::start(const std::string& archivePath,
                                                              const Identity& identity,
                                                              const std::string& headName, CYbError& error,
                                                              size_t maxQueued)
{
    std::unique_ptr<ArchiveRestoreHead> head(new ArchiveRestoreHead());
    head->m_maxQueued = std::max<size_t>(maxQueued, 1);
    error = head->m_reader.open(archivePath);
    if (error.IsError()) {
        error.Push(FXLOC);
        return nullptr;
    }
    head->m_id = identity;
    head->m_headName = headName;
    // The store keeps an archive file's index beside it (<id>.pl, <id>.idx).
    std::string indexPath;
    if (archivePath.size() > 3 && archivePath.compare(archivePath.size() - 3, 3, ".pl") == 0)
        indexPath = archivePath.substr(0, archivePath.size() - 3) + ".idx";
    head->m_resync = std::make_unique<ArchiveResync>(head->m_reader, std::move(indexPath));
    head->m_ringViews = g_ringViews.load();
    auto [session, own] = CZbNetwork::inProcessPair();
    head->m_sessionConn = std::move(session);
    head->m_headConn = std::move(own);
    head->m_queue.push_back({Kind::HeadName, 0});
    try {
        head->m_thread = std::thread([h = head.get()] { h->run(); });
        head->m_reading = std::thread([h = head.get()] { h->readAhead(); });
    } catch (const std::exception& e) {
        error = FXErrorUtil::ErrorErrNo(FXLOC, EAGAIN, "cannot start the restore head: %s", e.what());
        head->shutdown();
        return nullptr;
    }
    error = CYbError::Success();
    return head;
}

ArchiveRestoreHead::~ArchiveRestoreHead() { shutdown(); }

void ArchiveRestoreHead::shutdown()
{
    stop();
    m_shutdown = true;
    if (m_headConn)
        m_headConn->shutdown();
    if (m_thread.joinable())
        m_thread.join();
    if (m_reading.joinable())
        m_reading.join();
    // Nothing is served after a stop: what was queued or read ahead is
    // freed. The buffer out with the session (m_slot) stays until its next
    // read.
    std::lock_guard<std::mutex> g(m_mu);
    std::deque<Instruction>().swap(m_queue);
    std::deque<Ready>().swap(m_ready);
    m_readyBytes = 0;
    std::vector<ArchiveBytes>().swap(m_spare);
    m_spareBytes = 0;
    std::unordered_set<uint64_t>().swap(m_delivered);
    m_reader.close();
}

void ArchiveRestoreHead::stop()
{
    std::lock_guard<std::mutex> g(m_mu);
    m_stopped = true;
    m_stopSeen.store(true, std::memory_order_release);
    m_cv.notify_all();
    m_readyCv.notify_all();
}

bool ArchiveRestoreHead::isRunning() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return !m_stopped && !m_closed && !m_failed;
}

void ArchiveRestoreHead::push(Instruction ins, uint64_t code)
{
    std::lock_guard<std::mutex> g(m_mu);
    if (!admitLocked(1, code))
        return;
    m_queue.push_back(ins);
    m_cv.notify_all();
}

bool ArchiveRestoreHead::admitLocked(size_t n, uint64_t code)
{
    if (m_refused)
        return false;
    if (n <= m_maxQueued && m_queue.size() <= m_maxQueued - n)
        return true;
    // Refused in stream order: what is queued is served, then the reads fail.
    FSR_LOG(-1, "Restore head: %s would put %zu more instructions behind the %zu waiting (at most %zu may wait); "
            "refusing it and ending the stream",
            ZBS_PRIM_STRING(code), n, m_queue.size(), m_maxQueued);
    m_refused = true;
    m_queue.push_back({Kind::Refused, 0});
    m_cv.notify_all();
    return false;
}

void ArchiveRestoreHead::run()
{
    while (!m_shutdown) {
        uint64_t code = 0;
        zbsDatabuf_v2 buf;
        bool timedOut = false;
        CYbError err = m_headConn->ReceiveXDRMessage(&code, &buf, nullptr, 0, 1, timedOut);
        if (err.IsError()) {
            if (timedOut)
                continue;
            if (m_headConn->isBroken()) {
                if (!m_shutdown)
                    FSR_LOG(0, "Restore head: the session's connection ended; stopping the stream");
                stop();
                return;
            }
            FSR_LOG(-1, "Restore head: refusing a message: %s", err.AsString(eErrorOutputOneLine).c_str());
            continue;
        }
        m_received++;
        handle(code, buf.getDataBuffer(), buf.getValidLen());
        m_headConn->FreeReceivedMessage(code, &buf);
    }
}

void ArchiveRestoreHead::handle(uint64_t code, void* record, size_t length)
{
    switch (code) {
    case FSR_MSG_OPEN_ARCHIVE: {
        const FSROpenArchive* open = length >= sizeof(FSROpenArchive) ? static_cast<FSROpenArchive*>(record) : nullptr;
        FSR_LOG(2, "Restore head: archive %llu opened", open ? static_cast<unsigned long long>(open->archiveId) : 0ULL);
        break;
    }
    case FSR_MSG_READ_ALL:
        push({Kind::ReadAll, 0}, code);
        break;
    case FSR_MSG_SEEK_TO_OFFSET: {
        const FSRSeekArchiveArray* seeks =
            length >= sizeof(FSRSeekArchiveArray) ? static_cast<FSRSeekArchiveArray*>(record) : nullptr;
        if (seeks == nullptr || (seeks->count > 0 && seeks->entries == nullptr)) {
            FSR_LOG(-1, "Restore head: seek message without its entries");
            break;
        }
        std::lock_guard<std::mutex> g(m_mu);
        if (!admitLocked(seeks->count, code))
            break;
        for (uint32_t i = 0; i < seeks->count; ++i)
            m_queue.push_back({Kind::Seek, seeks->entries[i].offset});
        m_cv.notify_all();
        break;
    }
    case FSR_MSG_PROBE_RST_HEAD: {
        const FSRProbeRstHead* probe =
            length >= sizeof(FSRProbeRstHead) ? static_cast<FSRProbeRstHead*>(record) : nullptr;
        push({Kind::Marker, probe ? static_cast<uint64_t>(probe->numSeekMsgs) : 0}, code);
        break;
    }
    case FSR_MSG_CLOSE_ARCHIVE:
        push({Kind::Close, 0}, code);
        break;
    case FSR_MSG_STOP:
    case FSR_MSG_RESTORE_END:
        FSR_LOG(0, "Restore head: %s ends the stream", ZBS_PRIM_STRING(code));
        stop();
        break;
    case FSR_MSG_KEEPALIVE:
        FSR_LOG(4, "Restore head: keep-alive");
        break;
    default:
        FSR_LOG(2, "Restore head: nothing to do for %s", ZBS_PRIM_STRING(code));
        break;
    }
}

void ArchiveRestoreHead::synth(ArchiveBytes& out, uint32_t type, const void* payload, uint32_t length)
{
    out.resize(PL_BUFFER_HEADER_SIZE + length);
    if (length)
        std::memcpy(out.data() + PL_BUFFER_HEADER_SIZE, payload, length);
    FsrBuildPipelineHeader(out.data(), type, out.data() + PL_BUFFER_HEADER_SIZE, length);
}

ArchiveRestoreHead::Step ArchiveRestoreHead::produce(Ready& ready)
{
    ArchiveBytes& out = ready.data;
    uint32_t* type = &ready.type;
    uint32_t* length = &ready.length;
    int* error = &ready.error;
    bool* closes = &ready.closes;
    auto failWith = [&](ArchiveReadResult r, uint64_t at) {
        FSR_LOG(-1, "Restore head: cannot read the buffer at offset %llu: %s", static_cast<unsigned long long>(at),
                FsrArchiveReadResultName(r));
        *error = static_cast<int>(r);
        return Step::Failed;
    };
    switch (m_current.kind) {
    case Kind::HeadName: {
        synth(out, PL_RESTORE_HEAD_NAME, m_headName.c_str(), static_cast<uint32_t>(m_headName.size() + 1));
        *type = PL_RESTORE_HEAD_NAME;
        *length = static_cast<uint32_t>(m_headName.size() + 1);
        m_busy = false;
        return Step::Delivered;
    }
    case Kind::Marker: {
        unsigned char payload[PL_PROBE_REPLY_PAYLOAD_SIZE];
        FsrBuildProbeReplyPayload(m_current.value, 1, payload);
        synth(out, PL_FS_PROBE_REPLY, payload, sizeof payload);
        *type = PL_FS_PROBE_REPLY;
        *length = sizeof payload;
        m_busy = false;
        return Step::Delivered;
    }
    case Kind::Refused:
        *error = static_cast<int>(ArchiveReadResult::TooManyRequests);
        return Step::Failed;
    case Kind::Close: {
        synth(out, PL_FS_CLOSE_AFILE, nullptr, 0);
        *type = PL_FS_CLOSE_AFILE;
        *length = 0;
        *closes = true;
        m_busy = false;
        return Step::Delivered;
    }
    case Kind::ReadAll: {
        uint32_t t = 0, len = 0;
        ArchiveReadResult r = readNext(m_cursor, ready, t, len);
        if (r == ArchiveReadResult::End) {
            m_busy = false;
            return Step::Finished;
        }
        if (r != ArchiveReadResult::Ok)
            return isDamage(r) ? damagedItem(ready, m_cursor, r) : failWith(r, m_cursor);
        m_cursor += PL_BUFFER_HEADER_SIZE + static_cast<uint64_t>(len);
        countRead(len);
        const uint32_t linkFlags = t == PL_FS_PREHDR ? ArchiveResync::LinkFlagsOf(ready.bytes() + PL_BUFFER_HEADER_SIZE, len) : 0;
        if (t == PL_FS_EOF || t == PL_FS_BAD_FILE) {
            m_inItemData = false;
            // An index group's further paths follow its first item's end.
            m_groupMembers = m_opensGroup;
            m_opensGroup = false;
        } else if (!(m_groupMembers && t == PL_FS_PREHDR && ArchiveResync::IsGroupMember(linkFlags))) {
            m_groupMembers = false;
            if (t == PL_FS_HDR)
                m_inItemData = true;
            else if (t == PL_FS_PREHDR)
                m_opensGroup = ArchiveResync::IsGroupStart(linkFlags);
        }
        *type = t;
        *length = len;
        return Step::Delivered;
    }
    case Kind::Seek: {
        if (m_groupMembers) {
            // After an index group's first item: its member pre-headers
            // belong to the seek; anything else begins another item.
            uint32_t t = 0, len = 0;
            const ArchiveReadResult r = readNext(m_cursor, ready, t, len);
            if (isDamage(r) && !m_resync->startsAnotherItem(m_cursor))
                return damagedItem(ready, m_cursor, r);
            if (r != ArchiveReadResult::Ok || t != PL_FS_PREHDR ||
                !ArchiveResync::IsGroupMember(ArchiveResync::LinkFlagsOf(ready.bytes() + PL_BUFFER_HEADER_SIZE, len))) {
                // What was read begins the next item: it is read again for it.
                unreadLast(ready);
                m_groupMembers = false;
                m_busy = false;
                return Step::Finished;
            }
            m_cursor += PL_BUFFER_HEADER_SIZE + static_cast<uint64_t>(len);
            countRead(len);
            *type = t;
            *length = len;
            return Step::Delivered;
        }
        if (!m_itemStarted) {
            if (m_delivered.count(m_current.value)) {
                m_busy = false;
                return Step::Finished;
            }
            if (m_current.value >= m_reader.size()) {
                // Nothing of the archive lies there: the item fails, not the stream.
                readErrorBuffer(ready, m_current.value, ENXIO);
                m_busy = false;
                return Step::Delivered;
            }
        }
        uint32_t t = 0, len = 0;
        ArchiveReadResult r = readNext(m_cursor, ready, t, len);
        if (r == ArchiveReadResult::End)
            r = ArchiveReadResult::Truncated;  // an item cut off by the end of the file
        if (r != ArchiveReadResult::Ok)
            return isDamage(r) ? damagedItem(ready, m_cursor, r) : failWith(r, m_cursor);
        if (!m_itemStarted && t != PL_FS_HDR && t != PL_FS_PREHDR) {
            // What the index points to is no item's start: the item cannot be
            // delivered, as if its first buffer were damaged.
            FSR_LOG(-1, "Restore head: no item starts at offset %llu (a %s buffer lies there)",
                    static_cast<unsigned long long>(m_cursor), FsrPipelineBufferTypeName(t));
            return damagedItem(ready, m_cursor, ArchiveReadResult::BadMagic);
        }
        if (!m_itemStarted) {
            m_itemStarted = true;
            m_delivered.insert(m_current.value);
            m_sought.fetch_add(1, std::memory_order_relaxed);
            g_headsSought.fetch_add(1, std::memory_order_relaxed);
            m_opensGroup = t == PL_FS_PREHDR && ArchiveResync::IsGroupStart(ArchiveResync::LinkFlagsOf(ready.bytes() + PL_BUFFER_HEADER_SIZE, len));
        }
        m_cursor += PL_BUFFER_HEADER_SIZE + static_cast<uint64_t>(len);
        countRead(len);
        if (t == PL_FS_EOF || t == PL_FS_BAD_FILE) {
            m_groupMembers = m_opensGroup;
            m_busy = m_opensGroup;
        }
        *type = t;
        *length = len;
        return Step::Delivered;
    }
    }
    return Step::Finished;
}

// The restore head reads the archive into a ring, and hands out the buffers
// that lie in it as they stand there: the session gives them back in the
// order they were served, so the ring is freed from its oldest end. A
// buffer too large for the ring, or one met while the ring is full, is read
// into a buffer of its own.
ArchiveRestoreHead::RingFill ArchiveRestoreHead::ringFill(size_t need)
{
    const size_t have = static_cast<size_t>(m_ringRead - m_ringParse);
    if (have >= need)
        return RingFill::Held;
    if (need > kRingLargest)
        return RingFill::NoRoom;
    if (m_ring.data() == nullptr && !m_ring.map(kRingBytes))
        return RingFill::NoRoom;
    size_t index = static_cast<size_t>(m_ringParse % kRingBytes);
    if (index + need > kRingBytes) {
        // Not whole before the ring's end: what is held moves to its start.
        const uint64_t next = m_ringParse - index + kRingBytes;
        if (next + need > m_ringReleasedSeen + kRingBytes)
            return RingFill::NoRoom;
        std::memmove(m_ring.data(), m_ring.data() + index, have);
        m_ringParse = next;
        m_ringRead = next + have;
        index = 0;
    }
    const uint64_t lapEnd = m_ringParse - index + kRingBytes;
    const uint64_t limit = std::min(lapEnd, m_ringReleasedSeen + kRingBytes);
    if (m_ringParse + need > limit)
        return RingFill::NoRoom;
    const uint64_t fileAt = m_ringAt + have;
    const uint64_t inFile = m_reader.size() > fileAt ? m_reader.size() - fileAt : 0;
    size_t want = static_cast<size_t>(std::min<uint64_t>(limit - m_ringRead, std::max(need - have, kReadWindow)));
    want = static_cast<size_t>(std::min<uint64_t>(want, inFile));
    const size_t got =
        m_reader.readRaw(fileAt, m_ring.data() + static_cast<size_t>(m_ringRead % kRingBytes), want);
    m_ringRead += got;
    return m_ringRead - m_ringParse >= need ? RingFill::Held : RingFill::Short;
}

ArchiveRestoreHead::RingMemory::~RingMemory()
{
    if (bytes != nullptr)
        ::munmap(bytes, length);
}

bool ArchiveRestoreHead::RingMemory::map(size_t size)
{
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED)
        return false;
    bytes = static_cast<unsigned char*>(p);
    length = size;
    return true;
}

ArchiveReadResult ArchiveRestoreHead::readNext(uint64_t at, Ready& ready, uint32_t& type, uint32_t& length)
{
    ready.view = nullptr;
    m_lastView = false;
    if (!m_ringViews)
        return m_reader.readAt(at, ready.data, type, length);
    const ArchiveReadResult room = m_reader.headerRoomAt(at);
    if (room != ArchiveReadResult::Ok)
        return room;
    // What was read ahead serves a read at or after its start; anything
    // else starts afresh.
    const uint64_t held = m_ringRead - m_ringParse;
    if (at >= m_ringAt && at - m_ringAt < held) {
        m_ringParse += at - m_ringAt;
    } else {
        m_ringParse = m_ringRead;
    }
    m_ringAt = at;
    unsigned char header[PL_BUFFER_HEADER_SIZE];
    RingFill f = ringFill(PL_BUFFER_HEADER_SIZE);
    if (f == RingFill::Held) {
        std::memcpy(header, m_ring.data() + static_cast<size_t>(m_ringParse % kRingBytes), sizeof header);
    } else if (m_reader.readRaw(at, header, sizeof header) != sizeof header) {
        return ArchiveReadResult::IoError;
    }
    uint32_t t = 0, len = 0;
    const ArchiveReadResult checked = m_reader.checkHeader(at, header, t, len);
    if (checked != ArchiveReadResult::Ok)
        return checked;
    const size_t total = PL_BUFFER_HEADER_SIZE + static_cast<size_t>(len);
    const unsigned char* bytes = nullptr;
    f = ringFill(total);
    if (f == RingFill::Short)
        return ArchiveReadResult::IoError;
    if (f == RingFill::Held) {
        unsigned char* view = m_ring.data() + static_cast<size_t>(m_ringParse % kRingBytes);
        ready.view = view;
        ready.viewSize = total;
        ready.ringEnd = m_ringParse + total;
        m_ringParse += total;
        m_lastView = true;
        bytes = view;
    } else {
        // Its own buffer: what the ring holds of it is taken from there.
        const size_t inRing = static_cast<size_t>(std::min<uint64_t>(m_ringRead - m_ringParse, total));
        ready.data.clear();
        ready.data.resize(total);
        std::memcpy(ready.data.data(), header, sizeof header);
        if (inRing > sizeof header)
            std::memcpy(ready.data.data() + sizeof header,
                        m_ring.data() + static_cast<size_t>(m_ringParse % kRingBytes) + sizeof header,
                        inRing - sizeof header);
        const size_t from = std::max(inRing, sizeof header);
        if (m_reader.readRaw(at + from, ready.data.data() + from, total - from) != total - from)
            return ArchiveReadResult::IoError;
        m_ringParse = inRing == total ? m_ringParse + total : m_ringRead;
        bytes = ready.data.data();
    }
    m_ringAt = at + total;
    m_lastTotal = total;
    if (!FsrPipelinePayloadMatches(bytes, bytes + PL_BUFFER_HEADER_SIZE, len))
        return ArchiveReadResult::BadChecksum;
    type = t;
    length = len;
    return ArchiveReadResult::Ok;
}

void ArchiveRestoreHead::unreadLast(Ready& ready)
{
    if (m_lastView) {
        m_ringParse -= m_lastTotal;
        m_ringAt -= m_lastTotal;
    } else {
        m_ringParse = m_ringRead;
        m_ringAt = UINT64_MAX;
    }
    m_lastView = false;
    ready.view = nullptr;
}

void ArchiveRestoreHead::readErrorBuffer(Ready& ready, uint64_t offset, uint32_t errorValue)
{
    // Made by the head: whatever the ring held for the read is not served.
    ready.view = nullptr;
    m_lastView = false;
    FsrReadErrorPayload err;
    err.errorValue = errorValue;
    err.archiveFirstId = static_cast<uint32_t>(m_id.fenwoldId);
    err.archiveGroupId = static_cast<uint32_t>(m_id.archiveGroupId);
    err.archiveId = static_cast<uint32_t>(m_id.archiveId);
    err.offset = offset;
    unsigned char payload[PL_READ_ERR_PAYLOAD_SIZE];
    FsrBuildReadErrorPayload(err, payload);
    synth(ready.data, PL_FS_READ_ERR, payload, sizeof payload);
    ready.type = PL_FS_READ_ERR;
    ready.length = sizeof payload;
}

ArchiveRestoreHead::Step ArchiveRestoreHead::damagedItem(Ready& ready, uint64_t offset, ArchiveReadResult why)
{
    FSR_LOG(-1, "Restore head: the buffer at offset %llu is damaged (%s); the item it belongs to cannot be read",
            static_cast<unsigned long long>(offset), FsrArchiveReadResultName(why));
    readErrorBuffer(ready, offset, EBADMSG);
    if (m_current.kind == Kind::ReadAll) {
        // The further paths of an index group whose first item is damaged
        // still come, to be told they have nothing to be linked to; a
        // damaged further path costs that path alone.
        const ArchiveResync::Resume next = m_resync->after(offset, {m_inItemData, m_opensGroup, m_groupMembers});
        m_cursor = next.at;
        m_groupMembers = next.members;
        m_inItemData = false;
        m_opensGroup = false;
        if (m_cursor < m_reader.size())
            FSR_LOG(0, "Restore head: going on at offset %llu", static_cast<unsigned long long>(m_cursor));
        else
            FSR_LOG(0, "Restore head: nothing to read after offset %llu", static_cast<unsigned long long>(offset));
        return Step::Delivered;
    }
    if (m_itemStarted && m_opensGroup) {
        const uint64_t members =
            m_resync->membersAfter(offset, {true, !m_groupMembers, m_groupMembers});
        if (members < m_reader.size()) {
            m_cursor = members;
            m_groupMembers = true;
            return Step::Delivered;
        }
    }
    // The item's seek is done with; one whose first buffer is damaged is not
    // sought again.
    if (!m_itemStarted)
        m_delivered.insert(m_current.value);
    m_groupMembers = false;
    m_busy = false;
    return Step::Delivered;
}

void ArchiveRestoreHead::countRead(uint32_t payloadLength)
{
    const uint64_t n = PL_BUFFER_HEADER_SIZE + static_cast<uint64_t>(payloadLength);
    m_bytesRead.fetch_add(n, std::memory_order_relaxed);
    g_headsBytesRead.fetch_add(n, std::memory_order_relaxed);
}

bool ArchiveRestoreHead::roomLocked() const
{
    const size_t bytes = m_readyBytes + m_takenBytes.load(std::memory_order_relaxed);
    return m_ready.empty() || (bytes < kReadAheadBytes && m_ready.size() < kReadAheadBuffers);
}

bool ArchiveRestoreHead::lowLocked() const
{
    const size_t bytes = m_readyBytes + m_takenBytes.load(std::memory_order_relaxed);
    return m_ready.empty() || (bytes <= kReadAheadBytes / 2 && m_ready.size() <= kReadAheadBuffers / 2);
}

void ArchiveRestoreHead::keepSpareLocked(ArchiveBytes& buffer)
{
    // With the ring, a buffer of its own is rare: none is kept.
    const size_t capacity = buffer.capacity();
    if (m_ringViews || capacity == 0 || capacity > kSpareCapacity || m_spareBytes + capacity > kSpareBytes)
        return;
    m_spareBytes += capacity;
    m_spare.push_back(std::move(buffer));
}

void ArchiveRestoreHead::readAhead()
{
    std::unique_lock<std::mutex> g(m_mu);
    for (;;) {
        // Full, it waits for the session to take half; otherwise for instructions.
        const bool full = !roomLocked();
        m_readingWaits = full;
        m_cv.wait(g, [this, full] {
            return m_shutdown || m_stopped || ((m_busy || !m_queue.empty()) && (!full || lowLocked()));
        });
        m_readingWaits = false;
        // After a stop, a close or a failure the session is served nothing more.
        if (m_shutdown || m_stopped)
            return;
        if (!m_busy) {
            m_current = m_queue.front();
            m_queue.pop_front();
            m_busy = true;
            m_cursor = m_current.value;
            m_itemStarted = false;
            m_opensGroup = false;
            m_groupMembers = false;
            m_inItemData = false;
        }
        Ready r;
        if (!m_ringViews && !m_spare.empty()) {
            r.data = std::move(m_spare.back());
            m_spare.pop_back();
            m_spareBytes -= r.data.capacity();
        }
        m_ringReleasedSeen = m_ringReleased;
        g.unlock();
        Step s = produce(r);
        g.lock();
        if (s == Step::Finished) {
            keepSpareLocked(r.data);
            continue;
        }
        if (s == Step::Failed) {
            r.failed = true;
            r.data = ArchiveBytes();
            r.view = nullptr;
            m_busy = false;
        }
        const bool last = r.failed || r.closes;
        m_readyBytes += r.size();
        m_ready.push_back(std::move(r));
        if (m_sessionWaits)
            m_readyCv.notify_one();
        if (last)
            return;
    }
}

bool ArchiveRestoreHead::readBuffer(void** buffer, uint32_t* type, uint32_t* length, int* error)
{
    // One buffer is out at a time: a buffer still out is given back by the
    // next read.
    m_out = false;
    if (m_slot.view != nullptr) {
        m_doneRingEnd = m_slot.ringEnd;
        m_slot.view = nullptr;
    } else if (m_slot.data.capacity() != 0) {
        m_done.push_back(std::move(m_slot.data));
    }
    // Buffers are taken a batch at a time, so that the two threads do not
    // meet at the lock for every small buffer; a stop still ends the stream
    // at the next read.
    if (m_taken.empty() || m_stopSeen.load(std::memory_order_acquire)) {
        std::unique_lock<std::mutex> g(m_mu);
        for (ArchiveBytes& b : m_done)
            keepSpareLocked(b);
        m_done.clear();
        m_ringReleased = std::max(m_ringReleased, m_doneRingEnd);
        if (m_stopped) {
            m_taken.clear();
            m_takenBytes.store(0, std::memory_order_relaxed);
        }
        if (m_taken.empty()) {
            m_sessionWaits = true;
            m_readyCv.wait(g, [this] { return m_stopped || m_closed || m_failed || !m_ready.empty(); });
            m_sessionWaits = false;
            if (m_failed) {
                *error = m_failure;
                return false;
            }
            if (m_stopped || m_closed) {
                g.unlock();
                synth(m_slot.data, PL_FS_CLOSE_AFILE, nullptr, 0);
                m_out = true;
                *buffer = m_slot.bytes();
                *type = PL_FS_CLOSE_AFILE;
                *length = 0;
                return true;
            }
            size_t bytes = 0;
            do {
                Ready& r = m_ready.front();
                const bool last = r.failed || r.closes;
                bytes += r.size();
                m_readyBytes -= r.size();
                m_taken.push_back(std::move(r));
                m_ready.pop_front();
                if (last)
                    break;
            } while (!m_ready.empty() && m_taken.size() < kTakenBuffers && bytes < kTakenBytes);
            m_takenBytes.store(bytes, std::memory_order_relaxed);
            if (m_readingWaits && lowLocked())
                m_cv.notify_one();
        }
    }
    Ready r = std::move(m_taken.front());
    m_taken.pop_front();
    m_takenBytes.fetch_sub(r.size(), std::memory_order_relaxed);
    if (r.failed || r.closes) {
        std::lock_guard<std::mutex> g(m_mu);
        if (r.failed) {
            m_failed = true;
            m_failure = r.error;
            *error = r.error;
            return false;
        }
        m_closed = true;
    }
    m_slot = std::move(r);
    m_out = true;
    *buffer = m_slot.bytes();
    *type = r.type;
    *length = r.length;
    return true;
}

int ArchiveRestoreHead::freeBuffer(void* buffer)
{
    if (m_out && buffer == m_slot.bytes()) {
        m_out = false;
        return 0;
    }
    return 0x10000001;
}
