#pragma once
// Directory handles: the descriptors a path scope (platform/host/ZbPathScope.h)
// walks from, keeps in its cache and hands to its callers, with what it
// learns of each directory on the way.
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// An owned directory descriptor, shared by the cache and its users.
//
// A handle of a directory that a confined scope made itself starts out knowing
// that the directory is empty; every name the scope creates in it is noted
// in a small filter, so that asking whether a name stands there needs no
// system call as long as the filter says "certainly not". A filter that
// fills up is followed by a larger one; a "maybe" makes the real call.
class ZbDirHandle {
public:
    explicit ZbDirHandle(int fd, bool madeByScope = false);
    ~ZbDirHandle();
    ZbDirHandle(const ZbDirHandle&) = delete;
    ZbDirHandle& operator=(const ZbDirHandle&) = delete;
    int fd() const { return m_fd; }
    // True only when the scope made this directory and never created `leaf` in it.
    bool certainlyLacks(const std::string& leaf) const;
    // Called before the scope creates `leaf` here, whatever the outcome.
    void noteName(const std::string& leaf);
    // From now on every name may stand here (its descriptor went elsewhere).
    void stopKnowing() { m_unknown.store(true, std::memory_order_release); }
    // The last name said to be missing without asking, and whether `leaf`
    // is it (which forgets it): the create that follows must not replace a
    // file another program made in the meantime.
    void noteAssumedMissing(const std::string& leaf);
    bool takeAssumedMissing(const std::string& leaf);
    // The group a file made here by a process of group `egid` gets: the
    // directory's own where its set-group-id bit is set. The directory is
    // examined once, here or by makesExactModes; false when it cannot be.
    bool newFileGroup(gid_t egid, gid_t& gid) const;
    // Whether a file made here by a thread whose umask is 0 gets exactly the
    // permission bits it is made with and the thread's own user and group,
    // and its close can report nothing: a local file system of POSIX modes,
    // no set-group-id bit and no default ACL on the directory. Asked again
    // once the engine changed a directory in a way that bears on it;
    // `generation` is the count of such changes the answer holds for. False
    // when unknown.
    bool makesExactModes(uint64_t& generation) const;
    // What the parent of a directory this scope just made knew of it.
    void inheritExactModes(const ZbDirHandle& parent);
    // Makes `change`, a call of the engine's that may set a default ACL or
    // a set-group-id bit on a directory, with the count of such changes
    // raised before and after it; its result and errno are kept.
    template <class Change>
    static int whileChangingDirectory(Change&& change)
    {
        directoryChanging();
        const int rc = change();
        const int e = errno;
        directoryChanging();
        errno = e;
        return rc;
    }
    static uint64_t directoryGeneration();

private:
    static void directoryChanging();
    // fstat of the directory; the first that succeeds also keeps its group.
    bool look(struct stat& st) const;
    int m_fd;
    // Bit 0: the file system keeps modes as given; bit 1: it was examined.
    mutable std::atomic<uint8_t> m_fsKind{0};
    // The generation, shifted by one, and bit 0 for the answer of
    // makesExactModes; -1 while not examined.
    mutable std::atomic<int64_t> m_exact{-1};
    // The directory's group, and bit 32 for its set-group-id bit; -1 while
    // not yet examined.
    mutable std::atomic<int64_t> m_group{-1};
    // The filter a name is noted in, and its size in bits: the next one
    // once this one holds its share; null when that cannot be had.
    std::atomic<uint64_t>* filterForNote(size_t& bits);
    static constexpr size_t kMoreFilters = 3;
    std::atomic<uint64_t>* m_names = nullptr;  // from a pool of its own
    // Larger filters, each taken once the one before it is full.
    std::atomic<std::atomic<uint64_t>*> m_more[kMoreFilters] = {};
    std::atomic<size_t> m_noted{0};
    std::atomic<bool> m_unknown{false};
    // Guards m_assumed, and the taking of a larger filter (rare enough to share it).
    std::mutex m_assumedLock;
    std::string m_assumed;
};
using ZbDirRef = std::shared_ptr<ZbDirHandle>;
