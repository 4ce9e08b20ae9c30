/*
 * Answers two queries about an archive file, its description and its copy, by looking up its id in
 * the store's catalogue. Each call builds its own ArchiveStore on the configured or default
 * directory, so nothing read from the catalogue is kept between calls. A failed lookup is logged
 * and returned as a positive errno-style code.
 */
#include "platform/store/ArMgrClientAPI.h"

#include "platform/store/ArchiveStore.h"
#include "platform/records/LogWriter.h"

#include <cerrno>

int ArMgrClientAPI::getAfileInfo(const GetAfileInfoArgsFW_t* args, GetAfileInfoRetFW_t* ret)
{
    if (args == nullptr || ret == nullptr)
        return EINVAL;
    ArchiveStore store(m_storeDir.empty() ? ArchiveStore::defaultDirectory() : m_storeDir);
    ArchiveCatalogEntry entry;
    CYbError err = store.findEntry(args->archiveFileId, entry);
    if (err.IsError()) {
        // An id the catalogue does not list is an answer; a catalogue that
        // cannot be read is a fault of the store, worth a line of its own.
        FSR_LOG(FXErrorUtil::IsErrNo(err, ENOENT) ? 2 : -1, "No description of archive file %llu: %s",
                static_cast<unsigned long long>(args->archiveFileId), err.AsString(eErrorOutputOneLine).c_str());
        // An error whose value is not positive becomes ENOENT, so a failed lookup can never return
        // 0 and pass for success.
        return err.GetValue() > 0 ? err.GetValue() : ENOENT;
    }
    GetAfileInfoRetFW_t out;
    out.archiveFileId = entry.id;
    out.archiveGroupId = entry.archiveGroupId;
    out.name = entry.name;
    out.objectName = entry.objectName;
    out.values[0] = entry.appType;
    out.values[1] = entry.copyId;
    // The request's job id is widened with its sign: -1 becomes 18446744073709551615, not
    // 4294967295.
    out.values[4] = entry.backupJobId != 0 ? entry.backupJobId : static_cast<uint64_t>(static_cast<int64_t>(m_jobId));
    *ret = out;
    return 0;
}

int ArMgrClientAPI::getAfileCopy(const GetAfileCopyArgs_t* args, GetAfileCopyRet_t* ret)
{
    if (args == nullptr || ret == nullptr)
        return EINVAL;
    *ret = GetAfileCopyRet_t();
    ArchiveStore store(m_storeDir.empty() ? ArchiveStore::defaultDirectory() : m_storeDir);
    ArchiveCatalogEntry entry;
    CYbError err = store.findEntry(args->archiveFileId, entry);
    if (err.IsError()) {
        const bool unlisted = FXErrorUtil::IsErrNo(err, ENOENT);
        ret->values[7] = unlisted ? 1 : 2;
        FSR_LOG(unlisted ? 2 : -1, "No copy of archive file %llu: %s",
                static_cast<unsigned long long>(args->archiveFileId), err.AsString(eErrorOutputOneLine).c_str());
        return err.GetValue() > 0 ? err.GetValue() : ENOENT;
    }
    ret->values[0] = entry.copyId;
    // A listed file with copy id 0 still returns 0, so the status must be looked at as well as the
    // return code.
    ret->values[7] = entry.copyId == 0 ? 1 : 0;
    return 0;
}
