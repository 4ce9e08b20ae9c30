/*
 * Reads and writes JSON records about instances, clients, subclients and backup sets, kept in
 * files below one store directory. Reads go through loadJson, which takes text from
 * AppStore::readRecord and accepts only a JSON object; updates load the whole record, change it
 * and hand it to storeJson, which replaces the file. Integer results mostly follow one scheme: 0
 * for success, 1 for a bad field or failed write, 2 for a record that cannot be loaded.
 * ApplicationId ties the kinds together: getApplicationId follows the ids from subclient to
 * instance to client, and the pointer getters build their objects on first use.
 */
#include "platform/apps/AppManager.h"

#include "platform/records/LogWriter.h"
#include "platform/records/OwnJson.h"
#include "platform/apps/ZBClient.h"
#include "platform/records/ZBPlatformInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <type_traits>

using nlohmann::json;

namespace {

// False covers a missing, refused, unparsable or non-object file alike, so callers cannot tell
// these apart. After true, out is an object and can be searched by key at once.
bool loadJson(const std::string& path, json& out)
{
    std::string text;
    if (!AppStore::readRecord(path, text))
        return false;
    std::string problem;
    if (!FsrParseOwnJson(text, out, problem)) {
        FSR_LOG(-1, "Record [%s] %s", path.c_str(), problem.c_str());
        return false;
    }
    // Text such as `[1]` or `3` is valid JSON but is refused here, because callers use rec[key]
    // and value(), which throw on a value of the wrong kind.
    if (!out.is_object()) {
        FSR_LOG(-1, "Record [%s] is not a JSON object", path.c_str());
        return false;
    }
    return true;
}

// An integer field of a record: absent, it reads as `fallback`; a value
// that is not a whole number of the field's type (a float, a text, a
// number too large) is refused with a line naming the record and field.
template <typename T>
bool recordInteger(const std::string& path, const json& rec, const char* key, T& out, T fallback = T())
{
    // The value is built in a local, so a refused field leaves the caller's out as it was. A rec
    // that is not an object also reads as the fallback.
    T value = fallback;
    std::string problem;
    if (rec.is_object() && rec.contains(key) && !FsrJsonInteger(rec[key], value))
        problem = FsrJsonFieldProblem(key, rec[key], FsrJsonIntegerRange<T>());
    if (problem.empty()) {
        out = value;
        return true;
    }
    FSR_LOG(-1, "Record [%s]: %s", path.c_str(), problem.c_str());
    return false;
}

// Strings inside value must be valid UTF-8, since dump throws on others.
bool storeJson(const std::string& path, const json& value)
{
    return AppStore::writeRecord(path, value.dump(2) + "\n");
}

// Takes the id out of a directory entry's name: "42.json" gives 42, as the number must stop
// exactly at ".json". ".json" has no digits and is refused, and so is "42.json.new.7.99", the form
// of writeRecord's temporary files.
bool parseId(const char* text, unsigned long& id)
{
    char* end = nullptr;
    // strtoull reports overflow through errno and does not clear it on success, so an old error
    // would otherwise refuse a good name.
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || std::strcmp(end, ".json") != 0)
        return false;
    id = static_cast<unsigned long>(v);
    return true;
}

// What `use` answers for the clients record's entry of the client, taken
// where it stands in the record; 2 when the client is not recorded.
template <class Use>
int withClient(unsigned long clientId, Use use)
{
    // The parsed record lives only until this function returns, so `use` must copy what it needs
    // and keep no reference to the entry.
    json all;
    if (!loadJson(AppStore::clientsPath(), all))
        return 2;
    auto it = all.find("clients");
    if (it == all.end() || !it->is_array())
        return 2;
    for (const json& c : *it) {
        unsigned long id = 0;
        // An entry that is no object, or whose clientId is malformed, is passed over and the
        // search goes on. If an id is listed twice, the first entry answers.
        if (c.is_object() && recordInteger(AppStore::clientsPath(), c, "clientId", id) && id == clientId)
            return use(c);
    }
    return 2;
}

}  // namespace

// --- the store ----------------------------------------------------------------

std::string AppStore::directory()
{
    std::string dir;
    // The setting is looked up on each call; a missing or empty one falls back to `apps` below the
    // base directory.
    if (ZBPlatformInfo::getString("Base", "dAPPSTORE", dir) && !dir.empty())
        return dir;
    return ZBPI_Base::getBaseDirectory() + "/apps";
}

