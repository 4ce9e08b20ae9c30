#pragma once
// platform/store/: the outside components that keep backed-up data, as this
// machine stands in for them: the local archive store and its reader, the
// archive manager, index files, the tape library, the media manager and its
// client library (mmclient/).

// The local archive store: where `fsarchive create` puts backup data and
// where the archive reader takes it from.
//
//   <store>/catalog.json      one entry per archive file (see ArchiveCatalogEntry)
//   <store>/afiles/<id>.pl    the archive file: pipeline buffers back to back,
//                             each the 96-byte buffer header and its payload
//   <store>/afiles/<id>.idx   one line per item path (see ArchiveIndexEntry)
//   <store>/snapshots/<id>.json
//                             the btrfs snapshots an archive written with
//                             `fsarchive create --snapshot` was read from, for
//                             a revert restore: per subvolume its path, the
//                             snapshot's path, both UUIDs and the subvolume's
//                             generation, with the archive and Fenwold ids
//                             (platform/volumes/SnapshotSets.h has the form)
//
// Behind an opened archive file stands an in-process restore head
// (ArchiveRestoreHead): the session talks to it over a connection pair and
// the archive reader takes its buffers from it.
#include "common/YbError.h"

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

class CZbNetwork;

struct ArchiveCatalogEntry {
    uint64_t id = 0;
    uint64_t archiveGroupId = 0;
    // "IBMVTL" marks an archive file of the virtual-tape back end.
    std::string name;
    std::string objectName;
    uint64_t appType = 29;
    uint64_t copyId = 1;
    // The backup job that wrote the archive file (0: not recorded): the
    // streams of one virtual-tape backup are the "IBMVTL" files of one job.
    uint64_t backupJobId = 0;
    // 0 for an archive file the archive manager lists as not valid.
    uint64_t valid = 1;
};

// Seek flags an index line carries (the flags of a seek entry).
enum : uint64_t {
    FSR_SEEK_ARCHIVE_DIR = 0x4,
    FSR_SEEK_ARCHIVE_HARD_LINK = 0x8,
    FSR_SEEK_ARCHIVE_LONG_PATH = 0x10,
};

// One line of an index: the item's first buffer, its time, size, seek flags
// and path. On disk the fields are separated by tabs; in the path a
// backslash, tab, line feed and carriage return are written as \\, \t, \n
// and \r so that every name fits one line.
struct ArchiveIndexEntry {
    uint64_t offset = 0;
    uint64_t mtime = 0;
    uint64_t size = 0;
    uint64_t flags = 0;
    std::string path;
};

std::string FsrFormatIndexLine(const ArchiveIndexEntry& entry);
// False for a line that is not five well-formed fields.
bool FsrParseIndexLine(const std::string& line, ArchiveIndexEntry& entry);

// Creates a new file beside path, under a name of its own
// ("<path>.tmp.<pid>.<n>"), with O_CREAT | O_EXCL | O_NOFOLLOW and the given
// mode: nothing standing at a temporary name is ever followed, truncated or
// shared with another writer. The descriptor, or -1 with errno set.
int FsrCreateTemporaryBeside(const std::string& path, mode_t mode, std::string& tmpPath);

class ArchiveStore {
public:
    explicit ArchiveStore(std::string directory);

    // "ArchiveStore"/"dSTOREDIR", default <base directory>/store.
    static std::string defaultDirectory();

    const std::string& directory() const { return m_dir; }
    std::string catalogPath() const;
    std::string archiveFilePath(uint64_t id) const;
    std::string indexPath(uint64_t id) const;

