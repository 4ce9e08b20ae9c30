#pragma once
// platform/apps/: the outside records of applications and databases: the
// application manager, the client directory, redirect maps, and the seams of
// the Oracle agent and the search index.

// The application manager: what the product records about the database
// instances of this client, their backup sets and subclients, and the
// clients themselves. Here it is a local store of JSON records below the
// base directory ("Base"/"dAPPSTORE", default <base>/apps):
//
//   mysql/<instanceId>.json        one instance:
//       { "instanceId": 7, "clientId": 3, "unixUser": "", "saUser": "admin",
//         "saPassword": "ZBP1:...", "version": "10.11", "ntUser": "",
//         "ntPassword": "", "socketFile": "/run/mysqld/mysqld.sock",
//         "binaryPath": "/usr/bin", "dataPath": "/var/lib/mysql",
//         "configFile": "/etc/mysql/my.cnf", "archiveLogIndexFile": "...",
//         "dbAutoDiscovery": 1, "sslCaPath": "", "sslKey": "", "sslCert": "",
//         "isMariaDB": false, "dataDirText": "" }
//   mysql/subclients/<subclientId>.json   one subclient of a backup set:
//       { "subclientId": 21, "instanceId": 7, "backupSetId": 11,
//         "name": "default", "default": true,
//         "backupTimes": { "1": 1765432100 },
//         "databases": [ { "name": "/db1", "autoDiscovered": 1,
//                          "size": 0, "created": 0 } ] }
//   backupsets/<backupSetId>.json  one backup set, of any application type:
//       { "backupSetId": 11, "clientId": 3, "appType": 29,
//         "singleInstanceSilo": false }
//   subclients/<subclientId>.json  the backup set of a subclient that is
//       not a database instance's (a file system's):
//       { "subclientId": 1, "backupSetId": 11 }
//   clients.json                   the clients:
//       { "clients": [ { "clientId": 3, "name": "host1", "appType": 0,
//                        "proxyInstallDir": "" } ] }
//
// The records hold the administrator password (in the form ZBPassword
// documents), so every record must be a regular file owned by root with mode
// 0600; any other record is refused as if it were missing. Changes rewrite a
// record whole (a new file beside it, then a rename), with the same owner and
// mode. A property that a record lacks reads as a failure of its reader.
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace AppStore {
// The store's directory.
std::string directory();
// Reads a record; false when it is missing, refused or not JSON.
bool readRecord(const std::string& path, std::string& text);
// Replaces a record (0600, the caller's owner); false on any failure.
bool writeRecord(const std::string& path, const std::string& text);
std::string instancePath(unsigned long instanceId);
std::string subclientPath(unsigned long subclientId);
std::string clientsPath();
std::string backupSetPath(unsigned long backupSetId);
std::string fsSubclientPath(unsigned long subclientId);
// Records the backup set of a file system's subclient; false on failure.
bool recordFsSubclient(unsigned long subclientId, unsigned long backupSetId);
}  // namespace AppStore

class ZBClient;

// A backup set as its record describes it. "clientId", "appType" and
// "singleInstanceSilo" may be absent (0, 0 and false).
class BackupSet {
public:
    explicit BackupSet(unsigned long backupSetId);
    ~BackupSet();
    // Whether the backup set has a record of the right shape.
    bool exists() const { return m_loaded; }
    unsigned long getBackupSetId() const { return m_backupSetId; }
    unsigned long getClientId() const { return m_clientId; }
    unsigned long getAppType() const { return m_appType; }
    // 0 with the flag; 1 when the backup set has no record, 2 when its
    // record's flag is not true or false.
    int hasSingleInstanceSilo(bool& silo, void* = nullptr) const;
    // Records the flag, creating the record when there is none; 0 on
    // success. A new record takes the client and application type given.
    static int recordSingleInstanceSilo(unsigned long backupSetId, unsigned long clientId, unsigned long appType,
                                        bool silo);

private:
    unsigned long m_backupSetId;
    bool m_loaded = false;
    unsigned long m_clientId = 0;
    unsigned long m_appType = 0;
    int m_siloState = 1;  // hasSingleInstanceSilo's answer code
    bool m_silo = false;
};

class Instance {
public:
    explicit Instance(unsigned long instanceId) : m_instanceId(instanceId) {}
    virtual ~Instance() = default;
    // The id of a recorded instance; 0 when the instance has no record.
    virtual unsigned long getInstanceId();

protected:
    unsigned long m_instanceId;
};

