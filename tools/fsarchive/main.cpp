// fsarchive: backs directory trees up into the local archive store and
// lists what an archive file holds.
//
//   fsarchive create [--store DIR] --id N [OPTIONS] PATH...
//   fsarchive list   [--store DIR] --id N
//
// Every option is described once, in Usage.cpp (`fsarchive create --help`).
//
// With --snapshot every PATH must lie on a btrfs subvolume of its own: one
// read-only snapshot is taken of each such subvolume, the trees are read
// from the snapshots (the items keep their live paths), and the snapshot set
// is recorded with the archive in the store for a revert restore.
//
// Exit status: 0 done; 1 failed (bad usage, an archive that could not be
// written or read, a snapshot that could not be taken); 2 (create) refused,
// the store unchanged: the id is taken and --replace was not given, no path
// could be backed up, the catalogue cannot be read, or (--snapshot) a path
// is not on a btrfs subvolume of its own; 4 (list) a file of the extent form is not covered by its
// extents, the client-file records of an item are damaged, or an Oracle name does not decode;
// 3 (create) the archive was written but some paths could not be backed up whole; 5 (list) an item's Windows backup streams are not
// sound.
#include "tools/fsarchive/ArchiveTool.h"
#include "tools/fsarchive/VtlForm.h"
#include "tools/fsarchive/ExtentForm.h"
#include "tools/fsarchive/HardLinkForms.h"
#include "tools/fsarchive/WindowsStreams.h"

#include "common/ClientOsIds.h"
#include "tools/fsarchive/IndexFileForm.h"
#include "tools/fsarchive/OracleForm.h"
#include "tools/fsarchive/SearchIndexForm.h"
#include "tools/fsarchive/SnapshotForm.h"
#include "tools/fsarchive/Usage.h"

#include "platform/apps/AppManager.h"
#include "platform/store/ArchiveStore.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

void usage()
{
    std::fputs(fsrhelp::Usage(FsArchiveProgram()).c_str(), stderr);
}

bool number(const char* text, uint64_t& out)
{
    if (text == nullptr || *text == '\0')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-')
        return false;
    out = v;
    return true;
}

char kindOf(uint64_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR: return 'd';
    case S_IFLNK: return 'l';
    case S_IFCHR: return 'c';
    case S_IFBLK: return 'b';
    case S_IFIFO: return 'p';
    case S_IFSOCK: return 's';
    default: return '-';
    }
}

// An error as a sentence for a person: its text, and what the system
// said when it came from a system call.
std::string sentence(const CYbError& err)
{
    std::string text = err.GetText().empty() ? err.AsString(eErrorOutputNoLocation) : err.GetText();
    if (err.GetKind() == FXErrorKind::ErrNo && err.GetValue() > 0)
        text += ": " + std::string(std::strerror(err.GetValue()));
    return text;
}

