#include "platform/host/ZbDirHandle.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace {
// The first filter: 32,768 bits with two probes, from a pool of its own.
// Each further one, taken once the one before holds its share of names, is
// eight times larger: a directory of a hundred thousand files keeps a few
// percent of false "maybe"s, where one filter of this size would answer
// "maybe" to nearly every name and cost a lookup each, which waits on the
// writers creating files in that very directory.
constexpr size_t kNameFilterWords = 512;
constexpr size_t kNameFilterBits = kNameFilterWords * 64;
constexpr size_t kBitsPerName = 12;  // about 2.4 % false "maybe"s per filter when full

size_t filterBits(size_t level)
{
    return kNameFilterBits << (3 * level);
}

// Names noted before filter `level` is the one written: its capacity and
// those of the ones before it.
size_t namesBefore(size_t level)
{
    size_t n = 0;
    for (size_t i = 0; i < level; ++i)
        n += filterBits(i) / kBitsPerName;
    return n;
}

uint64_t nameHash(const std::string& leaf)
{
    return std::hash<std::string>{}(leaf);
}

// Filter sizes are powers of two: a probe is the hash masked.
void nameProbes(uint64_t h, size_t bits, size_t& a, size_t& b)
{
    a = static_cast<size_t>(h & (bits - 1));
    b = static_cast<size_t>((h >> 32 ^ h * 0x9E3779B97F4A7C15ULL) & (bits - 1));
}

bool filterMayHold(const std::atomic<uint64_t>* f, size_t bits, uint64_t h)
{
    size_t a, b;
    nameProbes(h, bits, a, b);
    const uint64_t wa = f[a / 64].load(std::memory_order_acquire);
    const uint64_t wb = f[b / 64].load(std::memory_order_acquire);
    return (wa & (uint64_t{1} << (a % 64))) != 0 && (wb & (uint64_t{1} << (b % 64))) != 0;
}

void filterAdd(std::atomic<uint64_t>* f, size_t bits, uint64_t h)
{
    size_t a, b;
    nameProbes(h, bits, a, b);
    f[a / 64].fetch_or(uint64_t{1} << (a % 64), std::memory_order_acq_rel);
    f[b / 64].fetch_or(uint64_t{1} << (b % 64), std::memory_order_acq_rel);
}
}  // namespace

namespace {
// Filters of handles gone, for the next directories made. New ones are cut
// from mappings of their own, never from the heap: a block of 4 KiB is a
// large request to the allocator, which first merges every small block
// freed on that thread (thousands on the stream thread) and grows its heap
// a page at a time for each. The pool and its blocks are never
// destroyed, since handles may outlive other statics; what it holds is
// bounded by the most handles alive at once.
struct NameFilterPool {
    static constexpr size_t kPerMapping = 64;
    std::mutex lock;
    std::vector<std::atomic<uint64_t>*> kept;
    char* next = nullptr;
    size_t left = 0;

    // An empty filter, or null when no memory is to be had. A new one is
    // zero as its mapping gave it.
    std::atomic<uint64_t>* take()
    {
        std::lock_guard<std::mutex> g(lock);
        if (!kept.empty()) {
            std::atomic<uint64_t>* f = kept.back();
            kept.pop_back();
            for (size_t i = 0; i < kNameFilterWords; ++i)
                f[i].store(0, std::memory_order_relaxed);
            return f;
        }
        constexpr size_t bytes = kNameFilterWords * sizeof(std::atomic<uint64_t>);
        if (left == 0) {
            // Populated at once: a job that makes thousands of directories
            // otherwise takes a page fault for each new filter.
            void* m = ::mmap(nullptr, bytes * kPerMapping, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
            if (m == MAP_FAILED)
                return nullptr;
            next = static_cast<char*>(m);
            left = kPerMapping;
        }
        auto* f = reinterpret_cast<std::atomic<uint64_t>*>(next);
        for (size_t i = 0; i < kNameFilterWords; ++i)
            new (&f[i]) std::atomic<uint64_t>(0);
        next += bytes;
        --left;
        return f;
    }

    void give(std::atomic<uint64_t>* f)
    {
        std::lock_guard<std::mutex> g(lock);
        try {
            kept.push_back(f);
        } catch (const std::bad_alloc&) {
            // Lost to later handles, not to the process.
        }
    }
};
NameFilterPool& nameFilterPool()
{
    static NameFilterPool* pool = new NameFilterPool;
    return *pool;
}
}  // namespace

ZbDirHandle::ZbDirHandle(int fd, bool madeByScope) : m_fd(fd)
{
    // Without a filter every question is answered "maybe": the real calls.
    if (madeByScope)
        m_names = nameFilterPool().take();
}

ZbDirHandle::~ZbDirHandle()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_names)
        nameFilterPool().give(m_names);
    for (size_t i = 0; i < kMoreFilters; ++i)
        if (std::atomic<uint64_t>* f = m_more[i].load(std::memory_order_relaxed))
            ::munmap(f, filterBits(i + 1) / 64 * sizeof(uint64_t));
}

