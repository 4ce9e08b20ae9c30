#pragma once
// The work of `fsarchive`: backing a directory tree up into an archive file
// of the local archive store, and walking an archive file item by item.
//
// Stream form of the items written (every buffer checksummed):
//   directory, device, FIFO, socket:  PL_FS_HDR [PL_FS_OPT_HDR] [PL_FS_INDEX_HDR] PL_FS_EOF
//   symbolic link:                    PL_FS_HDR [PL_FS_INDEX_HDR] PL_DATA(target) PL_FS_EOF
//   regular file:                     PL_FS_HDR [PL_FS_OPT_HDR] [PL_FS_INDEX_HDR]
//                                     (PL_DATA | PL_HOLE)* (PL_FS_EOF | PL_FS_BAD_FILE)
//   hard-linked regular file: in the form the options choose (see
//   HardLinkForms.h): by default every path is an item of its own with the
//   file's link count, device and inode; in the index form the first path's
//   item comes between the group's pre-headers:
//                                     PL_FS_PREHDR(0x6, first path) <item>
//                                     PL_FS_PREHDR(0x2, path)*
//   in the job form, one phony item named
//   "/__ZBHardLink@-@-Files__/<dev>-<inode>" carrying the data once:
//                                     PL_FS_HDR PL_FS_OPT_HDR2(path)*
//                                     [PL_DATA(empty) PL_FS_OPT_HDR]
//                                     (PL_DATA | PL_HOLE)* (PL_FS_EOF | PL_FS_BAD_FILE)
//     An ACL travels after an empty first data buffer.
// PL_FS_OPT_HDR holds a 16-byte prefix (zero; the restore skips it) and the
// ACL in the portable format ("FSRACL1"; the
// header's h_platform_flags then has KJ_PF_PORTABLE_ACL). A path longer than
// the header's name field sets h_flags KJ_FLAG_LONG_PATH, names the item by
// its deepest ancestor that fits, and gives the real path in index metadata
// (platform/messaging/CNMessageBase.h), after the optional header so that a delayed
// open finds the ACL kept. Data is read in chunks; holes are found with
// SEEK_DATA and SEEK_HOLE and written as PL_HOLE of at most 1 GiB each. A
// file that cannot be read to its recorded size ends with PL_FS_BAD_FILE.
#include "common/KJFileHeader.h"
#include "common/YbError.h"

#include <cstdint>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

// The client operating-system id written into every header: this
// platform's own.
constexpr uint32_t FSR_CLIENT_OS_ID_UNIX = 25;
// Longest path that fits a header's name (and a link-path header).
constexpr size_t FSR_MAX_HEADER_PATH = KJ_HEADER_NAME_SIZE - 1;
extern const char* const FSR_HARDLINK_PHONY_PREFIX;
// Bytes before the ACL text in an ACL optional header.
constexpr size_t FSR_OPT_HDR_PREFIX = 16;

// How a group of hard-linked paths is written (HardLinkForms.h).
enum class FsrHardLinkForm { Inode, Index, Job };

// An item backed up under a name of its own: the regular file `source` is
// read, the item is named `name`, and its header's platform flags carry
// `platformFlags` too (the search-index form, SearchIndexForm.h).
struct FsrNamedItem {
    std::string name;
    std::string source;
    uint64_t platformFlags = 0;
};

struct ArchiveCreateOptions {
    std::string store;
    uint64_t id = 0;
    uint64_t archiveGroupId = 1;
    std::string name;          // default "afile-<id>"
    uint64_t appType = 29;
    uint64_t copyId = 1;
    size_t dataChunk = 1024 * 1024; // bytes of file data per PL_DATA (64 KiB - 1 MiB)
    FsrHardLinkForm hardLinks = FsrHardLinkForm::Inode;
    bool groupHardLinks = false;    // another name for hardLinks = Job
    bool replace = false;           // an archive the store has with this id is replaced, not refused
    // Items are written below a root element of this client GUID
    // ("/<guid>/home/a"), as a reference-copy source keeps them.
    std::string clientGuid;
    // Extent form (ExtentForm.h): regular files of at least extentThreshold
    // bytes (default: the extent size) are written as a container and its
    // extents when extentSize is not 0; singleExtent uses the pre-header form.
    uint64_t extentSize = 0;
    uint64_t extentThreshold = 0;
    bool singleExtent = false;
    // OpenVMS form (VmsRecords.h): client id 49, data framed as records.
    bool vmsRecords = false;
    // Every item gets an index header with its path, as the items of an
    // index-cache backup have.
    bool indexPath = false;
    // Client operating-system id of every header; with windowsStreams (which
    // needs a Windows id) regular files carry backup streams (WindowsStreams.h).
    uint32_t clientOs = FSR_CLIENT_OS_ID_UNIX;
    bool windowsStreams = false;
    // Oracle form (OracleForm.h): regular files as Oracle items of this
    // database ("" for the default), named by the encoding of their path.
    bool oracleNames = false;
    std::string oracleDatabase;
    std::vector<std::string> roots;
    // Where a root's contents are read when not from the root itself (the
    // same path in a snapshot, SnapshotForm.h): the items keep the root's
    // own path. Keys are absolute roots without links.
    std::map<std::string, std::string> readRoots;
    // Written after the roots, in this order.
    std::vector<FsrNamedItem> namedItems;
};

