/*
 * Builds the list of well-known folders of each user from a fixed moniker table and a replaceable
 * source of users. The constructor copies the source under the lock, so an object keeps the one it
 * was made with, whatever SetUserSource does later. The users themselves are fetched anew for each
 * mapping. Folder paths are put together from the home directory alone, without a look at whether
 * the folder exists.
 */
#include "platform/host/WellKnownFolder.h"

#include <pwd.h>
#include <strings.h>

#include <mutex>

namespace {

struct Moniker {
    const char* name;
    const char* folder; // below the home directory; empty for the home itself
};

const Moniker kMonikers[] = {
    {"Home", ""},           {"Desktop", "Desktop"}, {"Documents", "Documents"}, {"Downloads", "Downloads"},
    {"Music", "Music"},     {"Pictures", "Pictures"}, {"Videos", "Videos"},     {"Public", "Public"},
    {"Templates", "Templates"}, {"%WALLPAPER%", ""},  {"%SCRSAVER%", ""},
};

std::mutex g_sourceLock;
WellKnownFolderImpl::UserSource g_source;

// getpwent walks one process-wide cursor.
std::vector<WellKnownUser> systemUsers()
{
    static std::mutex walkLock;
    // Held from setpwent to endpwent, as a second walk in between would move the cursor and make
    // both lists miss users.
    std::lock_guard<std::mutex> g(walkLock);
    std::vector<WellKnownUser> users;
    setpwent();
    struct passwd pw;
    struct passwd* found = nullptr;
    char buffer[16384];
    while (getpwent_r(&pw, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        const std::string home = found->pw_dir ? found->pw_dir : "";
        if (home.size() > 1 && home[0] == '/' && found->pw_name && *found->pw_name)
            users.push_back({found->pw_name, home});
    }
    endpwent();
    return users;
}

}  // namespace

void WellKnownFolderImpl::SetUserSource(UserSource source)
{
    std::lock_guard<std::mutex> g(g_sourceLock);
    g_source = std::move(source);
}

WellKnownFolderImpl::WellKnownFolderImpl()
{
    std::lock_guard<std::mutex> g(g_sourceLock);
    m_users = g_source ? g_source : UserSource(systemUsers);
}

int WellKnownFolderImpl::IsMoniker(const std::string& moniker) const
{
    for (const Moniker& m : kMonikers)
        if (strcasecmp(m.name, moniker.c_str()) == 0)
            return 1;
    return 0;
}

int WellKnownFolderImpl::ListFolders(std::vector<std::string>& list) const
{
    list.clear();
    for (const Moniker& m : kMonikers)
        list.push_back(m.name);
    return 1;
}

int WellKnownFolderImpl::GenerateUserMonikerToActualMapping(std::vector<std::string>& list) const
{
    list.clear();
    for (const WellKnownUser& user : m_users()) {
        // An installed source does not go through the checks in systemUsers, so name and home are
        // checked again here.
        if (user.name.empty() || user.home.empty() || user.home[0] != '/')
            continue;
        std::string home = user.home;
        while (home.size() > 1 && home.back() == '/')
            home.pop_back();
        for (const Moniker& m : kMonikers) {
            // A home of "/home/alice/" has lost its slash by now, so "Desktop" gives
            // "[alice/Desktop|/home/alice/Desktop]". An empty table folder stands for the home
            // itself.
            const std::string folder = *m.folder ? home + "/" + m.folder : home;
            list.push_back("[" + user.name + "/" + m.name + "|" + folder + "]\n");
        }
    }
    return 1;
}
