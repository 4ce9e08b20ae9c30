/*
 * Builds what the factory tests start from: a session carrying job data, a source-path table, an
 * item header and a factory over them. The access functions write straight into members of the
 * session or factory, so a test can set job state without running a real job. MakeSession fills a
 * new session through setInit and then setParams, while MakeFactory builds its own table with
 * MakeSrcTable. Strings and tables come from strdup and calloc because their owners release them
 * with free.
 */
#include "factory/FactoryTestSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

void FsrFactorySessionAccess::setInit(FqnRestore& s, long long jobId, uint64_t appType, const char* optionName,
                                      const char* optionValue)
{
    if (s.m_initData == nullptr)
        s.m_initData = new FSRInitData();
    s.m_initData->jobId = jobId;
    s.m_initData->appType = appType;
    // The old strings are freed before the new ones are copied, so a caller must not pass the
    // stored pointers back in.
    std::free(s.m_initData->optionName);
    std::free(s.m_initData->optionValue);
    s.m_initData->optionName = optionName ? strdup(optionName) : nullptr;
    s.m_initData->optionValue = optionValue ? strdup(optionValue) : nullptr;
}

void FsrFactorySessionAccess::setParams(FqnRestore& s, const std::string& dest, uint64_t options,
                                        uint64_t numSrcPaths)
{
    if (s.m_setParams == nullptr)
        s.m_setParams = new FSRSetParams();
    std::free(s.m_setParams->destPath);
    s.m_setParams->destPath = strdup(dest.c_str());
    s.m_setParams->options = options;
    s.m_setParams->numSrcPaths = numSrcPaths;
}

void FsRestoreUnixObjectsFactoryTestAccess::setMappingFile(FsRestoreUnixObjectsFactory& f, const std::string& path)
{
    std::snprintf(f._mappingFile, sizeof(f._mappingFile), "%s", path.c_str());
}

namespace fsrtest {

FSRSrcPath* MakeSrcTable(const SrcTable& paths)
{
    // The extra zeroed entry keeps the allocation non-empty even when the table has no paths.
    FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(paths.size() + 1, sizeof(FSRSrcPath)));
    for (size_t i = 0; i < paths.size(); ++i) {
        table[i].index = i;
        // A negative strip level would wrap to a huge unsigned value, so callers pass zero or
        // more.
        table[i].stripLevel = static_cast<uint64_t>(paths[i].second);
        const std::string& p = paths[i].first;
        table[i].path = static_cast<char*>(std::calloc(p.size() + 21, 1));
        std::memcpy(table[i].path, p.c_str(), p.size() + 1);
    }
    return table;
}

KJFileHeader MakeItem(const std::string& name, uint32_t mode, uint32_t clientOS)
{
    KJFileHeader h;
    h.h_version = 2;
    h.h_nlink = 1;
    h.h_mode = mode;
    h.h_clientOSId = clientOS;
    std::snprintf(h.h_filename, sizeof(h.h_filename), "%s", name.c_str());
    // The length counts the terminator, so "/f" records 3. It is taken from the full name, so
    // names must fit h_filename.
    h.h_namelen = static_cast<uint32_t>(name.size() + 1);
    return h;
}

std::unique_ptr<FqnRestore> MakeSession(long long jobId, uint64_t appType, const std::string& dest, uint64_t options,
                                        size_t numSrcPaths)
{
    auto s = std::make_unique<FqnRestore>();
    FsrFactorySessionAccess::setInit(*s, jobId, appType);
    FsrFactorySessionAccess::setParams(*s, dest, options, numSrcPaths);
    return s;
}

std::unique_ptr<FsRestoreUnixObjectsFactory> MakeFactory(const SrcTable& table, const std::string& dest,
                                                         uint64_t options, FqnRestore* session)
{
    FSRSrcPath* t = MakeSrcTable(table);
    return std::make_unique<FsRestoreUnixObjectsFactory>(nullptr, t, static_cast<int>(table.size()),
                                                         const_cast<char*>(dest.c_str()), options, session);
}

}  // namespace fsrtest
