#pragma once
// Small files written by a pool of writer threads (stream/PooledItems.cpp);
// how the pool works, and why so, is in PooledItems.md beside it.
#include "common/KJFileHeader.h"
#include "objects/WriteScript.h"
#include "stream/HashCounts.h"
#include "stream/ZbWriterPool.h"

#include <unistd.h>

#include <cstdint>
#include <array>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class FsRestoreObject;

// A gathered item's bytes: a buffer of a fixed capacity, carved from the
// pool's region or, past it, allocated on its own.
class FsrGatherBuffer {
public:
    FsrGatherBuffer() = default;
    FsrGatherBuffer(char* at, size_t capacity, bool owned) : m_data(at), m_capacity(capacity), m_owned(owned) {}
    ~FsrGatherBuffer();
    FsrGatherBuffer(FsrGatherBuffer&& other) noexcept { swap(other); }
    FsrGatherBuffer& operator=(FsrGatherBuffer&& other) noexcept
    {
        FsrGatherBuffer gone(std::move(*this));
        swap(other);
        return *this;
    }
    FsrGatherBuffer(const FsrGatherBuffer&) = delete;
    FsrGatherBuffer& operator=(const FsrGatherBuffer&) = delete;
    void swap(FsrGatherBuffer& other) noexcept
    {
        std::swap(m_data, other.m_data);
        std::swap(m_size, other.m_size);
        std::swap(m_capacity, other.m_capacity);
        std::swap(m_owned, other.m_owned);
    }
    const char* data() const { return m_data; }
    char* data() { return m_data; }
    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }
    bool owned() const { return m_owned; }
    void clear() { m_size = 0; }
    // The caller keeps within the capacity.
    void append(const void* bytes, size_t n);

private:
    char* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
    bool m_owned = false;
};

// An item handed over: its object waits, closed on paper, for its script
// to run; what the plain way needs to restore it again is kept.
struct FsrPooledItem {
    // The path the item writes, and its hash: what it holds in
    // FsrPooledItems::names (kept: by its record the key has gone cold).
    std::string key;
    size_t keyHash = 0;
    FsrWriteScript script;
    FsRestoreObject* object = nullptr;
    KJFileHeader header;
    uint32_t version = 0;
    unsigned long code = 0;
    uint64_t bytes = 0;
    uint64_t compressedBytes = 0;
    FsrGatherBuffer data;
    std::vector<uint32_t> chunks;
    // Its optional header (its ACL), given to its object after the open.
    std::string optHeader;
    // Its object made its own calls on the stream thread: the item only
    // waits for its turn to be recorded.
    bool made = false;
    bool removeOnError = true;
    bool skipStatus = false;

    // What the script did is undone and the object dropped unrecorded.
    void discard();
    // Empty again for another item, keeping what its buffers allocated.
    void reset();
};

struct FsrPooledItems {
    // Items whose data passes this are written the plain way.
    static constexpr uint64_t kMaxItemBytes = 64 * 1024;
    // Items handed over and not yet recorded, and their data: enough to
    // hold several directories of small files, so that each writer has a
    // directory of its own.
    static constexpr size_t kMaxOut = 2048;
    static constexpr uint64_t kMaxOutBytes = 8 * 1024 * 1024;
    // Room a larger file written ahead of the items out leaves to spare.
    static constexpr uint64_t kSpareRoomBytes = 64ull * 1024 * 1024;
    static constexpr uint64_t kSpareRoomInodes = 1024;
    // Items that wait before a sleeping writer is woken.
    static constexpr size_t kWakeBatch = 8;

    // `reserve` of the `threads` write only while much waits (ZbWriterPool).
    explicit FsrPooledItems(unsigned threads, unsigned reserve = 0)
        : pool(threads, kMaxOut, kWakeBatch, [] { FsrWriteScript::enterWriterThread(); }, reserve),
          creatorUid(::geteuid()),
          creatorGid(::getegid())
    {
    }

    // Spare items keep their script buffers up to this size.
    static constexpr size_t kKeptBufferBytes = 16 * 1024;

