// Search-index (Solr) restores: every item carries a recorded path that only
// the index library can turn into the file's real location.
#include "factory/FactoryPathUtil.h"
#include "factory/FsRestoreUnixObjectsFactory.h"

#include "common/YbError.h"
#include "objects/FsRestoreUnixObject.h"
#include "objects/FsrObjectsJobState.h"
#include "objects/FSRestoreSolrDBFile.h"
#include "platform/records/LogWriter.h"
#include "platform/apps/SolrIndexApi.h"
#include "platform/host/ZbPathScope.h"
#include "session/FqnRestore.h"

#include <sys/stat.h>

#include <memory>
#include <new>
#include <string>

namespace {

// The only cloud file type for which the in-place restore compares modification times with the
// file on disk.
constexpr uint32_t kCloudFileKindWithVersions = 4;

// This flag decides whether an item whose path could not be parsed may still be restored under its
// recorded name.
bool isTroubleshootingContent(const KJFileHeader& hdr) { return (hdr.h_platform_flags & KJ_PF_SOLR_INPLACE) != 0; }

// Second character ":" and third "\": a path recorded on a Windows machine.
bool isWindowsDrivePath(const char* name) { return name[0] != '\0' && name[1] == ':' && name[2] == '\\'; }

// Takes the caller's location, so the error points at the restore path that failed and not at this
// helper.
CYbError noRestorePath(const FXCodeLocation& where)
{
    return FXErrorUtil::ErrorWin32(where, 0x306, "Failed to get restore file path");
}

} // namespace

void FsRestoreUnixObjectsFactory::requireBelowDestination(const std::string& name, const char* what)
{
    // Both "/" and a missing destination end up empty here and are then treated as "/".
    std::string root = FsrPath::TrimRight(getDestDir() ? getDestDir() : "");
    if (root.empty())
        root.assign(1, '/');
    // The ".." test is separate because a name such as "/dest/../x" begins with the destination
    // yet leads out of it. Failure is thrown, not returned, so callers need no result check.
    if (FsrPath::HasDotDot(name) || !FsrPath::IsAncestorOf(root, name)) {
        FSR_LOG(-1, "Refusing %s [%s]: it lies outside the destination [%s]", what, name.c_str(), root.c_str());
        throw ClExceptError(FSR_ERR_INVALID_PATH);
    }
}

void FsRestoreUnixObjectsFactory::nameSolrItemInPlace(KJFileHeader& hdr, const std::string& path)
{
    // Fills both _filename and _filenameA. An empty name counts as a failure even when the call
    // reports success.
    if (!preapreFileName(path.c_str(), _filename, _filenameA, &hdr) || _filenameA.empty()) {
        FSR_LOG(-1, "No destination name for search-index file [%s]", hdr.h_filename);
        throw ClExceptError(FSR_ERR_INVALID_PATH);
    }
}

// Fallback for a path the index library or the cloud parser rejected. Without the troubleshooting
// flag the caller's own error comes back unchanged; with it the recorded name is used as it stands
// and the error is dropped.
CYbError FsRestoreUnixObjectsFactory::nameUnparsedSolrItem(KJFileHeader& hdr, CYbError& err)
{
    if (!isTroubleshootingContent(hdr)) {
        FSR_LOG(-1, "Failed to parse the dummy path [%s]. Error [%s].", hdr.h_filename,
                err.AsString(eErrorOutputOneLine).c_str());
        return err;
    }
    FSR_LOG(0, "The current file [%s] is a troubleshooting content", hdr.h_filename);
    nameSolrItemInPlace(hdr, hdr.h_filename);
    return CYbError::Success();
}

// The header is taken by value: the handlers receive references to this copy, so whatever they
// change does not reach the caller's header.
CYbError FsRestoreUnixObjectsFactory::processSolrDBFileHeader(KJFileHeader hdr)
{
    CYbError err = (getOptions() & FSR_OPT_OUT_OF_PLACE) ? processSolrOutOfplaceRestore(hdr)
                                                         : processSolrInplaceRestore(hdr);
    if (err.IsError())
        return err.Push(FXLOC);
    return CYbError::Success();
}

