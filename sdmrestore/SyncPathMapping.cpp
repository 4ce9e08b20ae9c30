// Sync-restore path mapping: destination monikers, source monikers, the
// owners of destination folders and the time of the last sync backup.
#include "sdmrestore/SyncPathMapper.h"

#include "platform/records/LogWriter.h"
#include "platform/host/WellKnownFolder.h"
#include "platform/records/ZBPlatformInfo.h"

#include <dirent.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

const char* const kDummyUser = "DUMMY";
const char* const kSyncContentFile = "SyncContent.zbf";

// Once any job of the process took a time, the final line is not repeated.
std::atomic<bool> g_syncTimeTaken{false};

std::string toLower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string CSyncRestorePathMapper::InitSrcPath(const std::string& source)
{
    std::string native;
    ConvertPathToNativeFormat(source, native);
    const std::string marker = kSourceMonikerMarker;
    if (native.find(marker) == std::string::npos)
        return native;
    const size_t bar = native.find('|');
    if (bar == std::string::npos) {
        FSR_LOG(-1, "Fatal Error: [%s] seems as a moniker path, but it is not, will be treated as absolute path.",
                native.c_str());
        return source;
    }
    const std::string moniker = bar > marker.size() ? native.substr(marker.size(), bar - marker.size()) : "";
    const std::string path = native.substr(bar + 1);
    m_srcMonikers[moniker] = path;
    FSR_LOG(7, "SourceMoniker map created, %s=>%s", moniker.c_str(), path.c_str());
    m_monikersSeen = true;
    return path;
}

void CSyncRestorePathMapper::ExpandDestMonikers(WellKnownFolderImpl* folder, std::vector<SrcDestMap>& pairs)
{
    if (folder == nullptr) {
        for (const SrcDestMap& pair : pairs)
            PopulateDestUserAndGroupID(kDummyUser, pair.destPath);
        m_mappedPaths = pairs;
        return;
    }

    // Keyed by lower-cased user and moniker; a vector keeps the map's order
    // and the first entry of a key.
    std::map<std::string, std::string> expanded;
    std::vector<std::string> folders;
    std::vector<std::string> entries;
    if (folder->ListFolders(folders) != 0 && folder->GenerateUserMonikerToActualMapping(entries) != 0) {
        for (const std::string& entry : entries) {
            // One framing character before, two after.
            if (entry.size() < 3)
                continue;
            const std::string body = entry.substr(1, entry.size() - 3);
            const size_t slash = body.find_first_of("/\n");
            if (slash == std::string::npos || body[slash] != '/')
                continue;
            const size_t bar = body.find_first_of("|\n", slash + 1);
            if (bar == std::string::npos || body[bar] != '|')
                continue;
            const std::string user = toLower(body.substr(0, slash));
            const std::string moniker = body.substr(slash + 1, bar - slash - 1);
            const std::string path = body.substr(bar + 1);
            const std::string key = user + "/" + moniker;
            expanded[key] = path;
            FSR_LOG(5, "Destination Moniker expanded as 'Entry=%s' => AbsPath'%s'", key.c_str(), path.c_str());
        }
    }
    if (expanded.empty()) {
        FSR_LOG(-1, "No monikers could be expanded");
        m_mappedPaths = pairs;
        return;
    }

    for (const SrcDestMap& pair : pairs) {
        FSR_LOG(7, "Processing Destination Map Entry=%s", pair.destPath.c_str());
        std::string destination = pair.destPath;
        std::string user;
        std::string moniker;
        if (ProcessMapPath(destination, user, moniker)) {
            std::string nativeUser;
            ConvertPathToNativeFormat(user, nativeUser);
            const size_t last = nativeUser.rfind('/');
            if (last != std::string::npos)
                user = nativeUser.substr(last + 1);
            const std::string key = user + "/" + moniker;
            destination.clear();
            bool found = false;
            for (const auto& [k, path] : expanded) {
                if (strcasecmp(k.c_str(), key.c_str()) == 0) {
                    destination = path;
                    found = true;
                    break;
                }
            }
            if (!found)
                FSR_LOG(0, "Error, Entry [%s] not found in user moniker map.", key.c_str());
            FSR_LOG(0, "DestMoniker=%s located to be AbsPath=%s", key.c_str(), destination.c_str());
            // An unresolved moniker stays an empty destination: its items
            // fail as unmapped-empty and nothing below it is ever deleted.
            if (found)
                PopulateDestUserAndGroupID(user, destination);
        } else {
            PopulateDestUserAndGroupID(kDummyUser, destination);
        }
        std::string source;
        ConvertPathToNativeFormat(pair.srcPath, source);
        FSR_LOG(3, "New MapEntry Src=%s, Dest=%s", source.c_str(), destination.c_str());
        m_mappedPaths.emplace_back(source, destination);
    }
}

