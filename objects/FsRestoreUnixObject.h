#pragma once
// Common base of the restore objects that write to a Unix file system:
// the item state taken from its file header, the restore decision for an
// existing destination, the open step (hard links, parents, staging names of
// sync restores), owner and mode, the file-system primitives, ACLs, data and
// holes, and the common close.
//
// Every path an object touches is reached through the job's destination
// scope (platform/host/ZbPathScope.h): out of place nothing below the
// destination root is reached through a symbolic link, and no restored path
// is opened through a link at its last component.
#include "objects/FsRestoreObject.h"
#include "platform/host/ZbPathScope.h"

#include <sys/stat.h>
#include <utime.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class FsRestoreUnixObjectsFactory;
class FqnRestore;
class EvEvent;
class KJHSMLowLevel;
class KJHSMLowLevelCtx;
class ZbLongPathHandler;
class ZbPathScope;
class FsrObjectsJobState;
struct FsrWriteScript;
namespace ZbACL {
class Helper;
}

// A file descriptor, -1 when none.
typedef int32_t ZBHANDLE;
// An error number.
typedef uint32_t ZBDWORD;

// How the post-open step treats a restore that runs as another user.
enum IMPERSONATION_FLAG {
    IMPERSONATION_NONE = 0,       // no identity switch
    IMPERSONATION_OWNER_ONLY = 1, // stop after the owner of a path-based item
    IMPERSONATION_AS_ORIGINAL = 2 // owner and mode under the ids the process started with
};

// Keys of the in-memory fork streams of an Apple HFS item.
enum HFS_DATA_TYPE {
    HFS_DATA_RESOURCE_FORK = 2,
    HFS_DATA_FINDERINFO = 9,
};

// The platform's positional set-attribute and remove-attribute operations for
// Apple side data; none unless the host installs them.
typedef int (*FsrFsetxattrFunc)(int fd, const char* name, const void* value, size_t size, uint32_t position,
                                int options);
typedef int (*FsrFremovexattrFunc)(int fd, const char* name, int options);
extern "C" {
extern FsrFsetxattrFunc _fsetxattr_func;
extern FsrFremovexattrFunc _fremovexattr_func;
}

// Smallest piece written while sparse writing is on ("iStorlet"/"nBlockSize").
extern int giBlockSize;
// Position of the next resource-fork piece set through _fsetxattr_func.
extern int32_t lastOffset;
// The ACL of the directory being restored is set under the starting ids.
extern bool g_setACL;
// True for the first ACL of the process that could not be set: its event
// (0x17000060) is raised once.
bool FsrFirstAclFailure();

class FsRestoreUnixObject : public FsRestoreObject {
public:
    FsRestoreUnixObject(KJFileHeader* header, FsRestoreUnixObjectsFactory* factory);
    ~FsRestoreUnixObject() override;
    FsRestoreUnixObject(const FsRestoreUnixObject&) = delete;
    FsRestoreUnixObject& operator=(const FsRestoreUnixObject&) = delete;

    // ---- interface operations ----
    int openObject() override;
    int writeData(void* data, int length) override;
    int makeHole(int length) override;
    int writeOptHeader(void* data, int length) override;
    int closeObject() override;
    const std::string& getTranslatedPathname() override;
    void setArchFileAppType(uint64_t appType) override { _archFileAppType = appType; }
    void setDocRestore(bool docRestore) override { _docRestore = docRestore; }
    int isFileProcessed() override { return _dontRestore == 0 ? 1 : 0; }
    std::string GetRestoredItemType() override;
    void resetFilePath(const std::string& sourcePath, const KJFileHeader& header, int unused) override;
    void SetLongPathRestore() override;
    void ResetLongPathRestore() override { _longPathHandler = nullptr; }
    bool removeHalfWrittenFile() override;
    void abandonItem() override { _abandoned = true; }
    void itemUnreadable() override
    {
        _abandoned = true;
        _unread = true;
    }
    FsRestoreUnixObject* unixObject() final { return this; }

    // ---- operations added by the Unix base, in slot order ----
    virtual int postOpenObject(IMPERSONATION_FLAG flag);
    virtual bool seekToExtentOffset();
    virtual int SetFileExtentUtime(const std::string& path, struct utimbuf* times);
    virtual int ChownFile(const std::string& path, const std::string& user, const std::string& group);
    virtual int Unlink(const std::string& path);
    virtual bool isArchiveOlder();
    virtual int IsFileLocked();
    virtual int _writeData(ZBHANDLE& handle, const char* fileName, void* data, int length);
    virtual int _postOpenObject(ZBHANDLE handle, const char* path, IMPERSONATION_FLAG flag);
    virtual bool CreateDirsIteratively(const std::string& path);
    virtual int ChmodFile(const std::string& path, int mode);
    virtual int lChmodFile(const std::string& path, int mode);
    virtual int StatFile(const std::string& path);
    virtual int lChownFile(const std::string& path, uint32_t uid, uint32_t gid);
    virtual int ChownFile(const std::string& path, uint32_t uid, uint32_t gid);
    virtual bool OpenRestoreFile(const std::string& path, int& handle);
    virtual int FChmodFile(ZBHANDLE handle, int mode);
    virtual int FChownFile(ZBHANDLE handle, uint32_t uid, uint32_t gid);
    virtual int Utime(const std::string& path, struct utimbuf* times);

