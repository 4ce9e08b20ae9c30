#pragma once
// Restores an item of an OpenVMS client: its data is a sequence of
// client-file records (platform/proxy/ClClientFileRecord.h); the wrapper decodes
// them and hands the records' data to the file or directory object it
// wraps, which writes the item as usual.
#include "objects/FsRestoreObject.h"
#include "platform/proxy/ClClientFileRecord.h"

#include <memory>
#include <vector>

class FsRestoreUnixObject;
class FsRestoreUnixObjectsFactory;

class ProxyClientRestoreWrapper : public FsRestoreObject {
public:
    // Takes ownership of `inner`; `record` (may be null) is only read.
    // `factory` receives the item's error code and tells whether the job
    // runs on a personal workstation.
    ProxyClientRestoreWrapper(FsRestoreObject* inner, const ClClientFileRecord* record,
                              FsRestoreUnixObjectsFactory* factory = nullptr);
    ~ProxyClientRestoreWrapper() override;
    ProxyClientRestoreWrapper(const ProxyClientRestoreWrapper&) = delete;
    ProxyClientRestoreWrapper& operator=(const ProxyClientRestoreWrapper&) = delete;

    // The bytes the item's data holds (its recorded size): no record may
    // reach past them.
    void setItemBytes(uint64_t bytes) { _decoder->setItemBytes(bytes); }

    int openObject() override { return _inner->openObject(); }
    int writeData(void* data, int length) override;
    int makeHole(int length) override { return _inner->makeHole(length); }
    // Optional headers (ACLs) of another client's items do not apply here.
    int writeOptHeader(void*, int) override { return 1; }
    int writeOptHeader2(void*, int) override { return 1; }
    int writeOptHeader3(void*, int) override { return 1; }
    int writeOptHeaderHLs(void*, int) override { return 1; }
    int closeObject() override;
    const std::string& getTranslatedPathname() override { return _inner->getTranslatedPathname(); }
    char* getOrigPathname() override { return _inner->getOrigPathname(); }
    char* getDependantPath() override { return _inner->getDependantPath(); }
    int setFileTimes(uint64_t atime, uint64_t mtime) override { return _inner->setFileTimes(atime, mtime); }
    void setArchFileAppType(uint64_t appType) override { _inner->setArchFileAppType(appType); }
    void setDocRestore(bool docRestore) override { _inner->setDocRestore(docRestore); }
    void SetCreationDispositionOption(uint32_t option) override { _inner->SetCreationDispositionOption(option); }
    bool removeHalfWrittenFile() override { return _inner->removeHalfWrittenFile(); }
    void abandonItem() override { _inner->abandonItem(); }
    void itemUnreadable() override { _inner->itemUnreadable(); }
    FsRestoreUnixObject* unixObject() override;

    FsRestoreObject* inner() const { return _inner.get(); }

private:
    void fail(unsigned long code);

    std::unique_ptr<FsRestoreObject> _inner;
    std::unique_ptr<ClClientFileRecordSerializer> _decoder;
    FsRestoreUnixObjectsFactory* _factory = nullptr;
    // The records of one buffer, written to the wrapped object at once.
    std::vector<uint8_t> _gathered;
    bool _failed = false;
};

// The Unix object an item is written through: the object itself, or the one
// a client-record wrapper wraps, so that the session's steps on Unix objects
// (the ACL gate, the stub mark, extents) reach a wrapped item too. Null for
// any other object.
FsRestoreUnixObject* FsrUnixObjectOf(FsRestoreObject* object);
