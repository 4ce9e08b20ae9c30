#include "objects/ObjectBlocks.h"

#include "objects/FsRestoreObject.h"

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define FSR_BLOCK_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define FSR_BLOCK_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define FSR_BLOCK_POISON(p, n) ((void)(p), (void)(n))
#define FSR_BLOCK_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// Sizes are kept in steps of 16 bytes, so that objects a few bytes apart
// share their blocks.
size_t rounded(size_t size)
{
    return (size + 15) & ~static_cast<size_t>(15);
}

struct KeptBlock {
    KeptBlock* next;
};

struct ThreadBlocks {
    struct Kind {
        size_t size = 0;
        KeptBlock* head = nullptr;
        size_t count = 0;
    };
    Kind kinds[FsrObjectBlocks::kSizes];
    size_t bytes = 0;

    Kind* kindOf(size_t size)
    {
        for (Kind& k : kinds)
            if (k.size == size)
                return &k;
        return nullptr;
    }

    void releaseAll() noexcept
    {
        for (Kind& k : kinds) {
            while (k.head != nullptr) {
                KeptBlock* b = k.head;
                FSR_BLOCK_UNPOISON(b, k.size);
                k.head = b->next;
                ::operator delete(static_cast<void*>(b), k.size);
            }
            k = Kind();
        }
        bytes = 0;
    }

    ~ThreadBlocks() { releaseAll(); }
};

// Reached three times an item: initial-exec (common/ThreadScratch.h).
[[gnu::tls_model("initial-exec")]] thread_local ThreadBlocks t_blocks;

}  // namespace

namespace FsrObjectBlocks {

void* take(size_t size)
{
    const size_t n = rounded(size);
    ThreadBlocks& t = t_blocks;
    ThreadBlocks::Kind* k = t.kindOf(n);
    if (k == nullptr || k->head == nullptr)
        return ::operator new(n);
    KeptBlock* b = k->head;
    FSR_BLOCK_UNPOISON(b, n);
    k->head = b->next;
    --k->count;
    t.bytes -= n;
    return b;
}

void give(void* block, size_t size) noexcept
{
    if (block == nullptr)
        return;
    const size_t n = rounded(size);
    ThreadBlocks& t = t_blocks;
    ThreadBlocks::Kind* k = t.kindOf(n);
    if (k == nullptr) {
        // A size not kept yet takes a free place, if there is one.
        for (ThreadBlocks::Kind& free : t.kinds)
            if (free.count == 0) {
                free.size = n;
                k = &free;
                break;
            }
    }
    if (k == nullptr || k->count >= kMostBlocksPerSize || t.bytes + n > kMostBytes) {
        ::operator delete(block, n);
        return;
    }
    KeptBlock* b = static_cast<KeptBlock*>(block);
    b->next = k->head;
    k->head = b;
    ++k->count;
    t.bytes += n;
    // A kept block is not an object: a use of it after its object was
    // deleted is still caught by the address checker.
    FSR_BLOCK_POISON(b, n);
}

size_t keptBlocks()
{
    size_t n = 0;
    for (const ThreadBlocks::Kind& k : t_blocks.kinds)
        n += k.count;
    return n;
}

size_t keptBytes()
{
    return t_blocks.bytes;
}

void release() noexcept
{
    t_blocks.releaseAll();
}

}  // namespace FsrObjectBlocks

// The class-wide allocation of the restore objects; a virtual destructor
// hands the size of the whole object to the delete.
void* FsRestoreObject::operator new(std::size_t size)
{
    return FsrObjectBlocks::take(size);
}

void FsRestoreObject::operator delete(void* block, std::size_t size) noexcept
{
    FsrObjectBlocks::give(block, size);
}

void* FsRestoreObject::operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return FsrObjectBlocks::take(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void FsRestoreObject::operator delete(void* block, const std::nothrow_t&) noexcept
{
    // The size is not known here: the block goes back to the allocator.
    ::operator delete(block);
}