// Names are printed with control characters escaped, one item per line.
std::string printable(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

int create(int argc, char** argv)
{
    ArchiveCreateOptions opt;
    VtlCreateOptions vtl;
    bool vtlForm = false;
    IndexFileOptions index;
    bool haveId = false;
    bool snapshot = false;
    bool singleInstanceSilo = false;
    std::string searchIndexNode;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](uint64_t& out) { return i + 1 < argc && number(argv[++i], out); };
        if (a == "--store" && i + 1 < argc) {
            opt.store = argv[++i];
        } else if (a == "--id") {
            if (!value(opt.id))
                return usage(), 1;
            haveId = true;
        } else if (a == "--group") {
            if (!value(opt.archiveGroupId))
                return usage(), 1;
        } else if (a == "--name" && i + 1 < argc) {
            opt.name = argv[++i];
        } else if (a == "--app-type") {
            if (!value(opt.appType))
                return usage(), 1;
        } else if (a == "--copy") {
            if (!value(opt.copyId))
                return usage(), 1;
        } else if (a == "--group-hard-links") {
            opt.hardLinks = FsrHardLinkForm::Job;
        } else if (a == "--hard-links") {
            if (i + 1 >= argc || !FsrParseHardLinkForm(argv[++i], opt.hardLinks))
                return usage(), 1;
        } else if (a == "--client-guid" && i + 1 < argc) {
            opt.clientGuid = argv[++i];
            if (!FsrIsUsableClientGuid(opt.clientGuid))
                return usage(), 1;
        } else if (a == "--replace") {
            opt.replace = true;
        } else if (a == "--chunk") {
            uint64_t chunk = 0;
            if (!value(chunk))
                return usage(), 1;
            opt.dataChunk = static_cast<size_t>(chunk);
        } else if (a == "--extent-size") {
            if (!value(opt.extentSize) || opt.extentSize == 0)
                return usage(), 1;
        } else if (a == "--extent-threshold") {
            if (!value(opt.extentThreshold) || opt.extentThreshold == 0)
                return usage(), 1;
        } else if (a == "--single-extent") {
            opt.singleExtent = true;
        } else if (a == "--vms-records") {
            opt.vmsRecords = true;
        } else if (a == "--index-path") {
            opt.indexPath = true;
        } else if (a == "--client-os") {
            uint64_t os = 0;
            if (!value(os) || os > UINT32_MAX)
                return usage(), 1;
            opt.clientOs = static_cast<uint32_t>(os);
        } else if (a == "--windows-streams") {
            opt.windowsStreams = true;
        } else if (a == "--vtl") {
            uint64_t n = 0;
            if (!value(n) || n == 0 || n > 64)
                return usage(), 1;
            vtl.streams = static_cast<uint32_t>(n);
            vtlForm = true;
        } else if (a == "--vtl-volume-size") {
            if (!value(vtl.volumeSize) || vtl.volumeSize == 0)
                return usage(), 1;
        } else if (a == "--tape-library" && i + 1 < argc) {
            vtl.library = argv[++i];
        } else if (a == "--index-file" && i + 1 < argc) {
            index.files.push_back(argv[++i]);
        } else if (a == "--app-number") {
            uint64_t n = 0;
            if (!value(n) || n > UINT32_MAX)
                return usage(), 1;
            index.applicationNumber = static_cast<uint32_t>(n);
        } else if (a == "--snapshot") {
            snapshot = true;
        } else if (a == "--single-instance-silo") {
            singleInstanceSilo = true;
        } else if (a == "--search-index" && i + 1 < argc) {
            searchIndexNode = argv[++i];
        } else if (a == "--oracle-names") {
            opt.oracleNames = true;
        } else if (a == "--oracle-db" && i + 1 < argc) {
            opt.oracleDatabase = argv[++i];
        } else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "fsarchive create: %s is not an option of create, or lacks its value\n",
                         printable(a).c_str());
            return usage(), 1;
        } else {
            opt.roots.push_back(a);
        }
    }
    // Extents of framed data would not be pieces of the file.
    if (!haveId || opt.roots.empty() == searchIndexNode.empty() || ((opt.extentThreshold || opt.singleExtent) && opt.extentSize == 0) ||
        (opt.vmsRecords && opt.extentSize != 0))
        return usage(), 1;
    // Streams under a Unix id would be restored as the file's bytes.
    if (opt.windowsStreams && !FsrIsWindowsClientOS(static_cast<int>(opt.clientOs))) {
        std::fprintf(stderr, "fsarchive: --windows-streams needs a Windows --client-os (%u is not one)\n",
                     opt.clientOs);
        return 1;
    }
    std::string oracleWhy;
    if (!FsrOracleFormFits(opt, vtlForm, oracleWhy) || (!opt.oracleDatabase.empty() && !opt.oracleNames)) {
        std::fprintf(stderr, "fsarchive: %s\n",
                     printable(oracleWhy.empty() ? "--oracle-db needs --oracle-names" : oracleWhy).c_str());
        return 1;
    }
    // A node is backed up by itself, in the plain form.
    FsrSearchIndexBackup searchIndex;
    if (!searchIndexNode.empty()) {
        if (vtlForm || snapshot || opt.oracleNames) {
            std::fprintf(stderr, "fsarchive: --search-index does not go with --vtl, --snapshot or --oracle-names\n");
            return 1;
        }
        std::string why;
        if (!searchIndex.prepare(searchIndexNode, opt, why, [](const std::string& text) {
                std::fprintf(stderr, "fsarchive: warning: %s\n", printable(text).c_str());
            })) {
            std::fprintf(stderr, "fsarchive: %s\n", printable(why).c_str());
            return 2;
        }
    }
    if (vtlForm) {
        VtlCreateReport r;
        CYbError e = FsrCreateVtlArchive(opt, vtl, r);
        if (e.IsError()) {
            std::fprintf(stderr, "fsarchive: %s\n", printable(sentence(e)).c_str());
            return 1;
        }
        std::printf("virtual-tape archive files %" PRIu64 "-%" PRIu64 ": %" PRIu64 " items, %" PRIu64
                    " volumes, %" PRIu64 " data bytes\n",
                    opt.id, opt.id + vtl.streams - 1, r.items, r.volumes, r.dataBytes);
        return 0;
    }
    if (snapshot && vtlForm) {
        std::fprintf(stderr, "fsarchive: --snapshot does not go with --vtl\n");
        return 1;
    }
    const std::string storeDir = opt.store.empty() ? ArchiveStore::defaultDirectory() : opt.store;
    FsrSnapshotSet snaps;
    if (snapshot) {
        bool refused = false;
        std::string why;
        if (!FsrTakeSnapshots(opt.id, opt.roots, snaps, opt.readRoots, refused, why)) {
            std::fprintf(stderr, "fsarchive: %s\n", printable(why).c_str());
            return refused ? 2 : 1;
        }
    }
    ArchiveCreateReport report;
    CYbError err = FsrCreateArchive(opt, report, [](const std::string& text) {
        std::fprintf(stderr, "fsarchive: warning: %s\n", printable(text).c_str());
    });
    if (err.IsError()) {
        FsrDropSnapshots(snaps);
        std::string text = sentence(err);
        if (report.refused && err.GetKind() == FXErrorKind::Int && err.GetValue() == EEXIST)
            text += " (give --replace to replace it)";
        std::fprintf(stderr, "fsarchive: %s\n", printable(text).c_str());
        return report.refused ? 2 : 1;
    }
    {
        std::string why;
        const bool kept = snapshot ? FsrRecordSnapshots(storeDir, snaps, why)
                                   : FsrForgetSnapshots(storeDir, opt.id, why);
        if (!kept) {
            if (snapshot)
                FsrDropSnapshots(snaps);
            std::fprintf(stderr, "fsarchive: %s\n", printable(why).c_str());
            return 1;
        }
        for (const FsrSnapshotVolume& v : snaps.volumes)
            std::printf("snapshot of [%s] kept at [%s]\n", printable(v.subvolume).c_str(),
                        printable(v.snapshot).c_str());
    }
    index.store = storeDir;
    index.archiveId = opt.id;
    index.roots = opt.roots;
    uint64_t kept = 0;
    err = FsrKeepArchiveIndex(index, kept);
    if (err.IsError()) {
        std::fprintf(stderr, "fsarchive: %s\n", printable(sentence(err)).c_str());
        return 1;
    }
    if (kept)
        std::printf("%" PRIu64 " index %s kept with the archive\n", kept, kept == 1 ? "entry" : "entries");
    if (singleInstanceSilo) {
        // The archive group is the backup set; its application is the one
        // the controlling peer starts jobs for unless --app-number names one.
        const unsigned long application = index.applicationNumber != 0 ? index.applicationNumber : 1;
        const unsigned long backupSet = static_cast<unsigned long>(opt.archiveGroupId);
        if (BackupSet::recordSingleInstanceSilo(backupSet, 0, static_cast<unsigned long>(opt.appType), true) != 0 ||
            !AppStore::recordFsSubclient(application, backupSet)) {
            std::fprintf(stderr, "fsarchive: the backup set %lu could not be recorded in %s\n", backupSet,
                         printable(AppStore::directory()).c_str());
            return 1;
        }
        std::printf("backup set %lu of application %lu has a single-instance silo\n", backupSet, application);
    }
    std::printf("archive file %" PRIu64 ": %" PRIu64 " items, %" PRIu64 " paths (%" PRIu64 " directories, %" PRIu64
                " files, %" PRIu64 " links, %" PRIu64 " special, %" PRIu64 " hard-link groups, %" PRIu64
                " long paths, %" PRIu64 " ACLs), %" PRIu64 " data bytes, %" PRIu64 " hole bytes, %" PRIu64
                " archive bytes\n",
                opt.id, report.items, report.paths, report.directories, report.regularFiles, report.symlinks,
                report.specialFiles, report.hardLinkGroups, report.longPaths, report.acls, report.dataBytes,
                report.holeBytes, report.archiveBytes);
    if (report.containers)
        std::printf("%" PRIu64 " files in the extent form, %" PRIu64 " extents\n", report.containers, report.extents);
    if (report.badFiles || report.skipped) {
        std::fprintf(stderr, "fsarchive: %" PRIu64 " %s skipped, %" PRIu64 " %s not read whole\n", report.skipped,
                     report.skipped == 1 ? "path" : "paths", report.badFiles, report.badFiles == 1 ? "file" : "files");
        return 3;
    }
    return 0;
}

