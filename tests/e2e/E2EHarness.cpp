/*
 * Backs a source tree up into an archive store, or puts hand-made archive bytes there, restores it
 * with a session on a second thread of this process, and compares trees on disk. A job goes from
 * backup or storeArchive through jobDoc to run, which turns the document into settings and a
 * controlling peer that talks to the session over a socket pair. The free functions probe files,
 * trees and descriptors and keep no state between calls.
 */
#include "e2e/E2EHarness.h"
#include "tools/ProgramHarness.h"

#include "objects/FsRestoreUnixObject.h"
#include "platform/store/ArchiveStore.h"
#include "platform/messaging/CZbNetwork.h"
#include "platform/records/StoreResults.h"
#include "platform/records/ZBPlatformInfo.h"
#include "session/FqnRestore.h"
#include "tools/fsarchive/ArchiveTool.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace fsrtest {

// The hole settings are read before a job of this object can run, so the destructor has the
// earlier values to put back. Of the job's directories just the source is made here; a test that
// needs the destination to stand beforehand makes it itself.
E2EJob::E2EJob()
    : m_createHoles(FsRestoreUnixObject::getCreateHoles()), m_minHoleSize(FsRestoreUnixObject::getMinHoleSize())
{
    ::mkdir(src().c_str(), 0755);
}

E2EJob::~E2EJob()
{
    FsRestoreUnixObject::createHoles(m_createHoles);
    FsRestoreUnixObject::setMinHoleSize(m_minHoleSize);
}

// A failed ASSERT returns from this function only, so a caller that must not go on has to check
// for a fatal failure. Warnings are gathered first and then reported as one non-fatal failure
// each.
void E2EJob::backup(uint64_t id, const std::vector<std::string>& roots, bool groupHardLinks)
{
    ArchiveCreateOptions opt;
    opt.store = store();
    opt.id = id;
    opt.roots = roots;
    opt.groupHardLinks = groupHardLinks;
    ArchiveCreateReport report;
    std::vector<std::string> warnings;
    CYbError err = FsrCreateArchive(opt, report, [&](const std::string& w) { warnings.push_back(w); });
    ASSERT_FALSE(err.IsError()) << err.AsString(eErrorOutputOneLine);
    for (const auto& w : warnings)
        ADD_FAILURE() << "backup warning: " << w;
}

nlohmann::json E2EJob::jobDoc(const std::vector<uint64_t>& archives, int stripLevel,
                              const std::vector<std::string>& select)
{
    nlohmann::json doc;
    // The counter is raised before use: the first document of an object is job 501, the next 502.
    // Results are looked up by this number, so a second run needs a fresh document to keep its
    // results apart.
    doc["jobId"] = ++m_nextJob;
    doc["store"] = store();
    doc["destination"] = dest();
    doc["sourcePaths"] = {{{"path", src()}, {"stripLevel", stripLevel}}};
    doc["archives"] = nlohmann::json::array();
    for (uint64_t id : archives) {
        nlohmann::json a = {{"id", id}};
        if (!select.empty())
            a["select"] = select;
        doc["archives"].push_back(a);
    }
    doc["options"] = {"restoreAcls"};
    doc["settings"] = {{"FileSystemAgent", {{"nCreateRawDeviceOnRestore", "1"}, {"nRestoreSockets", "1"}}}};
    return doc;
}

fsrpeer::Outcome E2EJob::run(const nlohmann::json& doc, const std::function<bool(const fsrpeer::Progress&)>& stopWhen)
{
    fsrpeer::Job job;
    std::string error;
    if (!fsrpeer::ParseJob(doc, job, error)) {
        ADD_FAILURE() << "bad job: " << error;
        return {};
    }
    // Settings and task options are written before the session thread starts. The session is not
    // handed the job object; it has to find these in place.
    for (const auto& [section, keys] : job.settings)
        for (const auto& [key, value] : keys)
            m_env.setting(section, key, value);
    m_env.setting("ArchiveStore", "dSTOREDIR", job.store);
    if (!fsrpeer::ControllingPeer::WriteTaskOptions(job, error)) {
        ADD_FAILURE() << error;
        return {};
    }
    auto [hostSide, peerSide] = CZbNetwork::socketPair();
    m_failureReason.clear();
    // The thread borrows the raw connection pointer while hostSide keeps ownership, and it writes
    // m_failureReason. Both rely on the join below coming before run returns; until then the
    // reason must not be read elsewhere.
    std::thread host([this, conn = hostSide.get()] {
        FqnRestore session;
        char name[] = "fsrestore-e2e";
        if (session.initialize(conn, name, nullptr))
            session.receiveRestoreMsgs();
        session.finalize();
        m_failureReason = session.getFailureReason();
        // The job is over: the peer sees the connection end.
        conn->shutdown();
    });
    fsrpeer::Outcome outcome;
    {
        fsrpeer::ControllingPeer peer(*peerSide, job);
        peer.setAnswerTimeout(m_answerTimeout);
        std::atomic<bool> stopped{false};
        peer.onProgress([&](const fsrpeer::Progress& p) {
            // Once stopWhen has returned true the flag keeps later progress reports from asking it
            // again, so a predicate that stays true does not repeat the stop request.
            if (stopWhen && !stopped && stopWhen(p)) {
                stopped = true;
                peer.requestStop();
            }
        });
        outcome = peer.run();
        // This side is shut down before the join, so a session still waiting for a message sees
        // the connection end. With the join first, the two threads could wait for each other.
        peerSide->shutdown();
    }
    host.join();
    return outcome;
}

