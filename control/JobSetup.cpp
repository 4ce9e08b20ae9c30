// Set-parameters, source paths, the results file and progress reports:
// plain answers until job setup is in place.
#include "session/FqnRestore.h"

#include "platform/LogWriter.h"

namespace {
void notActedOn(const char* what)
{
    FSR_LOG(-1, "%s is not available in this build; message not acted on", what);
}
}  // namespace

void FqnRestore::sortPathnames(FSRSrcPath*) {}

void FqnRestore::sortPathnamesCase(FSRSrcPath*) {}

int FqnRestore::openResultsFile() { return -1; }

bool FqnRestore::OnMsgSetParams(FSRSetParams*)
{
    notActedOn("FSR_MSG_SET_PARAMS");
    return false;
}

bool FqnRestore::OnMsgSrcPath(FSRSrcPath*)
{
    notActedOn("FSR_MSG_SRC_PATH");
    return false;
}

void FqnRestore::updateRestoreProgress(int) {}

void FqnRestore::SendRestoreProgress(int) {}

void FqnRestore::PopulateRestoreProgress_5_9(int, FSRProgressReport_5_9&) {}

void FqnRestore::SendRestoreProgress_5_9(int) {}

void FqnRestore::PopulateRestoreProgress_11_14(int, FSRProgressReport_11_14&) {}

void FqnRestore::SendRestoreProgress_11_14(int) {}