std::string AppStore::instancePath(unsigned long instanceId)
{
    return directory() + "/mysql/" + std::to_string(instanceId) + ".json";
}

std::string AppStore::subclientPath(unsigned long subclientId)
{
    return directory() + "/mysql/subclients/" + std::to_string(subclientId) + ".json";
}

std::string AppStore::clientsPath()
{
    return directory() + "/clients.json";
}

std::string AppStore::backupSetPath(unsigned long backupSetId)
{
    return directory() + "/backupsets/" + std::to_string(backupSetId) + ".json";
}

// File system subclients are kept apart from the MySQL ones of subclientPath, so one id can have a
// record in both places; getBackupSetPtr tries this one first.
std::string AppStore::fsSubclientPath(unsigned long subclientId)
{
    return directory() + "/subclients/" + std::to_string(subclientId) + ".json";
}

// Writes a record of just these two ids, replacing whatever the file held before. Zero is refused
// for either, since it stands for "no id" in ApplicationId.
bool AppStore::recordFsSubclient(unsigned long subclientId, unsigned long backupSetId)
{
    if (subclientId == 0 || backupSetId == 0)
        return false;
    return storeJson(fsSubclientPath(subclientId), json{{"subclientId", subclientId}, {"backupSetId", backupSetId}});
}

bool AppStore::readRecord(const std::string& path, std::string& text)
{
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the
    // open from hanging on a FIFO before the check below can refuse it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A record that does not exist is an ordinary answer and is not logged; other failures to
        // open are.
        if (errno != ENOENT)
            FSR_LOG(-1, "Cannot open record [%s], errno=%d", path.c_str(), errno);
        return false;
    }
    struct stat st;
    // The open descriptor is checked, not the path, so the file that passes is the one that is
    // read. The mask 07777 takes in the setuid, setgid and sticky bits, so mode 04600 is refused
    // as well.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 07777) != 0600) {
        FSR_LOG(-1, "Record [%s] refused: it must be a regular file owned by root with mode 0600", path.c_str());
        ::close(fd);
        return false;
    }
    text.clear();
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
            // The limit is 16 * 1048576 = 16777216 bytes; a record of exactly that size still
            // passes. The test follows the append, so text can exceed it by at most one buffer
            // before the read is given up.
            if (text.size() > (16u << 20)) {
                FSR_LOG(-1, "Record [%s] is too large", path.c_str());
                ::close(fd);
                return false;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        ::close(fd);
        // Zero is the end of the file. A negative n is a read error, and text then holds only the
        // part read so far.
        return n == 0;
    }
}

