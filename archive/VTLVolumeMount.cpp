/*
 * Mounts tape volumes for the streams through the media manager and records the volume, drive and
 * reservation of each stream. Seeks and the client's requests by bar code both end in mountLocked,
 * which unloads the stream's current volume and then tries the new one until it is mounted or the
 * attempts run out. The media-manager client and the media-agent name are kept for later mounts
 * once obtained. The state lock is held throughout, waits included, so a handler runs one mount at
 * a time, and the stop signal is what cuts a wait short.
 */
#include "archive/VTLDataHandlerImpl.h"

#include "platform/messaging/DemangleHostName.h"
#include "platform/records/LogWriter.h"
#include "platform/apps/ZBClient.h"
#include "platform/records/ZBPlatformInfo.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <new>

#define VTLLOC FXCodeLocation("VTLDataHandler", __func__, __LINE__)

namespace {

constexpr uint64_t kUnloadTimeoutMs = 300 * 1000;
constexpr uint64_t kUnloadPollMs = 5000;
constexpr uint64_t kWrongDrivePauseMs = 500;
constexpr uint64_t kAfterMountPauseMs = 1000;

// Decides between waiting and failing: 251 leads to another attempt if one is left, while a code
// not listed ends the mount at once.
constexpr int32_t kRetryCodes[] = {251,  256,  270,  271,   276,   279,   280,   284,   292,   295,
                                   296,  300,  312,  330,   340,   349,   457,   793,   803,   806,
                                   807,  812,  813,  814,   822,   897,   1500,  2002,  20001, 20002,
                                   20004, 20005, 20006, 20007, 20038, 20046, 41007};

// 1 and 1000 are kept, 0 and 1001 give the fallback. A negative setting, converted to unsigned, is
// far above 1000 and gives it too.
uint64_t bounded(uint64_t value, uint64_t fallback)
{
    return value == 0 || value > 1000 ? fallback : value;
}

void lastError(int32_t& code, std::string& text)
{
    char buf[256];
    ZBMMbase::GetLastError(code, buf, sizeof buf);
    text = buf;
}

} // namespace

bool shouldRetryMountOnError(int32_t code)
{
    return std::find(std::begin(kRetryCodes), std::end(kRetryCodes), code) != std::end(kRetryCodes);
}

VTLMountLimits VTLMountLimits::fromSettings()
{
    VTLMountLimits l;
    l.maxRetry = bounded(ZBPI_MediaAgent::getDMMaxMountRetry(true), 15);
    l.retrySleepMinutes = bounded(ZBPI_MediaAgent::getDMMaxRetrySleepTime(true), 2);
    // The fallback 0 stands for "not set": retrySleepMs then uses the minutes, and 2 of them give
    // 120000 ms.
    l.retrySleepSeconds = bounded(ZBPI_MediaAgent::getDMRetrySleepSeconds(), 0);
    return l;
}

const VTLMountLimits& VTLMountLimits::process()
{
    static std::once_flag once;
    static VTLMountLimits limits;
    std::call_once(once, [] {
        limits = fromSettings();
        FSR_LOG(0, "Using max mount retry value [%lu]", static_cast<unsigned long>(limits.maxRetry));
        if (limits.retrySleepSeconds)
            FSR_LOG(0, "Using mount retry sleep time [%lu] seconds.",
                    static_cast<unsigned long>(limits.retrySleepSeconds));
        else
            FSR_LOG(0, "Using max mount retry sleep time [%lu] minutes.",
                    static_cast<unsigned long>(limits.retrySleepMinutes));
    });
    return limits;
}

void VTLDataHandlerImpl::setMountLimits(const VTLMountLimits& limits)
{
    std::lock_guard<std::recursive_mutex> g(m_state);
    m_limits = limits;
    m_haveLimits = true;
}

const VTLMountLimits& VTLDataHandlerImpl::limits()
{
    // The caller holds the state lock, since the reference may point to m_limits, which
    // setMountLimits changes under it.
    return m_haveLimits ? m_limits : VTLMountLimits::process();
}

