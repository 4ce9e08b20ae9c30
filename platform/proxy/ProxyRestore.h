#pragma once
// platform/proxy/: the outside side of proxy restores: the channel to a client
// that restores its own data, its wire form, the IBM i client, the client
// manager and client-file records.

// The proxy restore channel: for a destination client that restores its own
// data (IBM i, OpenVMS), the engine does not write items locally but drives
// that client over this channel. The interface is what the session, the
// virtual-tape back end and the proxy restore objects call; the channel's
// framing and the client manager live with its implementation.
#include "common/YbError.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <utility>
#include <string>
#include <vector>

struct KJFileHeader;
class VTLDataHandler;
class EvRstTask;

// IBM i save command of a virtual-tape item (bit 0x10: private authorities).
typedef int32_t IBMiSAVCommandType;

// A tape-mount request of the IBM i client: it needs the volume whose
// barcode (without the "L6" media suffix) it names.
class ClTapeInfoMsg {
public:
    explicit ClTapeInfoMsg(std::string barcode = std::string()) : m_barcode(std::move(barcode)) {}
    const std::string& currentTapeBarCode() const { return m_barcode; }

private:
    std::string m_barcode;
};

class Proxy {
public:
    virtual ~Proxy() = default;
    virtual long long getJobID() const = 0;
    virtual int32_t getFenwoldID() const = 0;
    virtual int32_t getAppId() const = 0;
};

class ProxyRestore : public Proxy {
public:
    // Connection (initialisation data): connect to the client's command
    // launcher, launch the restore program there, accept its connection.
    virtual CYbError init(int32_t fenwoldId, int32_t appId, int32_t destClientId, long long jobId,
                          const std::string& address, int port) = 0;
    virtual CYbError launchClient() = 0;
    virtual CYbError acceptClient() = 0;
    virtual CYbError prepareWithRestoreTask(const EvRstTask& task) = 0;

    // Job start (set-parameters): values kept for the job-start message.
    virtual void setUnconditionalOverwrite(bool on) = 0;
    virtual void setDoNotOverwrite(bool on) = 0;
    virtual void setOverwriteWhenExists(bool on) = 0;
    virtual void setMBRFlag(const std::string& value) = 0;
    virtual void setObjectDiffFlag(const std::string& value) = 0;
    virtual void setTargetASP(const std::string& value) = 0;
    virtual void setRestoreOptions(unsigned long options) = 0;
    virtual CYbError sendJobStart() = 0;
    virtual CYbError sendSourceFilters() = 0;
    virtual CYbError addSourceDestination(const std::string& source, const std::string& destination) = 0;
    virtual CYbError getFiltersFor(const std::string& path, std::list<std::string>* filters) = 0;

    // Items sent one by one (proxy restore objects).
    virtual CYbError registerUnmodifiedPreHeader(const std::string& name) = 0;
    virtual CYbError registerPreHeader(bool first, const std::string& name) = 0;
    virtual CYbError registerArchiveContentEntry(const std::string& path) = 0;
    virtual CYbError setKjHeader(const KJFileHeader& header) = 0;
    virtual CYbError setOptHeader(const uint8_t* data, size_t length) = 0;
    virtual CYbError sendHeader() = 0;
    virtual CYbError sendArchvieEntries() = 0;
    virtual CYbError sendData(const uint8_t* data, size_t length) = 0;
    virtual CYbError sendGoodEOF() = 0;
    virtual CYbError sendBadEOF() = 0;
    // Waits until the client has finished every item whose end it was sent,
    // so that their status reports are queued; `lastItemReports` is the
    // number it made for the item that ended last (0: the client did not
    // know that item). An error when the client is gone, the job stopped or
    // the wait timed out. A channel without item ends has nothing to wait for.
    virtual CYbError waitForItemReports(uint32_t& lastItemReports)
    {
        lastItemReports = 0;
        return CYbError::Success();
    }

    // Virtual-tape restores: the client restores from tapes mounted in drives.
    virtual void registerVTLDataHandler(VTLDataHandler* handler) = 0;
    virtual void unRegisterVTLDataHandler() = 0;
    virtual CYbError tapeRestore(const std::vector<std::string>& drives, const std::vector<std::string>& tapes,
                                 const std::vector<int64_t>& sequences, uint64_t flags, IBMiSAVCommandType command,
                                 const std::string& path, const std::list<std::string>& filters) = 0;
    virtual CYbError tapeClose() = 0;
    // Returns once the client has finished the virtual-tape restore, or with
    // an error when the job stops or the client's connection drops.
    virtual CYbError serveClient() = 0;

    // End of the job.
    virtual CYbError onCloseArchive() = 0;
    // A stop: ends the client wait under way and every later one, so that a
    // stop landing just before a wait begins is not lost.
    virtual CYbError stopServing() { return onCloseArchive(); }
    virtual CYbError sendJobComplete() = 0;
    // Hands out the client's per-file status reports one at a time; an error
    // when none is left.
    virtual CYbError getFileRestoreStatusInfo(std::string& name, int32_t& status, std::string& reason,
                                              uint64_t& size) = 0;
};

// The channel the session creates for a proxy-client destination. Tests
// install their own maker; without one the local channel is made.
ProxyRestore* CreateProxyRestore();
void SetProxyRestoreMaker(std::function<ProxyRestore*()> maker);
