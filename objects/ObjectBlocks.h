#pragma once
// Blocks of restore objects, kept per thread for the next item.
//
// Every item makes one restore object and drops it once recorded. A Unix
// object is over 2 KiB, more than the allocator keeps per thread, so each
// would otherwise go through the allocator's shared bins and give memory
// back to the system in turn. A thread that drops an object keeps its block
// for the next object of the same size it makes; what one thread keeps is
// bounded, and a block beyond that goes back to the allocator. A block
// dropped on another thread than the one that made it is simply kept by the
// thread that dropped it.
#include <cstddef>

namespace FsrObjectBlocks {

// Blocks of one size a thread keeps at most: the items a writer pool holds
// out at once (up to 2,048), recorded in a run, find their blocks again.
constexpr size_t kMostBlocksPerSize = 2304;
// Bytes of blocks a thread keeps at most, all sizes together.
constexpr size_t kMostBytes = 8 * 1024 * 1024;
// Sizes a thread keeps blocks of at once; a block of a further size goes
// back to the allocator.
constexpr size_t kSizes = 8;

// A block of at least `size` bytes; throws std::bad_alloc as operator new.
void* take(size_t size);
// `block` came from take(size) on any thread.
void give(void* block, size_t size) noexcept;

// What the calling thread keeps now.
size_t keptBlocks();
size_t keptBytes();
// Gives every block the calling thread keeps back to the allocator.
void release() noexcept;

}  // namespace FsrObjectBlocks
