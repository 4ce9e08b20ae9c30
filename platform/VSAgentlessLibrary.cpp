/*
 * Works out which library file to load and accepts it only if nobody but root or the effective
 * user owns it or may write to it. The path is the configured one when set, otherwise a fixed file
 * name beside the module that holds this code. Both go through ZbTrustedLoadPath, which examines
 * the file and then its directories up to the root; the first failed test returns with its reason
 * in why.
 */
#include "platform/VSAgentlessRestoreToVM.h"

#include "platform/ZBPlatformInfo.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kSection = "VSAgentless";

bool trustedEntry(const std::string& path, bool directory, std::string& why)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link fails the type test below.
    if (::lstat(path.c_str(), &st) != 0) {
        why = "[" + path + "] cannot be examined";
        return false;
    }
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        why = "[" + path + "] is not a " + (directory ? "directory" : "regular file");
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        why = "[" + path + "] belongs to another user";
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = "[" + path + "] may be changed by other users";
        return false;
    }
    return true;
}

}  // namespace

bool ZbTrustedLoadPath(const std::string& path, std::string& why)
{
    if (path.empty() || path[0] != '/') {
        why = "[" + path + "] is not an absolute path";
        return false;
    }
    if (!trustedEntry(path, false, why))
        return false;
    // Whoever may rename an entry on the way may put another library there.
    std::string dir = path.substr(0, path.rfind('/'));
    for (;;) {
        // For /opt/a/x.so this examines /opt/a, then /opt, then the empty string, which stands for
        // the root and ends the loop.
        if (!trustedEntry(dir.empty() ? "/" : dir, true, why))
            return false;
        if (dir.empty())
            return true;
        dir.erase(dir.rfind('/'));
    }
}

std::string ZbVSAgentlessLibraryPath(std::string& why)
{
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
        if (dladdr(reinterpret_cast<void*>(&ZbVSAgentlessLibraryPath), &info) == 0 || info.dli_fname == nullptr ||
            info.dli_fname[0] != '/') {
            why = "the engine's own directory is unknown";
            return std::string();
        }
        path = info.dli_fname;
        // Keeps the slash: /opt/a/x.so becomes /opt/a/ before the name is added.
        path.erase(path.rfind('/') + 1);
        path += kVSAgentlessLibraryName;
    }
    if (!ZbTrustedLoadPath(path, why))
        return std::string();
    return path;
}