class MySqlInstance : public Instance {
public:
    explicit MySqlInstance(unsigned long instanceId);
    ~MySqlInstance() override;

    // Each returns 0 and sets the value, or non-zero when the record or the
    // property is missing.
    int getMySqlUnixUser(std::string& value, void* = nullptr);
    int getSaUser(std::string& value, void* = nullptr);
    int getMySqlVersion(std::string& value, void* = nullptr);
    int getSaPassword(std::string& value, void* = nullptr);
    int getMySqlNTUser(std::string& value, void* = nullptr);
    int getMySqlNTPassword(std::string& value, void* = nullptr);
    int getMySqlSocketFile(std::string& value, void* = nullptr);
    int getMySqlBinaryFilePath(std::string& value, void* = nullptr);
    int getMySqlDataFilePath(std::string& value, void* = nullptr);
    int getMySqlConfigFile(std::string& value, void* = nullptr);
    int getMySqlArchiveLogIndexFile(std::string& value, void* = nullptr);
    int getMySqlSslCaPath(std::string& value, void* = nullptr);
    int getMySqlSslKey(std::string& value, void* = nullptr);
    int getMySqlSslCert(std::string& value, void* = nullptr);
    int getDbAutoDiscovery(int& value, void* = nullptr);
    int getIsMariaDB(bool& value, void* = nullptr);
    int getMySqlDataDir(std::string& value, void* = nullptr);

    // Stored in the record; 0 on success.
    int setIsMariaDB(bool value, void* = nullptr);
    int setMySqlDataDir(const std::string& text, void* = nullptr);

private:
    struct Record;
    int getString(const char* key, std::string& value);
    int setValue(const char* key, bool isBool, bool flag, const std::string& text);
    std::unique_ptr<Record> m_record;
};

class ClientFromInstanceId {
public:
    // 0 with the id of the client that owns the instance.
    static int getClientId(unsigned long instanceId, unsigned long& clientId, void* = nullptr);
};

class ClientProperties {
public:
    explicit ClientProperties(unsigned long clientId) : m_clientId(clientId) {}
    // 0 with the client's application type (1: a cloud database reached
    // through a proxy machine).
    int getClientAppType(unsigned long& appType, void* = nullptr);
    // 0 with the install directory of the database client programs that a
    // proxy machine records for this client; non-zero when none is recorded.
    int getProxyInstallDir(std::string& dir, void* = nullptr);

private:
    unsigned long m_clientId;
};

// One property of a subclient: a database (type 120) and what auto-discovery
// recorded about it.
class ApplProperty {
public:
    ApplProperty(std::string name, int type) : m_name(std::move(name)), m_type(type) {}
    virtual ~ApplProperty() = default;
    const std::string& getName() const { return m_name; }
    int getType() const { return m_type; }

private:
    std::string m_name;
    int m_type;
};

class MySqlProperty : public ApplProperty {
public:
    static constexpr int kDatabaseType = 120;
    MySqlProperty(std::string name, long long size, long long created, int)
        : ApplProperty(std::move(name), kDatabaseType), m_size(size), m_created(created)
    {
    }
    int isContentAutoDiscovered() const { return m_autoDiscovered; }
    void setContentAutoDiscovered(int value) { m_autoDiscovered = value; }
    long long getSize() const { return m_size; }
    long long getCreated() const { return m_created; }

private:
    long long m_size;
    long long m_created;
    int m_autoDiscovered = 0;
};

class PropertiesList {
public:
    void cleanUpList() { m_items.clear(); }
    void add(std::shared_ptr<ApplProperty> p) { m_items.push_back(std::move(p)); }
    const std::vector<std::shared_ptr<ApplProperty>>& items() const { return m_items; }
    bool empty() const { return m_items.empty(); }

private:
    std::vector<std::shared_ptr<ApplProperty>> m_items;
};

class ApplProperties {
public:
    virtual ~ApplProperties() = default;
    virtual int getProperties(PropertiesList& list, void* = nullptr) = 0;
};

