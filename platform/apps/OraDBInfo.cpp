#include "platform/apps/OraDBInfo.h"

#include <mutex>

namespace {
std::mutex g_makerLock;
OraDBInfoMaker& maker()
{
    static OraDBInfoMaker m;
    return m;
}
}  // namespace

std::unique_ptr<OraDBInfo> CreateOraDBInfo()
{
    std::lock_guard<std::mutex> lock(g_makerLock);
    return maker() ? maker()() : nullptr;
}

void SetOraDBInfoMaker(OraDBInfoMaker m)
{
    std::lock_guard<std::mutex> lock(g_makerLock);
    maker() = std::move(m);
}