    // ---- restore decision, open and error mapping ----
    bool ShouldRestoreFile();
    void setStubWithNoData(bool flag);
    bool IsStubWithNoData() const { return _stubWithNoData; }
    // The item's size as its file header records it.
    uint64_t declaredSize() const { return _filesize; }
    // Whether this object's open made the item's file.
    bool createdItsFile() const { return _createdFile; }
    // Whether the item's data goes into a new file that takes its name only
    // when the item is whole (a file stood at the name when it was opened).
    bool replacesWhole() const { return _whole.replacing(); }
    void handleError(ZBDWORD error);
    // A failed postOpenObject of a kind's open: logged, and the item's code
    // set with the errno of the call that failed.
    void postOpenFailed();
    std::string realName() const { return _realName; }

    // ---- ACLs ----
    bool ShouldRestoreFileBasedOnACL(void* data, int length);
    bool configureACLHelper(void* data, int length);
    bool checkACLPassthrough();
    bool ProcessACL(bool bPostData);
    void CheckLustreACL(bool applied);
    // A directory's default ACL waits for the restore end (FsrDirectoryAcls).
    bool defersDefaultAcl();
    // Notes the directory of `fd` as the one whose default ACL waits, and the
    // ids it is to be set with.
    void holdDefaultAcl(int fd, bool asRoot);
    // Hands the waiting default ACL to the job, at the item's close.
    void handOverDefaultAcl();

    // ---- close helpers ----
    int ufsRestore();

    // ---- sync restores ----
    int ShouldRestoreSyncItem(bool isDirectory);
    int CanCreateZbConflictFile();
    bool isSyncObjectOlder();
    bool ConvertPathToStagingPath(const std::string& path, std::string& staging);
    bool ConvertPathFromStagingPath(const std::string& path, std::string& real);

    // ---- class-wide switches ----
    static void createHoles(int on) { _createHoles = on; }
    static void setMinHoleSize(int size) { _minHoleSize = size; }
    static int getCreateHoles() { return _createHoles; }
    static int getMinHoleSize() { return _minHoleSize; }

    // ---- extent items ----
    void setTranslatedPathForExtentRestore(const std::string& path) { _extentPath = path; }
    void setNumExtents(uint64_t n) { _numExtents = n; }
    uint64_t getNumExtents() const { return _numExtents; }
    void setExtentId(uint64_t id) { _extentId = id; }
    void setExtentSize(uint64_t size) { _extentSize = size; }
    uint64_t getExtentSize() const { return _extentSize; }
    // Extent-based restore (UnixObjectExtent.cpp). The size of the
    // container an extent writes into: nothing of the extent may reach past it.
    void setExtentLimit(uint64_t containerSize)
    {
        _extentLimit = containerSize;
        _extentLimitSet = true;
    }
    // Device and inode of the file the item writes, from its open descriptor
    // (or its name when closed); false when neither can be examined.
    bool restoredFileIdentity(dev_t& dev, ino_t& ino);
    // The same for a file this item's open created; false when it found one.
    bool createdFileIdentity(dev_t& dev, ino_t& ino) const;
    void setExtentFileOffset(uint64_t offset) { _extentFileOffset = offset; }
    bool IsItemExtent() const { return (_itemFlags & 0x4000) != 0; }
    bool IsItemContainerFile() const { return (_itemFlags & 0x2000) != 0; }

    // ---- writing through a script (objects/WriteScript.h) ----
    // While a script is set, the calls that change the item's file are
    // written into it instead of made.
    void setWriteScript(FsrWriteScript* script) { _script = script; }
    // Whether an item of this kind and these attributes can be written
    // through a script at all: a plain file of one name, data of at most
    // `maxBytes`, nothing of its own beside the data.
    bool suitsWriteScript(uint64_t maxBytes) const;
    // After its script ran whole: the object holds no descriptor and knows
    // the file the script's open made.
    void adoptScriptResult(const FsrWriteScript& script);
    // Room on the file system of the open file: bytes and inodes an
    // unprivileged writer may still take; false when it cannot be told.
    bool roomBeside(uint64_t& bytes, uint64_t& inodes, uint64_t& blockSize) const;

