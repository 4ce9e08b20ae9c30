// Database discovery for backup: which databases a subclient backs up, the
// auto-discovery of new ones, the removal of deleted ones, and where the
// instance keeps its data.
#include "MySql/GetMySqlInfo.h"

#include "platform/records/JobClient.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <utility>

namespace {

// These two are event numbers, for databases missing on the server: the first goes out as an
// information event, the second as a major one. The two after them are pending causes given to the
// job client when a database list cannot be fetched.
constexpr unsigned int kEvDeletedAuto = 0x57000020;
constexpr unsigned int kEvDeletedManual = 0x5700001c;
constexpr unsigned int kCauseServerList = 0x57000034;
constexpr unsigned int kCauseManagerList = 0x57000035;

std::string joinComma(const std::list<std::string>& names)
{
    std::string out;
    for (const std::string& n : names) {
        if (!out.empty())
            out += ',';
        out += n;
    }
    return out;
}

// Compares whole names with case, by walking the list. The checks for deleted databases call it
// once or more per name, so their cost grows with the product of the list lengths.
bool contains(const std::list<std::string>& l, const std::string& s)
{
    return std::find(l.begin(), l.end(), s) != l.end();
}

// The value of a "name<TAB>value<LF>" reply: after the last tab, less the
// reply's last character.
bool valueOf(const std::string& reply, std::string& value)
{
    // For the reply "datadir<TAB>/var/lib/mysql/<LF>" the result is "/var/lib/mysql/". A reply
    // without a tab is refused and leaves value unchanged.
    const size_t tab = reply.rfind('\t');
    if (tab == std::string::npos)
        return false;
    value = reply.substr(tab + 1);
    // Drops the last character whatever it is, so the reply has to end in a line end. A reply of
    // several rows yields the value of the last one.
    if (!value.empty())
        value.pop_back();
    return true;
}

}  // namespace

// Collects the databases recorded for every subclient of the backup set into allDbs, each with its
// auto-discovered flag, and those of the given subclient into subclientDbs as well. Both lists are
// added to, not cleared.
int getDBsFromVovivodo(ApplicationId* appId, std::list<std::string>& subclientDbs,
                       std::list<std::pair<std::string, int>>& allDbs, MySqlSubclient* subclient)
{
    static const char* const fn = "getDBsFromVovivodo";
    EvEvent ev;
    if (appId == nullptr || subclient == nullptr)
        return -1;
    std::vector<unsigned long> ids;
    std::vector<std::string> names;
    const int rc = ClientApplicationList::getSubclientList(ids, names, 0, appId->getBackupSet(nullptr), nullptr, 5);
    if (rc != 0) {
        ev.Error(fn, "ClientApplicationList::getSubclientList failed error:[%d]", rc);
        return -1;
    }
    for (size_t i = 0; i < ids.size() && i < names.size(); ++i) {
        MySqlSubclient sc(ids[i]);
        PropertiesList props;
        props.cleanUpList();
        const int prc = sc.getProperties(props, nullptr);
        if (prc != 0) {
            ev.Error(fn, "getProperties failed retCode=[%d] error=[%s]", prc, sc.getErrorString(prc).c_str());
            continue;
        }
        for (const auto& p : props.items()) {
            if (p->getType() != MySqlProperty::kDatabaseType)
                continue;
            const auto* m = dynamic_cast<const MySqlProperty*>(p.get());
            // A property of another class than MySqlProperty counts as 0, not auto-discovered, and
            // so is reported when its database disappears, not removed.
            const int auto_ = m != nullptr ? m->isContentAutoDiscovered() : 0;
            allDbs.emplace_back(p->getName(), auto_);
            if (ids[i] == subclient->getSubclientId()) {
                subclientDbs.push_back(p->getName());
                ev.DebugLvl(2, fn, " Appending [%s] to database list for this subclient ", p->getName().c_str());
            }
            ev.DebugLvl(2, fn, " Appending database [%s] to All database list... isautoDiscovered = [%d]...",
                        p->getName().c_str(), auto_);
        }
    }
    return 0;
}

