#pragma once
// The media manager of the virtual-tape road, over the local tape library
// (platform/store/TapeLibrary.h): reservations of drives, mounts and unmounts that
// move volume files, and the queries that find a volume's media agent.
//
// Results: 0 is success; after a failure ZBMMbase::GetLastError gives the
// code and text of the calling thread's last failure. Codes:
//   20001  the library cannot be read or changed (worth a retry)
//   20003  no such volume or drive
//   20004  no drive is free to reserve, or the drive is taken (worth a retry)
//   20008  no reservation of that drive to mount under
//   20046  the volume is in another drive (worth a retry)
//   20010  the volume is not in that drive
// A test scripts further codes, slow unloads and mounts into the wrong drive
// through TapeLibraryFaults. Media-agent names are not checked: the library
// is this machine's only one.
#include <cstddef>
#include <cstdint>
#include <string>

enum : int32_t {
    ZBMM_ERR_LIBRARY = 20001,
    ZBMM_ERR_NO_SUCH = 20003,
    ZBMM_ERR_NO_DRIVE = 20004,
    ZBMM_ERR_NO_RESERVATION = 20008,
    ZBMM_ERR_NOT_IN_DRIVE = 20010,
    ZBMM_ERR_VOLUME_BUSY = 20046,
};

class ZBMMbase {
public:
    // The calling thread's last failure; text gets at most size bytes with
    // its terminator.
    static void GetLastError(int32_t& code, char* text, size_t size);

protected:
    static int fail(int32_t code, const std::string& text);
    // The library this process uses (the setting, read at every call).
    static std::string libraryDirectory();
};

class MLMMessageInstance : public ZBMMbase {
public:
    explicit MLMMessageInstance(long long jobId) : m_jobId(jobId) {}
    // 0 when the media manager answers (its library can be read).
    int Init(int kind, void* reserved);
    void setContextId(long long id) { m_context = id; }
    long long contextId() const { return m_context; }
    long long jobId() const { return m_jobId; }

private:
    long long m_jobId;
    long long m_context = 0;
};

class ZBMMreserveMount : public ZBMMbase {
public:
    explicit ZBMMreserveMount(MLMMessageInstance* instance) : m_instance(instance) {}

    int releaseVol(const char* mediaAgent, int32_t volume, int32_t reservation);
    // Takes the volume out of the drive (a slow unload leaves it there until
    // its time is up) and gives back the drive's reservation when it is the
    // one named.
    int unmountVTLVol(const char* mediaAgent, int32_t volume, int32_t drive, int flags, int32_t reservation);
    // The same for any volume; a volume in no drive is not an error.
    int unmountVol(const char* mediaAgent, int32_t volume, int32_t drive, int flags, int32_t reservation);
    int exchangeVolReserve(int32_t oldVolume, int32_t newVolume, int32_t reservation, int32_t spare);
    int reserveMountVol(const char* mediaAgent, int32_t volume, int flags);
    int reserveMountVolInDrive(const char* mediaAgent, int32_t volume, int32_t drive, int flags);
    int mountVolInDrive(const char* mediaAgent, int32_t volume, int32_t drive, int flags);

    // Drive and reservation of the last successful mount.
    int32_t getDriveID() const { return m_drive; }
    int32_t getReservationId() const { return m_reservation; }

private:
    enum class Mount { ReserveAny, ReserveDrive, UnderReservation };
    int mount(Mount how, int32_t volume, int32_t drive);
    int unmount(int32_t volume, int32_t drive, int32_t reservation, bool mustHold);

    MLMMessageInstance* m_instance;
    int32_t m_drive = 0;
    int32_t m_reservation = 0;
};

class ZBMMdriveInfo : public ZBMMbase {
public:
    ZBMMdriveInfo(int32_t driveId, int kind);
    // Non-zero while a volume is in the drive; an unload whose time is up
    // finishes here.
    int isDriveOccupied();
    std::string getSerialNumber() const { return m_serial; }

private:
    int32_t m_drive;
    std::string m_serial;
};

class ZBMMvolInfo : public ZBMMbase {
public:
    ZBMMvolInfo(int32_t volumeId, MLMMessageInstance* instance);
    // 0 when the volume is known.
    int getStatus() const { return m_status; }
    int32_t getMediaID() const { return m_media; }
    int32_t getMediaGroupID() const { return m_group; }

private:
    int m_status = ZBMM_ERR_NO_SUCH;
    int32_t m_media = 0;
    int32_t m_group = 0;
};

struct LibIdInfo {
    int32_t id = 0;
    std::string name;
};

class ZBMMmedInfo : public ZBMMbase {
public:
    ZBMMmedInfo(int32_t mediaId, int kind) : m_media(mediaId) { (void)kind; }
    int getLibForMedia(int32_t mediaId, LibIdInfo& library);

private:
    int32_t m_media;
};

class ZBMMlibInfo : public ZBMMbase {
public:
    ZBMMlibInfo(int32_t libraryId, MLMMessageInstance* instance);
    // The media agent the library is attached to, or null.
    const char* getHost() const { return m_host.empty() ? nullptr : m_host.c_str(); }

private:
    std::string m_host;
};

class ZBMMmediaGroupOps : public ZBMMbase {
public:
    ZBMMmediaGroupOps(int32_t mediaGroupId, MLMMessageInstance* instance);
    std::string getMedAgentName() const { return m_agent; }

private:
    std::string m_agent;
};
