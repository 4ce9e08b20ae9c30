#include "platform/volumes/VSAgentlessRestoreToVM.h"

#include "platform/records/StoreResults.h"
#include "platform/records/ZBPlatformInfo.h"
#include "platform/host/ZbTrustedFile.h"

#include <cerrno>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kSection = "VSAgentless";

}  // namespace

bool ZbTrustedLoadPath(const std::string& path, std::string& why)
{
    // Loaded as root, as the media manager's library is: only a file that
    // nobody but root can change, on a path nobody but root can change.
    return ZbTrustedFile::check(path, ZbTrustedFile::Kind::Library, why);
}

bool ZbVmImageNameUsable(const std::string& image, std::string& why)
{
    for (const char c : image)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            why = "the image name [" + StoreResults::EscapeForLine(image.c_str()) + "] holds a control character";
            return false;
        }
    return true;
}

std::string ZbVSAgentlessLibraryPath(std::string& why)
{
    bool installed = true;
    return ZbVSAgentlessLibraryPath(why, installed);
}

std::string ZbVSAgentlessLibraryPath(std::string& why, bool& installed)
{
    installed = true;
    std::string path;
    std::string configured;
    if (ZBPlatformInfo::getString(kSection, "sLibrary", configured) && !configured.empty()) {
        // A bare or relative name would be looked up along the loader's
        // search path, which is not ours to trust.
        if (configured[0] != '/') {
            why = "setting [VSAgentless] sLibrary [" + configured + "] is not an absolute path";
            return std::string();
        }
        path = configured;
    } else {
        Dl_info info{};
        std::string (*const self)(std::string&) = &ZbVSAgentlessLibraryPath;
        if (dladdr(reinterpret_cast<void*>(self), &info) == 0 || info.dli_fname == nullptr ||
            info.dli_fname[0] != '/') {
            why = "the engine's own directory is unknown";
            return std::string();
        }
        path = info.dli_fname;
        path.erase(path.rfind('/') + 1);
        path += kVSAgentlessLibraryName;
    }
    if (!ZbTrustedLoadPath(path, why)) {
        // A refusal is told as what it is; only a file that is not there
        // is a library not installed.
        struct stat st;
        installed = ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
        return std::string();
    }
    return path;
}