// The valid list is the subclient's recorded databases, plus newly discovered ones, less those
// gone from the server. Returns 0, or -1 on failure, or 1 when the job was asked to quit during
// discovery; validList is filled only on the way to 0.
int GetMySqlInfo::getValidDatabasesListForBackup(ApplicationId* appId, std::list<std::string>& validList, int&,
                                                 ZBJobCtrlClient* jobControl, ZBBkpJobClient* jobClient,
                                                 std::list<std::string>& discovered,
                                                 std::map<std::string, unsigned long long>& sizes, int kind)
{
    static const char* const fn = "GetMySqlInfo::getValidDatabasesListForBackup";
    EvEvent ev;
    MySqlSubclient* subclient = appId != nullptr ? appId->getSubclient(nullptr) : nullptr;
    if (subclient == nullptr || jobClient == nullptr) {
        ev.Error(fn, "ApplicationId::getSubclient() returned NULL");
        return -1;
    }
    bool isDefault = false;
    subclient->isDefaultSubclient(isDefault);

    std::list<std::string> serverDbs;
    if (FetchDBList(serverDbs) != 0) {
        ev.Error(fn, "getDBsFromMySql failed ");
        // Without the server's list every recorded database would look deleted, so the job gets a
        // pending cause and the call ends before anything is compared.
        jobClient->setPendingCause(kCauseServerList, nullptr, false, 300);
        return -1;
    }
    std::list<std::string> subclientDbs;
    std::list<std::pair<std::string, int>> allDbs;
    if (getDBsFromVovivodo(appId, subclientDbs, allDbs, subclient) != 0) {
        ev.Error(fn, "getDBsFromVovivodor failed ");
        jobClient->setPendingCause(kCauseManagerList, nullptr, false, 300);
        return -1;
    }
    std::list<std::string> managerDbs;
    const bool cloud = IsCloudDBInstance(m_clientId);
    for (auto& entry : allDbs) {
        // For a cloud client a leading backslash in a recorded name becomes a slash, so "\sales"
        // is compared as "/sales". Only the first character is changed.
        if (cloud && !entry.first.empty() && entry.first[0] == '\\')
            entry.first[0] = '/';
        ev.DebugLvl(6, fn, "db on GQ: %s", entry.first.c_str());
        managerDbs.push_back(entry.first);
    }

    // Discovery runs for the default subclient alone. managerDbs holds the databases of all
    // subclients in the set, so one already assigned to another subclient is not taken as new.
    if (isDefault && m_dbAutoDiscovery == 1) {
        ev.Debug(fn, "This is Default subclient and Auto Discovery is enabled");
        managerDbs.sort();
        std::list<std::string> sortedServer = serverDbs;
        sortedServer.sort();
        // set_difference needs both ranges sorted in the same order, hence the two sorts; the
        // server's list is sorted as a copy. With "/a", "/b", "/c" on the server and "/a", "/c"
        // recorded, "/b" is new.
        std::set_difference(sortedServer.begin(), sortedServer.end(), managerDbs.begin(), managerDbs.end(),
                            std::back_inserter(discovered));
        PropertiesList newProps;
        // The loop walks the whole list, including anything the caller left in it, so discovered
        // should be empty on entry.
        for (const std::string& entry : discovered) {
            std::string created;
            unsigned long long size = 0;
            // The first character of an entry is not passed on: "/sales" is looked up as "sales".
            // If the lookup fails, the database is still added, with whatever size and creation
            // time were filled in, both 0 if none.
            if (getDBProps(entry.substr(1), created, size) != 0)
                ev.Error(fn, "getDBProps failed for [%s] database", entry.c_str());
            sizes.emplace(entry, size);
            auto p = std::make_shared<MySqlProperty>(entry, static_cast<long long>(size), std::atoi(created.c_str()),
                                                     0);
            // This flag decides what happens once the database is gone from the server: flagged
            // ones are removed from the subclient's properties, the others are reported as
            // failures.
            p->setContentAutoDiscovered(1);
            newProps.add(p);
            ev.Debug(fn, "Marking [ %s ] database auto discovered ", entry.c_str());
            subclientDbs.push_back(entry);
            // Quitting here skips setProperties, so none of the new databases is recorded and a
            // later run finds them again. discovered and sizes already hold the entries handled so
            // far.
            if (jobControl != nullptr && jobControl->checkQuitFlag()) {
                ev.Debug(fn, "jobControl QuitFlag is ON - quitting scan");
                return 1;
            }
        }
        // The new properties are sent in one call after the loop. If that fails, the whole call
        // fails, so no backup goes on with databases that were not recorded.
        if (subclient->setProperties(newProps, nullptr, nullptr) != 0) {
            ev.Error(fn, "Sending new database properties failed... ");
            return -1;
        }
        ev.Debug(fn, "New Database Properties Sent to Vovivodor...");
    }

    std::list<std::string> deletedManual, deletedAuto;
    for (const auto& entry : allDbs) {
        // Looks only at this subclient's databases that the server no longer has; those of other
        // subclients are passed over. Databases discovered above are not in allDbs and need no
        // check, as they came from the server's list.
        if (!contains(subclientDbs, entry.first) || contains(serverDbs, entry.first))
            continue;
        if (entry.second == 0) {
            ev.Debug(fn, " Database [%s] is found deleted and not auto discovered", entry.first.c_str());
            deletedManual.push_back(entry.first);
        } else {
            ev.Debug(fn, " Database [%s] is auto discovered and found deleted. Deleting it from AppManager",
                     entry.first.c_str());
            deletedAuto.push_back(entry.first);
        }
    }
    if (!deletedAuto.empty()) {
        const std::string name = subclient->getSubclientName();
        // A failed removal is logged and the run goes on, since the names are kept out of
        // validList below in any case.
        if (subclient->removeProperties(deletedAuto, nullptr, nullptr) != 0)
            ev.Error(fn, "MySqlSubclient:removeProperties() returned error.");
        // The event's arguments are streamed in before it is raised, in order: the database names
        // joined by commas, then the subclient's name.
        ev << joinComma(deletedAuto) << name;
        ev.InfoEvent(kEvDeletedAuto, 0, 0);
    }
    for (const std::string& name : subclientDbs) {
        ev.DebugLvl(6, fn, " checking [%s]  db in delete list", name.c_str());
        // Both kinds of deleted database are left out of the backup; they differ only in how they
        // are reported.
        if (contains(deletedAuto, name) || contains(deletedManual, name)) {
            ev.Debug(fn, " The database [%s] not present on the database server", name.c_str());
            continue;
        }
        validList.push_back(name);
        ev.Debug(fn, "Valid Databases for this backup : [ %s ] ", name.c_str());
    }
    // Kind 2 skips the report and the failure count. Otherwise each missing database counts as one
    // failed file, so two missing databases add 2 to the job's failures, while the call still
    // returns 0.
    if (!deletedManual.empty() && kind != 2) {
        ev << joinComma(deletedManual) << "MySQL";
        ev.MajorEvent(kEvDeletedManual, 0, 0);
        if (!jobClient->addBackupFileFailures(deletedManual.size()))
            ev.Error(fn, " Failed to notify the jobmanager about the failure files");
    }
    return 0;
}