void E2EJob::storeArchive(uint64_t id, const std::vector<unsigned char>& bytes)
{
    // The local variable hides the member function of the same name, hence the explicit this.
    ArchiveStore store(this->store());
    CYbError err = store.prepare();
    ASSERT_FALSE(err.IsError()) << err.AsString(eErrorOutputOneLine);

    // Index lines from the readable part of the bytes: an item starts at its
    // pre-header when one comes right before its file header.
    std::string index;
    uint64_t offset = 0;
    // UINT64_MAX means that no pre-header is pending. A pre-header at 0 followed by a file header
    // at 40 gives an index offset of 0; with a data buffer at 40 and the file header at 90, the
    // pending start is cleared and the offset is 90.
    uint64_t itemStart = UINT64_MAX;
    while (offset + PL_BUFFER_HEADER_SIZE <= bytes.size()) {
        uint32_t type = 0;
        uint32_t length = 0;
        // The loop condition has shown that a buffer header fits, so the subtraction cannot wrap.
        // With 100 bytes left after the header, a length of 100 passes and 101 ends the scan.
        // Nothing after a bad buffer is indexed, since the next buffer is found through this one's
        // length.
        if (FsrParsePipelineHeader(bytes.data() + offset, &type, &length) != PlHeaderCheck::Ok ||
            length > bytes.size() - offset - PL_BUFFER_HEADER_SIZE)
            break;
        const unsigned char* payload = bytes.data() + offset + PL_BUFFER_HEADER_SIZE;
        if (type == PL_FS_PREHDR) {
            itemStart = offset;
        } else if (type == PL_FS_HDR) {
            KJFileHeader h;
            // A file header that does not convert gets no index line, but the scan goes on,
            // because the buffer's length was already found to fit.
            if (FsrConvertKJFileHeaderChecked(payload, length, &h)) {
                ArchiveIndexEntry e;
                e.offset = itemStart != UINT64_MAX ? itemStart : offset;
                e.mtime = h.h_mtime;
                e.size = h.h_size;
                e.flags = (h.h_mode & S_IFMT) == S_IFDIR ? static_cast<uint64_t>(FSR_SEEK_ARCHIVE_DIR) : 0;
                e.path = h.h_filename;
                index += FsrFormatIndexLine(e) + "\n";
            }
            itemStart = UINT64_MAX;
        } else {
            itemStart = UINT64_MAX;
        }
        offset += PL_BUFFER_HEADER_SIZE + length;
    }

    // Truncation lets a test store the same id again without leaving the tail of a longer earlier
    // file.
    auto put = [](const std::string& path, const void* data, size_t size) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        return static_cast<bool>(out);
    };
    ASSERT_TRUE(put(store.archiveFilePath(id), bytes.data(), bytes.size())) << store.archiveFilePath(id);
    ASSERT_TRUE(put(store.indexPath(id), index.data(), index.size())) << store.indexPath(id);
    // The catalogue entry goes in last, when the archive and index files it stands for have been
    // written.
    ArchiveCatalogEntry entry;
    entry.id = id;
    entry.archiveGroupId = 1;
    entry.name = "afile-" + std::to_string(id);
    entry.objectName = src();
    err = store.putEntry(entry);
    ASSERT_FALSE(err.IsError()) << err.AsString(eErrorOutputOneLine);
}

std::vector<std::string> E2EJob::resultLines(long long jobId) const
{
    // The controlling peer starts every job with fenwold number 2.
    return ResultsFileLines(StoreResults::JobDirectory(2, jobId) + "restore.out");
}

size_t OpenDescriptorCount()
{
    // With only the three standard streams open, the loop counts four entries, the fourth being
    // the stream used for listing, and the result is 3. A result of 0 also stands for a directory
    // that could not be opened.
    size_t n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr)
        return 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    ::closedir(d);
    // The directory stream's own descriptor.
    return n > 0 ? n - 1 : 0;
}

bool IsRoot()
{
    return ::geteuid() == 0;
}

bool SupportsAcls(const std::string& path)
{
    // Writing back the ACL just read tests both directions without changing permissions. The
    // answer is also false when the path is missing or the caller may not set its ACL.
    acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (acl == nullptr)
        return false;
    bool ok = acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl) == 0;
    acl_free(acl);
    return ok;
}

// A missing or unreadable file gives an empty string, just as an empty file does. A caller that
// must tell them apart has to check the file itself.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode)
{
    // The umask cuts the mode given to open, and an existing file keeps its old mode, so fchmod
    // sets the exact bits afterwards. Under umask 022 a requested 0777 would otherwise end up as
    // 0755.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::fchmod(fd, mode);
    ::close(fd);
}

