/*
 * Writes the start-up and destination values a restore session holds, creating either block on
 * first use and replacing strings already there.
 */
#include "objects/ObjectsTestSupport.h"

#include <cstdlib>
#include <cstring>

void FsrObjectsSessionAccess::setInit(FqnRestore& s, uint64_t appType, const char* sourceMachine)
{
    if (s.m_initData == nullptr)
        s.m_initData = new FSRInitData();
    s.m_initData->appType = appType;
    // The old string is freed first, so repeated calls don't leak; free accepts null.
    std::free(s.m_initData->sourceMachine);
    s.m_initData->sourceMachine = sourceMachine ? strdup(sourceMachine) : nullptr;
}

void FsrObjectsSessionAccess::setDestPath(FqnRestore& s, const std::string& dest)
{
    if (s.m_setParams == nullptr)
        s.m_setParams = new FSRSetParams();
    std::free(s.m_setParams->destPath);
    s.m_setParams->destPath = strdup(dest.c_str());
}