int list(int argc, char** argv)
{
    std::string store;
    uint64_t id = 0;
    bool haveId = false;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--store" && i + 1 < argc)
            store = argv[++i];
        else if (a == "--id" && i + 1 < argc && number(argv[i + 1], id))
            haveId = true, ++i;
        else
            return usage(), 1;
    }
    if (!haveId)
        return usage(), 1;
    uint64_t items = 0;
    uint64_t damagedRecords = 0;
    uint64_t badStreams = 0;
    uint64_t badOracleNames = 0;
    FsrExtentListing extents;
    CYbError err = FsrListArchive(store, id, [&](const ArchiveListedItem& it) {
        const KJFileHeader& h = it.header;
        char when[32] = "?";
        time_t t = static_cast<time_t>(h.h_mtime);
        struct tm tmv;
        if (gmtime_r(&t, &tmv))
            std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tmv);
        // An Oracle item is shown by the name it restores to.
        const FsrOracleListing oracle = FsrListOracleItem(h);
        if (oracle.oracle && !oracle.decodes)
            ++badOracleNames;
        auto line = [&](const std::string& path) {
            std::printf("%c%04o %" PRIu64 ":%" PRIu64 " %12" PRIu64 " %s %s%s", kindOf(h.h_mode),
                        static_cast<unsigned>(h.h_mode & 07777), h.h_uid, h.h_gid, h.h_size, when,
                        printable(path).c_str(), it.acl.empty() ? "" : " [acl]");
            if (!it.symlinkTarget.empty())
                std::printf(" -> %s", printable(it.symlinkTarget).c_str());
            if (it.holeBytes)
                std::printf(" [%" PRIu64 " hole bytes]", it.holeBytes);
            if (it.badFile)
                std::printf(" [not read whole]");
            if (it.vmsRecords)
                std::printf(" [%" PRIu64 " records, %" PRIu64 " bytes%s%s]", it.records, it.recordBytes,
                            it.recordProblem.empty() ? "" : ": ", printable(it.recordProblem).c_str());
            if (!it.winStreams.empty() || !it.winStreamError.empty())
                std::printf(" [streams %s]", printable(it.winStreams).c_str());
            if (!it.winStreamError.empty())
                std::printf(" [bad streams: %s]", printable(it.winStreamError).c_str());
            if (oracle.oracle)
                std::printf("%s", printable(oracle.note).c_str());
            std::printf("\n");
        };
        if (it.linkPaths.empty()) {
            line(oracle.decodes ? oracle.path : it.path);
        } else {
            for (const std::string& p : it.linkPaths)
                line(p + " [hard link, " + std::to_string(it.linkPaths.size()) + " paths]");
        }
        extents.add(it);
        if (!it.recordProblem.empty())
            ++damagedRecords;
        if (!it.winStreamError.empty())
            ++badStreams;
        ++items;
    });
    if (err.IsError()) {
        std::fprintf(stderr, "fsarchive: %s\n", printable(sentence(err)).c_str());
        return 1;
    }
    std::printf("%" PRIu64 " items\n", items);
    // Each container with its extents; a container they do not cover makes
    // the listing fail.
    const bool covered = extents.report([](const std::string& text) { std::printf("%s\n", printable(text).c_str()); });
    if (damagedRecords)
        std::printf("%" PRIu64 " items with damaged client-file records\n", damagedRecords);
    if (badOracleNames)
        std::printf("%" PRIu64 " Oracle %s that %s not decode\n", badOracleNames,
                    badOracleNames == 1 ? "name" : "names", badOracleNames == 1 ? "does" : "do");
    if (!covered || damagedRecords != 0 || badOracleNames != 0)
        return 4;
    if (badStreams) {
        std::fprintf(stderr, "fsarchive: %" PRIu64 " %s with unsound backup streams\n", badStreams,
                     badStreams == 1 ? "item" : "items");
        return 5;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        usage();
        return 1;
    }
    int helpStatus = 0;
    if (fsrhelp::AnswerHelp(FsArchiveProgram(), argc, argv, helpStatus))
        return helpStatus;
    const std::string command = argv[1];
    if (command == "create")
        return create(argc - 2, argv + 2);
    if (command == "list")
        return list(argc - 2, argv + 2);
    usage();
    return 1;
}
