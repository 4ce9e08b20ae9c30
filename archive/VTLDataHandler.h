#pragma once
// The virtual-tape back end of the archive facade, chosen for archive files
// named "IBMVTL". Tape restores of IBM i data need the proxy channel to the
// IBM i client, which this client does not have: the back end refuses every
// open with kNotAvailable and says so in the log.
#include "common/YbError.h"
#include "platform/ArMgrClientAPI.h"
#include "platform/ZBArchive.h"

#include <cstdint>

class ClTapeInfoMsg;
class ProxyRestore;
struct zbsDatabuf;

class VTLDataHandler {
public:
    static constexpr int kNotAvailable = 0x10000002;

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

protected:
    explicit VTLDataHandler(ProxyRestore* proxy) : m_proxy(proxy) {}

private:
    ProxyRestore* m_proxy;
};
