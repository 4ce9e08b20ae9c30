// Optional headers that this platform ignores.
#include "session/FqnRestore.h"

#include "platform/records/LogWriter.h"

// Neither handler reads its arguments or changes restore state, so such a header leaves only a log
// line.
void FqnRestore::OnBufferPlFsOptHdr3(void*, int)
{
    FSR_LOG(0, "WARNING:  Ignoring PL_FS_OPT_HDR3 buffer as not relevant on Unix.");
}

void FqnRestore::OnBufferPlFsOptHdr4(void*, int)
{
    FSR_LOG(0, "WARNING:  Ignoring PL_FS_OPT_HDR4 buffer as not relevant on Unix.");
}
