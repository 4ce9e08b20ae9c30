/*
 * Lets a test drive restore objects without a full job: it puts values straight into the session,
 * the object and the factory, then checks what lands on disk. The two access classes reach state
 * of the session and of single objects, while the factory subclass holds the current item name and
 * the job's switches. Header and file helpers supply input and read results back. The test fixture
 * resets the objects' process-wide state around a test, so one test's settings don't leak into the
 * next.
 */
#pragma once
// Fixtures of the restore-object tests: a factory whose item names and job
// options a test sets, item headers, and the session state the objects read.
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "harness/SessionHarness.h"
#include "objects/FsRestoreUnixObject.h"
#include "objects/FsrObjectsJobState.h"
#include "session/FqnRestore.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

class FsrObjectsSessionAccess {
public:
    static void setInit(FqnRestore& s, uint64_t appType, const char* sourceMachine = nullptr);
    static void setDestPath(FqnRestore& s, const std::string& dest);
    static void setSilo(FqnRestore& s, bool on) { s.m_siloJob = on; }
    // Keyed by path: a second call for the same path replaces the earlier answer, and other paths
    // keep theirs.
    static void setStubSupport(FqnRestore& s, const std::string& path, bool on) { s.m_stubSupportByPath[path] = on; }
    static void setRawDevData(FqnRestore& s, int on) { s.restoreDataInRawDev = on; }
};

class FsrObjectsTestAccess {
public:
    static void setHandle(FsRestoreUnixObject& o, int fd) { o._handle = fd; }
    // A static member, so the setting holds for the whole process and not for one object.
    static void setPreventSticky(bool on) { FsRestoreUnixObject::_preventStickyBeforeWrite = on; }
    static void setMode(FsRestoreUnixObject& o, uint32_t mode) { o._mode = mode; }
    static void setFilename(FsRestoreUnixObject& o, const std::string& name) { o._filename = name; }
    static void setStatReturn(FsRestoreUnixObject& o, int value) { o._statReturn = value; }
    static uint32_t mode(const FsRestoreUnixObject& o) { return o._mode; }
    static bool isStub(const FsRestoreUnixObject& o) { return o._isStub; }
    static void setLastWasHole(FsRestoreUnixObject& o, int v) { o._lastWasHole = v; }
    static void setRsrcHandle(FsRestoreUnixObject& o, int fd, const std::string& name)
    {
        o._rsrchandle = fd;
        // Cuts a name longer than the array, keeping the terminating zero.
        std::snprintf(o._rsrcName, sizeof o._rsrcName, "%s", name.c_str());
    }
    static void setInLustre(FsRestoreUnixObject& o, bool on) { o._inLustre = on; }
};

namespace fsrtest {

// A factory of one job whose current item name and job options the test sets.
class TestFactory : public FsRestoreUnixObjectsFactory {
public:
    TestFactory(const std::string& dest, uint64_t options, FqnRestore* session = nullptr)
        : FsRestoreUnixObjectsFactory(nullptr, nullptr, 0, const_cast<char*>(dest.c_str()), options, session)
    {
    }
    // Runs before the base destructor, so the job state tied to this factory is released while its
    // address still identifies a live factory.
    ~TestFactory() override { FsrObjectsJobState::releaseForFactory(this); }

    // Sets both name members to the same path, so code reading either one sees the same item.
    void name(const std::string& path)
    {
        _filename = path;
        _filenameA = path;
    }
    void setStubsOnly(bool on) { _overwriteStubsOnly = on; }
    void setOnlyIfExists(bool on) { _restoreOnlyIfExists = on; }
    void setDoNotOverwrite(bool on) { _doNotOverwrite = on; }
    void setDataNotStub(bool on) { _restoreDataNotStub = on; }
    void setSkipAppleFork(bool on) { _skipAppleForks = on; }
    void setOpenSpecial(int on) { _openSpecialFileFlag = on; }
    void setCreateRawDevices(bool on) { _createRawDeviceOnRestore = on; }
};

// Access time follows mtime: by default both are 1000 and ctime is 0.
inline KJFileHeader MakeHeader(uint32_t mode, uint64_t size = 0, uint32_t mtime = 1000, uint32_t ctime = 0)
{
    KJFileHeader h;
    h.h_version = 2;
    h.h_nlink = 1;
    h.h_mode = mode;
    h.h_uid = 0;
    h.h_gid = 0;
    h.h_size = size;
    h.h_mtime = mtime;
    h.h_ctime = ctime;
    h.h_atime = mtime;
    // Not one of the ids the factory takes for Windows clients.
    h.h_clientOSId = 29;
    return h;
}

inline bool IsRoot() { return ::geteuid() == 0; }

// Replaces existing content; if the file can't be opened, nothing is written and the caller isn't
// told.
inline void WriteFile(const std::string& path, const std::string& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

// A missing file and an empty one both give an empty string.
inline std::string ReadFile(const std::string& path)
{
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

// Describes a symlink itself, not its target. On failure the mode is 0, which no existing file has
// because its type bits are set.
inline struct stat LStat(const std::string& path)
{
    struct stat st;
    std::memset(&st, 0, sizeof st);
    if (::lstat(path.c_str(), &st) != 0)
        st.st_mode = 0;
    return st;
}

// Per test: the settings sandbox and a clean once-per-process state of the
// Unix objects.
class ObjectsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FsRestoreUnixObject::ResetProcessStateForTesting();
        root = m_tmp.path();
    }
    void TearDown() override { FsRestoreUnixObject::ResetProcessStateForTesting(); }

    TestEnvironment m_env;
    TempDir m_tmp;
    std::string root;
};

}  // namespace fsrtest
