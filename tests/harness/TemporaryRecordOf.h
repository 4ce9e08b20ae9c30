#pragma once
// The journal record a job writes for a temporary it made
// (platform/records/TemporaryRecords.h), made by a test for the file that
// stands at `path`: the records a killed job would have left, or a forged
// one.
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <string>

namespace fsrtest {

// Null when the file cannot be examined. `withBirth`: the record holds the
// file's birth time, where its file system keeps one.
inline nlohmann::json TemporaryRecordOf(const std::string& path, bool withBirth = true)
{
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &stx) != 0)
        return nullptr;
    std::string hex;
    for (unsigned char c : path) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    nlohmann::json rec = {{"kind", "temporary"},
                          {"dev", static_cast<uint64_t>(::makedev(stx.stx_dev_major, stx.stx_dev_minor))},
                          {"ino", static_cast<uint64_t>(stx.stx_ino)},
                          {"pathHex", hex},
                          {"path", path}};
    if (withBirth && (stx.stx_mask & STATX_BTIME) != 0) {
        rec["birthSec"] = stx.stx_btime.tv_sec;
        rec["birthNsec"] = stx.stx_btime.tv_nsec;
    }
    return rec;
}

// Whether the file system of `path` keeps birth times.
inline bool KeepsBirthTimes(const std::string& path)
{
    struct statx stx {};
    return ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) == 0 &&
           (stx.stx_mask & STATX_BTIME) != 0;
}

}  // namespace fsrtest
