#pragma once
// Per-user well-known folders of this machine (the destination of a sync
// restore names them by moniker: "Desktop" of user alice).
//
// A user's folders lie in the home directory: the moniker "Home" is the home
// directory itself, the others are sub-folders of the same name ("Desktop",
// "Documents", "Downloads", "Music", "Pictures", "Videos", "Public",
// "Templates"). The migration-assistant monikers "%WALLPAPER%" and
// "%SCRSAVER%" are known too and map to the home directory. Monikers compare
// ignoring case.
//
// The users come from the system's user database (every user with an
// absolute home directory other than "/"); tests replace the source.
//
// Entries of the user moniker mapping have the form
//     "[" user "/" moniker "|" absolute folder "]" "\n"
// one framing character before, two after, as the set-up parses them.
#include <functional>
#include <string>
#include <vector>

struct WellKnownUser {
    std::string name;
    std::string home;
};

class WellKnownFolderImpl {
public:
    using UserSource = std::function<std::vector<WellKnownUser>()>;

    WellKnownFolderImpl();
    virtual ~WellKnownFolderImpl() = default;

    // Non-zero when the moniker is one this machine knows.
    virtual int IsMoniker(const std::string& moniker) const;
    // The known monikers; non-zero on success.
    virtual int ListFolders(std::vector<std::string>& list) const;
    // One entry per user and moniker; non-zero on success (zero when the
    // user database cannot be read).
    virtual int GenerateUserMonikerToActualMapping(std::vector<std::string>& list) const;

    // Replaces the user source of objects made from now on; an empty
    // function puts back the system's user database.
    static void SetUserSource(UserSource source);

private:
    UserSource m_users;
};
