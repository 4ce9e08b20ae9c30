/*
 * Reserves tape drives, mounts and unmounts volumes, and answers queries about drives, volumes and
 * their library. What alters the library runs as one step inside TapeLibrary::update, through
 * change(), while the plain queries read a snapshot into a local state. A failure is kept per
 * thread by fail() for GetLastError. A mount leaves its drive and reservation in the object; an
 * unmount can give the reservation back, exchangeVolReserve can revive it for another volume, and
 * mountVolInDrive then mounts under it. No timer ends slow unloads: the next mount, unmount or
 * occupancy query does so.
 */
#include "platform/store/MediaManager.h"

#include "platform/records/LogWriter.h"
#include "platform/store/TapeLibrary.h"
#include "platform/host/WaitClock.h"

#include <cstring>

namespace {

struct LastError {
    int32_t code = 0;
    std::string text;
};

// Only fail() writes this and success does not clear it, so the value is meaningful only right
// after a call that failed on the same thread.
thread_local LastError t_last;

// Changes the library under its lock; a failure of the library itself is
// the retryable 20001, a refusal keeps its own code. A step changes nothing
// before it refuses but what must stay changed (a scripted fault used up,
// an unload finished), so the state is written either way.
int change(const std::function<int(TapeLibrary&, TapeLibraryState&)>& step, std::string& why)
{
    TapeLibrary lib(TapeLibrary::defaultDirectory());
    int result = 0;
    CYbError err = lib.update([&](TapeLibraryState& s) {
        // The step's code leaves through result, not as an update error, so a refusal such as
        // 20004 reaches the caller as it is instead of becoming 20001.
        result = step(lib, s);
        return CYbError::Success();
    });
    if (err.IsError()) {
        why = err.GetText();
        return ZBMM_ERR_LIBRARY;
    }
    return result;
}

// Fills the caller's own state for queries. Changes made to s are not written back, and unloads
// whose time is up are not finished here.
bool readLibrary(TapeLibraryState& s, std::string& why)
{
    CYbError err = TapeLibrary(TapeLibrary::defaultDirectory()).read(s);
    if (err.IsError())
        why = err.GetText();
    return !err.IsError();
}

// A drive that holds nothing, is not unloading and is not reserved.
TapeDriveRecord* freeDrive(TapeLibraryState& s, int32_t except)
{
    for (auto& d : s.drives) {
        // Callers with no drive to leave out pass 0 as except.
        if (d.id == except || d.volume != 0 || d.unloading)
            continue;
        bool reserved = false;
        // Only active reservations block a drive. One given back with an unmount stays in the list
        // but leaves the drive free.
        for (const auto& r : s.reservations)
            reserved = reserved || (r.active && r.drive == d.id);
        if (!reserved)
            return &d;
    }
    return nullptr;
}

// The result points into s.reservations, so adding or erasing an entry there makes it unusable.
TapeReservationRecord* activeOn(TapeLibraryState& s, int32_t drive)
{
    for (auto& r : s.reservations)
        if (r.active && r.drive == drive)
            return &r;
    return nullptr;
}

// An unload whose time is up ends now.
void finishUnloads(TapeLibrary& lib, TapeLibraryState& s)
{
    const uint64_t now = GetWaitClock().nowMs();
    for (auto& d : s.drives)
        if (d.unloading && now >= d.unloadAtMs && d.volume != 0) {
            // A failed move is only logged: the loop goes on to the next drive, and the caller's
            // step still runs.
            CYbError err = lib.moveToShelf(s, d.volume, d.id);
            if (err.IsError())
                FSR_LOG(-1, "Tape library: %s", err.GetText().c_str());
        }
}

} // namespace

void ZBMMbase::GetLastError(int32_t& code, char* text, size_t size)
{
    code = t_last.code;
    if (text && size) {
        // strncpy writes no terminator when the text fills the space, hence the explicit one
        // below. With size 8, at most 7 characters of the text survive.
        std::strncpy(text, t_last.text.c_str(), size - 1);
        text[size - 1] = '\0';
    }
}

int ZBMMbase::fail(int32_t code, const std::string& text)
{
    t_last.code = code;
    t_last.text = text;
    return code;
}

std::string ZBMMbase::libraryDirectory() { return TapeLibrary::defaultDirectory(); }

