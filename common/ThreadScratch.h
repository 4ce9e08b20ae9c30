#pragma once
// Buffers a thread keeps from one call to the next, so that work done for
// every item allocates nothing once they have grown.
//
// Each Tag (a type of the caller's, usually declared in place) names a
// buffer of its own. A buffer serves one use at a time: the caller must not
// reach its own Tag again before it is done with the reference. Not for
// destructors that run at a thread's exit: the buffers may be gone then.
//
// A thread's buffers hang from one pointer of the initial-exec model: any
// other thread_local of a shared library costs a call of the dynamic linker
// at each look, and items look a score of times. One initial-exec access
// puts all of the library's thread_locals in the static TLS block (377 bytes
// together, the buffers themselves being on the heap): little enough that a
// host loading the library with dlopen still finds room for them. The other
// thread_locals reached for every item are initial-exec for that reason.
#include <cstddef>
#include <vector>

namespace fsr_scratch {

struct Held {
    void* value = nullptr;
    void (*drop)(void*) = nullptr;
};

struct Buffers {
    std::vector<Held> held;
    Buffers() = default;
    Buffers(const Buffers&) = delete;
    Buffers& operator=(const Buffers&) = delete;
    ~Buffers();
};

[[gnu::tls_model("initial-exec")]] extern thread_local Buffers* t_buffers;

// A number of its own for each Tag, from 0.
size_t nextIndex();
// The thread's buffers, made at its first use and dropped at its exit.
Buffers& threadBuffers();

template <class T>
void drop(void* value)
{
    delete static_cast<T*>(value);
}

template <class T>
[[gnu::noinline]] T& make(size_t index)
{
    Buffers& b = threadBuffers();
    if (b.held.size() <= index)
        b.held.resize(index + 1);
    T* value = new T();
    b.held[index] = Held{value, &drop<T>};
    return *value;
}

}  // namespace fsr_scratch

template <class Tag, class T>
T& FsrThreadScratch()
{
    static const size_t index = fsr_scratch::nextIndex();
    fsr_scratch::Buffers* b = fsr_scratch::t_buffers;
    if (b != nullptr && index < b->held.size() && b->held[index].value != nullptr) [[likely]]
        return *static_cast<T*>(b->held[index].value);
    return fsr_scratch::make<T>(index);
}
