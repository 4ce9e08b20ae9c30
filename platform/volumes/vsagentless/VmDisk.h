#pragma once
// A virtual machine's disk image, mounted for one job.
//
// The image is root's to write into only when root, or the account that
// "[VSAgentless] sImageOwner" names, owns it and every directory and link on
// the way from "/" (platform/host/ZbTrustedFile.h): it is opened O_PATH,
// checked by its descriptor, and reopened for writing through that
// descriptor, never by its path again. It is held with an flock and a
// whole-file byte-range lock (the kind a hypervisor takes), and its file
// system is mounted only once its read-only check has passed (GuestCheck.h).
//
// Everything a job holds lives in a folder of its own below the agent's
// private directory "<agent>/vmrestore" (0700): the record ("record"), the
// mount point ("guest") and the staging destination ("staging"). The record
// is JSON naming the process, the image and the loop device, so that a job
// whose process died with the guest mounted is found and cleaned by the
// next one. The job holds an flock on its record while it lives: a record
// nobody holds is an ended job's, whatever its process id has become.
#include <sys/types.h>

#include <cstdint>
#include <string>

class VmDisk {
public:
    VmDisk() = default;
    ~VmDisk();
    VmDisk(const VmDisk&) = delete;
    VmDisk& operator=(const VmDisk&) = delete;

    // Locks the image, attaches it to a loop device and mounts the file
    // system of `partition` (0: the whole image) nosuid,nodev on the job's
    // mount point; false with `why` when any step fails (what was done is
    // undone).
    bool open(const std::string& image, uint32_t partition, long long jobId, std::string& why);
    // Syncs, unmounts, detaches, unlocks and removes the job's folder; safe
    // to call again.
    void close();

    bool isOpen() const { return m_mounted; }
    const std::string& jobFolder() const { return m_folder; }
    const std::string& mountPoint() const { return m_mountPoint; }
    // A descriptor of the guest's root directory, valid while open.
    int guestRoot() const { return m_rootFd; }

    // The agent's private directory of these jobs; empty with `why` when it
    // cannot be made or is not ours alone.
    static std::string privateDirectory(std::string& why);
    // Cleans the folders of jobs that ended without cleaning (no process
    // holds their record): unmounts their guest, detaches their loop device
    // and removes the folder. Returns how many it cleaned.
    static int cleanStale(const std::string& privateDir);

private:
    bool openImage(uid_t alsoTrusted, std::string& why);
    bool makeFolder(const std::string& privateDir, long long jobId, std::string& why);
    bool attach(std::string& why);
    bool checkGuest(std::string& type, std::string& why);
    bool mountGuest(const std::string& type, std::string& why);
    bool writeRecord(long long jobId, std::string& why);

    std::string m_image;
    uint32_t m_partition = 0;
    int m_imageFd = -1;
    dev_t m_imageDev = 0;
    ino_t m_imageIno = 0;
    int m_recordFd = -1;
    int m_loopFd = -1;
    int m_loopNumber = -1;
    std::string m_device;
    std::string m_folder;
    std::string m_mountPoint;
    int m_rootFd = -1;
    bool m_mounted = false;
};

// Removes a tree without following links and without entering another file
// system; 0 on success.
int VmRemoveTree(const std::string& path);
