#pragma once
// A test double of the proxy channel that plays the IBM i client: a tape
// restore reads the item at its sequence number from the volume in the
// named drive (through the real TapeDriveReader), asks the back end for the
// next volume when the item goes on there, writes the item into a
// destination directory (its name with '/' as '_') and keeps a status per file. Serving the client ends when the
// archive is closed, the job is over or the test stops it.
#include "archive/VtlFixture.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace fsrtest {

struct ClientFileStatus {
    std::string name;
    int32_t status = 0; // 0 restored, else errno of the failure
    std::string reason;
    uint64_t size = 0;
};

class TapeClientDouble : public RecordingProxy {
public:
    explicit TapeClientDouble(std::string destination) : m_dest(std::move(destination)) {}

    CYbError tapeRestore(const std::vector<std::string>& drives, const std::vector<std::string>& tapes,
                         const std::vector<int64_t>& sequences, uint64_t flags, IBMiSAVCommandType command,
                         const std::string& path, const std::list<std::string>& filters) override;
    CYbError tapeClose() override;
    CYbError serveClient() override;
    CYbError onCloseArchive() override;
    CYbError sendJobComplete() override;
    CYbError getFileRestoreStatusInfo(std::string& name, int32_t& status, std::string& reason,
                                      uint64_t& size) override;

    std::vector<ClientFileStatus> statuses() const;
    // How the channel learns that the job stopped (the session's stop, its
    // fatal error); serving the client ends then, as the channel's does.
    std::function<bool()> jobStopped;
    // Mount requests the client made, by barcode (without "L6").
    std::vector<std::string> mountRequests() const;

private:
    void restoreFrom(const std::string& drive, int64_t sequence);
    void wake();

    std::string m_dest;
    mutable std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_closed = false;
    bool m_over = false;
    std::vector<ClientFileStatus> m_statuses;
    std::deque<ClientFileStatus> m_unreported;
    std::vector<std::string> m_mounts;
};

} // namespace fsrtest
