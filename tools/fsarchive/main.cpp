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

// A wrong command line of a command ("create", "list"; null for none): the
// mistake in a line, then that command's usage.
int refuse(const char* command, const std::string& mistake)
{
    return fsrhelp::RefuseUsage(FsArchiveProgram(), command, mistake);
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
    // The mistake of an option whose value is missing or not what it takes.
    std::string mistake;
    for (int i = 0; i < argc && mistake.empty(); ++i) {
        std::string a = argv[i];
        const auto value = [&](uint64_t& out, const char* takes = "a number") {
            if (i + 1 >= argc) {
                mistake = a + " needs a value";
                return false;
            }
            if (!number(argv[++i], out)) {
                mistake = a + " takes " + takes + ", not " + printable(argv[i]);
                return false;
            }
            return true;
        };
        // An option of one value, taken as it is.
        const auto text = [&](std::string& out) {
            if (i + 1 >= argc) {
                mistake = a + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        // A number value with a range: the mistake names what it takes.
        const auto bounded = [&](uint64_t& out, uint64_t low, uint64_t high, const char* takes) {
            if (!value(out, takes))
                return false;
            if (out < low || out > high)
                mistake = a + " takes " + takes + ", not " + argv[i];
            return mistake.empty();
        };
        if (a == "--store") {
            text(opt.store);
        } else if (a == "--id") {
            haveId = value(opt.id);
        } else if (a == "--group") {
            value(opt.archiveGroupId);
        } else if (a == "--name") {
            text(opt.name);
        } else if (a == "--app-type") {
            value(opt.appType);
        } else if (a == "--copy") {
            value(opt.copyId);
        } else if (a == "--group-hard-links") {
            opt.hardLinks = FsrHardLinkForm::Job;
        } else if (a == "--hard-links") {
            std::string form;
            if (text(form) && !FsrParseHardLinkForm(form, opt.hardLinks))
                mistake = a + " takes inode, index or job, not " + printable(form);
        } else if (a == "--client-guid") {
            if (text(opt.clientGuid) && !FsrIsUsableClientGuid(opt.clientGuid))
                mistake = a + " takes a GUID that is one path component, not " + printable(opt.clientGuid);
        } else if (a == "--replace") {
            opt.replace = true;
        } else if (a == "--chunk") {
            uint64_t chunk = 0;
            if (value(chunk))
                opt.dataChunk = static_cast<size_t>(chunk);
        } else if (a == "--extent-size") {
            bounded(opt.extentSize, 1, UINT64_MAX, "a number of bytes above 0");
        } else if (a == "--extent-threshold") {
            bounded(opt.extentThreshold, 1, UINT64_MAX, "a number of bytes above 0");
        } else if (a == "--single-extent") {
            opt.singleExtent = true;
        } else if (a == "--vms-records") {
            opt.vmsRecords = true;
        } else if (a == "--index-path") {
            opt.indexPath = true;
        } else if (a == "--client-os") {
            uint64_t os = 0;
            if (bounded(os, 0, UINT32_MAX, "a number below 2^32"))
                opt.clientOs = static_cast<uint32_t>(os);
        } else if (a == "--windows-streams") {
            opt.windowsStreams = true;
        } else if (a == "--vtl") {
            uint64_t n = 0;
            if (bounded(n, 1, 64, "a number of streams from 1 to 64")) {
                vtl.streams = static_cast<uint32_t>(n);
                vtlForm = true;
            }
        } else if (a == "--vtl-volume-size") {
            bounded(vtl.volumeSize, 1, UINT64_MAX, "a number of bytes above 0");
        } else if (a == "--tape-library") {
            text(vtl.library);
        } else if (a == "--index-file") {
            std::string file;
            if (text(file))
                index.files.push_back(file);
        } else if (a == "--app-number") {
            uint64_t n = 0;
            if (bounded(n, 0, UINT32_MAX, "a number below 2^32"))
                index.applicationNumber = static_cast<uint32_t>(n);
        } else if (a == "--snapshot") {
            snapshot = true;
        } else if (a == "--single-instance-silo") {
            singleInstanceSilo = true;
        } else if (a == "--search-index") {
            text(searchIndexNode);
        } else if (a == "--oracle-names") {
            opt.oracleNames = true;
        } else if (a == "--oracle-db") {
            text(opt.oracleDatabase);
        } else if (a.rfind("--", 0) == 0) {
            mistake = printable(a) + " is not an option of create";
        } else {
            opt.roots.push_back(a);
        }
    }
    if (mistake.empty()) {
        if (!haveId)
            mistake = "--id N is missing: the archive file's id in the store";
        else if (opt.roots.empty() && searchIndexNode.empty())
            mistake = "no PATH to back up";
        else if (!opt.roots.empty() && !searchIndexNode.empty())
            mistake = "--search-index backs its node up in place of PATH..., not beside " + printable(opt.roots[0]);
        // Extents of framed data would not be pieces of the file.
        else if ((opt.extentThreshold || opt.singleExtent) && opt.extentSize == 0)
            mistake = std::string(opt.singleExtent ? "--single-extent" : "--extent-threshold") + " needs --extent-size";
        else if (opt.vmsRecords && opt.extentSize != 0)
            mistake = "--vms-records does not go with --extent-size";
        // Streams under a Unix id would be restored as the file's bytes.
        else if (opt.windowsStreams && !FsrIsWindowsClientOS(static_cast<int>(opt.clientOs)))
            mistake = "--windows-streams needs a Windows --client-os (" + std::to_string(opt.clientOs) +
                      " is not one)";
        else if (!searchIndexNode.empty() && (vtlForm || snapshot || opt.oracleNames))
            // A node is backed up by itself, in the plain form.
            mistake = "--search-index does not go with --vtl, --snapshot or --oracle-names";
        else if (snapshot && vtlForm)
            mistake = "--snapshot does not go with --vtl";
    }
    std::string oracleWhy;
    if (mistake.empty() && (!FsrOracleFormFits(opt, vtlForm, oracleWhy) ||
                            (!opt.oracleDatabase.empty() && !opt.oracleNames)))
        mistake = printable(oracleWhy.empty() ? "--oracle-db needs --oracle-names" : oracleWhy);
    if (!mistake.empty())
        return refuse("create", mistake);
    FsrSearchIndexBackup searchIndex;
    if (!searchIndexNode.empty()) {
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
        const std::string a = argv[i];
        const bool known = a == "--store" || a == "--id";
        if (!known)
            return refuse("list", a.rfind("-", 0) == 0 ? printable(a) + " is not an option of list"
                                                      : "list takes options only, not " + printable(a));
        if (i + 1 >= argc)
            return refuse("list", a + " needs a value");
        if (a == "--store")
            store = argv[++i];
        else if (number(argv[++i], id))
            haveId = true;
        else
            return refuse("list", "--id takes a number, not " + printable(argv[i]));
    }
    if (!haveId)
        return refuse("list", "--id N is missing: the archive file's id in the store");
    uint64_t items = 0;
    uint64_t damagedRecords = 0;
    uint64_t badStreams = 0;
    uint64_t badOracleNames = 0;
    uint64_t damagedItems = 0;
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
    }, [&](const ArchiveDamagedItem& d) {
        // Each damaged item on its own line, and where the listing went on.
        std::string text = "archive file " + std::to_string(id) + " is damaged at offset " +
                           std::to_string(d.offset) + ": " + d.why + "; " +
                           (d.path.empty() ? std::string("the item there") : "[" + d.path + "]") +
                           " cannot be read";
        for (const std::string& p : d.furtherPaths)
            text += ", nor its further path [" + p + "]";
        if (d.restUnread)
            text += "; the rest of the archive cannot be read" +
                    (d.unreadPaths == 0 ? std::string()
                                        : " (" + std::to_string(d.unreadPaths) + " more " +
                                              (d.unreadPaths == 1 ? "path" : "paths") + " of the index)");
        std::fprintf(stderr, "fsarchive: %s\n", printable(text).c_str());
        ++damagedItems;
    });
    if (err.IsError() && damagedItems == 0) {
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
    // A damaged archive keeps its status, the listing of what could be read
    // printed.
    if (damagedItems != 0) {
        std::fprintf(stderr, "fsarchive: %s\n", printable(sentence(err)).c_str());
        return 1;
    }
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
    if (argc < 2)
        return refuse(nullptr, "no command given");
    int helpStatus = 0;
    if (fsrhelp::AnswerHelp(FsArchiveProgram(), argc, argv, helpStatus))
        return helpStatus;
    const std::string command = argv[1];
    if (command == "create")
        return create(argc - 2, argv + 2);
    if (command == "list")
        return list(argc - 2, argv + 2);
    return refuse(nullptr, "no command " + printable(command));
}
