// Destination rules for code that holds a path and no file header (the
// pre-headers of stub copies).
#include "factory/FsRestoreUnixObjectsFactory.h"

#include "platform/records/LogWriter.h"
#include "session/FqnRestore.h"

int FsrComputeMappedPath(FsRestoreObjectsFactory* factory, const char* path, std::string& out)
{
    if (factory == nullptr)
        return FSR_ERR_RAW_DEVICE;
    if (!factory->isFileMappingEnabled())
        return -1;
    std::string converted;
    factory->convertWindowsPathToUnixPath(path ? path : "", converted);
    std::string mapped;
    if (!factory->getMappingPath(mapped, converted))
        return FSR_ERR_NOT_MAPPED;
    if (mapped.empty())
        return FSR_ERR_MAPPED_EMPTY;
    out = mapped;
    return 0;
}

int FsrComputeRestorePath(FsRestoreObjectsFactory* factory, FqnRestore* session, const char* path, bool isDir,
                          std::string& out)
{
    if (factory == nullptr)
        return FSR_ERR_RAW_DEVICE;
    const unsigned long options = factory->getOptions();
    const bool silo = session != nullptr && session->GetSiloJobFlag();
    if (!(options & FSR_OPT_SYNTH_FULL) && ((options & FSR_OPT_OUT_OF_PLACE) || silo)) {
        std::string converted;
        factory->convertWindowsPathToUnixPath(path ? path : "", converted);
        std::string result;
        factory->translatePathname(result, converted, nullptr, isDir ? 0x4000 : 0x8000);
        if (result.empty()) {
            FSR_LOG(5, "translatePathname(%s) failed", converted.c_str());
            return FSR_ERR_RAW_DEVICE;
        }
        out = result;
        return 0;
    }
    out = path ? path : "";
    return 0;
}

int FsrTranslatePath(FsRestoreObjectsFactory* factory, FqnRestore* session, const char* path, bool isDir,
                     std::string& out)
{
    const int r = FsrComputeMappedPath(factory, path, out);
    if (r == -1)
        return FsrComputeRestorePath(factory, session, path, isDir, out);
    return r;
}
