// Stream handlers: plain answers until the stream road is in place, and a
// per-file result that counts the item.
#include "session/FqnRestore.h"

#include "control/FqnRestoreUNIX.h"
#include "platform/LogWriter.h"
#include "session/FsRestoreStatistics.h"

namespace {
void notActedOn(const char* what)
{
    FSR_LOG(-1, "%s is not available in this build; message not acted on", what);
}
}  // namespace

void FqnRestore::OnBufferPlFsHdr(void*, KJFileHeader*, FSRPreHeader*) { notActedOn("PL_FS_HDR"); }

void FqnRestore::OnBufferPlFsOptHdr(void*, int) { notActedOn("PL_FS_OPT_HDR"); }

void FqnRestore::OnBufferPlFsOptHdr2(void*, int) { notActedOn("PL_FS_OPT_HDR2"); }

void FqnRestore::OnBufferPlFsOptHdr3(void*, int) { notActedOn("PL_FS_OPT_HDR3"); }

void FqnRestore::OnBufferPlFsOptHdr4(void*, int) { notActedOn("PL_FS_OPT_HDR4"); }

void FqnRestore::OnBufferPlFsIndexHdr(void*, int) { notActedOn("PL_FS_INDEX_HDR"); }

void FqnRestore::OnBufferPlData(void*, int) { notActedOn("PL_DATA"); }

void FqnRestore::OnBufferPlFsEof(void*, KJFileHeader*) { notActedOn("PL_FS_EOF"); }

void FqnRestore::OnBufferPlFsReadErr(void*) { notActedOn("PL_FS_READ_ERR"); }

void FqnRestore::OnBufferPlHole(void*) { notActedOn("PL_HOLE"); }

void FqnRestore::HandleRestoreFileUpdate(const char* path, int error, FsRestoreObject* object,
                                         const std::string& stream)
{
    HandleRestoreFileUpdate(path, error, std::string(), object, stream);
}

// Counts the item; results lines and the full classification of result
// codes come with the stream road.

void FqnRestore::HandleRestoreFileUpdate(const char* path, int error, const std::string&, FsRestoreObject*,
                                         const std::string&)
{
    auto_lock guard(&m_unix->GetResultsLock(), true);
    if (m_stats) {
        if (error == 0)
            m_stats->fileSucceeded();
        else
            m_stats->fileFailed();
    }
    FSR_LOG(2, "Item [%s] ended with code 0x%x", path ? path : "", static_cast<unsigned>(error));
    ResetRestoreStatsCurFileSizeAndCompSize();
}
