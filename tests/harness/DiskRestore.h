#pragma once
// What a test that hands whole items to the stream handlers and restores
// them into a temporary destination sets up: the job's option word and the
// real Unix factory as the source-path handler builds it.
#include "factory/FsRestoreObjectsFactory.h"

#include <cstdint>
#include <string>

class FqnRestore;
class FsRestoreUnixObjectsFactory;

namespace fsrtest {

// Progress on, out of place, with strip levels.
constexpr uint64_t kDiskRestoreOptions = FSR_OPT_PROGRESS | FSR_OPT_OUT_OF_PLACE | FSR_OPT_STRIP_LEVELS;

// The job's factory for `dest`: one source path "/src" with strip level 0,
// so items keep their whole path below the destination. The session takes
// it over (StreamRig::setFactory).
FsRestoreUnixObjectsFactory* MakeDiskFactory(FqnRestore& session, const std::string& dest, long long jobId);

// The bytes of a file, "" when it cannot be read.
std::string FileBytes(const std::string& path);

}  // namespace fsrtest