// Fills paths with the server's data directory under "datadir" and, in the InnoDB branch, with
// further directories and files. The map is cleared first. A failure part way returns -1 and
// leaves the entries found so far.
int GetMySqlInfo::FindAllDatabasePaths(std::map<std::string, std::string>& paths)
{
    static const char* const fn = "GetMySqlInfo::FindAllDatabasePaths";
    EvEvent ev;
    paths.clear();
    // Runs one query and logs it. Callers test for any value other than 0, and out is reused from
    // query to query because runClient clears it before reading.
    auto run = [&](const std::string& query, std::string& out, bool show) {
        ev.Debug(fn, "command = %s", query.c_str());
        const int rc = executeMySqlCommand(query, out, 0);
        if (show)
            ev.Debug(fn, " command = %s out = %s  ret = %d", query.c_str(), out.c_str(), rc);
        if (rc != 0)
            ev.Error(fn, "executeMySqlCommand, command=%s, out=%s, ret=%d", query.c_str(), out.c_str(), rc);
        return rc;
    };
    std::string out, value;
    if (run("show variables like 'datadir';", out, true) != 0)
        return -1;
    // An empty reply has no tab and fails here, so paths gets its "datadir" entry only from a
    // reply of the expected form.
    if (!valueOf(out, value)) {
        ev.Error(fn, "\"show variables like 'datadir';\" output does not match expected format");
        return -1;
    }
    ev.Debug(fn, "datadir = [%s]", value.c_str());
    paths["datadir"] = value;

    const std::string support = "select support  from information_schema.engines where engine='InnoDB';";
    ev.Debug(fn, "command = %s", support.c_str());
    const int src = executeMySqlCommand(support, out, 0);
    ev.Debug(fn, "executeMySqlCommand, command=%s, out=%s, ret=%d", support.c_str(), out.c_str(), src);
    if (src != 0)
        return -1;
    // The InnoDB steps run for the reply "NO" alone, compared whole with its
    // line end, as the recorded behaviour has it: a server whose engine is
    // supported reports only its data directory.
    if (out == "NO") {
        struct HomeDir {
            const char* query;
            const char* key;
            const char* logText;
            const char* badFormat;
        };
        const HomeDir homes[] = {
            {"show variables like 'innodb_data_home_dir';", "innodb_data_home_dir", "innodb_data_home_dir= [%s]",
             "\"show variables like 'innodb_data_home_dir';\" output does not match expected format"},
            {"show variables like 'innodb_log_group_home_dir';", "innodb_log_group_home_dir",
             "innodb_log_group_home_dir = [%s]",
             "\"show variables like 'innodb_log_group_home_dir';\" output does not match expected format"},
        };
        // The data file path is read between the two home directories, at the start of the second
        // round, so the queries run in a fixed order: data home, data files, log home.
        for (int i = 0; i < 2; ++i) {
            if (i == 1) {
                if (run("show variables like 'innodb_data_file_path';", out, true) != 0)
                    return -1;
                if (!out.empty()) {
                    if (!valueOf(out, value)) {
                        ev.Error(fn, "\"show variables like 'innodb_data_file_path';\" output does not match "
                                     "expected format");
                        return -1;
                    }
                    ev.Debug(fn, "innodb_data_file_path= [%s]", value.c_str());
                    if (value.empty())
                        ev.Debug(fn, "innodb_data_file_path empty");
                    // Takes the list apart at the semicolons. In
                    // "ibdata1:12M;/ssd/ibdata2:50M:autoextend" the first piece ends at index 11
                    // and the next starts at 12. A trailing semicolon ends the loop without an
                    // empty piece.
                    for (size_t pos = 0; !value.empty() && pos + 1 < value.size();) {
                        size_t end = value.find(';', pos);
                        std::string piece;
                        if (end == std::string::npos) {
                            piece = value.substr(pos);
                            end = value.size();
                            ev.DebugLvl(8, fn, "parsing innodb_data_file_path ended");
                        } else {
                            piece = value.substr(pos, end - pos + 1);
                        }
                        const size_t colon = piece.find(':');
                        if (colon == std::string::npos)
                            ev.DebugLvl(0, fn, "the innodb_data_file_path [%s] does not contain ':' for [%s]",
                                        value.c_str(), piece.c_str());
                        // The file name is what stands before the first colon; without a colon the
                        // whole piece is taken.
                        const std::string file = piece.substr(0, colon);
                        // Names with a slash are recorded, as key and value alike. From the
                        // example above "/ssd/ibdata2" is kept and "ibdata1" is not, as it names
                        // no directory of its own.
                        if (!file.empty() && file.find('/') != std::string::npos)
                            paths[file] = file;
                        pos = end + 1;
                    }
                }
            }
            const HomeDir& h = homes[i];
            if (run(h.query, out, true) != 0)
                return -1;
            // value still holds the text of the previous query; without this an empty reply would
            // record that text under the new key.
            value.clear();
            if (!out.empty()) {
                if (!valueOf(out, value)) {
                    ev.Error(fn, "%s", h.badFormat);
                    return -1;
                }
                // logText is used as the format string, so each row of the table must hold exactly
                // one %s.
                ev.Debug(fn, h.logText, value.c_str());
            }
            paths[h.key] = value;
        }
    }
    // Instance id 0 means there is no instance to store the directory for, so the map is still
    // returned but nothing is written.
    if (m_instanceId != 0 && setDataPathsToGQDB(paths["datadir"]) < 0) {
        ev.Error(fn, "Faild while setting datadir paths to GQ");
        return -1;
    }
    return 0;
}

