#pragma once
// Restore objects of directories: creation with the missing ancestors, owner
// and mode, the factory's ancestor fix-up; the directory's times are handed
// to the session's deferred timestamp handler at close.
#include "objects/FsRestoreUnixObject.h"

class FsRestoreDirectory : public FsRestoreUnixObject {
public:
    FsRestoreDirectory(KJFileHeader* header, FsRestoreUnixObjectsFactory* factory);
    ~FsRestoreDirectory() override;

    int openObject() override;
    int closeObject() override;
    // The item's own name, also when its directory is reached through a link.
    const std::string& getTranslatedPathname() override;

private:
    bool takeLinkedDirectory();

    // Set when the item's name is a link the scope follows: that name, while
    // _filename holds the path of the directory it leads to.
    std::string _linkName;
};

// Directory item of an index-cache-database restore: keeps its source path
// for the ancestor fix-up.
class FsRestoreUnixCacheDirectory : public FsRestoreDirectory {
public:
    FsRestoreUnixCacheDirectory(KJFileHeader* header, FsRestoreUnixObjectsFactory* factory);
    ~FsRestoreUnixCacheDirectory() override;

    int openObject() override;
    void resetFilePath(const std::string& sourcePath, const KJFileHeader& header, int unused) override;

    const std::string& sourcePath() const { return _sourcePath; }

private:
    std::string _sourcePath;
};
