#pragma once
// Restore object of a symbolic link: the target arrives as the item's data;
// the link is made at close, then its kept ACL header and its owner.
#include "objects/FsRestoreUnixObject.h"

#include <memory>
#include <string>

class FsRestoreSymlink : public FsRestoreUnixObject {
public:
    FsRestoreSymlink(KJFileHeader* header, FsRestoreUnixObjectsFactory* factory);
    ~FsRestoreSymlink() override;

    int openObject() override;
    int writeData(void* data, int length) override;
    int writeOptHeader(void* data, int length) override;
    int closeObject() override;

    const std::string& target() const { return _target; }

private:
    std::string _target;
    // The target passed the longest one a link can hold: the item has
    // failed and its further data is dropped.
    bool _targetTooLong = false;
    std::unique_ptr<unsigned char[]> _optHeader;
    int _optHeaderLength = 0;
};
