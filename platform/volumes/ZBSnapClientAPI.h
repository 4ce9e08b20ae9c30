#pragma once
// platform/volumes/: outside components that act on whole volumes or disks:
// the snapshot client and its sets on btrfs, the revert, the restore-to-VM
// library (vsagentless/), network-share mounts and HSM.

// The snapshot client: reverts the volumes of a destination to the
// snapshots a backup made of them. Here the volumes are btrfs subvolumes and
// the snapshots the read-only ones `fsarchive create --snapshot` took and
// recorded in the archive store (platform/volumes/SnapshotSets.h): the platform's
// own client reads the snapshot set of the archive file from the store the
// archive reader uses (ArchiveStore::defaultDirectory) and reverts through
// platform/volumes/VolumeRevert.h. Another client can be installed with setClient
// (tests install recording ones).
#include <memory>
#include <string>

// What a revert asks for: the archive file whose snapshots are meant and
// the job that asks; values are the low 32 bits of the job's own.
class SMVolSnapInfo {
public:
    void setJobId(int v) { m_jobId = v; }
    void setArchFileId(int v) { m_archFileId = v; }
    void setFenwoldId(int v) { m_fenwoldId = v; }
    void setCopyParam(int v) { m_copyParam = v; }
    void setRetrieveValidFlags(int v) { m_retrieveValidFlags = v; }
    int getJobId() const { return m_jobId; }
    int getArchFileId() const { return m_archFileId; }
    int getFenwoldId() const { return m_fenwoldId; }
    int getCopyParam() const { return m_copyParam; }
    int getRetrieveValidFlags() const { return m_retrieveValidFlags; }

private:
    int m_jobId = 0;
    int m_archFileId = 0;
    int m_fenwoldId = 0;
    int m_copyParam = 0;
    int m_retrieveValidFlags = 0;
};

class ZBSnapClientAPI {
public:
    virtual ~ZBSnapClientAPI() = default;
    // True when the snapshots of the archive file are known and available.
    virtual bool getVolumeSnaps(SMVolSnapInfo& info);
    // Non-zero when the volumes were reverted.
    virtual int revertVolumeSnaps(SMVolSnapInfo& info);
    // Why the last call answered false or 0, in a person's words.
    const std::string& lastError() const { return m_lastError; }

    // The client in use; the platform's own when none was installed.
    static std::shared_ptr<ZBSnapClientAPI> client();
    // Installs a client (null puts the platform's own back).
    static void setClient(std::shared_ptr<ZBSnapClientAPI> client);

protected:
    std::string m_lastError;
};
