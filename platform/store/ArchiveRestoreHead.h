#pragma once
// Behind an opened archive file stands an in-process restore head
// (ArchiveRestoreHead): the session talks to it over a connection pair and
// the archive reader takes its buffers from it.
#include "common/YbError.h"
#include "platform/store/ArchiveFile.h"
#include "platform/store/ArchiveResync.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

class CZbNetwork;

// The restore head behind one opened archive file. It takes the session's
// instructions on its own connection and serves the buffers they ask for:
//   FSR_MSG_READ_ALL        the whole archive file;
//   FSR_MSG_SEEK_TO_OFFSET  the item at each entry's offset, in order: its
//                           buffers up to its end of file (an item already
//                           delivered is not delivered again; an offset past
//                           the file gives a PL_FS_READ_ERR for it);
//   FSR_MSG_PROBE_RST_HEAD  a PL_FS_PROBE_REPLY (token = the marker's message
//                           count, flags 1) in stream order;
//   FSR_MSG_CLOSE_ARCHIVE   PL_FS_CLOSE_AFILE after what is queued;
//   FSR_MSG_STOP, FSR_MSG_RESTORE_END, a lost connection
//                           PL_FS_CLOSE_AFILE at once, nothing more.
// A buffer that fails its checks (magic, length, checksum, or cut off by the
// end of the file) costs only the item it belongs to: the head serves a
// PL_FS_READ_ERR with the damaged buffer's offset in its place, as a data
// mover reports a read error, and goes on at the next item's start: the
// next seek, or in a full read where the damaged buffer's sound header
// leads, else at the next item the archive's index (beside the archive file)
// names, found whole and under the index's path (ArchiveResync.h): never
// where a search of the file's bytes would find something that looks like a
// buffer. Where neither leads anywhere, nothing more is read. Any other
// read failure ends the stream: the reader's readBuffer answers false, and
// every later read fails too. The first buffer of the stream is
// PL_RESTORE_HEAD_NAME. A reading thread of its own serves the instructions
// ahead of the session, a bounded amount at a time, so that reading and
// checking the archive overlaps the restore. Reads block while there is
// nothing to serve; a stop or close wakes them.
class ArchiveRestoreHead {
public:
    struct Identity {
        uint64_t archiveId = 0;
        uint64_t archiveGroupId = 0;
        uint64_t fenwoldId = 0;
    };

    // Instructions that may wait for the reading thread, 16 bytes each (128
    // MiB in all). A session that keeps to its own flow control stays below
    // it: at most twice the seek-marker batch of seek messages ahead of the
    // head's replies, 8,192 by default, of 512 entries each from our
    // controlling peer, is half of it. A message that would pass it is refused:
    // the stream ends, after what is queued, with a read failure
    // (TooManyRequests), and nothing more is queued.
    static constexpr size_t kMaxQueuedInstructions = size_t{1} << 23;

    // Opens the archive file and starts the head's thread. maxQueued bounds
    // the instructions waiting (tests give a small one).
    static std::unique_ptr<ArchiveRestoreHead> start(const std::string& archivePath, const Identity& identity,
                                                     const std::string& headName, CYbError& error,
                                                     size_t maxQueued = kMaxQueuedInstructions);
    ~ArchiveRestoreHead();
    ArchiveRestoreHead(const ArchiveRestoreHead&) = delete;
    ArchiveRestoreHead& operator=(const ArchiveRestoreHead&) = delete;

    // The session's end of the head's connection.
    CZbNetwork* sessionConnection() const { return m_sessionConn.get(); }

    // The next buffer (header and payload). False on a read failure, with
    // one of the ArchiveReadResult values in *error. One buffer is out at a
    // time; it stays valid until freeBuffer or the next read.
    bool readBuffer(void** buffer, uint32_t* type, uint32_t* length, int* error);
    // 0, or 0x10000001 for a pointer this head did not hand out.
    int freeBuffer(void* buffer);

    // Ends the stream at once (what a stop does).
    void stop();
    // Stops and ends the head's threads and frees what was queued or read
    // ahead; the connection stays allocated so that a late sender only gets
    // an error, and the buffer out with the session stays valid.
    void shutdown();
    // Neither stopped, closed nor failed.
    bool isRunning() const;

    // For the archive reader's logs and tests.
    uint64_t instructionsReceived() const { return m_received.load(); }
    // Payload and header bytes read ahead and not yet served to the session.
    size_t readAheadBytes() const
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_readyBytes + m_takenBytes.load(std::memory_order_relaxed);
    }
    // Instructions waiting for the reading thread.
    size_t queuedInstructions() const
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_queue.size();
    }
    // What the head read from its archive file: the items a seek began and
    // the bytes (headers and payloads) of the buffers it read; for the
    // archive reader's logs and for tests that check what a restore left unread.
    uint64_t itemsSought() const { return m_sought.load(); }
    uint64_t bytesRead() const { return m_bytesRead.load(); }
    // The same, summed over every head of this process.
    static uint64_t processItemsSought();
    static uint64_t processBytesRead();
    // Whether heads started from now on serve buffers from their ring (the
    // default, but under the address checker) or each from a buffer of its own.
    static void setRingViews(bool on);
    static bool ringViews();

