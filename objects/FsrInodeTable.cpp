/*
 * Keeps inode entries in an open-addressed hash table with linear probing. Lookups and insertions
 * start at the slot that home() derives from the inode and walk forward, wrapping at the end,
 * until they meet a match or an empty slot. Entries stay until the table is destroyed, which is
 * what lets an empty slot end a search. The methods take no lock, and even lookups change the
 * probe counter, so calls on one table must not overlap.
 */
#include "objects/FsrInodeTable.h"

#include "platform/records/LogWriter.h"

#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The finaliser of splitmix64: every input bit reaches every output bit.
uint64_t mix(uint64_t x)
{
    // Each step can be reversed, so different inputs give different results; two inodes can share
    // a slot only through the modulo in home().
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return x;
}

uint64_t newSeed()
{
    uint64_t seed = 0;
    // GRND_NONBLOCK makes the call fail instead of waiting while the kernel's pool is not ready; a
    // failed or short read falls through to the clock.
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed))
        return seed;
    // Without the kernel's randomness the seed still differs per table.
    static std::atomic<uint64_t> counter{0};
    // The counter sits in the upper 32 bits, so two tables made on the same clock tick still get
    // different seeds.
    return mix(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (counter.fetch_add(1) << 32));
}

}  // namespace

FsrInodeTable::FsrInodeTable() : m_seed(newSeed()) {}

uint64_t FsrInodeTable::home(uint64_t inode) const
{
    // The slot depends on hash_size, so every entry must be placed anew when the array grows.
    return mix(inode ^ m_seed) % static_cast<uint64_t>(hash_size);
}

FsrInodeTable::~FsrInodeTable()
{
    // hash_size is already 22 before any array exists, so the size cannot tell whether there are
    // slots to walk.
    if (hash_table == nullptr)
        return;
    for (int i = 0; i < hash_size; ++i) {
        if (hash_table[i] != nullptr) {
            std::free(hash_table[i]->path);
            delete hash_table[i];
        }
    }
    delete[] hash_table;
}

char* FsrInodeTable::find_inode_file(uint64_t inode, uint32_t device, uint32_t mtime, uint64_t size,
                                     FsrInodeState* state)
{
    FSR_LOG(7, "Finding linked file with parameters => Inode : %llu  , Dev_num : %d , M-Time : %d , FileSize : %llu",
            static_cast<unsigned long long>(inode), static_cast<int>(device), static_cast<int>(mtime),
            static_cast<unsigned long long>(size));
    inode_val* e = findEntry(inode, device, mtime, size);
    if (e == nullptr)
        return nullptr;
    if (state != nullptr)
        *state = e->state;
    // Growth moves only entry pointers, so this path stays valid until set_inode_path replaces it
    // or the table is destroyed.
    return e->path;
}

void FsrInodeTable::set_inode_state(uint64_t inode, uint32_t device, uint32_t mtime, uint64_t size,
                                    FsrInodeState state)
{
    if (inode_val* e = findEntry(inode, device, mtime, size))
        e->state = state;
}

int FsrInodeTable::set_inode_path(uint64_t inode, uint32_t device, uint32_t mtime, uint64_t size, const char* path,
                                  FsrInodeState state)
{
    inode_val* e = findEntry(inode, device, mtime, size);
    // Copied before the old path is freed: a failed copy leaves the entry intact, and the caller
    // may pass the entry's own path.
    char* copy = e ? strdup(path ? path : "") : nullptr;
    if (copy == nullptr)
        return -1;
    std::free(e->path);
    e->path = copy;
    e->state = state;
    return 0;
}

inode_val* FsrInodeTable::findEntry(uint64_t inode, uint32_t device, uint32_t mtime, uint64_t size)
{
    if (hash_table == nullptr)
        return nullptr;
    const uint64_t first = home(inode);
    uint64_t slot = first;
    do {
        ++m_probes;
        inode_val* e = hash_table[slot];
        if (e == nullptr)
            return nullptr;
        if (e->inode == inode && e->device == device && e->mtime == mtime && e->size == size)
            return e;
        slot = (slot + 1) % static_cast<uint64_t>(hash_size);
    } while (slot != first);
    return nullptr;
}

// Needs an array with at least one free slot, otherwise the loop would not end. It leaves hash_num
// alone, so growth can reuse it for entries already counted.
void FsrInodeTable::hash_insert(inode_val* entry)
{
    uint64_t slot = home(entry->inode);
    ++m_probes;
    while (hash_table[slot] != nullptr) {
        slot = (slot + 1) % static_cast<uint64_t>(hash_size);
        ++m_probes;
    }
    hash_table[slot] = entry;
}

int FsrInodeTable::add_inode(uint64_t inode, const char* path, uint32_t device, uint32_t mtime, uint64_t size,
                             FsrInodeState state)
{
    FSR_LOG(7, "Adding inode value [ %llu ] to table for file : %s", static_cast<unsigned long long>(inode),
            path ? path : "");
    inode_val* entry = new (std::nothrow) inode_val{inode, device, mtime, size, nullptr, state};
    if (entry == nullptr)
        return -1;
    entry->path = strdup(path ? path : "");
    if (entry->path == nullptr) {
        delete entry;
        return -1;
    }
    // At most half of the slots are taken, so a probe sequence ends soon.
    if (hash_table == nullptr || 2 * (static_cast<int64_t>(hash_num) + 1) > hash_size) {
        inode_val** old = hash_table;
        const int oldSize = hash_size;
        if (old == nullptr)
            hash_num = 0;
        // The first insertion makes 2 * 22 + 3 = 47 slots. These hold 23 entries; the 24th gives 2
        // * 24 = 48 > 47 and grows the array to 97. A size that would overflow int becomes 0 and
        // is handled like exhausted memory.
        const int newSize = hash_size < (INT_MAX - 3) / 2 ? 2 * hash_size + 3 : 0;
        inode_val** fresh = newSize > 0 ? new (std::nothrow) inode_val*[newSize]() : nullptr;
        if (fresh == nullptr) {
            std::free(entry->path);
            delete entry;
            return -1;
        }
        // Both members must change before the loop, because hash_insert and home() work on them.
        hash_table = fresh;
        hash_size = newSize;
        if (old != nullptr) {
            for (int i = 0; i < oldSize; ++i) {
                if (old[i] != nullptr)
                    hash_insert(old[i]);
            }
            delete[] old;
        }
    }
    hash_insert(entry);
    ++hash_num;
    return 0;
}
