#pragma once
// platform/store/: the outside components that keep backed-up data, as this
// machine stands in for them: the local archive store and its reader, the
// archive manager, index files, the tape library, the media manager and its
// client library (mmclient/).

// The local archive store: where `fsarchive create` puts backup data and
// where the archive reader takes it from.
//
//   <store>/catalog.json      one entry per archive file (see ArchiveCatalogEntry)
//   <store>/afiles/<id>.pl    the archive file: pipeline buffers back to back,
//                             each the 96-byte buffer header and its payload
//   <store>/afiles/<id>.idx   one line per item path (see ArchiveIndexEntry)
//   <store>/snapshots/<id>.json
//                             the btrfs snapshots an archive written with
//                             `fsarchive create --snapshot` was read from, for
//                             a revert restore: per subvolume its path, the
//                             snapshot's path, both UUIDs and the subvolume's
//                             generation, with the archive and Fenwold ids
//                             (platform/volumes/SnapshotSets.h has the form)
//
// The archive file's format is in ArchiveFile.h, the restore head that
// serves an opened archive file in ArchiveRestoreHead.h, and the temporary
// file through which a writer replaces a file whole in StoreFiles.h.
#include "common/YbError.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct ArchiveCatalogEntry {
    uint64_t id = 0;
    uint64_t archiveGroupId = 0;
    // "IBMVTL" marks an archive file of the virtual-tape back end.
    std::string name;
    std::string objectName;
    uint64_t appType = 29;
    uint64_t copyId = 1;
    // The backup job that wrote the archive file (0: not recorded): the
    // streams of one virtual-tape backup are the "IBMVTL" files of one job.
    uint64_t backupJobId = 0;
    // 0 for an archive file the archive manager lists as not valid.
    uint64_t valid = 1;
};

// Seek flags an index line carries (the flags of a seek entry).
enum : uint64_t {
    FSR_SEEK_ARCHIVE_DIR = 0x4,
    FSR_SEEK_ARCHIVE_HARD_LINK = 0x8,
    FSR_SEEK_ARCHIVE_LONG_PATH = 0x10,
};

// One line of an index: the item's first buffer, its time, size, seek flags
// and path. On disk the fields are separated by tabs; in the path a
// backslash, tab, line feed and carriage return are written as \\, \t, \n
// and \r so that every name fits one line.
struct ArchiveIndexEntry {
    uint64_t offset = 0;
    uint64_t mtime = 0;
    uint64_t size = 0;
    uint64_t flags = 0;
    std::string path;
};

std::string FsrFormatIndexLine(const ArchiveIndexEntry& entry);
// False for a line that is not five well-formed fields.
bool FsrParseIndexLine(const std::string& line, ArchiveIndexEntry& entry);

class ArchiveStore {
public:
    explicit ArchiveStore(std::string directory);

    // "ArchiveStore"/"dSTOREDIR", default <base directory>/store.
    static std::string defaultDirectory();

    const std::string& directory() const { return m_dir; }
    std::string catalogPath() const;
    std::string archiveFilePath(uint64_t id) const;
    std::string indexPath(uint64_t id) const;

    // Creates the store's directories when missing.
    CYbError prepare() const;
    // A missing catalogue is an empty one. Every field is checked for its
    // type: a catalogue that is not what this store writes is an EINVAL
    // error naming the file, the entry and the field.
    CYbError readCatalog(std::vector<ArchiveCatalogEntry>& entries) const;
    // ENOENT when the catalogue has no entry with this id.
    CYbError findEntry(uint64_t id, ArchiveCatalogEntry& entry) const;
    // Adds the entry or replaces the one with its id; the catalogue is
    // rewritten atomically under a lock, so concurrent writers lose nothing.
    CYbError putEntry(const ArchiveCatalogEntry& entry) const;
    // Makes a newly written archive file and its index (both complete and
    // synced, at temporary names in the store's afiles directory) archive
    // entry.id of the store, and lists it in the catalogue, all under the
    // catalogue's lock. An id the catalogue lists already is refused with
    // EEXIST (an error of kind Int) unless replace; a replaced archive leaves
    // the catalogue before its files are renamed, so that no reader ever
    // finds an entry whose files are half old and half new. On failure the
    // temporary files stay where they are, for the caller to remove.
    CYbError addArchive(const ArchiveCatalogEntry& entry, const std::string& archiveTmp, const std::string& indexTmp,
                        bool replace) const;
    CYbError readIndex(uint64_t id, std::vector<ArchiveIndexEntry>& entries) const;
    // The entries one at a time, in the index's order, without keeping them:
    // what readIndex reads, for a caller that needs only a count or a flag.
    // A malformed line ends the scan with readIndex's error; the entries
    // before it were visited.
    CYbError scanIndex(uint64_t id, const std::function<void(ArchiveIndexEntry&)>& visit) const;
    // The number of items in an archive's index (its non-empty lines),
    // without parsing them.
    CYbError countIndexEntries(uint64_t id, uint64_t& count) const;

private:
    std::string m_dir;
};