// Stores the data directory and its owner as one text: "/var/lib/mysql/" owned by mysql:mysql
// becomes "datadir:/var/lib/mysql;usergroup:mysql#mysql;".
int GetMySqlInfo::setDataPathsToGQDB(std::string dataDir)
{
    static const char* const fn = "GetMySqlInfo::setDataPathsToGQDB";
    EvEvent ev;
    const std::string original = dataDir;
    std::string text;
    // For the current directory the "datadir:" part is left out, and the stored text starts with
    // the user and group, if those are added.
    if (dataDir == "./" || dataDir == ".\\") {
        ev.DebugLvl(6, fn, "variable [datadir] points to [%s], it will be same as datapath", dataDir.c_str());
    } else {
        if (!dataDir.empty() && dataDir.back() == '/')
            dataDir.pop_back();
        text = "datadir:" + dataDir + ";";
    }
    // The owner is read with stat on this machine, so it is not looked up for a cloud client. For
    // others a failed lookup ends the call before anything is stored.
    if (!IsCloudDBInstance(m_clientId)) {
        std::string userGroup;
        if (getUserGroupOfPath(original, userGroup) < 0) {
            ev.Error(fn, "failed to get user and group of datadir");
            return -1;
        }
        ev.Debug(fn, "usergroup of datadir=[%s]", userGroup.c_str());
        text += userGroup;
    }
    if (MySqlInstance(m_instanceId).setMySqlDataDir(text, nullptr) != 0) {
        ev.Error(fn, "Failed to set the datadir details to GQ, MySqlInstance::setMySqlDataDir failed.");
        return -1;
    }
    return 0;
}