class Subclient {
public:
    explicit Subclient(unsigned long subclientId) : m_subclientId(subclientId) {}
    virtual ~Subclient() = default;
    unsigned long getSubclientId() const { return m_subclientId; }
    // The recorded name; empty when the subclient has no record.
    std::string getSubclientName();
    // 0 with the flag.
    int isDefaultSubclient(bool& isDefault);
    // Adds the database properties of the list (replacing ones of the same
    // name); 0 on success.
    int setProperties(PropertiesList& list, void* = nullptr, void* = nullptr);
    // Removes the named databases; 0 on success.
    int removeProperties(const std::list<std::string>& names, void* = nullptr, void* = nullptr);
    // The recorded time of the subclient's last backup of a kind (1: the
    // one the next backup builds on; without it the next backup is a full
    // backup). 0 with the time, 1 when none is recorded, 2 without a record.
    int getBackupTime(int kind, long long& when);
    // Forgets that time; 0 also when none was recorded, 2 without a record.
    int removeBackupTime(int kind, void* = nullptr);
    std::string getErrorString(int code) const;

protected:
    unsigned long m_subclientId;
};

class MySqlSubclient : public Subclient, public ApplProperties {
public:
    explicit MySqlSubclient(unsigned long subclientId) : Subclient(subclientId) {}
    int getProperties(PropertiesList& list, void* = nullptr) override;
};

class ClientApplicationList {
public:
    // The subclients of a backup set, ids and names in parallel, in id order;
    // 0 on success.
    static int getSubclientList(std::vector<unsigned long>& ids, std::vector<std::string>& names, int,
                                unsigned long backupSetId, void* = nullptr, int = 0);
    // The applications (subclients) of an instance of a client, as id
    // strings for ApplicationId, in id order. Only MySQL (104) is kept
    // here; another type has none. 0 on success, 1 when the store cannot
    // be read.
    static int getApplications(std::list<std::string>& ids, unsigned long fenwoldNumber, unsigned long clientId,
                               unsigned long appType, unsigned long instanceId, int, void* = nullptr, bool = false);
};

// The application a job works for: instance, backup set and subclient.
class ApplicationId {
public:
    ApplicationId() = default;
    ApplicationId(unsigned long clientId, unsigned long instanceId, unsigned long backupSetId,
                  unsigned long subclientId)
        : m_clientId(clientId), m_instanceId(instanceId), m_backupSetId(backupSetId), m_subclientId(subclientId)
    {
    }
    // The application of a job's start-up data. The application number of
    // a job is the id of the subclient its data was backed up for;
    // getApplicationId completes the rest from the records.
    ApplicationId(unsigned long /*fenwoldNumber*/, unsigned long applicationNumber)
        : m_subclientId(applicationNumber)
    {
    }
    // An application named by getApplications; an id that is not decimal
    // names none.
    explicit ApplicationId(const std::string& idString);
    // Fills client, instance and backup set from the subclient's record;
    // 0 on success, non-zero when the subclient or its instance has none.
    int getApplicationId(void* = nullptr);
    // The instance, or null when it has no record. The object keeps it.
    Instance* getInstance(void* = nullptr);
    // The subclient, or null when none is set or it has no record.
    MySqlSubclient* getSubclient(void* = nullptr);
    unsigned long getBackupSet(void* = nullptr) const { return m_backupSetId; }
    unsigned long getClientId() const { return m_clientId; }
    // The backup set of the application: the one its subclient record names
    // (a file system's first, then a database's); null without one. The
    // object keeps it.
    BackupSet* getBackupSetPtr(void* = nullptr);
    // The client that owns the backup set, in the client directory; null
    // when the backup set names none. The object keeps it.
    ZBClient* getClientPtr(void* = nullptr);
    // 0 with the backup set's application type; 1 without a backup set.
    int getAppType(unsigned long& appType, void* = nullptr);

private:
    unsigned long m_clientId = 0;
    unsigned long m_instanceId = 0;
    unsigned long m_backupSetId = 0;
    unsigned long m_subclientId = 0;
    std::shared_ptr<Instance> m_instance;
    std::shared_ptr<MySqlSubclient> m_subclient;
    std::shared_ptr<BackupSet> m_backupSet;
    std::shared_ptr<ZBClient> m_client;
};

// A server as a caller describes it, without a record.
class MySqlServer {
public:
    std::string saUser, passwd, socketFile, binaryPath, sslCa, sslKey, sslCert, unixUser;
    const std::string& GetSaUser() const { return saUser; }
    const std::string& GetPasswd() const { return passwd; }
    const std::string& GetSocketFile() const { return socketFile; }
    const std::string& GetBinaryPath() const { return binaryPath; }
    const std::string& GetSslCa() const { return sslCa; }
    const std::string& GetSslKey() const { return sslKey; }
    const std::string& GetSslCert() const { return sslCert; }
    const std::string& GetUnixUser() const { return unixUser; }
};
