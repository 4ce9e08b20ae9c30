/*
 * Opens a cache file like a regular one, then gives ancestors the job made the file's owner and a
 * mode derived from its own. resetFilePath has to come before openObject: it keeps the source
 * path, only in a cache database restore, and without that path the ancestors stay as they are, as
 * they do in a sync restore.
 */
#include "objects/FsRestoreUnixCacheFile.h"

#include "factory/FsRestoreUnixObjectsFactory.h"
#include "session/FqnRestore.h"

FsRestoreUnixCacheFile::FsRestoreUnixCacheFile(KJFileHeader* header, FsRestoreUnixObjectsFactory* factory)
    : FsRestoreFile(header, factory)
{
}

FsRestoreUnixCacheFile::~FsRestoreUnixCacheFile() = default;

int FsRestoreUnixCacheFile::openObject()
{
    const int rc = FsRestoreFile::openObject();
    if (rc == 0)
        return 0;
    // Directories that stood before the job are never changed (the
    // factory's fix-up knows which the job made).
    if (_factory && !_factory->IsSyncRestore() && !_sourcePath.empty()) {
        std::string root;
        int index = -1;
        if (_factory->isDirectChildDir((_sourcePath + "/").c_str(), root, index, _filename.c_str()))
            _factory->resetMkdirPermOwnerGroup(root, index, AncestorMode(_mode), static_cast<uid_t>(_uid),
                                               static_cast<gid_t>(_gid));
    }
    return rc;
}

void FsRestoreUnixCacheFile::resetFilePath(const std::string& sourcePath, const KJFileHeader& header, int unused)
{
    FsRestoreUnixObject::resetFilePath(sourcePath, header, unused);
    FqnRestore* s = session();
    if (s && s->IsCacheDBRestore())
        _sourcePath = sourcePath;
}
