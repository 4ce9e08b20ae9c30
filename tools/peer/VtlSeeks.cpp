#include "tools/peer/VtlSeeks.h"

#include "platform/messaging/CNMessageBase.h"

#include <cstdlib>

std::string FsrVtlSeekMetadata(const ArchiveStore& store, const ArchiveCatalogEntry& archive, int64_t commandType)
{
    std::vector<ArchiveCatalogEntry> catalogue;
    if (store.readCatalog(catalogue).IsError())
        return std::string();
    CNMessageBase meta(0x65, 0x5d);
    CNMessageBase& block = meta.setObject(0x33, 0x65, 0x79);
    block.setint64(1, commandType);
    const std::string& name = archive.objectName;
    const size_t dash = name.rfind('-');
    if (name.compare(0, 4, "VTL-") == 0 && dash != std::string::npos) {
        const std::string key = name.substr(0, dash + 1);
        int64_t streams = 0;
        for (const ArchiveCatalogEntry& e : catalogue)
            if (e.name == "IBMVTL" && e.backupJobId == archive.backupJobId && e.valid == 1 &&
                e.objectName.compare(0, key.size(), key) == 0)
                ++streams;
        block.setint64(10, 1);
        block.setint64(0x16, streams);
        block.setint64(0x17, std::atoll(name.c_str() + dash + 1));
    }
    return meta.serialize();
}