// The text goes to a new file beside the old one, is flushed, and is then renamed over it, so a
// reader finds either the old record or the new one whole. A failure before the rename leaves the
// old record in place.
bool AppStore::writeRecord(const std::string& path, const std::string& text)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    if (!ZBPI_Base::createDirectories(dir))
        return false;
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".new.%d.%lld", static_cast<int>(::getpid()),
                  static_cast<long long>(std::time(nullptr)));
    // The temporary name stays in the target's directory because rename cannot cross file systems.
    // The suffix comes after ".json", so the directory scans, which use parseId, skip such a file.
    const std::string tmp = path + suffix;
    // O_EXCL makes the open fail when the name is already there, so two writers never fill the
    // same temporary file.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        FSR_LOG(-1, "Cannot create [%s], errno=%d", tmp.c_str(), errno);
        return false;
    }
    size_t done = 0;
    // The mode given to open is cut by the umask: with 0277 it would end as 0400, which readRecord
    // refuses. fchmod sets exactly 0600.
    bool ok = ::fchmod(fd, 0600) == 0;
    while (ok && done < text.size()) {
        // A write may take only part of the text; done marks where the next one goes on. A result
        // of zero counts as failure, so the loop cannot spin.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    // The flush comes before the rename, so that after a crash the record's name does not lead to
    // contents that never reached the disk. `ok` stands last so that fsync and close run even
    // after a failed write, and an earlier failure is still kept.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        FSR_LOG(-1, "Cannot replace record [%s], errno=%d", path.c_str(), errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// --- instances ----------------------------------------------------------------

struct MySqlInstance::Record {
    // While this is false the field getters answer 2 without looking at data. The constructor sets
    // it from the load, and a successful setValue sets it too.
    bool loaded = false;
    json data;
};

// Works as a test for existence: the file is loaded anew on each call, and the answer is the
// object's own id, or 0 when there is no usable record.
unsigned long Instance::getInstanceId()
{
    json rec;
    if (!loadJson(AppStore::instancePath(m_instanceId), rec))
        return 0;
    return m_instanceId;
}

// The record is read once here and the field getters answer from that copy. A failed load does not
// stop construction; it shows only in the getters' results.
MySqlInstance::MySqlInstance(unsigned long instanceId) : Instance(instanceId), m_record(new Record)
{
    m_record->loaded = loadJson(AppStore::instancePath(instanceId), m_record->data);
}

MySqlInstance::~MySqlInstance() = default;

// The value is written only when the result is 0; a missing key and a value that is not text both
// give 1.
int MySqlInstance::getString(const char* key, std::string& value)
{
    if (!m_record->loaded)
        return 2;
    auto it = m_record->data.find(key);
    if (it == m_record->data.end() || !it->is_string())
        return 1;
    value = it->get<std::string>();
    return 0;
}

// These getters differ only in the key they look up. The keys are the names used in the stored
// records, so changing one here cuts it off from values already written. The pointer argument is
// ignored.
int MySqlInstance::getMySqlUnixUser(std::string& v, void*) { return getString("unixUser", v); }
int MySqlInstance::getSaUser(std::string& v, void*) { return getString("saUser", v); }
int MySqlInstance::getMySqlVersion(std::string& v, void*) { return getString("version", v); }
int MySqlInstance::getSaPassword(std::string& v, void*) { return getString("saPassword", v); }
int MySqlInstance::getMySqlNTUser(std::string& v, void*) { return getString("ntUser", v); }
int MySqlInstance::getMySqlNTPassword(std::string& v, void*) { return getString("ntPassword", v); }
int MySqlInstance::getMySqlSocketFile(std::string& v, void*) { return getString("socketFile", v); }
int MySqlInstance::getMySqlBinaryFilePath(std::string& v, void*) { return getString("binaryPath", v); }
int MySqlInstance::getMySqlDataFilePath(std::string& v, void*) { return getString("dataPath", v); }
int MySqlInstance::getMySqlConfigFile(std::string& v, void*) { return getString("configFile", v); }
int MySqlInstance::getMySqlArchiveLogIndexFile(std::string& v, void*) { return getString("archiveLogIndexFile", v); }
int MySqlInstance::getMySqlSslCaPath(std::string& v, void*) { return getString("sslCaPath", v); }
int MySqlInstance::getMySqlSslKey(std::string& v, void*) { return getString("sslKey", v); }
int MySqlInstance::getMySqlSslCert(std::string& v, void*) { return getString("sslCert", v); }
int MySqlInstance::getMySqlDataDir(std::string& v, void*) { return getString("dataDirText", v); }

// An absent field is an error here, result 1, unlike in getIsMariaDB, where it has a default.
int MySqlInstance::getDbAutoDiscovery(int& value, void*)
{
    if (!m_record->loaded)
        return 2;
    auto it = m_record->data.find("dbAutoDiscovery");
    if (it == m_record->data.end() || !FsrJsonInteger(*it, value))
        return 1;
    return 0;
}

int MySqlInstance::getIsMariaDB(bool& value, void*)
{
    if (!m_record->loaded)
        return 2;
    auto it = m_record->data.find("isMariaDB");
    // A record without the field counts as not MariaDB and gives 0; only a value that is not a
    // boolean gives 1.
    if (it == m_record->data.end())
        value = false;
    else if (it->is_boolean())
        value = it->get<bool>();
    else
        return 1;
    return 0;
}

// isBool chooses which argument is stored, flag or text, and the other is ignored. An instance
// without a loadable record gives 2, so this call never creates one.
int MySqlInstance::setValue(const char* key, bool isBool, bool flag, const std::string& text)
{
    // Read again so that a change made since construction is kept.
    json rec;
    if (!loadJson(AppStore::instancePath(m_instanceId), rec))
        return 2;
    if (isBool)
        rec[key] = flag;
    else
        rec[key] = text;
    if (!storeJson(AppStore::instancePath(m_instanceId), rec))
        return 1;
    // The kept copy is replaced only after the file has been written, so a failed store leaves the
    // getters on the old values. The copy also picks up changes made to other fields of the file
    // meanwhile.
    m_record->data = std::move(rec);
    m_record->loaded = true;
    return 0;
}

int MySqlInstance::setIsMariaDB(bool value, void*) { return setValue("isMariaDB", true, value, ""); }
int MySqlInstance::setMySqlDataDir(const std::string& text, void*) { return setValue("dataDirText", false, false, text); }

// Reads the owner from the instance's record: 2 when that cannot be loaded, 1 when its clientId is
// missing or no fitting integer.
int ClientFromInstanceId::getClientId(unsigned long instanceId, unsigned long& clientId, void*)
{
    json rec;
    if (!loadJson(AppStore::instancePath(instanceId), rec))
        return 2;
    auto it = rec.find("clientId");
    if (it == rec.end() || !FsrJsonInteger(*it, clientId))
        return 1;
    return 0;
}

// --- clients ------------------------------------------------------------------

namespace {

// A field of the client's entry in the clients record: 0, 2 when the
// client is not recorded, 1 when the field is missing or of another type.
template <class T>
int clientField(unsigned long clientId, const char* key, T& out)
{
    // The lambda's 0 or 1 passes through withClient unchanged, which adds the 2 for a client that
    // is not recorded.
    return withClient(clientId, [&](const json& c) {
        auto it = c.find(key);
        if (it == c.end())
            return 1;
        // The branch is picked at compile time: a std::string needs a JSON text, and any other T
        // goes through FsrJsonInteger, so it has to be an integer type.
        if constexpr (std::is_same_v<T, std::string>) {
            if (!it->is_string())
                return 1;
            out = it->template get<T>();
        } else if (!FsrJsonInteger(*it, out)) {
            return 1;
        }
        return 0;
    });
}

}  // namespace

int ClientProperties::getClientAppType(unsigned long& appType, void*)
{
    return clientField(m_clientId, "appType", appType);
}

int ClientProperties::getProxyInstallDir(std::string& dir, void*)
{
    return clientField(m_clientId, "proxyInstallDir", dir);
}

// --- subclients ---------------------------------------------------------------

std::string Subclient::getSubclientName()
{
    json rec;
    // An empty name is returned both for a subclient without a loadable record and for one whose
    // record has no name.
    if (!loadJson(AppStore::subclientPath(m_subclientId), rec))
        return std::string();
    return rec.value("name", std::string());
}

int Subclient::isDefaultSubclient(bool& isDefault)
{
    json rec;
    if (!loadJson(AppStore::subclientPath(m_subclientId), rec))
        return 2;
    isDefault = rec.value("default", false);
    return 0;
}

// Merges the list's database properties into the record by name. Databases already recorded but
// not in the list stay as they are.
int Subclient::setProperties(PropertiesList& list, void*, void*)
{
    json rec;
    if (!loadJson(AppStore::subclientPath(m_subclientId), rec))
        return 2;
    // Indexing creates a null member when the key is absent, and the next test turns that, or any
    // other non-array, into an empty array.
    json& dbs = rec["databases"];
    if (!dbs.is_array())
        dbs = json::array();
    for (const auto& p : list.items()) {
        if (p->getType() != MySqlProperty::kDatabaseType)
            continue;
        // The zeros stand for a property that has the database type but is not a MySqlProperty
        // object; the cast below fills in real values when it is one.
        json entry = {{"name", p->getName()}, {"autoDiscovered", 0}, {"size", 0}, {"created", 0}};
        if (const auto* m = dynamic_cast<const MySqlProperty*>(p.get())) {
            entry["autoDiscovered"] = m->isContentAutoDiscovered();
            entry["size"] = m->getSize();
            entry["created"] = m->getCreated();
        }
        // The first entry of the same name is replaced whole, so members other than the four set
        // above are lost. A name that comes twice in the list ends as one new entry holding the
        // later values.
        auto same = std::find_if(dbs.begin(), dbs.end(),
                                 [&](const json& e) { return e.value("name", std::string()) == p->getName(); });
        if (same != dbs.end())
            *same = entry;
        else
            dbs.push_back(entry);
    }
    return storeJson(AppStore::subclientPath(m_subclientId), rec) ? 0 : 1;
}

// Rebuilds the array from the entries whose names are not listed. Names that are not recorded are
// ignored, and the file is rewritten even if nothing was removed.
int Subclient::removeProperties(const std::list<std::string>& names, void*, void*)
{
    json rec;
    if (!loadJson(AppStore::subclientPath(m_subclientId), rec))
        return 2;
    json kept = json::array();
    auto it = rec.find("databases");
    if (it != rec.end() && it->is_array()) {
        for (const json& e : *it) {
            const std::string name = e.value("name", std::string());
            if (std::find(names.begin(), names.end(), name) == names.end())
                kept.push_back(e);
        }
    }
    rec["databases"] = kept;
    return storeJson(AppStore::subclientPath(m_subclientId), rec) ? 0 : 1;
}

int Subclient::getBackupTime(int kind, long long& when)
{
    json rec;
    if (!loadJson(AppStore::subclientPath(m_subclientId), rec))
        return 2;
    auto times = rec.find("backupTimes");
    if (times == rec.end() || !times->is_object())
        return 1;
    // Object keys in JSON are text, so kind 3 is looked up as "3".
    auto it = times->find(std::to_string(kind));
    if (it == times->end() || !FsrJsonInteger(*it, when))
        return 1;
    return 0;
}

int Subclient::removeBackupTime(int kind, void*)
{
    json rec;
    if (!loadJson(AppStore::subclientPath(m_subclientId), rec))
        return 2;
    auto times = rec.find("backupTimes");
    // A time that is not there counts as removed: the result is 0 and the file is not rewritten.
    if (times == rec.end() || !times->is_object() || !times->contains(std::to_string(kind)))
        return 0;
    times->erase(std::to_string(kind));
    return storeJson(AppStore::subclientPath(m_subclientId), rec) ? 0 : 1;
}

// Words for the results of the updates above; their 1, and any unknown code, falls to the default.
std::string Subclient::getErrorString(int code) const
{
    switch (code) {
    case 0: return "success";
    case 2: return "the subclient has no record";
    default: return "the subclient record cannot be changed";
    }
}

// Appends to the list without clearing it. A record with no databases member gives 0 and adds
// nothing.
int MySqlSubclient::getProperties(PropertiesList& list, void*)
{
    json rec;
    if (!loadJson(AppStore::subclientPath(m_subclientId), rec))
        return 2;
    auto it = rec.find("databases");
    if (it == rec.end())
        return 0;
    if (!it->is_array())
        return 1;
    for (const json& e : *it) {
        // An entry without a text name is skipped, but a malformed number further down ends the
        // call with 1, and the properties added before it stay in the list. Absent numbers read as
        // 0.
        if (!e.is_object() || !e.contains("name") || !e["name"].is_string())
            continue;
        const std::string path = AppStore::subclientPath(m_subclientId);
        long long size = 0, created = 0;
        int autoDiscovered = 0;
        if (!recordInteger(path, e, "size", size) || !recordInteger(path, e, "created", created) ||
            !recordInteger(path, e, "autoDiscovered", autoDiscovered))
            return 1;
        auto p = std::make_shared<MySqlProperty>(e["name"].get<std::string>(), size, created, 0);
        p->setContentAutoDiscovered(autoDiscovered);
        list.add(std::move(p));
    }
    return 0;
}

int ClientApplicationList::getSubclientList(std::vector<unsigned long>& ids, std::vector<std::string>& names, int,
                                            unsigned long backupSetId, void*, int)
{
    const std::string dir = AppStore::directory() + "/mysql/subclients";
    DIR* d = ::opendir(dir.c_str());
    // No directory means that no subclient has been recorded yet, which is an empty answer and not
    // an error.
    if (d == nullptr)
        return errno == ENOENT ? 0 : 1;
    std::vector<std::pair<unsigned long, std::string>> found;
    while (struct dirent* e = ::readdir(d)) {
        unsigned long id = 0;
        if (!parseId(e->d_name, id))
            continue;
        json rec;
        unsigned long set = 0;
        // A record that cannot be loaded or has a malformed backupSetId is left out and the scan
        // goes on. One without the field reads as set 0.
        if (!loadJson(dir + "/" + e->d_name, rec) || !recordInteger(dir + "/" + e->d_name, rec, "backupSetId", set))
            continue;
        if (set == backupSetId)
            found.emplace_back(id, rec.value("name", std::string()));
    }
    ::closedir(d);
    // readdir gives no useful order. The pairs sort by id first, as numbers, so 9 comes before 10,
    // and the two output lists stay in step, index by index.
    std::sort(found.begin(), found.end());
    for (auto& f : found) {
        ids.push_back(f.first);
        names.push_back(f.second);
    }
    return 0;
}

int ClientApplicationList::getApplications(std::list<std::string>& ids, unsigned long, unsigned long clientId,
                                           unsigned long appType, unsigned long instanceId, int, void*, bool)
{
    // Any other application type gets an empty answer with success.
    if (appType != 104)
        return 0;
    unsigned long owner = 0;
    // The instance must belong to the client asked about. An instance whose owner cannot be read
    // is treated like one of another client: nothing is listed, with result 0.
    if (ClientFromInstanceId::getClientId(instanceId, owner) != 0 || owner != clientId)
        return 0;
    const std::string dir = AppStore::directory() + "/mysql/subclients";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return errno == ENOENT ? 0 : 1;
    std::vector<unsigned long> found;
    while (struct dirent* e = ::readdir(d)) {
        unsigned long id = 0;
        if (!parseId(e->d_name, id))
            continue;
        json rec;
        unsigned long instance = 0;
        if (loadJson(dir + "/" + e->d_name, rec) &&
            recordInteger(dir + "/" + e->d_name, rec, "instanceId", instance) && instance == instanceId)
            found.push_back(id);
    }
    ::closedir(d);
    std::sort(found.begin(), found.end());
    // Ids go out as decimal text, the form the ApplicationId constructor parses.
    for (unsigned long id : found)
        ids.push_back(std::to_string(id));
    return 0;
}

ApplicationId::ApplicationId(const std::string& idString)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(idString.c_str(), &end, 10);
    // The first character must be a digit because strtoull also takes leading spaces and signs,
    // and would turn "-1" into a huge number. The text must end with the number, so "12a" is
    // refused too. A refused text leaves m_subclientId unset.
    if (!idString.empty() && idString[0] >= '0' && idString[0] <= '9' && errno == 0 && *end == '\0')
        m_subclientId = static_cast<unsigned long>(v);
}