    // Creates the store's directories when missing.
    CYbError prepare() const;
    // A missing catalogue is an empty one. Every field is checked for its
    // type: a catalogue that is not what this store writes is an EINVAL
    // error naming the file, the entry and the field.
    CYbError readCatalog(std::vector<ArchiveCatalogEntry>& entries) const;
    // ENOENT when the catalogue has no entry with this id.
    CYbError findEntry(uint64_t id, ArchiveCatalogEntry& entry) const;
    // Adds the entry or replaces the one with its id; the catalogue is
    // rewritten atomically under a lock, so concurrent writers lose nothing.
    CYbError putEntry(const ArchiveCatalogEntry& entry) const;
    // Makes a newly written archive file and its index (both complete and
    // synced, at temporary names in the store's afiles directory) archive
    // entry.id of the store, and lists it in the catalogue, all under the
    // catalogue's lock. An id the catalogue lists already is refused with
    // EEXIST (an error of kind Int) unless replace; a replaced archive leaves
    // the catalogue before its files are renamed, so that no reader ever
    // finds an entry whose files are half old and half new. On failure the
    // temporary files stay where they are, for the caller to remove.
    CYbError addArchive(const ArchiveCatalogEntry& entry, const std::string& archiveTmp, const std::string& indexTmp,
                        bool replace) const;
    CYbError readIndex(uint64_t id, std::vector<ArchiveIndexEntry>& entries) const;
    // The entries one at a time, in the index's order, without keeping them:
    // what readIndex reads, for a caller that needs only a count or a flag.
    // A malformed line ends the scan with readIndex's error; the entries
    // before it were visited.
    CYbError scanIndex(uint64_t id, const std::function<void(ArchiveIndexEntry&)>& visit) const;
    // The number of items in an archive's index (its non-empty lines),
    // without parsing them.
    CYbError countIndexEntries(uint64_t id, uint64_t& count) const;

private:
    std::string m_dir;
};

// Why a buffer of an archive file could not be read. The values are the
// error codes the archive reader reports.
enum class ArchiveReadResult : int {
    Ok = 0,
    End = 1,         // no buffer starts at the offset: the file ends there
    Truncated = 2,   // the file ends inside the buffer header
    BadMagic = 3,    // no buffer header at the offset
    BadLength = 4,   // payload length above the largest a producer writes
    BeyondEnd = 5,   // the payload runs past the end of the file
    BadChecksum = 6, // the payload does not match its checksum
    IoError = 7,
    // The restore head's queue of instructions is full (see
    // ArchiveRestoreHead::kMaxQueuedInstructions): a session or peer that
    // sends more than that without reading is refused, not served.
    TooManyRequests = 8,
};
const char* FsrArchiveReadResultName(ArchiveReadResult result);

// Appends pipeline buffers to a new archive file. The file is written under
// a temporary name of its own (FsrCreateTemporaryBeside) and takes its real
// name at commit, or is handed to the store after finish, so a reader never
// sees half an archive. Writes are gathered in a buffer of 1 MiB.
class ArchiveFileWriter {
public:
    ArchiveFileWriter() = default;
    ~ArchiveFileWriter();
    ArchiveFileWriter(const ArchiveFileWriter&) = delete;
    ArchiveFileWriter& operator=(const ArchiveFileWriter&) = delete;

    CYbError create(const std::string& path);
    // Offset at which the next buffer starts.
    uint64_t offset() const { return m_offset; }
    CYbError append(uint32_t type, const void* payload, uint32_t length);
    CYbError commit();
    // Writes what is gathered, syncs and closes the file, which keeps its
    // temporary name (temporaryPath) until the store takes it
    // (ArchiveStore::addArchive) and release is called.
    CYbError finish();
    const std::string& temporaryPath() const { return m_tmpPath; }
    // The file has a new owner: abandon leaves it alone.
    void release() { m_tmpPath.clear(); }
    // Drops an uncommitted file.
    void abandon();

private:
    CYbError flush();

    int m_fd = -1;
    std::string m_path;
    std::string m_tmpPath;
    std::vector<unsigned char> m_buf;
    size_t m_used = 0;
    uint64_t m_offset = 0;
};

// Leaves the bytes a vector grows by as they are: a buffer that is read
// into at once need not be cleared first.
template <typename T>
struct ArchiveUninitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = ArchiveUninitAllocator<U>;
    };
    ArchiveUninitAllocator() = default;
    template <typename U>
    ArchiveUninitAllocator(const ArchiveUninitAllocator<U>&) noexcept
    {
    }
    template <typename U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using ArchiveBytes = std::vector<unsigned char, ArchiveUninitAllocator<unsigned char>>;

