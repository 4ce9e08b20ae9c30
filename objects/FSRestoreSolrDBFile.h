#pragma once
// A file of a search-index database restore. Restored in place, a metadata
// file of a single-node index (its recorded path says so) is applied to the
// live index through the session's index library and then removed.
#include "common/YbError.h"
#include "objects/FsRestoreFile.h"

class FSRestoreSolrDBFile : public FsRestoreFile {
public:
    // `header` stays valid for the item's lifetime (the stream handlers
    // hold it).
    FSRestoreSolrDBFile(KJFileHeader* header, FsRestoreUnixObjectsFactory* factory);
    ~FSRestoreSolrDBFile() override;

    int closeObject() override;
    virtual CYbError CheckAndUpdateMetadata();

    // File kind of a metadata file in a recorded path.
    static constexpr uint32_t kMetadataFileKind = 3;

private:
    KJFileHeader* _header = nullptr;
};