    // Gathered data buffers are carved from one mapping, faulted in a piece
    // at a time as it is first used: what the items out and the spares
    // hold at most. Grown from the heap instead, it costs a call and a fault
    // for each page on the stream thread. Declared first: it outlasts every
    // buffer and the writers.
    struct DataRegion {
        static constexpr size_t kBytes = 3 * 8 * 1024 * 1024;
        static constexpr size_t kPiece = 1024 * 1024;
        char* base = nullptr;
        size_t used = 0;
        size_t populated = 0;
        DataRegion();
        ~DataRegion();
        DataRegion(const DataRegion&) = delete;
        DataRegion& operator=(const DataRegion&) = delete;
        // `bytes` of it, or null once it is used up.
        char* carve(size_t bytes);
    };
    DataRegion region;
    ZbWriterPool pool;
    // Who the writers make files as.
    const uid_t creatorUid;
    const gid_t creatorGid;
    std::deque<std::unique_ptr<FsrPooledItem>> out;
    // Recorded items, kept for later ones: a small file then costs no
    // allocation of its own.
    std::vector<std::unique_ptr<FsrPooledItem>> spare;
    uint64_t spareBytes = 0;
    // Gathered data buffers kept by size class, from 512 bytes in powers of
    // two up to the largest item: each item gathers into one of its own size,
    // and trees of small files reuse them instead of growing and trimming the
    // heap. Their capacities together no more than twice the data that may be out.
    static constexpr size_t kSmallestData = 512;
    static constexpr size_t kDataClasses = 8;
    static_assert((kSmallestData << (kDataClasses - 1)) == kMaxItemBytes, "the largest class holds any item");
    std::array<std::vector<FsrGatherBuffer>, kDataClasses> spareData;
    // Of the buffers of their own: those of the region are always kept.
    uint64_t spareDataBytes = 0;
    FsrGatherBuffer takeData(size_t bytes);
    void keepData(FsrGatherBuffer& buffer);
    // Room for `more` bytes after what `buffer` holds, in a larger buffer if need be.
    void growData(FsrGatherBuffer& buffer, size_t more);
    std::vector<ZbWriterPool::Done> ended;
    // The gathered item's optional header.
    std::string optHeader;
    // A larger one is not carried with the item (an ACL's text is some
    // hundred bytes): what the items out hold stays bounded.
    static constexpr size_t kMaxOptHeaderBytes = 4096;
    // Spare items keep no more of theirs.
    static constexpr size_t kKeptOptHeaderBytes = 512;
    // Hashes of the paths of the items out: a later item of the same name
    // waits for them (another name of the same hash only waits needlessly).
    FsrHashCounts names;
    static size_t nameHash(const std::string& path) { return std::hash<std::string>()(path); }
    bool nameOut(const std::string& path) const { return names.contains(nameHash(path)); }
    void nameIn(size_t hash) { names.add(hash); }
    void nameDone(size_t hash) { names.remove(hash); }

    // The directories of the items out, one entry per run of items in one
    // directory, oldest first (items are recorded in the order they came).
    struct DirRun {
        std::string dir;
        size_t items = 0;
    };
    std::deque<DirRun> dirsOut;
    // Every run's directory and each of its ancestors, by hash: whether
    // anything out lies below a name is one look, not a pass over the runs.
    FsrHashCounts dirsAbove;
    static std::string_view dirOf(const std::string& path)
    {
        const size_t slash = path.rfind('/');
        return slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
    }
    // Each leading part of dir that ends where a '/' follows, and dir itself.
    template <typename F>
    static void forEachAncestor(std::string_view dir, F&& f)
    {
        for (size_t at = dir.find('/', 1); at != std::string_view::npos; at = dir.find('/', at + 1))
            f(dir.substr(0, at));
        if (!dir.empty())
            f(dir);
    }
    void dirIn(const std::string& path)
    {
        const std::string_view dir = dirOf(path);
        if (dirsOut.empty() || dirsOut.back().dir != dir) {
            dirsOut.push_back(DirRun{std::string(dir), 0});
            forEachAncestor(dir, [this](std::string_view a) { dirsAbove.add(std::hash<std::string_view>()(a)); });
        }
        ++dirsOut.back().items;
    }
    void dirDone()
    {
        if (!dirsOut.empty() && --dirsOut.front().items == 0) {
            forEachAncestor(dirsOut.front().dir,
                            [this](std::string_view a) { dirsAbove.remove(std::hash<std::string_view>()(a)); });
            dirsOut.pop_front();
        }
    }
    // Whether an item out lies anywhere below path.
    bool outBelow(std::string_view path) const
    {
        while (!path.empty() && path.back() == '/')
            path.remove_suffix(1);
        // Most names have nothing out below them; a hash that is there is
        // made sure of (another name may share it).
        if (!path.empty() && !dirsAbove.contains(std::hash<std::string_view>()(path)))
            return false;
        for (const DirRun& run : dirsOut) {
            const std::string_view dir = run.dir;
            if (dir.substr(0, path.size()) == path && (dir.size() == path.size() || dir[path.size()] == '/'))
                return true;
        }
        return false;
    }
    // An item out has this name or lies below it: what replaces or holds
    // it waits for it.
    bool inTheWay(const std::string& path) const { return nameOut(path) || outBelow(path); }

    uint64_t bytesOut = 0;

    // The item whose data buffers are being gathered, before its end of file.
    bool gathering = false;
    // The current item is made on the stream thread and its record may wait
    // for its turn.
    bool deferring = false;
    uint32_t version = 0;
    FsrGatherBuffer data;
    std::vector<uint32_t> chunks;

    std::unique_ptr<FsrPooledItem> takeSpare();
    void keepSpare(std::unique_ptr<FsrPooledItem> item);
};
