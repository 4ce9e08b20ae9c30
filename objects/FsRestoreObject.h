#pragma once
// One item of the backup stream while it is recreated on the destination.
// Operations answer 1 for success and 0 for failure, with the reason left in
// the factory's error code of the current item; a skipped item answers 1 and
// leaves its skip reason there.
#include "common/KJFileHeader.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

class FsRestoreUnixObject;

class FsRestoreObject {
public:
    FsRestoreObject() = default;
    FsRestoreObject(const FsRestoreObject&) = default;
    virtual ~FsRestoreObject() = default;

    // One object is made and dropped per item: its block is kept for the
    // next one (objects/ObjectBlocks.h).
    static void* operator new(std::size_t size);
    static void operator delete(void* block, std::size_t size) noexcept;
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
    // Only when the constructor of an object made by the form above throws.
    static void operator delete(void* block, const std::nothrow_t&) noexcept;

    virtual int openObject() { return 1; }
    virtual int writeData(void* /*data*/, int /*length*/) { return 1; }
    virtual int makeHole(int /*length*/) { return 1; }
    virtual int writeOptHeader(void* /*data*/, int /*length*/) { return 1; }
    virtual int writeOptHeader2(void* /*data*/, int /*length*/) { return 1; }
    virtual int writeOptHeader3(void* /*data*/, int /*length*/) { return 1; }
    virtual int writeOptHeaderHLs(void* /*data*/, int /*length*/) { return 1; }
    virtual int writeOptHeaderSparseAllocRanges(void* /*data*/, int /*length*/) { return 1; }
    virtual int closeObject() { return 1; }
    // Valid until the object's name changes or the object is gone.
    virtual const std::string& getTranslatedPathname()
    {
        static const std::string none;
        return none;
    }
    virtual char* getOrigPathname() { return nullptr; }
    virtual char* getDependantPath() { return nullptr; }
    virtual int setFileTimes(uint64_t /*atime*/, uint64_t /*mtime*/) { return 0; }
    virtual void setArchFileAppType(uint64_t /*appType*/) {}
    virtual void setDocRestore(bool /*docRestore*/) {}
    virtual int isFileProcessed() { return 1; }
    virtual std::string GetRestoredItemType() { return std::string(); }
    virtual void resetFilePath(const std::string& /*sourcePath*/, const KJFileHeader& /*header*/, int /*unused*/) {}
    virtual void SetLongPathRestore() {}
    virtual void ResetLongPathRestore() {}
    virtual void SetCreationDispositionOption(uint32_t /*option*/) {}
    // An item that cannot be finished leaves no half-written file: the file
    // is removed when this object made it, and only through the job's
    // destination. True when it was removed.
    virtual bool removeHalfWrittenFile() { return false; }
    // The item ends without its whole content (an error, a stop, a cut
    // stream): the close that follows must not put what it wrote in place
    // of a file that stood at the item's name.
    virtual void abandonItem() {}
    // The same for an item whose data could not be read from the archive:
    // a later name of its inode holds data of its own to write instead.
    virtual void itemUnreadable() { abandonItem(); }
    // What FsrUnixObjectOf answers (objects/ProxyClientRestoreWrapper.h):
    // asked of every item, and a cast across the hierarchy costs hundreds
    // of instructions.
    virtual FsRestoreUnixObject* unixObject() { return nullptr; }
};