// Fills in the instance and backup set ids from the subclient's record, then the client id from
// the instance's record. Call it before getInstance, which relies on m_instanceId.
int ApplicationId::getApplicationId(void*)
{
    json rec;
    if (m_subclientId == 0 || !loadJson(AppStore::subclientPath(m_subclientId), rec))
        return 2;
    const std::string path = AppStore::subclientPath(m_subclientId);
    // recordInteger lets an absent field pass as 0, so instanceId needs its own test for presence.
    // A missing backupSetId is accepted and reads as 0.
    if (!rec.contains("instanceId") || !recordInteger(path, rec, "instanceId", m_instanceId) ||
        !recordInteger(path, rec, "backupSetId", m_backupSetId))
        return 1;
    if (ClientFromInstanceId::getClientId(m_instanceId, m_clientId) != 0)
        return 1;
    // Objects built from earlier ids are dropped and built again on the next request, so pointers
    // taken from getInstance or getSubclient before this call must not be used after it.
    m_instance.reset();
    m_subclient.reset();
    return 0;
}

// The object is built once and kept, and the caller gets a pointer it does not own. A failure is
// not remembered, so a later call tries again.
Instance* ApplicationId::getInstance(void*)
{
    if (!m_instance) {
        auto inst = std::make_shared<MySqlInstance>(m_instanceId);
        if (inst->getInstanceId() == 0)
            return nullptr;
        m_instance = std::move(inst);
    }
    return m_instance.get();
}

