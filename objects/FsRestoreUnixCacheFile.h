#pragma once
// Regular file of an index-cache database restore: opened late under the
// path of its index header, which also decides which ancestors the job
// created and gives them the file's owner and a mode derived from its own.
#include "objects/FsRestoreFile.h"

class FsRestoreUnixCacheFile : public FsRestoreFile {
public:
    FsRestoreUnixCacheFile(KJFileHeader* header, FsRestoreUnixObjectsFactory* factory);
    ~FsRestoreUnixCacheFile() override;

    int openObject() override;
    void resetFilePath(const std::string& sourcePath, const KJFileHeader& header, int unused) override;

    const std::string& sourcePath() const { return _sourcePath; }

private:
    std::string _sourcePath;
};
