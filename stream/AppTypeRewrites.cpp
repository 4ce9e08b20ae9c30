// Rewrites of file-header names by application type: database and big-data
// agents back files up under names that are not where they go back, and
// some of their items are not restored at all.
#include "stream/AppTypeRewrites.h"

#include "common/PathText.h"
#include "common/ThreadScratch.h"

#include "control/FqnRestoreUNIX.h"
#include "platform/records/LogWriter.h"
#include "session/FqnRestore.h"
#include "stream/FileResult.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Guards g_containerProbe, which may be replaced while another thread asks for it.
std::mutex g_probeLock;
std::function<bool()> g_containerProbe;

// The probe used when none has been set. A non-empty "container" variable is enough, and an empty
// one counts as unset; otherwise either marker file decides.
bool probeContainer()
{
    const char* env = std::getenv("container");
    if (env != nullptr && *env != '\0')
        return true;
    return ::access("/.dockerenv", F_OK) == 0 || ::access("/run/.containerenv", F_OK) == 0;
}

bool startsWith(const std::string& s, const char* prefix)
{
    // compare clamps the length to what s holds, so a name shorter than the prefix gives false:
    // "/dat" does not start with "/data/".
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The leading slash counts too: "/a/b" gives 2.
size_t countSlashes(const std::string& s)
{
    size_t n = 0;
    for (char c : s)
        n += c == '/';
    return n;
}

// A single path component that stays where it is put.
bool isPlainComponent(const std::string& s)
{
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

const char kSybaseDevices[] = "~ZB_SYB_DEVICES~";
const char kSmartContentMoniker[] = "{20d03aa2-7726-42d8-8381-fdda7a8a1c47}";
const char kNoBrowse[] = "+NOBROWSE+";

} // namespace

bool FsrIsLinuxContainer()
{
    std::function<bool()> probe;
    {
        std::lock_guard<std::mutex> g(g_probeLock);
        // The probe is copied under the lock and run outside it, so a slow probe holds nobody up
        // and one that replaces the probe does not deadlock.
        probe = g_containerProbe;
    }
    return probe ? probe() : probeContainer();
}

void FsrSetLinuxContainerProbe(std::function<bool()> probe)
{
    std::lock_guard<std::mutex> g(g_probeLock);
    g_containerProbe = std::move(probe);
}





bool FsrCopyHeaderName(char* field, const std::string& name)
{
    // The terminating NUL needs a byte of its own, so a field of 1,028 bytes takes at most 1,027
    // characters. A name with a NUL inside is refused because readers of the header would see it
    // cut short there.
    if (name.size() + 1 > KJ_HEADER_NAME_SIZE || name.find('\0') != std::string::npos)
        return false;
    std::memcpy(field, name.c_str(), name.size() + 1);
    return true;
}

// False ends the item: skipCode is then its result code.
bool FqnRestore::ApplyAppTypeHeaderRewrites(KJFileHeader* header, unsigned long& skipCode)
{
    // The branches below are tried in order, and one that claims the item returns, so at most one
    // application's rewrite is applied. Type 128 with option bit 0x8 set is claimed by no type
    // branch and goes on to the later checks. skipCode is written only on the ways that return
    // false.
    FqnRestoreUNIX& u = *m_unix;
    const uint64_t appType = getAppType();
    // Every item comes here; most are rewritten by no branch.
    std::string& name = FsrThreadScratch<struct AppTypeNameTag, std::string>();
    // This is a copy, so the old name can still be logged and cut up after h_filename is
    // overwritten. The scratch string may hold an earlier item's name until this assignment.
    name.assign(header->h_filename);

    // Puts a rewritten name into the header; a name that does not fit fails the item.
    auto store = [&](const std::string& newName, bool setLength) {
        if (!FsrCopyHeaderName(header->h_filename, newName)) {
            FSR_LOG(-1, "Rewritten name of [%s] is too long (%zu characters); the item is not restored",
                    name.c_str(), newName.size());
            skipCode = FSR_ITEM_NAME_TOO_LONG;
            return false;
        }
        // h_namelen counts the terminating NUL. Callers that pass false leave it as it came from
        // the stream.
        if (setLength)
            header->h_namelen = static_cast<uint32_t>(newName.size() + 1);
        return true;
    };
    // A name built from stream parts must stay below the root it is put in.
    auto refuseEscape = [&](const std::string& built) {
        FSR_LOG(-1, "Name [%s] built for [%s] would leave its directory; the item is not restored", built.c_str(),
                name.c_str());
        // A refused path shares its result code with a name that is too long; only the log line
        // tells the two apart.
        skipCode = FSR_ITEM_NAME_TOO_LONG;
        return false;
    };
    auto skip = [&]() {
        skipCode = FSR_ITEM_SKIPPED;
        return false;
    };

    if (appType == 125) {
        FSR_LOG(9, "Check for /data/ prefix. Filename %s", name.c_str());
        if (startsWith(name, "/data/")) {
            const std::string& walDir = u.m_pgSrcWalDir;
            FSR_LOG(6, "m_pgSrcWalDir is %s", walDir.c_str());
            bool strip = false;
            // With no WAL directory known, the prefix goes unless one of the three restore kinds
            // below applies. With one known, only names under it are stripped: for "/pg/wal",
            // "/data/pg/wal/01" becomes "/pg/wal/01" and "/data/base/1" stays.
            if (walDir.empty()) {
                strip = !(u.IsFsBlockLevelLiveRestore() || u.m_bSnapArchive || u.IsUseIndexingV2());
                if (strip)
                    FSR_LOG(6, "/data/ prefix to be removed from %s", name.c_str());
            } else if (startsWith(name, ("/data" + walDir).c_str())) {
                strip = true;
                FSR_LOG(6, "/data/ prefix to be removed from log path %s", name.c_str());
            }
            if (strip) {
                // Position 5 is the slash that ends "/data/", so the result stays absolute:
                // "/data/base/1" becomes "/base/1".
                if (!store(name.substr(5), true))
                    return false;
                // The tests below and the "_restore" suffix work on name, so it must follow the
                // header. Otherwise the prefix just removed would come back with the suffix.
                name = header->h_filename;
                FSR_LOG(9, "Updated filename %s", name.c_str());
            }
        }
        if (name.find("postmaster.pid") != std::string::npos) {
            FSR_LOG(0, "Skip %s", name.c_str());
            return skip();
        }
        if (name.find("postgresql.conf") != std::string::npos && FsrIsLinuxContainer()) {
            // In a container the item is written beside the configuration file, as
            // "postgresql.conf_restore", and so does not replace one already there.
            if (!store(name + "_restore", false))
                return false;
            FSR_LOG(0, "Updated filename %s", header->h_filename);
        }
        return true;
    }

    if (appType == 128 && !(m_setParams && (m_setParams->options & 0x8))) {
        // The search starts at 1 to pass the leading slash, and the first two components are
        // dropped: "/a/b/c/d" has first at 2 and second at 4 and becomes "/c/d". "/a/b" has no
        // second slash and keeps its name.
        size_t first = name.find('/', 1);
        size_t second = first == std::string::npos ? std::string::npos : name.find('/', first + 1);
        if (second != std::string::npos)
            return store(name.substr(second), true);
        return true;
    }

    if (appType == 104) {
        FSR_LOG(6, " h_filename = [%s]", name.c_str());
        bool noMarker = true;
        // Everything up to and including the marker is cut: "/x/+NOBROWSE+/db/t" becomes "/db/t".
        size_t marker = name.find(kNoBrowse);
        if (marker != std::string::npos) {
            noMarker = false;
            if (!store(name.substr(marker + std::strlen(kNoBrowse)), true))
                return false;
            FSR_LOG(6, " h_filename = [%s]", header->h_filename);
        }
        // Called for every item of this type, told whether the marker was absent. A failure here
        // ends the whole job, not just the item.
        if (!FetchMySqlIndexOnce(noMarker)) {
            terminateOnFatalError();
            skipCode = FSR_ITEM_FAILED;
            return false;
        }
        return true;
    }

    if (appType == 5) {
        if (name.find(kSybaseDevices) != std::string::npos) {
            // The device path is coded in the last component, with "~" for "/": "~dev~sd1" becomes
            // "/dev/sd1". A name that ends in a separator has no such component and is left alone.
            size_t sep = name.find_last_of("/\\");
            if (sep != std::string::npos && sep + 1 < name.size()) {
                std::string decoded = name.substr(sep + 1);
                for (char& c : decoded)
                    if (c == '~')
                        c = '/';
                FSR_LOG(0, "decoded header file name [%s]", decoded.c_str());
                // This has to follow the decoding: "a~..~b" holds a ".." component only once its
                // tildes are slashes.
                if (FsrHasDotDot(decoded))
                    return refuseEscape(decoded);
                return store(decoded, true);
            }
        }
        return true;
    }

    if (appType == 22) {
        if (name.find(kSmartContentMoniker) != std::string::npos) {
            FSR_LOG(2, "Skip restoring %s", name.c_str());
            return skip();
        }
        return true;
    }

    // Reached only by types that no branch above has claimed. Option 1 keeps the name as it is,
    // and option 2 cuts it at the dump directory.
    const int32_t greenplum = u.GetGreenplumRestoreOption();
    if (greenplum == 1) {
        FSR_LOG(0, "Greenplum restore: Source FIFO Path [%s] ", name.c_str());
        return true;
    }
    if (greenplum == 2) {
        // The last occurrence wins: "/a/db_dumps/b/db_dumps/c" becomes "/db_dumps/c". A name
        // without it is logged but still restored under its full name.
        size_t at = name.rfind("/db_dumps/");
        if (at == std::string::npos) {
            FSR_LOG(-1, "Greenplum restore: Source Path [%s] does not contain /db_dumps/", name.c_str());
            return true;
        }
        std::string dumps = name.substr(at);
        if (FsrHasDotDot(dumps))
            return refuseEscape(dumps);
        if (!store(dumps, false))
            return false;
        FSR_LOG(6, " File Name is [%s] ", header->h_filename);
        return true;
    }

    // The mask keeps only the file-type bits, so a directory is recognised whatever its
    // permissions are.
    const bool isDir = (header->h_mode & 0xF000) == 0x4000;
    if (u.IsCassandraRestore() || u.IsCassandraStagedRestore()) {
        const bool staged = !u.IsCassandraRestore();
        FSR_LOG(1, staged ? " Cassandra Staged Restore" : " Cassandra  Restore");
        if (isDir) {
            FSR_LOG(3, " Directory ");
            // A staged restore skips every directory. Otherwise a directory needs at least six
            // slashes: "/a/b/c/n/k/t" has six and goes on, "/a/b/c/n/k" has five and is skipped.
            if (staged || countSlashes(name) < 6) {
                FSR_LOG(0, " Skipping restore of this directory {%s]", name.c_str());
                return skip();
            }
        }
        const std::string base = FsrBaseName(name);
        const std::vector<std::string> parts = FsrSplitPath(name);
        // The size test makes parts[3] to parts[5] valid for the lookups below. The last component
        // must be plain because it is appended to a destination directory.
        if (parts.size() < 6 || !isPlainComponent(base)) {
            FSR_LOG(-1, "Cassandra item [%s] is not below a node, keyspace and table; the item is not restored",
                    name.c_str());
            return skip();
        }
        const std::string& node = parts[3];
        std::string dest;
        if (!staged) {
            auto dataIt = u.GetCassandraDataDirs().find(node);
            const std::string dataDir = dataIt == u.GetCassandraDataDirs().end() ? std::string() : dataIt->second;
            FSR_LOG(0, "Node: %s, data dir: %s", node.c_str(), dataDir.c_str());
            // The table directory is looked up by both names joined with a colon: "ks" and "t1"
            // give "ks:t1". The destination is then data directory, table directory and last
            // component, so directories between table and file are dropped.
            const std::string key = parts[4] + ":" + parts[5];
            auto tableIt = u.GetCassandraTableDirs().find(CYbString(key));
            const std::string tableDir =
                tableIt == u.GetCassandraTableDirs().end() ? std::string() : std::string(tableIt->second.c_str());
            FSR_LOG(1, "  Search param [%s]", key.c_str());
            FSR_LOG(1, " File header [%s]", tableDir.c_str());
            if (FsrHasDotDot(tableDir))
                return refuseEscape(tableDir);
            dest = FsrAppendPath(FsrAppendPath(dataDir, tableDir), base);
        } else {
            auto stageIt = u.GetCassandraStagingDirs().find(node);
            const std::string staging = stageIt == u.GetCassandraStagingDirs().end() ? std::string() : stageIt->second;
            FSR_LOG(0, "Node: %s, staging dir: %s", node.c_str(), staging.c_str());
            // A commit log item keeps only this marker directory and its last component below the
            // staging directory. Any other item keeps its whole name there, which is why the whole
            // name is checked for "..".
            if (parts[4] == "#COMMITLOG#") {
                dest = FsrAppendPath(FsrAppendPath(staging, parts[4]), base);
            } else {
                if (FsrHasDotDot(name))
                    return refuseEscape(name);
                dest = FsrAppendPath(staging, name);
            }
        }
        FSR_LOG(0, " Destination header [%s]", dest.c_str());
        return store(dest, false);
    }

    if (u.IsMongoDbRestore() && !u.m_bSnapArchive) {
        const std::string& logDir = u.GetMongoDbLogRestorePath();
        // With a log restore path set, each item goes to "local" below it under its last component
        // alone, and its own directories are dropped.
        if (!logDir.empty()) {
            const std::string leaf = FsrBaseName(name);
            if (!isPlainComponent(leaf))
                return refuseEscape(leaf);
            std::string dest = FsrAppendPath(FsrAppendPath(logDir, "local"), leaf);
            FSR_LOG(5, "Mongo Log restore filepath converted from [%s] to [%s]", name.c_str(), dest.c_str());
            return store(dest, false);
        }
        FSR_LOG(3, "MongoDb Restore");
        if (isDir)
            FSR_LOG(6, " Directory  SlashCount=%ld name=%s", static_cast<long>(countSlashes(name)), name.c_str());
        else
            FSR_LOG(6, " File       SlashCount=%ld name=%s", static_cast<long>(countSlashes(name)), name.c_str());
        size_t p1 = name.find('/');
        if (p1 == std::string::npos)
            return true;
        // The cut is at the second slash, so the leading component goes: "/host/db/x" has p2 at 5
        // and becomes "/db/x". "/host" has only one slash and is skipped, while a name with no
        // slash is left unchanged.
        size_t p2 = name.find('/', p1 + 1);
        if (p2 != std::string::npos)
            return store(name.substr(p2), false);
        std::memcpy(header->h_filename, "/", 2);
        FSR_LOG(0, " Skipping restore of this directory [/]");
        return skip();
    }

    if (u.IsSplunkRestore() && !u.m_bSnapArchive) {
        FSR_LOG(3, "Splunk Restore");
        if (isDir)
            FSR_LOG(6, " Directory  SlashCount=%ld name=%s", static_cast<long>(countSlashes(name)), name.c_str());
        else
            FSR_LOG(6, " File       SlashCount=%ld name=%s", static_cast<long>(countSlashes(name)), name.c_str());
        size_t p1 = name.find('/');
        size_t p2 = p1 == std::string::npos ? std::string::npos : name.find('/', p1 + 1);
        if (p2 == std::string::npos)
            return true;
        // One component more is dropped than for MongoDB: "/a/b/c" has p3 at 4 and becomes "/c".
        // "/a/b" has no third slash and is skipped, but "/a" keeps its name and is restored.
        size_t p3 = name.find('/', p2 + 1);
        if (p3 != std::string::npos)
            return store(name.substr(p3), false);
        std::memcpy(header->h_filename, "/", 2);
        FSR_LOG(0, "Skipping restore of this directory [/]");
        return skip();
    }

    // The whole mode is compared here, not just the type bits, so a directory with permissions
    // 0755 (0x41ED) does not match. The link count of 1 and three equal times must hold as well
    // before the item is taken for a placeholder.
    if (header->h_mode == 0x4000 && FsrIsUnixFileSystemAppType(appType) && header->h_nlink == 1 &&
        static_cast<uint64_t>(header->h_atime) == header->h_mtime && header->h_mtime == header->h_ctime) {
        FSR_LOG(0, " Skipping restore of this directory [%s], Unix FAKE_ITEM and Mode 0x4000", name.c_str());
        return skip();
    }
    return true;
}