    // ---- read access for the owner of the object and for tests ----
    const std::string& filename() const { return _filename; }
    int dontRestore() const { return _dontRestore; }
    int hardLink() const { return _hardLink; }
    bool lastWasHole() const { return _lastWasHole != 0; }
    ZBHANDLE handle() const { return _handle; }
    ZbLongPathHandler* longPathHandler() const { return _longPathHandler; }
    int statReturn() const { return _statReturn; }
    bool dontRestoreStubWithGUID() const { return _dontRestoreStubWithGUID; }
    uint64_t ownerUid() const { return _uid; }
    uint64_t ownerGid() const { return _gid; }
    uint32_t itemMode() const { return _mode; }
    // Objects that restore for another client give the item fixed
    // permission bits and an owner of their own.
    void overridePermissionsAndOwner(uint32_t permissions, uint64_t uid, uint64_t gid)
    {
        _mode = (_mode & ~07777u) | (permissions & 07777u);
        _uid = uid;
        _gid = gid;
    }
    uint32_t isFromHFSFlags() const { return isFromHFS; }
    uint64_t hfsDataBytes() const { return hfsDataSize; }
    uint64_t hfsRsrcBytes() const { return hfsRsrcSize; }
    uint64_t hfsAttrBytes() const { return hfsAttrSize; }
    bool inLustre() const { return _inLustre; }
    bool lustreSetStripe() const { return _lustreSetStripe; }
    const std::vector<char>* hfsStream(HFS_DATA_TYPE type) const;
    const std::vector<unsigned char>& stubData() const { return _stubData; }

    // Process-wide flag of the first object's setting read.
    static bool preventStickyBeforeWrite() { return _preventStickyBeforeWrite; }
    // Forgets every once-per-process decision (settings, hook files, the
    // events raised once), so that the next object decides again (tests).
    static void ResetProcessStateForTesting();

protected:
    FqnRestore* session() const;
    // The object's event source, made when the object first raises one:
    // most items raise none.
    EvEvent& event();
    // The job's destination scope; never null.
    ZbPathScope& scope();
    bool isDirectoryItem() const { return (_mode & 0xF000) == 0x4000; }
    bool isSymlinkItem() const { return (_mode & 0xF000) == 0xA000; }
    bool isRegularItem() const { return (_mode & 0xF000) == 0x8000; }
    bool anySkipFlag() const { return _dontRestore != 0 || _hardLink != 0 || _dontRestoreStubWithGUID; }
    void setErr(unsigned long code);
    // The code with the system error (errno) that caused it.
    void setErr(unsigned long code, int cause);
    unsigned long getErr() const;
    // Looks an HSM object up and keeps it as _hsmFile (owned by the object).
    KJHSMLowLevel* lookupHsm(const std::string& path);
    int switchToOriginalIds();
    bool switchBackToRestoreUser();
    // write() until every byte is out or an error; the count written, or -1.
    static long writeFully(int fd, const char* data, size_t length);
    // `step` names the write in its failure line ("write", "write1", "write2").
    int writeRaw(ZBHANDLE handle, const char* data, int length, const char* step = "write");
    bool lustreStripe();
    void closeDescriptors();
    void writeAppleDouble();
    // Whether the item's open leaves a file that stands at its name as it
    // is and writes a new one beside it. A piece of a larger file (an
    // extent, a container that its extents write into later) is written into
    // the file that stands there. A file of several names is written whole
    // too: the later names of its group are linked to it once it has its name.
    bool opensWhole() const { return !IsItemExtent() && !IsItemContainerFile(); }
    // The item is the first name of a hard-link group: the job's inode table
    // learns whether its file took its name whole (later names are linked to
    // it) or not (they fail). Once; an item dropped unsettled failed.
    void settleGroupFirst(bool whole);
    // Whether the item ended whole: not abandoned, `result` and its code say so.
    bool endedWhole(int result) const;
    // The name of the file the item writes now: the temporary beside the
    // item's name while it replaces a file, else the name itself.
    std::string writtenName() const;
    // The same for the AppleDouble side file.
    std::string rsrcWrittenName() const;
    // The last step of the close: a whole item's new file takes its name,
    // any other is removed and leaves what stood there. Answers `result`,
    // or 0 when the new file could not take the name.
    int settleReplacement(int result);
    // closeObject's steps before the file takes its name.
    int closeFile();
    // Opens the existing node of a raw-device item for its data.
    bool openRawDevice(const std::string& path, int& handle);
    // Fails the item once what it gathers in memory would pass `limit`.
    bool withinMemoryLimit(uint64_t have, uint64_t more, uint64_t limit, const char* what);