CYbError VTLDataHandlerImpl::getZBMMreserveMount(ZBMMreserveMount*& client)
{
    // Builds the instance, then the client on top of it. If the client fails, the instance stays
    // and the next call starts from there. The pointer handed out remains owned by m_reserveMount.
    std::lock_guard<std::recursive_mutex> g(m_state);
    if (!m_instance) {
        const long long jobId = m_proxy ? m_proxy->getJobID() : 0;
        MLMMessageInstance* instance = new (std::nothrow) MLMMessageInstance(jobId);
        if (instance == nullptr)
            return FXErrorUtil::ErrorWin32(VTLLOC, 14, "failed allocate MLMMessageInstance");
        std::shared_ptr<MLMMessageInstance> held(instance);
        // An instance that did not initialise is not kept: the next mount
        // tries again instead of working over it.
        if (held->Init(2, nullptr) != 0)
            return FXErrorUtil::ErrorEventMessage(VTLLOC, 0x28000014);
        held->setContextId(jobId);
        FSR_LOG(3, "Initialized MLMMessageInstance with context %ld", static_cast<long>(jobId));
        m_instance = held;
    }
    if (!m_reserveMount) {
        // Takes a bare pointer to the instance, which must outlive it; m_instance is declared
        // earlier in the class and so is destroyed later.
        ZBMMreserveMount* mm = new (std::nothrow) ZBMMreserveMount(m_instance.get());
        if (mm == nullptr)
            return FXErrorUtil::ErrorWin32(VTLLOC, 14, "failed allocate ZBMMreserveMount");
        m_reserveMount.reset(mm);
    }
    client = m_reserveMount.get();
    return CYbError::Success();
}

void VTLDataHandlerImpl::setMediaAgentName(int volumeId)
{
    // Goes from the volume to its medium, the medium's library and that library's host, or to the
    // media group's agent if there is no host. Needs m_instance, so getZBMMreserveMount has to run
    // first. If no client matches, m_mediaAgent stays empty and the next mount tries again.
    ZBMMvolInfo vol(volumeId, m_instance.get());
    const int status = vol.getStatus();
    const int32_t mediaId = vol.getMediaID();
    ZBMMmedInfo medium(mediaId, 2);
    LibIdInfo library;
    medium.getLibForMedia(mediaId, library);
    FSR_LOG(5, "LibForMedia(%d) is %d:%s) status %d", mediaId, library.id, library.name.c_str(), status);
    std::string agent;
    ZBMMlibInfo lib(library.id, m_instance.get());
    if (lib.getHost() != nullptr) {
        agent = lib.getHost();
        FSR_LOG(0, "For volume %d libraryId is %d and MA [%s]", volumeId, library.id, agent.c_str());
    } else {
        ZBMMmediaGroupOps group(vol.getMediaGroupID(), m_instance.get());
        agent = group.getMedAgentName();
        FSR_LOG(0, "For volume %d media group is %d and MA [%s]", volumeId, vol.getMediaGroupID(), agent.c_str());
    }
    uint64_t id = 0;
    // The agent is looked up with 2 first, and with 1 only if that gave no id; the second lookup
    // also requires a positive id.
    ZBClient byHost(agent, 2, 0, nullptr);
    if (byHost.getClientId(id, nullptr) != 0)
        id = 0;
    FSR_LOG(3, "For MA %s client is %ld", agent.c_str(), static_cast<long>(id));
    const ZBClient* found = id != 0 ? &byHost : nullptr;
    ZBClient byName(agent, 1, 0, nullptr);
    if (found == nullptr && byName.getClientId(id, nullptr) == 0 && static_cast<int64_t>(id) > 0)
        found = &byName;
    if (found == nullptr)
        return;
    std::string mangled;
    found->getNetworkHostName(mangled);
    FSR_LOG(0, "Media Agent (%lu) name is [%s]", static_cast<unsigned long>(id), mangled.c_str());
    std::string address, host;
    int a = 0, b = 0;
    DemangleHostName(mangled, address, host, a, b);
    m_mediaAgent = host;
    FSR_LOG(0, "Media Agent (%lu) name is [%s] from [%s]", static_cast<unsigned long>(id), m_mediaAgent.c_str(),
            agent.c_str());
}

CYbError VTLDataHandlerImpl::mountVolume(int stream, int volumeId, bool exchange)
{
    // The mutex has to be recursive: mountLocked calls getZBMMreserveMount, which locks it again.
    std::lock_guard<std::recursive_mutex> g(m_state);
    return mountLocked(stream, volumeId, exchange);
}