int MLMMessageInstance::Init(int, void*)
{
    std::string why;
    bool refused = false;
    int r = change(
        [&](TapeLibrary&, TapeLibraryState& s) {
            // Each refused session uses up one scripted failure: with initFailures at 2, two calls
            // fail and the third succeeds. The step still returns 0, and the flag carries the
            // refusal out so that it gets its own text.
            if (s.faults.initFailures > 0) {
                --s.faults.initFailures;
                refused = true;
            }
            return 0;
        },
        why);
    if (r != 0)
        return fail(r, "media manager unavailable: " + why);
    if (refused)
        return fail(ZBMM_ERR_LIBRARY, "media manager refused the session");
    return 0;
}

int ZBMMreserveMount::releaseVol(const char*, int32_t volume, int32_t reservation)
{
    std::string why;
    int r = change(
        [&](TapeLibrary&, TapeLibraryState& s) {
            for (size_t i = 0; i < s.reservations.size(); ++i)
                if (s.reservations[i].id == reservation && s.reservations[i].active) {
                    // Erasing shifts the later entries, so the loop must end here.
                    s.reservations.erase(s.reservations.begin() + static_cast<long>(i));
                    return 0;
                }
            why = "no reservation " + std::to_string(reservation) + " of volume " + std::to_string(volume);
            return static_cast<int>(ZBMM_ERR_NO_RESERVATION);
        },
        why);
    return r == 0 ? 0 : fail(r, why);
}

int ZBMMreserveMount::unmount(int32_t volume, int32_t drive, int32_t reservation, bool mustHold)
{
    std::string why;
    int r = change(
        [&](TapeLibrary& lib, TapeLibraryState& s) {
            finishUnloads(lib, s);
            TapeDriveRecord* d = s.drive(drive);
            // Drive 0 means no particular drive and passes on to the check of where the volume is.
            if (drive != 0 && d == nullptr) {
                why = "no drive " + std::to_string(drive);
                return static_cast<int>(ZBMM_ERR_NO_SUCH);
            }
            // The reservation is marked inactive, not erased, so exchangeVolReserve can still find
            // it by its id. A reservation of some other drive is left alone.
            if (d && reservation != 0)
                for (auto& x : s.reservations)
                    if (x.id == reservation && x.drive == drive && x.active)
                        x.active = false;
            // Take volume 7 asked out of drive 2. If it is in drive 3, both kinds of unmount fail
            // with 20010; if it is in no drive, unmountVol returns 0 and unmountVTLVol still fails
            // with 20010.
            if (d == nullptr || d->volume != volume) {
                if (!mustHold && s.driveHolding(volume) == nullptr)
                    return 0;
                why = "volume " + std::to_string(volume) + " is not in drive " + std::to_string(drive);
                return static_cast<int>(ZBMM_ERR_NOT_IN_DRIVE);
            }
            // Asking again during a slow unload succeeds without moving its deadline.
            if (d->unloading)
                return 0;
            // A slow unload reports success at once while the volume stays in the drive. Asked for
            // at 1000 ms with a delay of 500, it is still there at 1499 and is moved by the first
            // finishUnloads at 1500 or later.
            if (s.faults.unloadDelayMs > 0) {
                d->unloading = true;
                d->unloadAtMs = GetWaitClock().nowMs() + s.faults.unloadDelayMs;
                return 0;
            }
            CYbError err = lib.moveToShelf(s, volume, drive);
            if (err.IsError()) {
                why = err.GetText();
                return static_cast<int>(ZBMM_ERR_LIBRARY);
            }
            return 0;
        },
        why);
    return r == 0 ? 0 : fail(r, why);
}

int ZBMMreserveMount::unmountVTLVol(const char*, int32_t volume, int32_t drive, int, int32_t reservation)
{
    return unmount(volume, drive, reservation, true);
}

int ZBMMreserveMount::unmountVol(const char*, int32_t volume, int32_t drive, int, int32_t reservation)
{
    return unmount(volume, drive, reservation, false);
}