struct ArchiveCreateReport {
    uint64_t items = 0;          // items written (a hard-link group counts once)
    uint64_t paths = 0;          // index lines
    uint64_t directories = 0;
    uint64_t regularFiles = 0;
    uint64_t symlinks = 0;
    uint64_t specialFiles = 0;
    uint64_t hardLinkGroups = 0;
    uint64_t longPaths = 0;
    uint64_t acls = 0;
    uint64_t dataBytes = 0;
    uint64_t holeBytes = 0;
    uint64_t badFiles = 0;       // items ended with PL_FS_BAD_FILE
    uint64_t containers = 0;     // files written in the extent form
    uint64_t extents = 0;        // their extent items
    uint64_t skipped = 0;        // paths that could not be examined at all (each reported once)
    uint64_t archiveBytes = 0;
    // With an error: the request was refused before anything of the store
    // changed (the id is taken and replace was not given, no path could be
    // backed up, the catalogue cannot be read); otherwise the writing failed.
    bool refused = false;
};

// Writes the archive file, its index and its catalogue entry. Problems with
// single paths are reported through warn and counted; the result is an
// error when the archive could not be written, and then the store is as it
// was: no archive file, no index and no catalogue entry of this create.
// An archive that would hold no item at all is not written.
CYbError FsrCreateArchive(const ArchiveCreateOptions& options, ArchiveCreateReport& report,
                          const std::function<void(const std::string&)>& warn);

// Whether what was opened is what the walk examined: same type, device and
// inode. A tree can change under a backup between the two.
bool FsrSameExaminedItem(const struct stat& examined, const struct stat& opened);

// For the tests: called with an item's path between its examination and its
// opening (null: none), so that a test can change the tree right there.
void FsrSetArchiveOpenHook(std::function<void(const std::string& path)> hook);

// A client GUID can be a root element: one path element of at most 255
// bytes, not "." or "..", without control characters.
bool FsrIsUsableClientGuid(const std::string& guid);

// The portable ACL text of an open file (FSRACL1 format), "" when it has no
// extended ACL. procPath names the file (a /proc/self/fd path is fine).
std::string FsrPortableAclText(const std::string& procPath, bool isDirectory);

struct ArchiveListedItem {
    uint64_t offset = 0;         // the item's first buffer
    KJFileHeader header;
    std::string path;            // the real path (long paths resolved)
    std::vector<std::string> linkPaths; // paths of a hard-link group
    std::string symlinkTarget;
    std::string acl;             // the ACL payload, "" when none
    uint64_t dataBytes = 0;
    uint64_t holeBytes = 0;
    bool badFile = false;
    // Extent form: the container's geometry from its index metadata (empty
    // when absent), and whether a pre-header marked it as one extent.
    std::string extentCount;
    std::string extentSize;
    bool indexExtents = false;
    // An OpenVMS item (client id 49): its records and their bytes, and what
    // is wrong with their framing ("" when nothing).
    bool vmsRecords = false;
    uint64_t records = 0;
    uint64_t recordBytes = 0;
    std::string recordProblem;
    // Windows form: the streams of the data ("id:size[(name)]" each) and
    // what is wrong with them ("" when sound).
    std::string winStreams;
    std::string winStreamError;
};

// A damaged buffer a listing went past (see ArchiveResync.h for where it
// goes on).
struct ArchiveDamagedItem {
    uint64_t offset = 0;  // the damaged buffer
    std::string why;      // what is wrong with it
    // The item it belongs to, as its file header read whole names it (a
    // group by its first path), else as the index names the item there; ""
    // when neither does.
    std::string path;
    // The further paths of a damaged group's first item, which came after
    // it with nothing to be linked to.
    std::vector<std::string> furtherPaths;
    // Nothing more could be read (neither a sound header nor the index led
    // on), and how many paths the index names after the damage.
    bool restUnread = false;
    size_t unreadPaths = 0;
};

// Walks the archive file item by item, checking every buffer. Buffers
// outside items (a restore head's own) are skipped. Past a damaged buffer
// the walk goes on as the restore head does; each damaged item goes to
// damaged (when given), and the walk ends with an error of kind Int whose
// value is the first damage's ArchiveReadResult.
CYbError FsrListArchive(const std::string& store, uint64_t id,
                        const std::function<void(const ArchiveListedItem&)>& visit);
CYbError FsrListArchive(const std::string& store, uint64_t id,
                        const std::function<void(const ArchiveListedItem&)>& visit,
                        const std::function<void(const ArchiveDamagedItem&)>& damaged);
