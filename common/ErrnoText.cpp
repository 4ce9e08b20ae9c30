#include "common/ErrnoText.h"

#include <cstdio>
#include <cstring>

const char* FsrErrnoText(int err)
{
    // strerrordesc_np answers from the library's table, without a buffer
    // that another thread or locale could change.
    if (const char* text = ::strerrordesc_np(err))
        return text;
    thread_local char unknown[32];
    std::snprintf(unknown, sizeof unknown, "unknown error %d", err);
    return unknown;
}
