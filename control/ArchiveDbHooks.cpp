// The database hooks the archive road calls. The database restore support
// replaces them; until it is in place they behave as for a job that is not
// a database restore.
#include "session/FqnRestore.h"

#include "platform/LogWriter.h"

int FqnRestore::CheckAndDoRevertForDB(FSROpenArchive* request, bool& consumed)
{
    consumed = false;
    if (request == nullptr) {
        FSR_LOG(-1, "Invalid argument: FSROpenArchive is NULL");
        return -1;
    }
    const uint64_t appType = getAppType();
    if (appType == 0x68 || appType == 0x7d)
        FSR_LOG(0, "Snapshot revert of database restores is not available in this build; restoring from the archive");
    return 0;
}
