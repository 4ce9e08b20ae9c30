/*
 * Closes a file of a Solr index restore and, for a metadata file restored in place, feeds its
 * content to the session's index library and deletes it. closeObject first lets the base class
 * finish the file, and only if that succeeds calls CheckAndUpdateMetadata, which takes the kind of
 * file from the path recorded in the header. An update that fails also fails the item.
 */
#include "objects/FSRestoreSolrDBFile.h"

#include "factory/FsRestoreUnixObjectsFactory.h"
#include "platform/records/LogWriter.h"
#include "platform/apps/SolrIndexApi.h"
#include "platform/host/ZbPathScope.h"
#include "session/FqnRestore.h"

#include <cerrno>
#include <cstring>

namespace {
constexpr uint64_t kTroubleshootingContent = 0x10000000000ULL;
}

FSRestoreSolrDBFile::FSRestoreSolrDBFile(KJFileHeader* header, FsRestoreUnixObjectsFactory* factory)
    : FsRestoreFile(header, factory), _header(header)
{
}

FSRestoreSolrDBFile::~FSRestoreSolrDBFile() = default;

int FSRestoreSolrDBFile::closeObject()
{
    if (_dontRestore)
        return 1;
    if (FsRestoreFile::closeObject() == 0)
        return 0;
    FqnRestore* s = session();
    // In these two kinds of restore the file simply stays where it was restored, and no index is
    // touched.
    const bool outOfPlace = _factory && (_factory->getOptions() & FSR_OPT_OUT_OF_PLACE);
    if (outOfPlace || (s && s->IsSolrCloudRestore()))
        return 1;
    const CYbError err = CheckAndUpdateMetadata();
    if (err.IsError()) {
        FSR_LOG(-1, "Failed to update the meta data. Error [%s]", err.AsString(eErrorOutputOneLine).c_str());
        // The stream handlers count the item by the error code alone: a
        // core left without its metadata is no item restored.
        if (getErr() == 0)
            setErr(0x1700003e);
        return 0;
    }
    return 1;
}

CYbError FSRestoreSolrDBFile::CheckAndUpdateMetadata()
{
    // The length is bounded by the array, so a recorded name that fills h_filename without a
    // closing NUL is not read past its end.
    const std::string recorded(_header->h_filename, strnlen(_header->h_filename, sizeof _header->h_filename));
    RestoreFileDetail detail;
    CYbError err = detail.ParseDummyFilePath(recorded, false);
    if (err.IsError()) {
        if (_header->h_platform_flags & kTroubleshootingContent) {
            FSR_LOG(3, "The current file [%s] is a troubleshooting content", recorded.c_str());
            return CYbError::Success();
        }
        FSR_LOG(-1, "Failed to parse the dummy path [%s]. Error [%s].", recorded.c_str(),
                err.AsString(eErrorOutputOneLine).c_str());
        return err;
    }
    if (detail.GetFileType() != kMetadataFileKind)
        return CYbError::Success();
    if (_factory && (_factory->getOptions() & FSR_OPT_OUT_OF_PLACE))
        return CYbError::Success();

    FqnRestore* s = session();
    std::shared_ptr<IDBBackup> db = s ? s->GetSolrIndexDB() : nullptr;
    // No session, no database and a database of another type all give a null pointer here, so the
    // one test below covers the three.
    auto* index = dynamic_cast<CSolrIndexApi*>(db.get());
    if (index == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 14, "the job has no index database to update");
    FSR_LOG(3, "Updating the metadata from the file [%s]", _realName.c_str());
    // A failed update returns before the unlink, so the metadata file stays on disk. A failed
    // unlink is only logged, because the index has been updated by then.
    err = index->UpdateMetadataFromFile(_realName, true);
    if (err.IsError())
        return err.Push(FXLOC);
    // Removed where it was restored, never through a link.
    if (scope().unlink(_realName) != 0)
        FSR_LOG(-1, "Failed to remove the metadata file [%s]. Error [%s]", _realName.c_str(), std::strerror(errno));
    return CYbError::Success();
}
