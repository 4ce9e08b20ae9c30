#pragma once
// Objects of a validate-only restore: they read an item's data, write
// nothing, and check that the item delivered the bytes its header announced.
#include "objects/FsRestoreObject.h"

#include <cstdint>
#include <string>

class FsRestoreObjectsFactory;
class FsRestoreUnixObjectsFactory;

class FsRestoreValidateOnlyObject : public FsRestoreObject {
public:
    FsRestoreValidateOnlyObject(KJFileHeader* header, FsRestoreUnixObjectsFactory* factory);
    ~FsRestoreValidateOnlyObject() override;

    int writeData(void* data, int length) override;
    int makeHole(int length) override;
    int closeObject() override;
    const std::string& getTranslatedPathname() override { return _name; }
    std::string GetRestoredItemType() override { return _isStub ? " STUB" : " DATA"; }

    uint64_t receivedBytes() const { return _received; }

private:
    FsRestoreUnixObjectsFactory* _factory;
    std::string _name;
    uint64_t _expected;
    uint64_t _received = 0;
    bool _isSymlink;
    bool _isStub;
    bool _noSizeCheck;
    bool _isDevice;
};

// Container and extent items of a validate-only restore: they cannot be
// checked and are reported as not supported.
class FsRestoreSkipValidateObject : public FsRestoreObject {
public:
    FsRestoreSkipValidateObject(KJFileHeader* header, FsRestoreUnixObjectsFactory* factory);
    ~FsRestoreSkipValidateObject() override;

    int closeObject() override;
    const std::string& getTranslatedPathname() override { return _name; }

private:
    std::string _name;
    FsRestoreObjectsFactory* _factory;
};
