/*
 * Defines the state and the interface on which a platform's restore-object factory is built. A
 * derived class has to supply createRestoreObject and isReboot, while the remaining hooks have
 * defaults that do nothing or answer with a fixed value. The option getters report false until
 * InitializeJobOptions has read the task, so it has to run before they are relied on. The error
 * code and its system cause describe the current item and are replaced together through
 * setErrCode.
 */
#pragma once
// Abstract base of the job's restore-object factory: the source-path table,
// the destination directory, the option word, the current item's error code
// and version, and the job options read from the task.
#include "common/FsrRecords.h"
#include "common/KJFileHeader.h"

#include <cstdint>
#include <map>
#include <string>

class FsRestoreObject;

// Bits of the job's restore option word.
enum : uint64_t {
    FSR_OPT_RESTART_CHECKPOINT = 0x1,
    FSR_OPT_RESTART_SKIP = 0x2,
    FSR_OPT_UNCONDITIONAL_OVERWRITE = 0x4,
    FSR_OPT_OUT_OF_PLACE = 0x8,
    FSR_OPT_STRIP_LEVELS = 0x10,
    FSR_OPT_PROGRESS = 0x20,
    FSR_OPT_COMPONENT_INDEX = 0x40,
    FSR_OPT_RESTORE_ACLS = 0x80,
    FSR_OPT_INDEX_CACHE = 0x100,
    FSR_OPT_SYNTH_FULL = 0x200,
    FSR_OPT_NO_CURRENT_ITEM = 0x800,
    FSR_OPT_FIRST_STRIP_LEVEL = 0x20000,
    FSR_OPT_NO_PARENT_BOOKKEEPING = 0x100000,
    FSR_OPT_DB_LOG_RESTORE = 0x1000000,
    FSR_OPT_ALL_HOLES = 0x2000000,
    FSR_OPT_INDEX_RECONSTRUCTION = 0x4000000,
    FSR_OPT_ACL_ONLY = 0x8000000,
    // This is bit 31. The unsigned 64-bit base type keeps it positive, so widening it does not set
    // the upper bits.
    FSR_OPT_HSM_RECALL = 0x80000000,
};

class FsRestoreObjectsFactory {
public:
    // Takes ownership of the source-path table (malloc'ed, as are its paths)
    // and keeps its own copy of the destination directory.
    FsRestoreObjectsFactory(FSRSrcPath* srcPaths, int numSrcPaths, const char* destDir, uint64_t options);
    // Virtual, so that deleting a factory through this base also runs the derived clean-up before
    // the table and directory are freed.
    virtual ~FsRestoreObjectsFactory();
    // A copy would hold the same raw pointers, and both destructors would free them.
    FsRestoreObjectsFactory(const FsRestoreObjectsFactory&) = delete;
    FsRestoreObjectsFactory& operator=(const FsRestoreObjectsFactory&) = delete;

    virtual FsRestoreObject* createRestoreObject(KJFileHeader* header, unsigned long version) = 0;
    virtual void InitializeJobOptions(long long jobId);
    virtual int isReboot() const = 0;
    // The base has nothing to prepare for a thread, so it answers 1 and terminateThread has
    // nothing to undo.
    virtual int initializeThread() { return 1; }
    virtual void terminateThread() {}
    virtual bool IsTessalPathOverWritten(KJFileHeader*) { return false; }
    virtual bool IsDummyBrowseFolder(KJFileHeader*) { return false; }
    // The default returns 0 and leaves both buffers untouched, so a caller must not expect a
    // computed name from it.
    virtual int computeOutOfPlacePathName(char*, char*, KJFileHeader*, unsigned short, bool) { return 0; }
    virtual bool isFilePathUnderDC(const char*) { return false; }
    virtual bool isFilePathUnderOrlimbaLogFileFolder(const char*) { return false; }
    virtual bool IsFileFromBaseOrGuiFolder(const char*) { return false; }
    virtual bool CheckIfSystemPathIsOverWritten(const char*) { return false; }
    virtual bool isTessalOverwriteCheckDisabled() { return false; }
    virtual int enableUnconditionalOverwriteForFile(bool) { return 0; }
    virtual int computeMappedFileName(const char*, char*) { return 0; }
    virtual bool isFileMappingEnabled() { return false; }
    virtual int fixPossibleFileNameClash(std::string&, std::wstring&) { return 0; }
    // Leaves the target string as it was; a caller that needs a usable path without an override
    // has to fill it beforehand.
    virtual void translatePathname(std::string& /*to*/, const std::string& /*from*/, KJFileHeader*, unsigned short) {}
    virtual bool InsertInToMap() { return false; }
    virtual bool InsertInToMap(const std::string&, const std::string&) { return false; }
    // Both overloads answer 1 without reading the job, unlike most int hooks here, whose default
    // is 0.
    virtual int InitializeForMappedRestores(long long /*jobId*/) { return 1; }
    virtual int InitializeForMappedRestores(long long /*jobId*/, const std::map<unsigned long, std::string>&)
    {
        return 1;
    }
    // The default neither converts nor clears the output string.
    virtual void convertWindowsPathToUnixPath(const char*, std::string&) {}
    virtual bool getMappingPath(std::string& /*to*/, std::string& /*from*/) { return false; }
    virtual void InitializeStubOverwriteOption(long long jobId);
    virtual void InitializeRestoreOnlyIfExistsOption(long long jobId);
    virtual void InitializeDoNotOverwriteOption(long long jobId);
    virtual void InitializeSkipAppleForksOption(long long jobId);
    virtual void InitializeRestoreDataNotStubOption(long long jobId);

