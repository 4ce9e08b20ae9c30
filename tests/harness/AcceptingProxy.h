/*
 * Answers the proxy channel's calls without a client process, so a restore item can be driven
 * through it in a test. Calls that report a result end in the shared ok(), the setters have empty
 * bodies, and arguments are dropped. The status query is the exception and returns an error. As no
 * state is held, calls may come in any order and number; a derived channel that cares about order
 * has to record it itself.
 */
#pragma once
// A proxy channel that accepts every call and keeps nothing: the base of
// the test channels, which override only the calls they record or make
// fail. Like a client that sent none, it has no per-file status report.
#include "common/YbError.h"
#include "platform/proxy/ProxyRestore.h"

#include <cerrno>
#include <list>
#include <string>
#include <vector>

namespace fsrtest {

// getJobID, getFenwoldID and getAppId are not overridden here. RecordingChannel shows how a
// derived channel supplies them.
class AcceptingProxy : public ProxyRestore {
public:
    CYbError init(int32_t, int32_t, int32_t, long long, const std::string&, int) override { return ok(); }
    CYbError launchClient() override { return ok(); }
    CYbError acceptClient() override { return ok(); }
    CYbError prepareWithRestoreTask(const EvRstTask&) override { return ok(); }
    void setUnconditionalOverwrite(bool) override {}
    void setDoNotOverwrite(bool) override {}
    void setOverwriteWhenExists(bool) override {}
    void setMBRFlag(const std::string&) override {}
    void setObjectDiffFlag(const std::string&) override {}
    void setTargetASP(const std::string&) override {}
    void setRestoreOptions(unsigned long) override {}
    CYbError sendJobStart() override { return ok(); }
    CYbError sendSourceFilters() override { return ok(); }
    CYbError addSourceDestination(const std::string&, const std::string&) override { return ok(); }
    // Reports success without touching the list, so the caller goes on with what it already held.
    CYbError getFiltersFor(const std::string&, std::list<std::string>*) override { return ok(); }
    CYbError registerUnmodifiedPreHeader(const std::string&) override { return ok(); }
    CYbError registerPreHeader(bool, const std::string&) override { return ok(); }
    CYbError registerArchiveContentEntry(const std::string&) override { return ok(); }
    CYbError setKjHeader(const KJFileHeader&) override { return ok(); }
    CYbError setOptHeader(const uint8_t*, size_t) override { return ok(); }
    CYbError sendHeader() override { return ok(); }
    CYbError sendArchvieEntries() override { return ok(); }
    CYbError sendData(const uint8_t*, size_t) override { return ok(); }
    CYbError sendGoodEOF() override { return ok(); }
    CYbError sendBadEOF() override { return ok(); }
    void registerVTLDataHandler(VTLDataHandler*) override {}
    void unRegisterVTLDataHandler() override {}
    CYbError tapeRestore(const std::vector<std::string>&, const std::vector<std::string>&,
                         const std::vector<int64_t>&, uint64_t, IBMiSAVCommandType, const std::string&,
                         const std::list<std::string>&) override
    {
        return ok();
    }
    CYbError tapeClose() override { return ok(); }
    CYbError serveClient() override { return ok(); }
    CYbError onCloseArchive() override { return ok(); }
    CYbError sendJobComplete() override { return ok(); }
    // ENOENT stands for "no report". The output arguments are not written and must not be read
    // after this answer.
    CYbError getFileRestoreStatusInfo(std::string&, int32_t&, std::string&, uint64_t&) override
    {
        return FXErrorUtil::ErrorErrNo(FXLOC, ENOENT, "none");
    }

protected:
    // Protected so that derived channels can give the same answer for calls they record but do not
    // fail.
    static CYbError ok() { return CYbError::Success(); }
};

}  // namespace fsrtest
