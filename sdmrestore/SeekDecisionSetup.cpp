// The seek-decision set-up at archive open and the version-10 seek
// handlers. The seek decisions themselves (which files need no restore)
// come with their own work; until then no decision object is made and the
// version-10 arrays are not acted on.
#include "session/FqnRestore.h"

#include "platform/LogWriter.h"
#include "session/FsRestoreStatistics.h"

#include <exception>

bool FqnRestore::EnableRestoreOptimization()
{
    // The seek decisions would count into the statistics from the
    // processing thread while the pipeline reader counts too.
    if (m_stats) {
        try {
            m_stats->switchMultiThreadModeOn();
        } catch (const std::exception& e) {
            FSR_LOG(-1, "Cannot switch the statistics to multi-thread mode: %s", e.what());
        }
    }
    FSR_LOG(2, "No seek-decision object in this build; every seek entry is forwarded");
    return false;
}

namespace {
void notActedOn(const char* what)
{
    FSR_LOG(-1, "%s is not available in this build; message not acted on", what);
}
}  // namespace

bool FqnRestore::OnMsgSeekToOffset10(FSRSeekArchiveArray_10*)
{
    notActedOn("FSR_MSG_SEEK_TO_OFFSET_10");
    return false;
}

bool FqnRestore::OnMsgSeekToOffset10V2(FSRSeekArchiveArray_10_V2*)
{
    notActedOn("FSR_MSG_SEEK_TO_OFFSET_10_V2");
    return false;
}
