#pragma once
// Buffers a thread keeps from one call to the next, so that work done for
// every item allocates nothing once they have grown.
//
// Reached through a call that is never inlined: a thread_local named in a
// long function is looked up again after each call the function makes, and
// in a shared library every lookup is a call of its own. The reference the
// call returns stays in a register.
//
// Each Tag (a type of the caller's, usually declared in place) names a
// buffer of its own. A buffer serves one use at a time: the caller must not
// reach its own Tag again before it is done with the reference.
template <class Tag, class T>
[[gnu::noinline]] T& FsrThreadScratch()
{
    thread_local T value;
    return value;
}