int ZBMMreserveMount::exchangeVolReserve(int32_t oldVolume, int32_t newVolume, int32_t reservation, int32_t)
{
    std::string why;
    int r = change(
        [&](TapeLibrary&, TapeLibraryState& s) {
            TapeReservationRecord* x = s.reservation(reservation);
            // The reservation may be inactive here, but it must still name the old volume, and the
            // new one must exist in the library.
            if (x == nullptr || x->volume != oldVolume || s.volume(newVolume) == nullptr) {
                why = "reservation " + std::to_string(reservation) + " does not hold volume " +
                      std::to_string(oldVolume);
                return static_cast<int>(ZBMM_ERR_NO_RESERVATION);
            }
            TapeReservationRecord* other = activeOn(s, x->drive);
            if (other && other != x) {
                why = "drive " + std::to_string(x->drive) + " is reserved by another reservation";
                return static_cast<int>(ZBMM_ERR_NO_DRIVE);
            }
            // Only the record changes; no tape moves. If reservation 5 held volume 7 in drive 2
            // and was given back, exchanging 7 for 8 makes it active for volume 8, and
            // mountVolInDrive can then load drive 2.
            x->volume = newVolume;
            x->active = true;
            return 0;
        },
        why);
    return r == 0 ? 0 : fail(r, why);
}

int ZBMMreserveMount::mount(Mount how, int32_t volume, int32_t drive)
{
    std::string why;
    int32_t gotDrive = 0, gotReservation = 0;
    int r = change(
        [&](TapeLibrary& lib, TapeLibraryState& s) {
            // Runs before the checks, so that a drive or volume whose unload is due counts as free
            // in this very call.
            finishUnloads(lib, s);
            if (!s.faults.mountErrors.empty()) {
                // The code is copied before its entry is erased. Each call uses up one scripted
                // error, even for a volume that does not exist.
                int code = s.faults.mountErrors.front();
                s.faults.mountErrors.erase(s.faults.mountErrors.begin());
                why = "scripted failure " + std::to_string(code);
                return code;
            }
            if (s.volume(volume) == nullptr) {
                why = "no volume " + std::to_string(volume);
                return static_cast<int>(ZBMM_ERR_NO_SUCH);
            }
            // This also covers a volume whose slow unload is still running, so a later retry can
            // succeed.
            if (s.driveHolding(volume)) {
                why = "volume " + std::to_string(volume) + " is in drive " +
                      std::to_string(s.driveHolding(volume)->id);
                return static_cast<int>(ZBMM_ERR_VOLUME_BUSY);
            }
            TapeDriveRecord* target = nullptr;
            TapeReservationRecord* held = nullptr;
            if (how == Mount::ReserveAny) {
                target = freeDrive(s, 0);
                if (!target) {
                    why = "no drive is free";
                    return static_cast<int>(ZBMM_ERR_NO_DRIVE);
                }
            } else {
                target = s.drive(drive);
                if (!target) {
                    why = "no drive " + std::to_string(drive);
                    return static_cast<int>(ZBMM_ERR_NO_SUCH);
                }
                // ReserveDrive needs a drive without an active reservation, and UnderReservation
                // needs one that has it. Both need the drive empty and not unloading.
                held = activeOn(s, drive);
                if (how == Mount::UnderReservation && !held) {
                    why = "drive " + std::to_string(drive) + " is not reserved";
                    return static_cast<int>(ZBMM_ERR_NO_RESERVATION);
                }
                if ((how == Mount::ReserveDrive && held) || target->volume != 0 || target->unloading) {
                    why = "drive " + std::to_string(drive) + " is taken";
                    return static_cast<int>(ZBMM_ERR_NO_DRIVE);
                }
            }
            if (how == Mount::ReserveAny || how == Mount::ReserveDrive) {
                // Reservations given back with an unload end when their drive
                // is reserved anew.
                const int32_t id = target->id;
                std::erase_if(s.reservations, [&](const TapeReservationRecord& x) { return !x.active && x.drive == id; });
                TapeReservationRecord fresh;
                fresh.id = s.nextReservation++;
                fresh.drive = target->id;
                fresh.volume = volume;
                s.reservations.push_back(fresh);
                // Taken only after push_back, which may move the whole vector.
                held = &s.reservations.back();
            } else {
                // The reservation follows the mounted volume, so a later exchange must name this
                // one as the old volume.
                held->volume = volume;
            }
            gotReservation = held->id;
            // The scripted fault is used up only if another drive is free. Asked for drive 1 with
            // drive 2 free, the volume lands in 2 while the reservation still names 1; getDriveID
            // returns 2, so a caller can notice by comparing.
            if (how != Mount::ReserveAny && s.faults.wrongDrive > 0) {
                if (TapeDriveRecord* other = freeDrive(s, target->id)) {
                    --s.faults.wrongDrive;
                    target = other;
                }
            }
            CYbError err = lib.moveIntoDrive(s, volume, target->id);
            if (err.IsError()) {
                why = err.GetText();
                return static_cast<int>(ZBMM_ERR_LIBRARY);
            }
            gotDrive = target->id;
            return 0;
        },
        why);
    if (r != 0)
        return fail(r, why);
    // Set only after the change went through, so a failed mount leaves the values of the last
    // successful one.
    m_drive = gotDrive;
    m_reservation = gotReservation;
    return 0;
}