int GetMySqlInfo::getUserGroupOfPath(std::string path, std::string& userGroup)
{
    static const char* const fn = "GetMySqlInfo::getUserGroupOfPath";
    EvEvent ev;
    if (!path.empty() && path.back() == '/')
        path.pop_back();
    ev.Debug(fn, "find out user:group details for [%s]", path.c_str());
    struct stat st;
    // stat follows links, so for a data directory that is a link the owner is that of its target.
    if (::stat(path.c_str(), &st) != 0) {
        ev.Error(fn, "failed to stat on datadir:rc=%d", errno);
        return -1;
    }
    std::string user, group;
    struct passwd* pw = ::getpwuid(st.st_uid);
    // With no account for the user id, both ids are written as numbers, such as
    // "usergroup:999#999;", and the group's name is not looked up. A known user with an unknown
    // group is an error instead.
    if (pw == nullptr) {
        ev.Debug(fn, "could not fetch group details. getpwuid  received error %d", errno);
        user = std::to_string(st.st_uid);
        group = std::to_string(st.st_gid);
    } else {
        // getpwuid and getgrgid return pointers to storage that later calls may overwrite, so each
        // name is copied into a string at once.
        user = pw->pw_name;
        struct group* gr = ::getgrgid(st.st_gid);
        if (gr == nullptr) {
            ev.Error(fn, "could not fetch group details. getgrgid received error %d", errno);
            return -1;
        }
        group = gr->gr_name;
    }
    // userGroup is written only here, on success; "#" separates user from group, and the semicolon
    // closes the part so it can follow the "datadir:" part.
    userGroup = "usergroup:" + user + "#" + group + ";";
    ev.Debug(fn, "usergroup of datadir=[%s]", userGroup.c_str());
    return 0;
}
