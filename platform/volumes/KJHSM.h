#pragma once
// HSM services. This machine has no HSM file-system filter driver and no
// data-management layer, so the context reports driver-less mode and finds no
// HSM object for any path; tests may install a provider to reach the HSM
// branches of the engine. Every query of an object answers what a file
// system without HSM would: no stubs, nothing to watch, no transparent
// access.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

// The HSM object of one path.
class KJHSMLowLevel {
public:
    virtual ~KJHSMLowLevel() = default;

    // 1 when the file is a stub.
    virtual int isStub(const std::string& /*path*/) { return 0; }
    // Positive when the directory needs nothing more for stubs below it.
    virtual int isDirReady(const std::string& /*directory*/) { return 1; }
    // Negative on failure.
    virtual int startWatching(const std::string& /*directory*/) { return 0; }
    // Non-zero when the file system of the directory takes a stub restored in place.
    virtual int isHVRFSforInPlaceRestore(const std::string& /*directory*/) { return 1; }

    // Transparent access to a file: open, write, seek, close; negative on failure.
    virtual int openFileTrans(const std::string& /*path*/, int /*flags*/, int /*mode*/)
    {
        m_lastErrno = 6;
        m_lastError = "no HSM";
        return -1;
    }
    virtual long long writeFileTrans(const void* /*data*/, long long /*length*/, int /*flags*/) { return -1; }
    virtual long long seekFileTrans(long long /*offset*/, int /*whence*/) { return -1; }
    virtual int closeFileTrans() { return 0; }
    // Completes a file written through transparent access; non-zero on failure.
    virtual int completeFileTrans(const std::string& /*path*/, bool /*success*/,
                                  const std::vector<uint64_t>& /*extents*/)
    {
        return 0;
    }
    // Writes a stub's reparse data; negative on failure.
    virtual int writeReparseData(const std::string& /*path*/, const void* /*data*/, size_t /*length*/) { return -1; }
    // Access, modification and change times in seconds; negative on failure.
    virtual int setAMCTime(const std::string& /*path*/, uint64_t /*atime*/, uint64_t /*mtime*/, uint64_t /*ctime*/)
    {
        return -1;
    }

    int getLastErrno() const { return m_lastErrno; }
    std::string getLastError() const { return m_lastError; }

protected:
    int m_lastErrno = 0;
    std::string m_lastError;
};

class KJHSMLowLevelDriverless : public KJHSMLowLevel {
public:
    // Mount points below the object's path that lack extended-attribute support.
    virtual std::string getNonXATTRmountPoints() { return std::string(); }
};

class KJHSMServiceHelper {
public:
    static void setUseCache(bool on);
    static bool getUseCache();
    static bool IsFSFDriverLoaded();
    static int IsFSDMInstalled();
};

class KJHSMLowLevelCtx {
public:
    using Provider = std::function<KJHSMLowLevelDriverless*(const std::string& path)>;

    explicit KJHSMLowLevelCtx(int useDriver) : m_useDriver(useDriver) {}
    int getuseDriver() const { return m_useDriver; }
    void setuseDriver(int useDriver) { m_useDriver = useDriver; }
    // The HSM object of a path, or null when the path has none. Owned by the caller.
    KJHSMLowLevelDriverless* getByFileName(const std::string& path);

    static void setProvider(Provider provider);
    // True when an HSM layer stands behind the contexts (a provider is installed).
    static bool hasProvider();

private:
    int m_useDriver;
};

// Directory trees known to hold migrated files, per client.
class KJHSMMigratedDirTrees {
public:
    KJHSMMigratedDirTrees(bool load, const std::string& clientName);
    // True when `dir` lies in a known tree; `treeRoot` is that tree's root
    // (left as it was otherwise).
    bool wasDirMigrated(const std::string& dir, std::string* treeRoot) const;
    void addTree(const std::string& treeRoot);

    // Trees recorded in this process (tests).
    static std::set<std::string> knownTrees(const std::string& clientName);
    static void clearKnownTrees();

private:
    std::string m_client;
};

// Stub reparse data as the stub library reads and writes it: the stub type
// (6 Unix), the size of the file behind the stub and its identifier.
struct ZbStubRecord {
    int32_t stubType;
    uint64_t size;
    unsigned char identifier[64];
};
// 0 when `data` (1,024 bytes) holds stub data; -1 otherwise.
int ParseReparseDataFor(const void* data, ZbStubRecord* record, int mode);
// The same for stub data made by a source of the given stub type (0: any);
// -1 also when the data is in another format than the source's.
int ParseReparseDataForStubType(const void* data, int sourceStubType, ZbStubRecord* record);
// Writes the record as stub data of the given type; negative on failure.
int GenerateReparseData(const ZbStubRecord* record, int stubType, void* out, size_t size);
