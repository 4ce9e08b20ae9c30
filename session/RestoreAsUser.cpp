// Restore as another user: the decision taken at start-up, and the values
// it leaves for the pipeline reader, the restore objects and the
// set-parameters check. Nothing here changes the ids of any thread: the
// reader takes the user's ids for itself (PipelineReader.cpp), and no
// permission of the installation is opened to other users.
#include "session/RestoreAsUser.h"

#include "factory/FsRestoreUnixObjectsFactory.h"
#include "platform/records/CExtendedOptions.h"
#include "platform/records/LogWriter.h"
#include "platform/records/TaskOptions.h"
#include "platform/host/UserAccounts.h"
#include "platform/records/ZBPlatformInfo.h"
#include "session/FqnRestore.h"
#include "session/SessionGlobals.h"

#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

// The enforced owner id: the whole text before any ":" must be a decimal
// id. Anything else is an error rather than root or "nobody to be".
bool parseEnforcedId(const std::string& text, uid_t& id)
{
    if (text.empty() || text.size() > 10)
        return false;
    unsigned long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value >= static_cast<unsigned long long>(static_cast<uid_t>(-1)))
        return false;
    id = static_cast<uid_t>(value);
    return true;
}

// Records the user for the reader thread: its ids and its group list (the
// process's own groups stay as they are). False when the groups cannot be
// had.
bool takeUser(const ZbPwEnt& entry)
{
    std::vector<gid_t> groups;
    if (!ZbThreadIds::groupsOfUser(entry.name().c_str(), entry.gid(), groups)) {
        FSR_LOG(-1, "Failed to set groups for impersonate user ");
        return false;
    }
    g_restoreUserGroups = std::move(groups);
    uPwd.pw_uid = entry.uid();
    uPwd.pw_gid = entry.gid();
    g_impersonated = true;
    return true;
}

}  // namespace

ZbThreadIds::Ids FsrRestoreUserIds()
{
    ZbThreadIds::Ids ids;
    ids.uid = uPwd.pw_uid;
    ids.gid = uPwd.pw_gid;
    ids.groups = g_restoreUserGroups;
    return ids;
}

int FqnRestore::VerifyUserPassword(std::string& user)
{
    EvRstTask task(m_initData ? m_initData->jobId : 0);
    int asUser = 0;
    const int read = task.getOptionInt(0x3dc4af91, asUser);
    if (read != 0) {
        FSR_LOG(-1, "error getting restore as user option [%d]", read);
        return 0;
    }
    FSR_LOG(0, "restore as user [%d]", asUser);
    if (asUser == 0)
        return 0;
    if (task.getOptionString(0x4322b07d, user) != 0 || user.empty()) {
        FSR_LOG(-1, "error getting user name for restore or username is empty");
        return -1;
    }
    char buffer[4144] = {};
    struct passwd record;
    if (ZB_getpwnam(user.c_str(), buffer, sizeof buffer, &record) == nullptr) {
        FSR_LOG(-1, "impersonate user [%s] does not exist", user.c_str());
        return -1;
    }
    std::string stored;
    if (task.getOptionString(0x646e91de, stored) != 0) {
        FSR_LOG(-1, "error getting password for impersonation");
        return -1;
    }

    const ZbPwEnt entry(user);
    char clear[ZBPassword::kMaxClearLength + 1];
    size_t length = sizeof clear;
    if (ZBPassword::decrypt(stored.c_str(), clear, &length) != 0) {
        explicit_bzero(clear, sizeof clear);
        FSR_LOG(-1, "the stored password of user [%s] cannot be decrypted", user.c_str());
        return -1;
    }
    FSR_LOG(0, "verifying passwd for user [%s]", user.c_str());
    const CYbError checked = entry.checkPassword(clear);
    explicit_bzero(clear, sizeof clear);
    if (checked.IsError()) {
        FSR_LOG(-1, "%s", checked.AsString(eErrorOutputOneLine).c_str());
        return -1;
    }

    uPwd.pw_uid = 0;
    uPwd.pw_gid = 0;
    const ZbThreadIds::Ids& process = ZbThreadIds::processIds();
    uid_orig = static_cast<int>(process.uid);
    gid_orig = static_cast<int>(process.gid);
    if (entry.uid() == process.uid) {
        FSR_LOG(-1, "restore process is already running as impersonate user");
        return 1;
    }
    if (!takeUser(entry))
        return -1;
    FSR_LOG(0, "impersonate user=%s, gid=%d, uid=%d", user.c_str(), static_cast<int>(entry.gid()),
            static_cast<int>(entry.uid()));
    m_impersonating = 1;
    return 1;
}