CYbError VTLDataHandlerImpl::unloadCurrent(VTLStreamInfo& s, ZBMMreserveMount* mm, bool exchange, int newVolume)
{
    // Without exchange the reservation is released first and forgotten at the end; with exchange
    // it is kept and then moved to newVolume. Failed media-manager calls are only logged. A drive
    // still occupied after five minutes, or a stop, is an error and leaves the volume on record as
    // mounted.
    WaitClock& clock = GetWaitClock();
    int32_t code = 0;
    std::string text;
    FSR_LOG(0, "Request release current volume %d in drive %d on MA [%s].", s.mountedVolume, s.driveId, mediaAgent());
    if (!exchange) {
        int r = mm->releaseVol(mediaAgent(), s.mountedVolume, s.reservationId);
        if (r == 0) {
            FSR_LOG(3, "Volume %d with reservation %d is released", s.mountedVolume, s.reservationId);
        } else {
            lastError(code, text);
            FSR_LOG(-1, "Release Volume reported : %d:%d : %s", r, code, text.c_str());
        }
    }
    const uint64_t deadline = clock.nowMs() + kUnloadTimeoutMs;
    for (;;) {
        FSR_LOG(0, "Request unmount current volume %d in drive %d on MA [%s].", s.mountedVolume, s.driveId,
                mediaAgent());
        int r = mm->unmountVTLVol(mediaAgent(), s.mountedVolume, s.driveId, 7, s.reservationId);
        if (r != 0) {
            lastError(code, text);
            FSR_LOG(-1, "Unmount reported : %d:%d : %s", r, code, text.c_str());
        }
        // The state of the drive decides, not r: an unmount that reported an error still counts
        // once the drive is empty, and an accepted one is repeated until it is.
        const bool occupied = ZBMMdriveInfo(s.driveId, 2).isDriveOccupied() != 0;
        FSR_LOG(3, "Driver is %s", occupied ? "occupied" : "empty");
        if (!occupied)
            break;
        if (clock.nowMs() > deadline)
            return FXErrorUtil::ErrorErrNo(VTLLOC, 14, "Failed to unload the drive.");
        if (!clock.sleepMs(kUnloadPollMs, &m_stop))
            return FXErrorUtil::ErrorErrNo(VTLLOC, EINTR, "The job stopped while drive %d was unloading", s.driveId);
    }
    if (!exchange) {
        // Not cleared earlier, because the unmount calls above still pass it.
        s.reservationId = 0;
    } else {
        // The reservation then stands for the new volume, and mountLocked need not reserve again.
        int r = mm->exchangeVolReserve(s.mountedVolume, newVolume, s.reservationId, -1);
        if (r == 0) {
            FSR_LOG(0, "Volume %d with reservation %d is exchange for %d", s.mountedVolume, s.reservationId, newVolume);
        } else {
            lastError(code, text);
            FSR_LOG(-1, "Exchange Volume reported : %d:%d : %s", r, code, text.c_str());
        }
    }
    // driveId stays, so the next mount of this stream aims at the same drive.
    s.mountedVolume = 0;
    return CYbError::Success();
}

