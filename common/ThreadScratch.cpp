#include "common/ThreadScratch.h"

#include <atomic>
#include <memory>

namespace fsr_scratch {

[[gnu::tls_model("initial-exec")]] thread_local Buffers* t_buffers = nullptr;

namespace {
std::atomic<size_t> g_nextIndex{0};
}  // namespace

size_t nextIndex()
{
    return g_nextIndex.fetch_add(1, std::memory_order_relaxed);
}

Buffers::~Buffers()
{
    if (t_buffers == this)
        t_buffers = nullptr;
    for (Held& h : held)
        if (h.value != nullptr)
            h.drop(h.value);
}

Buffers& threadBuffers()
{
    // The owner is reached once a thread: it only frees the buffers at the exit.
    thread_local std::unique_ptr<Buffers> owner;
    if (!owner) {
        owner = std::make_unique<Buffers>();
        t_buffers = owner.get();
    }
    return *owner;
}

}  // namespace fsr_scratch