CYbError FsRestoreUnixObjectsFactory::processSolrOutOfplaceRestore(KJFileHeader& hdr)
{
    // Without the job's index database there is nobody to ask.
    if (_session == nullptr || !_session->GetSolrIndexDB())
        return noRestorePath(FXLOC);
    // Success without a name: _filename and _filenameA keep what they held before the call.
    if (_session->IsSolrCloudRestore())
        return CYbError::Success();

    const std::string destDir = getDestDir() ? getDestDir() : "";
    std::string restorePath;
    bool skip = false;
    CYbError err = _session->GetSolrIndexDB()->GetOutOfPlaceRestorePath(hdr.h_filename, destDir, restorePath, skip);
    if (err.IsError()) {
        if (!isWindowsDrivePath(hdr.h_filename))
            return err.Push(FXLOC);
        // Skips the drive prefix: "C:\logs\a.txt" leaves "logs\a.txt", which goes below
        // "Troubleshooting" in the destination. Here the shape of the path decides on the
        // fallback, whereas the in-place restore goes by the header flag.
        restorePath = FsrPath::Append(FsrPath::Append(destDir, "Troubleshooting"), hdr.h_filename + 3);
    }
    if (skip)
        throw ClExceptError(FSR_ERR_NOT_MAPPED);
    // The library's answer is a name like any other: it stays below the
    // destination.
    requireBelowDestination(restorePath, "search-index path");
    // Assigned only after the check above, which throws, so a refused path does not reach these
    // members.
    _filenameA = restorePath;
    _filename = restorePath;
    return CYbError::Success();
}

CYbError FsRestoreUnixObjectsFactory::processSolrInplaceRestore(KJFileHeader& hdr)
{
    if (_session == nullptr || !_session->GetSolrIndexDB())
        return noRestorePath(FXLOC);

    std::string actualPath;
    bool skip = false;
    CYbError err = _session->GetSolrIndexDB()->GetInPlaceRestorePath(hdr.h_filename, actualPath, skip);
    if (!err.IsError()) {
        FSR_LOG(7, "Actual Solr path : %s", actualPath.c_str());
        // Both handlers get the path and the skip flag by reference and may change them, so skip
        // is tested and the name built only afterwards.
        CYbError handled = _session->IsSolrCloudRestore()
                               ? processSolrInplaceRestore_HandleSolrCloud(hdr, actualPath, skip)
                               : processSolrInplaceRestore_HandleSolrIndex(hdr, actualPath, skip);
        if (handled.IsError())
            return handled.Push(FXLOC);
        if (skip)
            throw ClExceptError(FSR_ERR_NOT_MAPPED);
        nameSolrItemInPlace(hdr, actualPath);
        return CYbError::Success();
    }
    // Reached only when the library could not resolve the path; err then serves as the result for
    // items that have no fallback.
    CYbError named = nameUnparsedSolrItem(hdr, err);
    return named.IsError() ? named.Push(FXLOC) : named;
}

CYbError FsRestoreUnixObjectsFactory::processSolrInplaceRestore_HandleSolrCloud(KJFileHeader& hdr,
                                                                              std::string& actualPath, bool& skip)
{
    RestoreCloudFileDetail detail;
    // Parsing may set skip as well; the caller acts on it after this handler returns.
    CYbError err = detail.ParseDummyFilePath(hdr.h_filename, skip);
    if (err.IsError()) {
        CYbError named = nameUnparsedSolrItem(hdr, err);
        return named.IsError() ? named.Push(FXLOC) : named;
    }
    if (detail.GetFileType() == kCloudFileKindWithVersions && (getOptions() & FSR_OPT_UNCONDITIONAL_OVERWRITE)) {
        // The file at that name, not what a link there leads to.
        struct stat st;
        ZbPathScope& scope = FsrObjectsJobState::forFactory(this)->scope(this);
        // A failing lstat, as for a file that does not exist yet, lets the restore go on. Only a
        // strictly newer file stops it; equal times pass. The cast through uint32_t keeps a
        // recorded time with the top bit set positive: 0x80000000 counts as 2147483648.
        if (scope.lstat(actualPath, &st) == 0 &&
            st.st_mtime > static_cast<time_t>(static_cast<uint32_t>(hdr.h_mtime))) {
            FSR_LOG(0, "Newer version exists for Solr file %s", actualPath.c_str());
            throw ClExceptError(FSR_ERR_NEWER_EXISTS);
        }
    }
    return CYbError::Success();
}

// Index items outside the cloud need no extra step, so the caller goes on with the path and skip
// flag exactly as the library gave them.
CYbError FsRestoreUnixObjectsFactory::processSolrInplaceRestore_HandleSolrIndex(KJFileHeader& /*hdr*/,
                                                                              std::string& /*actualPath*/,
                                                                              bool& /*skip*/)
{
    return CYbError::Success();
}

FsRestoreUnixObject* FsRestoreUnixObjectsFactory::CreateSolrDBRestoreFileObject(KJFileHeader* hdr)
{
    // The nothrow form returns null when memory runs out, which is turned into the factory's own
    // exception type below. Callers therefore do not get a null object.
    auto* object = new (std::nothrow) FSRestoreSolrDBFile(hdr, this);
    if (object == nullptr) {
        FSR_LOG(-1, "Failed to create restore object for the file [%s]", hdr->h_filename);
        throw ClExceptError(FSR_ERR_NO_MEMORY);
    }
    return object;
}
