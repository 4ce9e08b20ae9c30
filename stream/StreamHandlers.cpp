// Optional headers that this platform ignores or that later parts of the
// stream road handle.
#include "session/FqnRestore.h"

#include "platform/LogWriter.h"

namespace {
void notActedOn(const char* what)
{
    FSR_LOG(-1, "%s is not available in this build; message not acted on", what);
}
}  // namespace

void FqnRestore::OnBufferPlFsOptHdr2(void*, int) { notActedOn("PL_FS_OPT_HDR2"); }

void FqnRestore::OnBufferPlFsOptHdr3(void*, int)
{
    FSR_LOG(0, "WARNING:  Ignoring PL_FS_OPT_HDR3 buffer as not relevant on Unix.");
}

void FqnRestore::OnBufferPlFsOptHdr4(void*, int)
{
    FSR_LOG(0, "WARNING:  Ignoring PL_FS_OPT_HDR4 buffer as not relevant on Unix.");
}