private:
    enum class Kind { HeadName, ReadAll, Seek, Marker, Close, Refused };
    struct Instruction {
        Kind kind;
        uint64_t value; // offset of a seek, token of a marker
    };

    ArchiveRestoreHead() = default;
    void run();
    void handle(uint64_t code, void* record, size_t length);
    void push(Instruction ins, uint64_t code);
    // Room in the queue for n more instructions of the message code; without
    // it the message is refused (once: later ones are dropped). Under m_mu.
    bool admitLocked(size_t n, uint64_t code);
    // Builds a buffer made by the head itself.
    static void synth(ArchiveBytes& out, uint32_t type, const void* payload, uint32_t length);
    // One step of the current instruction: Delivered, Finished or a failure.
    enum class Step { Delivered, Finished, Failed };
    struct Ready;
    Step produce(Ready& ready);
    // The buffer at offset, checked, into the ring or a buffer of its own.
    ArchiveReadResult readNext(uint64_t at, Ready& ready, uint32_t& type, uint32_t& length);
    // The last buffer read is read again by the next readNext at its offset.
    void unreadLast(Ready& ready);
    // In place of a buffer at offset that cannot be read: the item it belongs
    // to fails through its read-error road (errorValue an errno value).
    void readErrorBuffer(Ready& ready, uint64_t offset, uint32_t errorValue);
    // The damaged buffer at offset fails its item; a full read goes on
    // where ArchiveResync says, a seek with the group's further paths or the
    // next instruction.
    Step damagedItem(Ready& ready, uint64_t offset, ArchiveReadResult why);
    enum class RingFill { Held, NoRoom, Short };
    // The ring holds need bytes of the file from m_ringAt at m_ringParse.
    RingFill ringFill(size_t need);
    // The reading thread: serves the instructions ahead of the session's
    // reads, up to a bounded amount of buffered data.
    void readAhead();
    bool roomLocked() const;
    // A buffer of the archive file was read for the session.
    void countRead(uint32_t payloadLength);
    // Room enough to wake a reading thread that found the queue full; the
    // gap keeps the two threads from waking each other for every buffer.
    bool lowLocked() const;
    // Keeps a buffer for reuse when it is worth it and the budget allows.
    void keepSpareLocked(ArchiveBytes& buffer);

    // A buffer read ahead, or the failure that ends the stream.
    struct Ready {
        // A buffer of its own, or one that stands in the ring, up to ringEnd.
        ArchiveBytes data;
        unsigned char* view = nullptr;
        size_t viewSize = 0;
        uint64_t ringEnd = 0;
        unsigned char* bytes() { return view != nullptr ? view : data.data(); }
        size_t size() const { return view != nullptr ? viewSize : data.size(); }
        uint32_t type = 0;
        uint32_t length = 0;
        int error = 0;
        bool failed = false;
        bool closes = false;
    };

    ArchiveFileReader m_reader;
    Identity m_id;
    std::string m_headName;
    std::unique_ptr<CZbNetwork> m_sessionConn;
    std::unique_ptr<CZbNetwork> m_headConn;
    std::thread m_thread;
    std::thread m_reading;

    mutable std::mutex m_mu;
    std::condition_variable m_cv;      // the reading thread: instructions, room, stop
    std::condition_variable m_readyCv; // the session's reads: a buffer, stop
    bool m_readingWaits = false; // for room
    bool m_sessionWaits = false;
    std::deque<Instruction> m_queue;
    size_t m_maxQueued = kMaxQueuedInstructions;
    bool m_refused = false;
    std::deque<Ready> m_ready;
    size_t m_readyBytes = 0;
    std::vector<ArchiveBytes> m_spare;
    size_t m_spareBytes = 0;
    // The ring's positions count bytes from its start, each lap on from the
    // last; the session gives buffers up to m_ringReleased back.
    uint64_t m_ringReleased = 0;
    bool m_stopped = false;
    bool m_closed = false;
    bool m_failed = false;
    int m_failure = 0;
    std::atomic<bool> m_shutdown{false};
    std::atomic<uint64_t> m_received{0};
    std::atomic<uint64_t> m_sought{0};
    std::atomic<uint64_t> m_bytesRead{0};

    // Reading-thread state (m_busy is also read under m_mu).
    bool m_busy = false;
    Instruction m_current{Kind::Close, 0};
    uint64_t m_cursor = 0;
    bool m_itemStarted = false;
    // The item began with an index group's start; its members follow its
    // end (a full read sets it at the group's start and clears it at the end).
    bool m_opensGroup = false;
    bool m_groupMembers = false;
    // A full read is past the file header of the item it is in.
    bool m_inItemData = false;
    // Where reading goes on after damage, with the archive's index.
    std::unique_ptr<ArchiveResync> m_resync;
    std::unordered_set<uint64_t> m_delivered;
    // The ring: bytes of the file from offset m_ringAt stand from position
    // m_ringParse up to m_ringRead; m_ringReleasedSeen is what the thread
    // last saw of m_ringReleased.
    // Mapped and faulted in at once when first used: one call, not a fault
    // for each page as the first lap reaches it.
    struct RingMemory {
        unsigned char* bytes = nullptr;
        size_t length = 0;
        ~RingMemory();
        bool map(size_t size);
        unsigned char* data() { return bytes; }
    };
    RingMemory m_ring;
    // Set before the threads start: buffers are served from the ring.
    bool m_ringViews = true;
    uint64_t m_ringAt = 0;
    uint64_t m_ringParse = 0;
    uint64_t m_ringRead = 0;
    uint64_t m_ringReleasedSeen = 0;
    bool m_lastView = false;
    size_t m_lastTotal = 0;

    // The buffer out with the session (its thread alone).
    Ready m_slot;
    bool m_out = false;
    // The end of the last ring buffer the session has done with.
    uint64_t m_doneRingEnd = 0;
    // Buffers the session took from m_ready at once, and the buffers it
    // has done with, given back with the next batch (its thread alone).
    std::deque<Ready> m_taken;
    std::vector<ArchiveBytes> m_done;
    // What m_taken holds: still read ahead, within the same budget.
    std::atomic<size_t> m_takenBytes{0};
    // m_stopped, read without the lock before each buffer of a batch.
    std::atomic<bool> m_stopSeen{false};
};