    FsRestoreUnixObjectsFactory* _factory;
    EvEvent* _event = nullptr;
    std::string _filename;
    // A sync restore file's name without its staging part, as last asked for.
    std::string _fromStagingName;
    std::string _realName;
    char _rsrcName[1280];
    int32_t _statReturn;
    int32_t _statErrno;
    struct stat _statBuf;
    ZBHANDLE _handle;
    uint64_t _inode;
    uint32_t _nlink;
    uint32_t _device;
    uint32_t _rdev;
    uint32_t _mode;
    uint32_t _mtime;
    uint32_t _ctime;
    uint32_t _atime;
    int32_t _clientOS;
    uint32_t _itemFlags;
    uint64_t _filesize;
    uint64_t _uid;
    uint64_t _gid;
    uint64_t _flags;
    int32_t _dontRestore;
    int32_t _hardLink;
    int32_t _lastWasHole;
    int32_t _openSpecialFile;
    uint64_t _archFileAppType;
    bool _dontRestoreStubWithGUID;
    bool _docRestore;
    bool _hsmEnabled;
    bool _isStub;
    bool _hsmTransparent;
    std::vector<unsigned char> _stubData;
    KJHSMLowLevel* _hsmFile;
    KJHSMLowLevelCtx* _hsmCtx;
    uint64_t hfsDataSize;
    uint64_t hfsRsrcSize;
    uint64_t hfsAttrSize;
    uint32_t isFromHFS;
    bool _skipAppleFork;
    ZBHANDLE _rsrchandle;
    unsigned char _hfsAttr[92];
    std::map<HFS_DATA_TYPE, std::vector<char>> _hfsStreams;
    ZbLongPathHandler* _longPathHandler;
    bool _ibrix;
    bool _stubWithNoData;
    std::shared_ptr<ZbACL::Helper> _aclHelper;
    // The access ACL went on through the open file before its data: the
    // data leaves it as it is, so the close need not set it again.
    bool _aclOnOpenFile = false;
    // The directory whose default ACL waits for the restore end.
    bool _defaultAclHeld = false;
    bool _defaultAclAsUser = false;
    dev_t _defaultAclDevice = 0;
    ino_t _defaultAclInode = 0;
    bool _inLustre;
    bool _lustreSetStripe;
    bool _lustreStripeTried;
    std::string _extentPath;
    uint64_t _extentFileOffset;
    uint64_t _numExtents;
    uint64_t _extentId;
    uint64_t _extentSize;

    // HSM objects this object looked up (the session's own is not owned).
    std::unique_ptr<KJHSMLowLevel> _hsmOwned;
    std::shared_ptr<FsrObjectsJobState> _jobState;
    // The item's own scope when the factory named it below another root (a
    // silo item's mount path); the job's scope otherwise.
    std::shared_ptr<ZbPathScope> _itemScope;
    bool _timesSetAtClose = false;
    // Aligned buffer of raw-device writes (65,536 bytes), made on first use.
    char* _rawBuffer = nullptr;
    // What stood at the final name when a sync item was opened.
    bool _syncDestExisted = false;
    // Where ufsRestore moved the closed file (its times go there).
    std::string _ufsDumpName;
    dev_t _syncDestDev = 0;
    ino_t _syncDestIno = 0;
    // Calls are written down here instead of made, while set.
    FsrWriteScript* _script = nullptr;
    // A new file beside the file that stood at the item's name, while the
    // item is written (platform/host/ZbPathScope.h, ZbOwnMode::Whole); the
    // same for the AppleDouble side file.
    ZbOwnFile _whole;
    ZbOwnFile _rsrcWhole;
    // Told by stream processing that the item ends without its whole content.
    bool _abandoned = false;
    // Its data could not be read from the archive.
    bool _unread = false;
    // The first name of a hard-link group, not yet settled (settleGroupFirst).
    bool _groupFirst = false;
    // The file this object's open made (only such a file is removed when
    // the item cannot be finished).
    bool _createdFile = false;
    dev_t _createdDev = 0;
    ino_t _createdIno = 0;
    uint64_t _extentLimit = 0;
    bool _extentLimitSet = false;
    // False (the extent failed) when `length` more bytes from the current
    // offset would pass the container's size.
    bool extentWithinContainer(uint64_t length);
    // What the item gathers in memory passed its limit: the item has failed
    // and takes no more bytes.
    bool _memoryLimitHit = false;

    static int _createHoles;
    static int _minHoleSize;
    static int _firstTime;
    static bool _preventStickyBeforeWrite;
    static int _ufsRestoreEventIssued;
    static int _DebugAppleDouble;

    friend class FsrObjectsTestAccess;
};
