/*
 * Answers for a tape back end that can reach no tape: opens and buffer returns are refused with
 * kNotAvailable, reads deliver nothing, and restore-head messages are logged and dropped.
 */
#include "archive/VTLDataHandler.h"

#include "common/FsrMessageCodes.h"
#include "platform/records/LogWriter.h"
#include "platform/proxy/ProxyRestore.h"

// VTLDataHandlerImpl::open calls this when it has no proxy, so that case logs and answers as the
// base does. A null args is logged as ids 0.
int VTLDataHandler::open(OpenArgs_t* args, OpenRet_t*, const GetAfileInfoRetFW_t& description)
{
    FSR_LOG(-1,
            "Archive file %llu (group %llu, object '%s') is on an IBM i virtual tape library; virtual-tape restores "
            "need the proxy channel to the IBM i client, which this client does not have (%s). The archive file "
            "cannot be opened.",
            static_cast<unsigned long long>(args ? args->archiveFileId : 0),
            static_cast<unsigned long long>(args ? args->archiveGroupId : 0), description.objectName.c_str(),
            m_proxy ? "proxy present but not supported" : "no proxy");
    return kNotAvailable;
}

int VTLDataHandler::readBuffer(ReadBufArgs_t*, ReadBufRet_t*)
{
    FSR_LOG(-1, "No virtual-tape archive file is open; nothing to read");
    return 0;
}

int VTLDataHandler::freeBuffer(FreeBufArgs_t*, FreeBufRet_t*)
{
    return kNotAvailable;
}

bool VTLDataHandler::handleRestoreHeadMessage(uint64_t code, zbsDatabuf*)
{
    FSR_LOG(2, "Virtual-tape back end: %s ignored, no tape archive file is open", ZBS_PRIM_STRING(code));
    return true;
}

CYbError VTLDataHandler::handleTapeMountMessage(ClTapeInfoMsg* request)
{
    // A null request gives an empty bar code, so the text then reads [L6]; bar code AB0001 reads
    // [AB0001L6].
    return FXErrorUtil::ErrorErrNo(FXLOC, 2, "Unable to identify volume for bar code [%sL6]",
                                   request ? request->currentTapeBarCode().c_str() : "");
}
