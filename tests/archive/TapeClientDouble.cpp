/*
 * Plays the client's side of a tape restore: each pair of drive and sequence number names one
 * item, which is read from the mounted volume, followed onto later volumes and written to a file.
 * Each outcome goes into two lists under one mutex, one kept for the test and one drained by the
 * status calls. Serving the client blocks until a close or the end of the job sets a flag under
 * that same mutex, so these calls may come from different threads.
 */
#include "archive/TapeClientDouble.h"

#include "platform/store/TapeDriveReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

namespace fsrtest {

void TapeClientDouble::restoreFrom(const std::string& drive, int64_t sequence)
{
    TapeDriveReader& reader = GetTapeDriveReader();
    ClientFileStatus st;
    TapeFile file;
    std::string why;
    if (!reader.readTapeFile(drive, static_cast<uint64_t>(sequence), file, why)) {
        // An unreadable item still leaves a status, with an empty name and the reader's text as
        // the reason, so the failure shows up when the statuses are drained.
        st.status = EIO;
        st.reason = why;
        std::lock_guard<std::mutex> g(m_mu);
        m_statuses.push_back(st);
        m_unreported.push_back(st);
        return;
    }
    st.name = file.name;
    std::vector<uint8_t> bytes = file.data;
    while (file.continued) {
        // The item goes on at the first file of the next volume: the client
        // asks for it over the channel, as the real one does.
        const std::string barcode = file.nextBarcode.substr(0, file.nextBarcode.size() - 2);
        {
            // The lock ends before the mount request, so back-end code running inside that request
            // can call this class's locking methods without a deadlock.
            std::lock_guard<std::mutex> g(m_mu);
            m_mounts.push_back(barcode);
        }
        ClTapeInfoMsg request(barcode);
        CYbError err = handler.load() ? handler.load()->handleTapeMountMessage(&request)
                                      : FXErrorUtil::ErrorErrNo(FXLOC, ENODEV, "no back end");
        uint64_t first = 0;
        // A mount counts only if the drive now holds the full barcode. The request carried it
        // without the last two characters: ABC123 for ABC123L6.
        if (err.IsError() || reader.mountedBarcode(drive) != file.nextBarcode ||
            !reader.firstSequence(drive, first, why) || !reader.readTapeFile(drive, first, file, why)) {
            st.status = EIO;
            st.reason = err.IsError() ? err.GetText() : why;
            break;
        }
        bytes.insert(bytes.end(), file.data.begin(), file.data.end());
    }
    // An item that broke off between volumes has a status by now, so no partial file is written
    // for it.
    if (st.status == 0) {
        std::string flat = st.name;
        for (char& c : flat)
            c = c == '/' ? '_' : c;
        const std::string target = m_dest + "/" + flat;
        // O_NOFOLLOW makes the open fail if the target is a symbolic link.
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            st.status = EIO;
        if (fd >= 0)
            ::close(fd);
        st.size = bytes.size();
    }
    std::lock_guard<std::mutex> g(m_mu);
    m_statuses.push_back(st);
    m_unreported.push_back(st);
}

CYbError TapeClientDouble::tapeRestore(const std::vector<std::string>& drives, const std::vector<std::string>& tapes,
                                       const std::vector<int64_t>& sequences, uint64_t flags,
                                       IBMiSAVCommandType command, const std::string& path,
                                       const std::list<std::string>& filters)
{
    RecordingProxy::tapeRestore(drives, tapes, sequences, flags, command, path, filters);
    // The client works on its own thread; its mount requests reach the back
    // end from there.
    std::thread client([&] {
        for (size_t s = 0; s < drives.size() && s < sequences.size(); ++s)
            restoreFrom(drives[s], sequences[s]);
    });
    // The join keeps the captured arguments valid and has every status stored before the return. A
    // failed item shows in its status, not in this call's result.
    client.join();
    return {};
}

void TapeClientDouble::wake()
{
    m_cv.notify_all();
}

CYbError TapeClientDouble::tapeClose()
{
    RecordingProxy::tapeClose();
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_closed = true;
    }
    wake();
    return {};
}

CYbError TapeClientDouble::onCloseArchive()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_over = true;
    }
    wake();
    return {};
}

CYbError TapeClientDouble::sendJobComplete()
{
    RecordingProxy::sendJobComplete();
    return onCloseArchive();
}

CYbError TapeClientDouble::serveClient()
{
    std::unique_lock<std::mutex> lk(m_mu);
    while (!m_closed && !m_over) {
        // The 20 ms limit is what gets jobStopped polled, since a stop seen only there notifies
        // nobody. The callback runs with m_mu held, so it must not call a method that locks it.
        m_cv.wait_for(lk, std::chrono::milliseconds(20));
        if (!m_closed && jobStopped && jobStopped())
            m_over = true;
    }
    // A close wins over the end of the job and is used up here, so the next call waits for a close
    // of its own.
    if (m_closed) {
        m_closed = false;
        return {};
    }
    return FXErrorUtil::ErrorErrNo(FXLOC, ECANCELED, "the job is over");
}

CYbError TapeClientDouble::getFileRestoreStatusInfo(std::string& name, int32_t& status, std::string& reason,
                                                    uint64_t& size)
{
    std::lock_guard<std::mutex> g(m_mu);
    // Each status is handed out once, oldest first, and ENOENT marks the end of the list.
    if (m_unreported.empty())
        return FXErrorUtil::ErrorErrNo(FXLOC, ENOENT, "no status left");
    name = m_unreported.front().name;
    status = m_unreported.front().status;
    reason = m_unreported.front().reason;
    size = m_unreported.front().size;
    m_unreported.pop_front();
    return {};
}

std::vector<ClientFileStatus> TapeClientDouble::statuses() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_statuses;
}

std::vector<std::string> TapeClientDouble::mountRequests() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_mounts;
}

} // namespace fsrtest