// Needs only the subclient id, so it works without getApplicationId having run. The record is
// loaded just to see that it is there.
MySqlSubclient* ApplicationId::getSubclient(void*)
{
    if (!m_subclient) {
        json rec;
        if (m_subclientId == 0 || !loadJson(AppStore::subclientPath(m_subclientId), rec))
            return nullptr;
        m_subclient = std::make_shared<MySqlSubclient>(m_subclientId);
    }
    return m_subclient.get();
}

// --- backup sets ----------------------------------------------------------------

namespace {

// An unsigned member, 0 when absent; false when it is of another type.
bool unsignedField(const json& rec, const char* key, unsigned long& out)
{
    auto it = rec.find(key);
    // Absent leaves out untouched, so what the caller put there beforehand is what counts.
    if (it == rec.end())
        return true;
    // The parser stores whole numbers without a sign as unsigned, so 7 passes while -7, 7.0 and
    // "7" are refused.
    if (!it->is_number_unsigned())
        return false;
    out = it->get<unsigned long>();
    return true;
}

}  // namespace

BackupSet::BackupSet(unsigned long backupSetId) : m_backupSetId(backupSetId)
{
    json rec;
    if (backupSetId == 0 || !loadJson(AppStore::backupSetPath(backupSetId), rec))
        return;
    if (!unsignedField(rec, "clientId", m_clientId) || !unsignedField(rec, "appType", m_appType)) {
        FSR_LOG(-1, "Backup set record [%s] is malformed", AppStore::backupSetPath(backupSetId).c_str());
        return;
    }
    // From here on the set counts as loaded; a bad silo value further down changes only
    // m_siloState.
    m_loaded = true;
    auto silo = rec.find("singleInstanceSilo");
    // State 0 covers both an absent flag, where m_silo keeps its initial value, and a boolean one.
    // State 2 marks a value of another type.
    if (silo == rec.end()) {
        m_siloState = 0;
    } else if (silo->is_boolean()) {
        m_siloState = 0;
        m_silo = silo->get<bool>();
    } else {
        m_siloState = 2;
    }
}