// Reads buffers of an archive file at given offsets, checking every header
// and payload. Sequential reads are served from a read-ahead window.
class ArchiveFileReader {
public:
    ArchiveFileReader() = default;
    ~ArchiveFileReader();
    ArchiveFileReader(const ArchiveFileReader&) = delete;
    ArchiveFileReader& operator=(const ArchiveFileReader&) = delete;

    CYbError open(const std::string& path);
    void close();
    bool isOpen() const { return m_fd >= 0; }
    uint64_t size() const { return m_size; }

    // The buffer at offset (header and payload) into out; type and payload
    // length are taken from its checked header. With verify the payload's
    // checksum is tested too.
    ArchiveReadResult readAt(uint64_t offset, std::vector<unsigned char>& out, uint32_t& type, uint32_t& length,
                             bool verify = true);
    ArchiveReadResult readAt(uint64_t offset, ArchiveBytes& out, uint32_t& type, uint32_t& length,
                             bool verify = true);
    // Only the header of the buffer at offset, checked for its magic and for
    // a payload that lies inside the file.
    ArchiveReadResult headerAt(uint64_t offset, uint32_t& type, uint32_t& length);
    // Whether a buffer's header fits in the file at offset: Ok, End,
    // Truncated, or IoError for a reader that is not open.
    ArchiveReadResult headerRoomAt(uint64_t offset) const;
    // The checks of the header read at offset: its magic, length and
    // checksum, and a payload that lies inside the file.
    ArchiveReadResult checkHeader(uint64_t offset, const unsigned char* header, uint32_t& type,
                                  uint32_t& length) const;
    // Up to n bytes of the file from offset, past the read-ahead window;
    // fewer at its end or on an error.
    size_t readRaw(uint64_t offset, unsigned char* dst, size_t n);

private:
    bool readSpan(uint64_t offset, unsigned char* dst, size_t n);
    template <typename Bytes>
    ArchiveReadResult readInto(uint64_t offset, Bytes& out, uint32_t& type, uint32_t& length, bool verify);

    int m_fd = -1;
    uint64_t m_size = 0;
    std::vector<unsigned char> m_window;
    uint64_t m_winStart = 0;
    size_t m_winLen = 0;
};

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
// next seek, or in a full read the next item the archive's index (beside the
// archive file) lists, else the next buffer that checks out whole. Any other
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
    // The damaged buffer at offset fails its item; a full read goes on at
    // the next item's start, a seek with the next instruction.
    Step damagedItem(Ready& ready, uint64_t offset, ArchiveReadResult why);
    // Where the next item after the damaged buffer at offset starts (the
    // file's size when none does): from the archive's index, else by search.
    uint64_t nextItemAfter(uint64_t offset);
    uint64_t searchItemAfter(uint64_t offset);
    // The first further path of the index group whose first item holds the
    // damaged buffer at offset, when it follows that item's end before
    // limit; UINT64_MAX otherwise.
    uint64_t groupMembersAfter(uint64_t offset, uint64_t limit);
    // The further path of an index group that follows the damaged one at
    // offset, when one does before limit; UINT64_MAX otherwise.
    uint64_t memberAfter(uint64_t offset, uint64_t limit);
    // Whether the damaged buffer at offset begins an item of its own rather
    // than a further path of the group before it.
    bool startsAnotherItem(uint64_t offset);
    // Reads the item starts of the archive's index, once.
    void loadItemStarts();
    // Whether a whole buffer that checks out starts at offset (magic, known
    // type, the three lengths alike and inside the file, checksum); its type,
    // payload length and hard-link bits.
    bool soundBufferAt(uint64_t offset, uint32_t& type, uint32_t& length, uint32_t& linkFlags);
    // The first offset at or after from where a sound buffer starts, or the
    // file's size.
    uint64_t nextSoundBuffer(uint64_t from, uint32_t& type, uint32_t& length, uint32_t& linkFlags);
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
    // Where the archive's items start, from its index, read at the first
    // damaged buffer of a full read (sorted, each once).
    std::string m_indexPath;
    bool m_itemStartsRead = false;
    std::vector<uint64_t> m_itemStarts;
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