CYbError VTLDataHandlerImpl::mountLocked(int stream, int volumeId, bool exchange)
{
    // Expects the state lock to be held. Seeks pass exchange as false and take a new reservation;
    // the client's requests pass true and must end in the drive already in use.
    if (stream < 0 || static_cast<size_t>(stream) >= m_streams.size())
        return FXErrorUtil::ErrorErrNo(VTLLOC, EINVAL, "No stream %d to mount volume %d for", stream, volumeId);
    ZBMMreserveMount* mm = nullptr;
    CYbError err = getZBMMreserveMount(mm);
    if (err.IsError())
        return err.Push(VTLLOC);
    if (m_mediaAgent.empty())
        setMediaAgentName(volumeId);
    VTLStreamInfo& s = m_streams[static_cast<size_t>(stream)];
    WaitClock& clock = GetWaitClock();
    int32_t code = 0;
    std::string text;

    if (s.mountedVolume > 0) {
        err = unloadCurrent(s, mm, exchange, volumeId);
        if (err.IsError())
            return err.Push(VTLLOC);
    }

    FSR_LOG(0, "Mounting next volume %d...", volumeId);
    if (mm->unmountVol(mediaAgent(), volumeId, s.driveId, 7, 0) != 0) {
        lastError(code, text);
        FSR_LOG(-1, "Unmount reported : %d:%d : %s", -1, code, text.c_str());
    }

    const VTLMountLimits& lim = limits();
    // Counts the first attempt too, and both kinds of failure draw on it. 15 allows 15 mounts with
    // 14 waits between them, up to 28 minutes at 2 minutes each; 1 means a single try.
    uint32_t attemptsLeft = static_cast<uint32_t>(lim.maxRetry);
    // An exchange in a known drive uses the reservation moved by unloadCurrent. A stream without a
    // drive, its id below 1, has to reserve and takes the drive it is given.
    bool reserve = s.driveId < 1 || !exchange;
    for (;;) {
        if (m_stop.raised())
            return FXErrorUtil::ErrorErrNo(VTLLOC, EINTR, "The job stopped before volume %d was mounted", volumeId);
        FSR_LOG(0, "Request mount %svolume %d in drive %d on MA [%s].", reserve ? "and reserve " : "", volumeId,
                s.driveId, mediaAgent());
        int r = 0;
        if (reserve && s.driveId < 1)
            r = mm->reserveMountVol(mediaAgent(), volumeId, 3);
        else if (reserve)
            r = mm->reserveMountVolInDrive(mediaAgent(), volumeId, s.driveId, 3);
        else
            r = mm->mountVolInDrive(mediaAgent(), volumeId, s.driveId, 3);
        if (r != 0) {
            lastError(code, text);
            // The code is tested first, so a final error spends no attempt. With one left, the
            // decrement gives 0 and the failure returns without a wait.
            if (shouldRetryMountOnError(code) && attemptsLeft > 0 && --attemptsLeft >= 1) {
                FSR_LOG(0, "Waiting for reservation (%d of %lu) (%lu %s)...",
                        static_cast<int>(lim.maxRetry - attemptsLeft), static_cast<unsigned long>(lim.maxRetry),
                        static_cast<unsigned long>(lim.retrySleepSeconds ? lim.retrySleepSeconds
                                                                         : lim.retrySleepMinutes),
                        lim.retrySleepSeconds ? "seconds" : "minutes");
                if (!clock.sleepMs(lim.retrySleepMs(), &m_stop))
                    return FXErrorUtil::ErrorErrNo(VTLLOC, EINTR,
                                                   "The job stopped while waiting to mount volume %d", volumeId);
                continue;
            }
            err = FXErrorUtil::ErrorInt(VTLLOC, 1,
                                        "Failed to mount volume %d into drive %d on media agent '%s'. Status code %d - "
                                        "%s",
                                        volumeId, s.driveId, mediaAgent(), code, text.c_str());
            FSR_LOG(-1, "%s: %s", err.AsString(eErrorOutputOneLine).c_str(), err.GetText().c_str());
            return err.Push(VTLLOC);
        }
        // A seek can accept another drive, because its request tells the client the drive name
        // afterwards. In an exchange the tape belongs in the drive the stream already has, so
        // another one counts as a failed attempt.
        if (exchange && s.driveId >= 1 && mm->getDriveID() != s.driveId) {
            FSR_LOG(-1, "MM mount volume %d in the wrong drive %d. Expected to be mounted in drive %d. Retry...",
                    volumeId, mm->getDriveID(), s.driveId);
            FSR_LOG(0, "Request unmount volume %d in drive %d on MA [%s].", volumeId, mm->getDriveID(), mediaAgent());
            // Names the drive the volume really went to, not the stream's own.
            if (mm->unmountVTLVol(mediaAgent(), volumeId, mm->getDriveID(), 7, s.reservationId) != 0) {
                lastError(code, text);
                FSR_LOG(-1, "Unmount reported : %d:%d : %s", -1, code, text.c_str());
            }
            reserve = false;
            // Bounded like any other failed attempt.
            if (attemptsLeft == 0 || --attemptsLeft < 1)
                return FXErrorUtil::ErrorInt(VTLLOC, 1,
                                             "Failed to mount volume %d into drive %d on media agent '%s': it went "
                                             "to another drive %lu times",
                                             volumeId, s.driveId, mediaAgent(),
                                             static_cast<unsigned long>(lim.maxRetry));
            if (!clock.sleepMs(kWrongDrivePauseMs, &m_stop))
                return FXErrorUtil::ErrorErrNo(VTLLOC, EINTR, "The job stopped while mounting volume %d", volumeId);
            continue;
        }
        break;
    }
    // Recorded only after success. The ids come from mm, which all streams share, so they are read
    // before another mount can run.
    s.mountedVolume = volumeId;
    s.reservationId = mm->getReservationId();
    s.driveId = mm->getDriveID();
    s.driveName = ZBMMdriveInfo(s.driveId, 2).getSerialNumber();
    FSR_LOG(0, "Volume %d mounted in drive %d (%s) on %s using reservation id %d", volumeId, s.driveId,
            s.driveName.c_str(), mediaAgent(), s.reservationId);
    clock.sleepMs(kAfterMountPauseMs, &m_stop);
    return CYbError::Success();
}

CYbError VTLDataHandlerImpl::handleTapeMountMessage(ClTapeInfoMsg* request)
{
    // The suffix is added before comparing, so a request for ABC123 looks for ABC123L6. A null
    // request leaves the suffix alone as the bar code.
    const std::string barcode = (request ? request->currentTapeBarCode() : std::string()) + "L6";
    std::lock_guard<std::recursive_mutex> g(m_state);
    // Searches only chunks fetched so far; a seek has already fetched those that cover its offset,
    // so their tapes are found here. If several streams hold the bar code, the first one gets the
    // mount.
    for (size_t s = 0; s < m_streams.size(); ++s)
        for (const auto& pair : m_streams[s].chunkToTape)
            if (pair.first == barcode)
                return mountLocked(static_cast<int>(s), pair.second, true);
    return FXErrorUtil::ErrorErrNo(VTLLOC, 2, "Unable to identify volume for bar code [%s]", barcode.c_str());
}
