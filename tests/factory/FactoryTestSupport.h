#pragma once
// Fixtures of the factory tests: a session whose job state a test sets, a
// source-path table as the session hands it over, and item headers.
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "objects/DakRestoreHandler.h"
#include "harness/SessionHarness.h"
#include "session/FqnRestore.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class FsrFactorySessionAccess {
public:
    static void setInit(FqnRestore& s, long long jobId, uint64_t appType, const char* optionName = nullptr,
                        const char* optionValue = nullptr);
    static void setParams(FqnRestore& s, const std::string& dest, uint64_t options, uint64_t numSrcPaths);
    static void setSilo(FqnRestore& s, bool on) { s.m_siloJob = on; }
    static void setRawDevData(FqnRestore& s, int value) { s.restoreDataInRawDev = value; }
    static void setProxyMode(FqnRestore& s, bool on) { s.m_proxyMode = on; }
    static void setPersonalWorkstation(FqnRestore& s, bool on) { s.m_personalWorkstation = on; }
    static void setCrossMachine(FqnRestore& s, bool on) { s.m_crossMachineRestore = on; }
    static void setMinHoleSize(FqnRestore& s, int size) { s.m_minHoleSize = size; }
    static bool caseSensitive(FqnRestore& s) { return s.m_caseSensitive; }
};

class FsRestoreUnixObjectsFactoryTestAccess {
public:
    static std::map<std::string, std::string>& pathMap(FsRestoreUnixObjectsFactory& f) { return f._pathMap; }
    static std::map<std::string, fileRange_t>& rangeMap(FsRestoreUnixObjectsFactory& f) { return f._fileRangeMap; }
    static int maxSrcPathLen(FsRestoreUnixObjectsFactory& f) { return f._maxSrcPathLen; }
    static bool caseSensitive(FsRestoreUnixObjectsFactory& f) { return f._caseSensitive; }
    static void setMappingFile(FsRestoreUnixObjectsFactory& f, const std::string& path);
    static int fixupLevel(FsRestoreUnixObjectsFactory& f, int i) { return f._fixupLevels.at(i); }
    static uint8_t processed(FsRestoreUnixObjectsFactory& f, int i) { return f._pathPermissions[i].processed; }
    // A database agent's hook in place of the one an item would bring (the factory owns it).
    static void setDataHandler(FsRestoreUnixObjectsFactory& f, DakRestoreHandler* handler)
    {
        delete f._oracleHandler;
        f._oracleHandler = handler;
    }
};

namespace fsrtest {

using SrcTable = std::vector<std::pair<std::string, int>>;

// A table allocated as the session allocates it (the factory frees it).
FSRSrcPath* MakeSrcTable(const SrcTable& paths);

KJFileHeader MakeItem(const std::string& name, uint32_t mode, uint32_t clientOS = 29);

// A session with init data and set-parameters of one job.
std::unique_ptr<FqnRestore> MakeSession(long long jobId, uint64_t appType, const std::string& dest, uint64_t options,
                                        size_t numSrcPaths);

// Builds a factory the way the source-path handler does.
std::unique_ptr<FsRestoreUnixObjectsFactory> MakeFactory(const SrcTable& table, const std::string& dest,
                                                         uint64_t options, FqnRestore* session);

inline bool IsRoot() { return ::geteuid() == 0; }

}  // namespace fsrtest
