#pragma once
// The virtual-tape back end of the archive facade, chosen for archive files
// named "IBMVTL". The data never passes through this engine: the back end
// maps each requested item to tapes and tape sequence numbers, mounts the
// volumes, and has the IBM i client restore from the drives over the proxy
// channel (archive/VTLDataHandlerImpl.h). This base is what a facade without
// the road gets: it refuses every open with kNotAvailable.
#include "common/YbError.h"
#include "platform/store/ArMgrClientAPI.h"
#include "platform/store/ZBArchive.h"

#include <cstdint>

class ClTapeInfoMsg;
class ProxyRestore;
struct zbsDatabuf;

class VTLDataHandler {
public:
    static constexpr int kNotAvailable = 0x10000002;

    // The working back end (VTLDataHandlerImpl); null when memory is short.
    static VTLDataHandler* Create(ProxyRestore* proxy);
    virtual ~VTLDataHandler() = default;

    virtual int open(OpenArgs_t* args, OpenRet_t* ret, const GetAfileInfoRetFW_t& description);
    // Nothing is ever open: no buffer (0).
    virtual int readBuffer(ReadBufArgs_t* args, ReadBufRet_t* ret);
    virtual int freeBuffer(FreeBufArgs_t* args, FreeBufRet_t* ret);
    // With no tape archive open there is nothing to act on: the message is
    // logged and counts as handled.
    virtual bool handleRestoreHeadMessage(uint64_t code, zbsDatabuf* data);
    // The IBM i client asks, through the proxy channel, for the volume whose
    // barcode the request names. With no tape archive open: errno-kind 2.
    virtual CYbError handleTapeMountMessage(ClTapeInfoMsg* request);
    // The job stops: waits for drives and retries end at once.
    virtual void stop() {}

protected:
    explicit VTLDataHandler(ProxyRestore* proxy) : m_proxy(proxy) {}

private:
    ProxyRestore* m_proxy;
};