bool ZbDirHandle::look(struct stat& st) const
{
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0)
        return false;
    // The first look also answers newFileGroup.
    int64_t unknown = -1;
    m_group.compare_exchange_strong(
        unknown, static_cast<int64_t>(st.st_gid) | ((st.st_mode & S_ISGID) ? (int64_t{1} << 32) : 0),
        std::memory_order_relaxed);
    return true;
}

bool ZbDirHandle::newFileGroup(gid_t egid, gid_t& gid) const
{
    if (m_group.load(std::memory_order_relaxed) < 0) {
        // A directory that makes exact modes, as far as the engine's own
        // changes tell, has no set-group-id bit: the maker's group it is.
        const int64_t exact = m_exact.load(std::memory_order_acquire);
        if (exact >= 0 && (exact & 1) != 0 && static_cast<uint64_t>(exact >> 1) == directoryGeneration()) {
            gid = egid;
            return true;
        }
        struct stat st;
        if (!look(st))
            return false;
    }
    const int64_t known = m_group.load(std::memory_order_relaxed);
    gid = (known >> 32) != 0 ? static_cast<gid_t>(known & 0xFFFFFFFF) : egid;
    return true;
}

namespace {

std::atomic<uint64_t> g_directoryGeneration{0};

// Whether the file system of `dev` is mounted so that new files take their
// directory's group whatever its set-group-id bit ("grpid", "bsdgroups").
// Asked once per file system; true when the mount table does not say.
bool takesDirectoryGroups(dev_t dev)
{
    static std::mutex lock;
    static std::map<dev_t, bool>* known = new std::map<dev_t, bool>;
    std::lock_guard<std::mutex> g(lock);
    const auto found = known->find(dev);
    if (found != known->end())
        return found->second;
    bool takes = true;
    if (FILE* table = std::fopen("/proc/self/mountinfo", "re")) {
        char want[32];
        std::snprintf(want, sizeof want, "%u:%u", major(dev), minor(dev));
        char* line = nullptr;
        size_t room = 0;
        ssize_t length;
        while ((length = ::getline(&line, &room, table)) >= 0) {
            // "id parent major:minor root point options [tags] - type source super-options"
            const std::string text(line, std::strcspn(line, "\n"));
            const size_t devAt = text.find(' ', text.find(' ') + 1) + 1;
            if (devAt == 0 || text.compare(devAt, std::strlen(want) + 1, std::string(want) + " ") != 0)
                continue;
            const size_t dash = text.find(" - ");
            if (dash == std::string::npos)
                continue;
            const size_t source = text.find(' ', dash + 3);
            const size_t options = source == std::string::npos ? source : text.find(' ', source + 1);
            if (options == std::string::npos)
                continue;
            // Appended, not "," + text: GCC 12's optimiser warns falsely on that form.
            std::string list(1, ',');
            list.append(text, options + 1, std::string::npos);
            list += ',';
            takes = list.find(",grpid,") != std::string::npos || list.find(",bsdgroups,") != std::string::npos;
            break;
        }
        std::free(line);
        std::fclose(table);
    }
    known->emplace(dev, takes);
    return takes;
}

// File systems that keep the owner and the bits a file is made with (no
// server that maps them, no mount option that fixes them) and whose close
// never fails.
bool keepsModes(int fd, dev_t dev)
{
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
        return !takesDirectoryGroups(dev);
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
        return true;
    default:
        return false;
    }
}

}  // namespace

void ZbDirHandle::directoryChanging()
{
    g_directoryGeneration.fetch_add(1, std::memory_order_seq_cst);
}

uint64_t ZbDirHandle::directoryGeneration()
{
    return g_directoryGeneration.load(std::memory_order_seq_cst);
}

