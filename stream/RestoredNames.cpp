// Names under which items are restored: photo-library entries, restore
// suffixes and item versions, and the status of a predicted destination.
#include "stream/RestoredNames.h"

#include "control/FqnRestoreUNIX.h"
#include "platform/records/LogWriter.h"
#include "session/FqnRestore.h"
#include "stream/AppTypeRewrites.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace {

const char kSmartContentPrefix[] = "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/SmartContent";
constexpr int kWin32InvalidData = 0x65b;

} // namespace

// Elements are counted after the prefix, skipping empty ones, and the marker is dropped only when
// it is the second. With A, %Photo%, B, C and d.jpg after the prefix, restPath becomes
// "/A/B/C/d.jpg"; the marker still counts, so the total is 5 and isLibraryItem is true.
bool FsrIsIphotoSmartContent(const std::string& path, std::string& restPath, bool& isLibraryItem)
{
    if (path.empty() || path.compare(0, sizeof kSmartContentPrefix - 1, kSmartContentPrefix) != 0)
        return false;
    const std::vector<std::string> parts = FsrSplitPath(path.substr(sizeof kSmartContentPrefix - 1));
    std::string rebuilt;
    int count = 0;
    bool marked = false;
    for (const std::string& part : parts) {
        if (part.empty())
            continue;
        ++count;
        if (count == 2 && part == "%Photo%") {
            marked = true;
            continue;
        }
        rebuilt += "/";
        rebuilt += part;
    }
    isLibraryItem = false;
    if (marked) {
        restPath = rebuilt;
        isLibraryItem = count >= 5;
    }
    return marked;
}

// The link is read from m_iphotoCurrentPath, which the caller must have set before; fromPath only
// reaches the log. destPath is written on success alone, so it keeps its old value after an error.
CYbError FqnRestore::TranslateIphotoPath(std::string& destPath, const std::string& fromPath,
                                         const std::string& destDir)
{
    if (m_unix == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, kWin32InvalidData, "m_internal not set");
    const std::string link = m_unix->m_iphotoCurrentPath;
    FSR_LOG(7, "%s", link.c_str());
    if (link.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, kWin32InvalidData, "IphotoCurrentLinkName not set");
    // The link name comes from the backup stream: it stays below destDir.
    if (FsrHasDotDot(link))
        return FXErrorUtil::ErrorWin32(FXLOC, kWin32InvalidData, "Link name [%s] leaves the destination",
                                       link.c_str());

    std::string candidate = FsrAppendPath(destDir, link);
    const size_t slash = link.find_last_of('/');
    const std::string parent = slash == std::string::npos ? std::string() : link.substr(0, slash);
    std::string name = slash == std::string::npos ? link : link.substr(slash + 1);
    // A link that ends in "/" leaves nothing after the last slash to number or copy to.
    if (name.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, kWin32InvalidData, "Link name [%s] has no file name", link.c_str())
            .Push(FXLOC);
    std::string ext;
    // Only the last dot splits the name: "a.tar.gz" becomes "a.tar" and ".gz", so a number goes
    // before ".gz".
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos) {
        ext = name.substr(dot);
        name.erase(dot);
    }
    FSR_LOG(7, " strFromPath %s, strParentOfSrc %s, strNameOfSrc %s, Ext %s", fromPath.c_str(), parent.c_str(),
            name.c_str(), ext.c_str());

    // lstat does not follow links, so a dangling symbolic link also counts as a taken name.
    auto exists = [](const std::string& p) {
        struct stat st;
        return ::lstat(p.c_str(), &st) == 0;
    };
    // Each try starts again from the bare name, so numbers do not pile up: if "x.jpg" and "x
    // (1).jpg" exist, the result is "x (2).jpg".
    for (int n = 1; exists(candidate); ++n) {
        char component[1100];
        std::snprintf(component, sizeof component, "%s (%d)%s", name.c_str(), n, ext.c_str());
        candidate = FsrAppendPath(FsrAppendPath(destDir, parent), component);
    }
    FSR_LOG(7, "File doesnot exist on Disk %s", candidate.c_str());
    destPath = candidate;
    return CYbError::Success();
}

// The suffix is appended as it stands, with no separator, and only under this one option name; a
// null value leaves the path unchanged.
void FqnRestore::UpdatePathBasedOnRestoreSuffix(std::string& path)
{
    if (m_initData == nullptr || m_initData->optionName == nullptr)
        return;
    if (std::strcmp(m_initData->optionName, "for qnrestore file extension") != 0)
        return;
    if (m_initData->optionValue)
        path += m_initData->optionValue;
    FSR_LOG(4, "New Restore path after adjust for restore suffix: %s", path.c_str());
}

// Version 7 turns "/a/b" into "/a/b,7"; version 0 and the four application types below leave the
// path alone.
void FqnRestore::UpdatePathBasedOnFileVersion(uint32_t version, std::string& path)
{
    if (path.empty() || version == 0)
        return;
    const uint64_t appType = getAppType();
    if (appType == 0x25 || appType == 0x3e || appType == 0x67 || appType == 0x80)
        return;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ",%lu", static_cast<unsigned long>(version));
    path += suffix;
    FSR_LOG(4, "New Restore path after adjust for version: %s", path.c_str());
}

// Follows symbolic links, so buf describes the target. A Hadoop restore gets -1 without a look at
// the local disk, and buf stays untouched.
int FqnRestore::GetStatResult(const char* path, struct stat* buf)
{
    if (path == nullptr || buf == nullptr)
        return -1;
    if (m_unix && IsHadoopRestore())
        return -1;
    return ::stat(path, buf) == 0 ? 0 : -1;
}
