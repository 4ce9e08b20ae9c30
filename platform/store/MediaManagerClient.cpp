#include "platform/store/MediaManagerClient.h"

#include "platform/records/LogWriter.h"
#include "platform/records/ZBPlatformInfo.h"
#include "platform/host/ZbTrustedFile.h"

#include <dlfcn.h>

namespace {

const char* const kSection = "MediaManager";

} // namespace

std::string ZbMMClientLibraryPath()
{
    std::string configured;
    if (ZBPlatformInfo::getString(kSection, "sClientLibrary", configured) && !configured.empty()) {
        // A bare or relative name would be looked up along the loader's
        // search path, which is not ours to trust.
        if (configured[0] != '/') {
            FSR_LOG(-1, "Ignoring media-manager client library [%s]: not an absolute path", configured.c_str());
            return std::string();
        }
        // Loaded as root: only a library nobody but root can change, on a
        // path nobody but root can change, as the mount program.
        std::string why;
        if (!ZbTrustedFile::check(configured, ZbTrustedFile::Kind::Library, why)) {
            FSR_LOG(-1, "Ignoring media-manager client library [%s]: %s", configured.c_str(), why.c_str());
            return std::string();
        }
        return configured;
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ZbMMClientLibraryPath), &info) == 0 || info.dli_fname == nullptr ||
        info.dli_fname[0] != '/')
        return std::string();
    std::string dir = info.dli_fname;
    dir.erase(dir.rfind('/') + 1);
    // The library beside the engine is loaded as root as well: the same
    // checks, on the engine's own directory and the way to it.
    const std::string beside = dir + kMMClientLibraryName;
    std::string why;
    if (!ZbTrustedFile::check(beside, ZbTrustedFile::Kind::Library, why)) {
        FSR_LOG(-1, "Ignoring media-manager client library [%s]: %s", beside.c_str(), why.c_str());
        return std::string();
    }
    return beside;
}