bool ZbDirHandle::makesExactModes(uint64_t& generation) const
{
    if (m_fd < 0)
        return false;
    struct stat st;
    bool examined = false;
    uint8_t kind = m_fsKind.load(std::memory_order_relaxed);
    if (kind == 0) {
        examined = look(st);
        kind = static_cast<uint8_t>(2 | (examined && keepsModes(m_fd, st.st_dev) ? 1 : 0));
        m_fsKind.store(kind, std::memory_order_relaxed);
    }
    if ((kind & 1) == 0)
        return false;
    const uint64_t now = directoryGeneration();
    const int64_t known = m_exact.load(std::memory_order_acquire);
    if (known >= 0 && static_cast<uint64_t>(known >> 1) == now) {
        generation = now;
        return (known & 1) != 0;
    }
    // A set-group-id directory gives new files its group; a default ACL
    // gives them its entries in place of the umask's cut.
    if (!examined && !look(st))
        return false;
    bool exact = (st.st_mode & S_ISGID) == 0;
    if (exact) {
        const std::string self = "/proc/self/fd/" + std::to_string(m_fd);
        if (::getxattr(self.c_str(), "system.posix_acl_default", nullptr, 0) >= 0 ||
            (errno != ENODATA && errno != EOPNOTSUPP))
            exact = false;
    }
    m_exact.store(static_cast<int64_t>(now << 1) | (exact ? 1 : 0), std::memory_order_release);
    generation = now;
    return exact;
}

void ZbDirHandle::inheritExactModes(const ZbDirHandle& parent)
{
    // A directory made in another is on its file system, and takes its
    // set-group-id bit and default ACL from it: the other is examined once
    // for a tree made in it.
    uint64_t generation = 0;
    parent.makesExactModes(generation);
    m_fsKind.store(parent.m_fsKind.load(std::memory_order_relaxed), std::memory_order_relaxed);
    const int64_t known = parent.m_exact.load(std::memory_order_acquire);
    if (known >= 0 && static_cast<uint64_t>(known >> 1) == generation)
        m_exact.store(known, std::memory_order_release);
}

bool ZbDirHandle::certainlyLacks(const std::string& leaf) const
{
    if (!m_names || m_unknown.load(std::memory_order_acquire))
        return false;
    const uint64_t h = nameHash(leaf);
    if (filterMayHold(m_names, kNameFilterBits, h))
        return false;
    for (size_t i = 0; i < kMoreFilters; ++i) {
        const std::atomic<uint64_t>* f = m_more[i].load(std::memory_order_acquire);
        if (f == nullptr)
            break;
        if (filterMayHold(f, filterBits(i + 1), h))
            return false;
    }
    return true;
}

std::atomic<uint64_t>* ZbDirHandle::filterForNote(size_t& bits)
{
    const size_t noted = m_noted.fetch_add(1, std::memory_order_relaxed);
    size_t level = 0;
    while (level < kMoreFilters && noted >= namesBefore(level + 1))
        ++level;
    bits = filterBits(level);
    if (level == 0)
        return m_names;
    std::atomic<uint64_t>* f = m_more[level - 1].load(std::memory_order_acquire);
    if (f != nullptr)
        return f;
    std::lock_guard<std::mutex> g(m_assumedLock);
    f = m_more[level - 1].load(std::memory_order_relaxed);
    if (f == nullptr) {
        // A mapping of its own, returned whole when the handle goes: only
        // directories of thousands of names take one.
        const size_t words = filterBits(level) / 64;
        void* m = ::mmap(nullptr, words * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
        if (m == MAP_FAILED)
            return nullptr;
        f = static_cast<std::atomic<uint64_t>*>(m);
        for (size_t i = 0; i < words; ++i)
            new (&f[i]) std::atomic<uint64_t>(0);
        m_more[level - 1].store(f, std::memory_order_release);
    }
    return f;
}

void ZbDirHandle::noteAssumedMissing(const std::string& leaf)
{
    std::lock_guard<std::mutex> g(m_assumedLock);
    m_assumed = leaf;
}

bool ZbDirHandle::takeAssumedMissing(const std::string& leaf)
{
    if (!m_names || m_unknown.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> g(m_assumedLock);
    if (m_assumed.empty() || m_assumed != leaf)
        return false;
    m_assumed.clear();
    return true;
}

void ZbDirHandle::noteName(const std::string& leaf)
{
    if (!m_names)
        return;
    // Published before its bits are set: whoever asks after this call
    // returns sees the filter and the name in it.
    size_t bits = 0;
    if (std::atomic<uint64_t>* f = filterForNote(bits)) {
        filterAdd(f, bits, nameHash(leaf));
    } else {
        // No room for a larger filter: the name could not be kept.
        stopKnowing();
    }
    // The scope makes the name itself: what it finds there later is its own.
    std::lock_guard<std::mutex> g(m_assumedLock);
    if (m_assumed == leaf)
        m_assumed.clear();
}
