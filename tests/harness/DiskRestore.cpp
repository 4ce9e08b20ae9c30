/*
 * Sets up what a restore into a temporary directory needs: a factory with a one-entry source table
 * and its job options initialised, and a reader for comparing the results.
 */
#include "harness/DiskRestore.h"

#include "factory/FsRestoreUnixObjectsFactory.h"
#include "session/FqnRestore.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fsrtest {

FsRestoreUnixObjectsFactory* MakeDiskFactory(FqnRestore& session, const std::string& dest, long long jobId)
{
    // calloc'd as the source-path handler makes the table: the factory frees it.
    FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
    const char src[] = "/src";
    // The block is zeroed and 20 bytes longer than "/src" with its terminator, 25 in all.
    table[0].path = static_cast<char*>(std::calloc(sizeof src + 20, 1));
    std::memcpy(table[0].path, src, sizeof src);
    auto* f = new FsRestoreUnixObjectsFactory(nullptr, table, 1, const_cast<char*>(dest.c_str()),
                                              kDiskRestoreOptions, &session);
    f->InitializeJobOptions(jobId);
    return f;
}

// An empty file and an unreadable one both give "".
std::string FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace fsrtest