uint64_t AllocatedBytes(const std::string& path)
{
    struct stat st;
    // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
    // bytes. A sparse file can therefore show less than its size. A failed lstat also gives 0.
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

namespace {

// Collects paths relative to root, each with a leading slash: "" leads to "/sub", then "/sub/x".
// Using lstat keeps links to directories from being entered, so a link cannot cause a loop or lead
// out of the tree. A directory that cannot be opened adds no entries.
void walk(const std::string& root, const std::string& rel, std::vector<std::string>& out)
{
    DIR* d = ::opendir((root + rel).c_str());
    if (!d)
        return;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string r = rel + "/" + name;
        out.push_back(r);
        struct stat st;
        if (::lstat((root + r).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            walk(root, r, out);
    }
    ::closedir(d);
}

}  // namespace

std::vector<std::string> CompareTrees(const std::string& a, const std::string& b, const CompareOptions& opt)
{
    std::vector<std::string> diffs;
    std::vector<std::string> ea, eb;
    walk(a, "", ea);
    walk(b, "", eb);
    // readdir gives no fixed order, and both the set difference and the binary search below need
    // sorted input.
    std::sort(ea.begin(), ea.end());
    std::sort(eb.begin(), eb.end());
    if (ea != eb) {
        std::vector<std::string> only;
        std::set_symmetric_difference(ea.begin(), ea.end(), eb.begin(), eb.end(), std::back_inserter(only));
        for (const auto& o : only)
            diffs.push_back("only in one tree: " + o);
    }
    // Hard links: entries that share an inode in one tree share one in the other.
    std::map<std::pair<dev_t, ino_t>, std::string> firstA;
    // Files are grouped by their device and inode in a. If /p, /q and /r share one there and have
    // inodes 20, 20 and 21 in b, /p is remembered as the first, /q matches it, and /r is reported
    // as not linked to /p.
    std::map<std::string, ino_t> inodeB;
    for (const std::string& r : ea) {
        if (!std::binary_search(eb.begin(), eb.end(), r))
            continue;
        std::string pa = a + r, pb = b + r;
        struct stat sa, sb;
        if (::lstat(pa.c_str(), &sa) != 0 || ::lstat(pb.c_str(), &sb) != 0) {
            diffs.push_back("cannot stat " + r);
            continue;
        }
        auto tell = [&](const std::string& what) { diffs.push_back(r + ": " + what); };
        if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT)) {
            tell("type differs");
            // The checks below pick their branch from the type in a alone, so they make sense only
            // when both types agree.
            continue;
        }
        // Permission bits of symbolic links carry no meaning on Linux. The message prints modes in
        // decimal: 0644 appears as 420.
        if ((sa.st_mode & 07777) != (sb.st_mode & 07777) && !S_ISLNK(sa.st_mode))
            tell("mode " + std::to_string(sa.st_mode & 07777) + " != " + std::to_string(sb.st_mode & 07777));
        if (opt.owners && (sa.st_uid != sb.st_uid || sa.st_gid != sb.st_gid))
            tell("owner differs");
        if (opt.times && !S_ISLNK(sa.st_mode) && sa.st_mtime != sb.st_mtime)
            tell("mtime " + std::to_string(sa.st_mtime) + " != " + std::to_string(sb.st_mtime));
        if (S_ISREG(sa.st_mode)) {
            if (sa.st_size != sb.st_size || ReadAll(pa) != ReadAll(pb))
                tell("content differs");
            if (sa.st_nlink > 1) {
                auto key = std::make_pair(sa.st_dev, sa.st_ino);
                auto it = firstA.find(key);
                if (it == firstA.end())
                    firstA[key] = r;
                else if (inodeB[it->second] != sb.st_ino)
                    tell("not linked to " + it->second);
                inodeB[r] = sb.st_ino;
            }
        } else if (S_ISLNK(sa.st_mode)) {
            char ta[8192], tb[8192];
            ssize_t na = ::readlink(pa.c_str(), ta, sizeof ta), nb = ::readlink(pb.c_str(), tb, sizeof tb);
            // readlink adds no terminating zero, so lengths are compared before bytes. If both
            // calls fail, both lengths are -1, and the max turns that into a compare of zero bytes
            // instead of a huge size.
            if (na != nb || std::memcmp(ta, tb, static_cast<size_t>(std::max<ssize_t>(na, 0))) != 0)
                tell("link target differs");
        } else if (S_ISCHR(sa.st_mode) || S_ISBLK(sa.st_mode)) {
            if (sa.st_rdev != sb.st_rdev)
                tell("device number differs");
        }
        if (opt.acls && !S_ISLNK(sa.st_mode)) {
            if (AclText(pa, ACL_TYPE_ACCESS) != AclText(pb, ACL_TYPE_ACCESS))
                tell("access ACL " + AclText(pa, ACL_TYPE_ACCESS) + " != " + AclText(pb, ACL_TYPE_ACCESS));
            if (S_ISDIR(sa.st_mode) && AclText(pa, ACL_TYPE_DEFAULT) != AclText(pb, ACL_TYPE_DEFAULT))
                tell("default ACL differs");
        }
    }
    return diffs;
}

}  // namespace fsrtest