    unsigned long getErrCode() const { return _errCode; }
    // Clearing the cause keeps the system error of an earlier item from being reported with this
    // code.
    void setErrCode(unsigned long code)
    {
        _errCode = code;
        _errCause = 0;
    }
    // The code with the system's error number that caused it, so that a
    // failed item can be reported with its cause in words.
    void setErrCode(unsigned long code, int cause)
    {
        _errCode = code;
        _errCause = cause;
    }
    // The system error behind the current code, 0 when none is known.
    int getErrCause() const { return _errCause; }
    // Returns the whole word; callers test single bits with the FSR_OPT values.
    unsigned long getOptions() const { return _options; }
    void setOptions(unsigned long options) { _options = options; }
    // The pointer is good only until setDestDir replaces the text or the factory is destroyed, as
    // both free the buffer.
    const char* getDestDir() const { return _destDir; }
    int setDestDir(char* dir);
    // The table stays owned by the factory. Callers may read or change it in place but must not
    // free it.
    FSRSrcPath* getSrcPaths() const { return _srcPaths; }
    int getNumSrcPaths() const { return _numSrcPaths; }
    unsigned long getVersion() const { return _version; }
    void setVersion(unsigned long version) { _version = version; }
    bool getOverwriteStubsOnlyOption() const { return _overwriteStubsOnly; }
    bool getRestoreOnlyIfExistsOption() const { return _restoreOnlyIfExists; }
    bool getDoNotOverwriteOption() const { return _doNotOverwrite; }
    bool getSkipAppleForkOption() const { return _skipAppleForks; }
    bool getRestoreDataNotStubOption() const { return _restoreDataNotStub; }
    bool getValidateOnlyOption() const { return _validateOnly; }
    bool getLiveSyncRestore() const { return _liveSyncRestore; }
    void setLiveSyncRestore(bool on) { _liveSyncRestore = on; }
    // Static because the answer depends on the header's flags alone.
    static bool IsValidationSkippedForFile(KJFileHeader* header);
    // Not virtual, unlike the other option readers, so a derived version would not be reached from
    // the base's InitializeJobOptions.
    void InitializeValidateOnlyOption(long long jobId);

protected:
    unsigned long _errCode = 0;
    // Belongs to _errCode and is written along with it; 0 also stands for a code that has no
    // system error.
    int _errCause = 0;
    unsigned long _version = 0;
    // A malloc'ed array with _numSrcPaths entries, so pointer and count have to stay in step.
    FSRSrcPath* _srcPaths;
    int _numSrcPaths;
    // Allocated with strdup and released with free; a replacement must be allocated the same way.
    char* _destDir;
    unsigned long _options;
    bool _overwriteStubsOnly = false;
    bool _restoreOnlyIfExists = false;
    bool _doNotOverwrite = false;
    bool _skipAppleForks = false;
    bool _restoreDataNotStub = false;
    bool _validateOnly = false;
    // Set only through its setter; none of the option readers touches it.
    bool _liveSyncRestore = false;
};