int ZBMMreserveMount::reserveMountVol(const char*, int32_t volume, int)
{
    return mount(Mount::ReserveAny, volume, 0);
}

int ZBMMreserveMount::reserveMountVolInDrive(const char*, int32_t volume, int32_t drive, int)
{
    return mount(Mount::ReserveDrive, volume, drive);
}

int ZBMMreserveMount::mountVolInDrive(const char*, int32_t volume, int32_t drive, int)
{
    return mount(Mount::UnderReservation, volume, drive);
}

ZBMMdriveInfo::ZBMMdriveInfo(int32_t driveId, int) : m_drive(driveId)
{
    TapeLibraryState s;
    std::string why;
    // An unknown drive or an unreadable library leaves the serial number empty and records no
    // failure.
    if (readLibrary(s, why))
        if (TapeDriveRecord* d = s.drive(driveId))
            m_serial = d->serial;
}

int ZBMMdriveInfo::isDriveOccupied()
{
    std::string why;
    // Starts as true so that a library that cannot be changed reports the drive as occupied, with
    // the reason left in GetLastError. An unknown drive counts as not occupied.
    bool occupied = true;
    int r = change(
        [&](TapeLibrary& lib, TapeLibraryState& s) {
            finishUnloads(lib, s);
            TapeDriveRecord* d = s.drive(m_drive);
            occupied = d != nullptr && d->volume != 0;
            return 0;
        },
        why);
    if (r != 0)
        fail(r, why);
    return occupied ? 1 : 0;
}

ZBMMvolInfo::ZBMMvolInfo(int32_t volumeId, MLMMessageInstance*)
{
    TapeLibraryState s;
    std::string why;
    if (!readLibrary(s, why)) {
        // The status stays 20003 here as for an unknown volume; only the last failure, 20001,
        // tells the two apart.
        fail(ZBMM_ERR_LIBRARY, why);
        return;
    }
    if (TapeVolumeRecord* v = s.volume(volumeId)) {
        m_status = 0;
        m_media = v->mediaId;
        m_group = v->mediaGroupId;
    }
}

int ZBMMmedInfo::getLibForMedia(int32_t mediaId, LibIdInfo& library)
{
    TapeLibraryState s;
    std::string why;
    if (!readLibrary(s, why))
        return fail(ZBMM_ERR_LIBRARY, why);
    // The medium is found through the volumes on it, and the first match is enough because the
    // state describes a single library. On failure the caller's structure is left untouched.
    for (const auto& v : s.volumes)
        if (v.mediaId == mediaId) {
            library.id = s.libraryId;
            library.name = s.libraryName;
            return 0;
        }
    return fail(ZBMM_ERR_NO_SUCH, "no medium " + std::to_string(mediaId) + " (" + std::to_string(m_media) + ")");
}

ZBMMlibInfo::ZBMMlibInfo(int32_t libraryId, MLMMessageInstance*)
{
    TapeLibraryState s;
    std::string why;
    // For another library's id, or when reading fails, the host stays empty and getHost returns
    // null.
    if (readLibrary(s, why) && s.libraryId == libraryId)
        m_host = s.host;
}

ZBMMmediaGroupOps::ZBMMmediaGroupOps(int32_t mediaGroupId, MLMMessageInstance*)
{
    TapeLibraryState s;
    std::string why;
    // The state holds one media group; any other id leaves the agent name empty without recording
    // a failure.
    if (readLibrary(s, why) && s.mediaGroupId == mediaGroupId)
        m_agent = s.mediaGroupAgent;
}
