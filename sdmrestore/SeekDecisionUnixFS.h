/*
 * Declares an object that a restore asks, path by path, whether a file should be restored, and
 * that also computes the restored or mapped path. The three public question overloads differ in
 * how much they are given: the shorter ones carry no version or change time. The factory class
 * hands the object out as a base class pointer, which can be null and has to be tested before init
 * is called on it.
 */
#pragma once
// The seek decision of Unix file-system backup sets and the factory that
// picks a job's decision object.
#include "sdmrestore/SeekDecisionBase.h"

class SeekDecisionUnixFS : public SeekDecisionBase {
public:
    SeekDecisionUnixFS();
    ~SeekDecisionUnixFS() override;

    int init(FsRestoreObjectsFactory* factory, FqnRestore* session, EvEvent* sink, bool replayDeletes,
             CTimeStamp* lastBackupTime) override;
    int shouldFileBeRestored(const char* path, unsigned long mtime, unsigned long long flags) override;
    int shouldFileBeRestored(const char* path, unsigned long mtime, unsigned long long flags,
                             unsigned long version) override;
    int shouldFileBeRestored(const char* path, unsigned long mtime, unsigned long long flags, unsigned long version,
                             unsigned long ctime) override;
    void GetRestoredPath(std::string& out) override;
    void SetRestoredPath(const std::string& path) override;
    void printStats() override;
    bool isSeekOptimizationAvailable() override;
    using SeekDecisionBase::computeRestoredPath;
    // Declaring this overload alone would hide the base class's others of the same name; the
    // using-declaration above keeps them callable.
    bool computeRestoredPath(const char* path, bool isDir, std::string* out, unsigned long version) override;
    int computeMappedPath(const char* path, std::string* out) override;
    void enableTracingIfNecessary(const char* path) override;

    virtual bool shouldFileNeverBeRestored(const char* path, bool isDir);
    virtual bool shouldFileAlwaysBeRestored(const char* path, bool isDir);
    // Reads "bDisableSeekOptimization"; -1 without a trace sink.
    virtual int readRegistryHook();

    uint64_t GetFilesSkipped() const { return m_filesSkipped; }

protected:
    void loadFilesToTraceList();
    void loadJobOptions();
    int shouldFileBeRestoredPrivate(const char* path, unsigned long mtime, unsigned long long flags,
                                    unsigned long version, unsigned long ctime);
    bool shouldFileBeRestoredBasedOnJobOptions(const char* destPath, unsigned long mtime, bool isDir,
                                               unsigned long ctime);
    bool disableSeekOptimizationBasedOnRestoreOptions();
    // Strips nothing here: the result is the argument itself, so it is valid just as long as the
    // caller's string.
    static const char* removeLeadingBackslash(const char* path) { return path; }

    // A plain integer without a lock, so changing it on one thread while GetFilesSkipped runs on
    // another needs outside synchronisation.
    uint64_t m_filesSkipped = 0;
    bool m_bOverwriteStubsOnly = false;
    bool m_bRestoreOnlyIfExists = false;
    bool m_bIndexCacheRestore = false;
    bool m_bDonotOverwrite = false;
    bool m_bUnconditionalOverwrite = false;
    std::string m_restoredPath;
};

class SeekDecisionFactoryObj {
public:
    // Null for types 1, below 0 and above 7, and when memory is short.
    static SeekDecisionBase* allocateObj(int type);
    static SeekDecisionBase* allocateObj(FsRestoreObjectsFactory* factory, FqnRestore* session);
    // The type allocateObj(factory, session) makes.
    static int decisionType(FsRestoreObjectsFactory* factory, FqnRestore* session);
};