int FqnRestore::CheckImpersonateUser(std::string& user)
{
    const int verified = VerifyUserPassword(user);
    if (verified == 1)
        return 0;
    if (verified == -1)
        return -1;

    std::string enforce;
    ZBGlobalParam::getProperty("EnforceUnixUserPermissionsOnRestore", enforce);
    int32_t enforced = 0;
    if (enforce.empty() || !CExtendedOptions::parseInt32(enforce, enforced) || enforced != 1) {
        FSR_LOG(0, "impersonation is not enforced");
        return 0;
    }
    FSR_LOG(0, "global param is set to enforce impersonate user");
    EvRstTask task(m_initData ? m_initData->jobId : 0);
    std::string owner;
    // Enforcement with no user to enforce would leave the job running as
    // root: it fails instead.
    if (task.getOptionString(0x1d4ca, owner) != 0 || owner.empty()) {
        FSR_LOG(-1, "User ID is not set");
        return -1;
    }
    owner = owner.substr(0, owner.find(':'));
    FSR_LOG(0, "User ID [%s] is set", owner.c_str());
    user = owner;
    uid_t id = 0;
    if (!parseEnforcedId(owner, id)) {
        FSR_LOG(-1, "User ID [%s] is not a user id", owner.c_str());
        return -1;
    }
    const ZbPwEnt entry(id);
    if (!entry.isValid() || entry.uid() != id) {
        FSR_LOG(-1, "user ID [%d] not found in system", static_cast<int>(id));
        return -1;
    }
    const ZbThreadIds::Ids& process = ZbThreadIds::processIds();
    uid_orig = static_cast<int>(process.uid);
    gid_orig = static_cast<int>(process.gid);
    if (id == process.uid) {
        FSR_LOG(0, "no need to impersonate as restore user [%d] is same as current user", static_cast<int>(id));
        return 0;
    }
    if (!takeUser(entry))
        return -1;
    m_impersonating = 1;
    return 0;
}

void FqnRestore::endRestoreAsUser()
{
    // The next job of the process decides again from nothing.
    g_impersonated = false;
    m_impersonating = 0;
    uName.clear();
    uPwd.pw_uid = 0;
    uPwd.pw_gid = 0;
    g_restoreUserGroups.clear();
    uid_orig = 0;
    gid_orig = 0;
    orig_mask = 0;
    // Decided by the factory of an impersonating job only.
    g_preserveOwnership = false;
}

void FqnRestore::SetPermissionForOthers(const std::string& path, mode_t bits)
{
    if (path.empty())
        return;
    FSR_LOG(4, "setting permission [%o] for [%s]", static_cast<unsigned>(bits), path.c_str());
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & bits) == bits)
        return;
    const mode_t mode = (st.st_mode & 07777) | bits;
    const int ret = ::chmod(path.c_str(), mode);
    FSR_LOG(4, "setting permission [%o] for [%s] ret [%d]", static_cast<unsigned>(mode), path.c_str(), ret);
}

CYbError FqnRestore::FolderWalkerCallBack(const char* dir, const char* name, bool isDir, void* context)
{
    std::string path = dir ? dir : "";
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += name ? name : "";
    mode_t dirMode = 0111;
    mode_t entryMode = 0444;
    if (context != nullptr) {
        const uint32_t* modes = static_cast<const uint32_t*>(context);
        dirMode = static_cast<mode_t>(modes[0]);
        entryMode = static_cast<mode_t>(modes[1]);
    }
    SetPermissionForOthers(path, isDir ? dirMode : entryMode);
    return CYbError::Success();
}

void FqnRestore::parseUserName(char* full, char* domainOut, char* userOut)
{
    if (full == nullptr || domainOut == nullptr || userOut == nullptr)
        return;
    char* slash = std::strrchr(full, '\\');
    if (slash == nullptr) {
        std::strcpy(domainOut, ".");
        std::strcpy(userOut, full);
        return;
    }
    *slash = '\0';
    std::strcpy(domainOut, full);
    std::strcpy(userOut, slash + 1);
}