CYbError CSyncRestorePathMapper::PopulateDestUserAndGroupID(const std::string& user, const std::string& destination)
{
    if (user == kDummyUser) {
        struct stat st;
        if (::stat(destination.c_str(), &st) == 0) {
            m_destOwners[destination] = UserGroupID(st.st_uid, st.st_gid);
            FSR_LOG(0,
                    "Absoulte Path=[%s] did not recieve destination user associaton using uid=[%d] gid=[%d] from "
                    "existing path",
                    destination.c_str(), static_cast<int>(st.st_uid), static_cast<int>(st.st_gid));
        } else if (errno == ENOENT) {
            FSR_LOG(0,
                    "Absolute Path=[%s] does not exist on destination, root will get the ownership for files restored "
                    "underneath",
                    destination.c_str());
        }
        return CYbError::Success();
    }
    UserGroupID ids;
    const auto known = m_users.find(user);
    if (known != m_users.end()) {
        ids = known->second;
    } else {
        struct passwd pw;
        struct passwd* found = nullptr;
        char buffer[16384];
        if (getpwnam_r(user.c_str(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr)
            ids.set(found->pw_uid, found->pw_gid);
    }
    m_destOwners[destination] = ids;
    return CYbError::Success();
}

void CSyncRestorePathMapper::GetUserAndGroupIDForPath(const std::string& path, UserGroupID& ids) const
{
    const auto it = m_destOwners.find(path);
    ids = it != m_destOwners.end() ? it->second : UserGroupID();
}

void CSyncRestorePathMapper::GetUserAndGroupIDForUser(const std::string& user, UserGroupID& ids) const
{
    const auto it = m_users.find(user);
    ids = it != m_users.end() ? it->second : UserGroupID();
}

CYbError CSyncRestorePathMapper::InitMappedFileRestore()
{
    if (m_monikersSeen) {
        std::vector<SrcDestMap> kept;
        for (const SrcDestMap& pair : m_mappedPaths) {
            std::string native;
            ConvertPathToNativeFormat(pair.srcPath, native);
            FSR_LOG(3, "Processing SrcPath=[%s]", native.c_str());
            std::string user;
            std::string moniker;
            if (!ProcessMapPath(native, user, moniker)) {
                kept.push_back(pair);
                continue;
            }
            const std::string key = user + "/" + moniker;
            std::string source;
            bool found = false;
            for (const auto& [name, path] : m_srcMonikers) {
                std::string nativeName;
                ConvertPathToNativeFormat(name, nativeName);
                if (strcasecmp(nativeName.c_str(), key.c_str()) == 0) {
                    source = path;
                    found = true;
                    break;
                }
            }
            if (IsMigrationAssistantMoniker(key))
                continue;
            if (!found) {
                FSR_LOG(0, "Source moniker map entry for [%s] not found.", key.c_str());
                return FXErrorUtil::ErrorWin32(FXLOC, 0x490, "Source moniker map entry for [%s] not found.",
                                               key.c_str());
            }
            kept.emplace_back(source, pair.destPath);
        }
        m_mappedPaths = std::move(kept);
    }
    FSR_LOG(0, "Final Mapping:");
    for (const SrcDestMap& pair : m_mappedPaths)
        FSR_LOG(0, "Src=%s => Dest=%s", pair.srcPath.c_str(), pair.destPath.empty() ? "empty" : pair.destPath.c_str());
    return CYbError::Success();
}

void CSyncRestorePathMapper::FindLastSyncBackupTime()
{
    m_lastSyncBackupTime = 0;
    const char* client = ZBPI_Focus::getFocusClientName(true);
    const char* results = ZBPI_CommClient::getJobResultsDirectory(client ? client : "");
    if (results == nullptr || *results == '\0') {
        FSR_LOG(-1, "Could not find JobResults directory on client=%s", client ? client : "");
    } else {
        const std::string base = std::string(results) + "/" + "2";
        DIR* dir = ::opendir(base.c_str());
        if (dir == nullptr) {
            FSR_LOG(-1, "Failed to open %s, error=%s", base.c_str(), std::strerror(errno));
        } else {
            // Sorted, so that the folder that gives the time does not depend
            // on the order the file system lists them in.
            std::vector<std::string> names;
            errno = 0;
            while (struct dirent* e = ::readdir(dir)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    names.emplace_back(e->d_name);
            }
            if (errno != 0)
                FSR_LOG(-1, "Failed, error=%s", std::strerror(errno));
            ::closedir(dir);
            std::sort(names.begin(), names.end());
            for (const std::string& name : names) {
                const std::string path = base + "/" + name;
                struct stat st;
                if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                    FSR_LOG(0, "stat failed for [%s]", path.c_str());
                    continue;
                }
                const std::string content = path + "/" + kSyncContentFile;
                if (::stat(content.c_str(), &st) == 0) {
                    m_lastSyncBackupTime = static_cast<uint32_t>(st.st_ctime);
                    g_syncTimeTaken.store(true);
                    FSR_LOG(1, "Using Last Sync BackupTime=%lu ctime of %s",
                            static_cast<unsigned long>(m_lastSyncBackupTime), content.c_str());
                    break;
                }
            }
        }
    }
    if (!g_syncTimeTaken.load())
        FSR_LOG(1, "Using Last Sync BackupTime=%lu", static_cast<unsigned long>(m_lastSyncBackupTime));
}

bool CSyncRestorePathMapper::IsMigrationAssistantMoniker(const std::string& text)
{
    return text.find("%WALLPAPER%") != std::string::npos || text.find("%SCRSAVER%") != std::string::npos;
}

bool CSyncRestorePathMapper::ProcessMonikerFromDestMonikerPath(const std::string& path, std::string& prefix,
                                                               std::string& rest)
{
    prefix.clear();
    const size_t p = path.rfind('%');
    if (p == std::string::npos) {
        FSR_LOG(3, "[%s] not a user-moniker encoded path.", path.c_str());
        return false;
    }
    prefix = path.substr(0, p + 1);
    rest = path.substr(p + 1);
    FSR_LOG(7, " Moniker=%s", prefix.c_str());
    return true;
}