BackupSet::~BackupSet() = default;

// The state itself is the result, and silo is written only when that is 0.
int BackupSet::hasSingleInstanceSilo(bool& silo, void*) const
{
    if (m_siloState == 0)
        silo = m_silo;
    return m_siloState;
}

// An existing record keeps its own clientId and appType and only the flag changes; the two
// arguments serve just to fill a new record.
int BackupSet::recordSingleInstanceSilo(unsigned long backupSetId, unsigned long clientId, unsigned long appType,
                                        bool silo)
{
    if (backupSetId == 0)
        return 1;
    const std::string path = AppStore::backupSetPath(backupSetId);
    json rec;
    if (!loadJson(path, rec)) {
        // A record that is there but refused is not replaced.
        struct stat st;
        // lstat looks at the name itself, so even a symbolic link that leads nowhere counts as
        // being there.
        if (::lstat(path.c_str(), &st) == 0)
            return 1;
        rec = json{{"backupSetId", backupSetId}, {"clientId", clientId}, {"appType", appType}};
    }
    rec["singleInstanceSilo"] = silo;
    return storeJson(path, rec) ? 0 : 1;
}

BackupSet* ApplicationId::getBackupSetPtr(void*)
{
    if (!m_backupSet) {
        unsigned long backupSetId = 0;
        json rec;
        // The file system record is tried first and the MySQL one only if that cannot be loaded.
        // If neither yields an id, the one found by getApplicationId is used.
        if (m_subclientId != 0 && (loadJson(AppStore::fsSubclientPath(m_subclientId), rec) ||
                                   loadJson(AppStore::subclientPath(m_subclientId), rec)))
            unsignedField(rec, "backupSetId", backupSetId);
        if (backupSetId == 0 && m_backupSetId != 0)
            backupSetId = m_backupSetId;
        auto set = std::make_shared<BackupSet>(backupSetId);
        // Only a set that exists is kept, so after a null answer the next call looks at the
        // records again.
        if (!set->exists())
            return nullptr;
        m_backupSet = std::move(set);
    }
    return m_backupSet.get();
}

// The client id comes from the backup set's record, not from the m_clientId that getApplicationId
// fills in. No set, or a client id of 0 in it, gives null.
ZBClient* ApplicationId::getClientPtr(void*)
{
    if (!m_client) {
        BackupSet* set = getBackupSetPtr();
        if (set == nullptr || set->getClientId() == 0)
            return nullptr;
        m_client = std::make_shared<ZBClient>(static_cast<int64_t>(set->getClientId()));
    }
    return m_client.get();
}

int ApplicationId::getAppType(unsigned long& appType, void*)
{
    BackupSet* set = getBackupSetPtr();
    if (set == nullptr)
        return 1;
    appType = set->getAppType();
    return 0;
}
