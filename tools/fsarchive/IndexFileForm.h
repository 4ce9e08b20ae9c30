#pragma once
// What a backup keeps in the index beside its archive (platform/store/IndexFiles.h):
// files named with --index-file, and for every root that is a link to a
// directory an item "/+SYMLINK2DIR+<root>" whose metadata is the link's
// target.
#include "common/YbError.h"

#include <cstdint>
#include <string>
#include <vector>

struct IndexFileOptions {
    std::string store;                    // the archive's store
    uint64_t archiveId = 0;
    uint32_t applicationNumber = 0;       // 0: the files answer every application
    std::vector<std::string> files;
    std::vector<std::string> roots;
};

// Nothing is kept when there are no files and no linked roots. `kept`
// counts the files and items kept.
CYbError FsrKeepArchiveIndex(const IndexFileOptions& opt, uint64_t& kept);
