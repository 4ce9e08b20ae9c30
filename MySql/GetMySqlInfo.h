#pragma once
// One MySQL server instance of this client and the way the engine talks to
// it: every operation runs the `mysql` or `mysqladmin` client program with an
// argument vector (MySqlChildProcess) and reads its plain text output.
//
// The administrator password reaches the client only through a private
// option file ("--defaults-file"), which exists while the object is
// initialised: created O_EXCL|O_NOFOLLOW with mode 0600 in a root-owned 0700
// directory below the product's temporary directory, removed by
// DeleteConfFile, on every failed write and by the destructor.
//
// Names put into statements are quoted as identifiers (backquotes) or
// escaped as literals (MySqlSqlText.h); a name that cannot be quoted is
// refused before anything runs.
#include "MySql/RedirectRestoreParams.h"
#include "platform/apps/AppManager.h"
#include "platform/records/EvEvent.h"

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace IdxMetadata {
struct MySqlDbInfo;
}

class GetMySqlInfo {
public:
    // Answers of PingServer. A server that cannot be told alive or down
    // (refused login, an answer without the expected text, a client that
    // could not run) is neither: callers treat it as a failure.
    static constexpr int kPingAlive = 0;
    static constexpr int kPingDown = -1;
    static constexpr int kPingUnknown = -2;

    // MySQL's application type, as the proxy request carries it.
    static constexpr unsigned long kMySqlAppType = 104;

    GetMySqlInfo();
    GetMySqlInfo(long instanceId, int& result);
    GetMySqlInfo(ApplicationId appId, int& result);
    // Shares the instance object and writes an option file of its own.
    GetMySqlInfo(const GetMySqlInfo& other);
    GetMySqlInfo& operator=(const GetMySqlInfo&) = delete;

    virtual ~GetMySqlInfo();

    // --- discovery ------------------------------------------------------------
    virtual int FindAllDatabasePaths(std::map<std::string, std::string>& paths);

    // --- initialisation -------------------------------------------------------
    virtual int Init(ApplicationId appId);
    virtual int Init(long instanceId);
    virtual int Init(MySqlInstance* instance);
    virtual int Init(MySqlServer server);

    // --- server administration and queries ------------------------------------
    // kPingAlive, kPingDown or kPingUnknown.
    virtual int PingServer();
    virtual int QueryVariable(std::string name, std::string& value);
    virtual int FindBinLogStatus();
    virtual int GetLogBinPath(std::string& dir);
    virtual int GetMaxAllowedPacket(long long& size);
    virtual int FindMasterLogs(std::list<std::string>& logs, long* first, long* last);
    virtual int FindMasterLogs(std::list<std::string>& logs, bool flush);
    virtual int CheckDBPresence(std::string& db, bool& present);
    virtual int FlushLogs();
    virtual int CreateDB(std::string db);
    virtual int DropDB(std::string db);
    virtual int PurgeLogsTo(std::string log);
    virtual int getVersionFromServer(std::string& version);
    virtual int LastLogName();
    virtual int FetchDBList(std::list<std::string>& dbs);
    virtual int StartSlave();
    virtual int StopSlave();
    // The command is split at blanks and run directly (no shell), to its
    // end; 0 when it exited with 0.
    virtual int StartServer(const char* startCmd);
    virtual int StopServer(const char* stopCmd);

    virtual int getReplicationStatus(bool& running, bool& partial, int& status, std::string& message);
    virtual int getDBProps(std::string db, std::string& createTime, unsigned long long& size);

    // --- schema and table spaces ----------------------------------------------
    virtual int isUsesInnoDBEngine(std::string db, bool& allInnoDB);
    virtual int checkInnoDbFilePerTable(std::string db, bool& filePerTable);
    virtual int createDatabaseUsingSchema(std::string statement);
    virtual int createTableUsingSchema(std::string db, std::string statement);
    virtual int discardTableSpace(std::string db, std::string table);
    virtual int importTableSpace(std::string db, std::string table);
    virtual int setForeignKeyConstraint(int value);
    virtual int setIdentifiedWithAsHex(const std::string& user);

    virtual int ResetMaster();

    virtual int getUsers(std::vector<std::string>& users);
    virtual int getCreateUserQuery(const std::string& user, std::string& query);
    virtual int getGrantQueries(const std::string& user, std::vector<std::string>& grants);

    virtual int fillDatabaseInfo(std::string db, IdxMetadata::MySqlDbInfo* info);
    virtual int fillTableInfoForDataBase(std::string db, std::vector<std::string>* tables);

    virtual bool isXtrabackupPossible();
    virtual int isPartitionedTable(std::string db, std::string table);
    virtual int recoverTable(std::string, std::string, std::string, std::string);
    virtual int isMySQL8orMore();
    virtual int isVersionGreaterThan(int major, int minor, bool& greater, bool& equal);

    // --- non-virtual operations ------------------------------------------------
    int StopServerFn(const char* stopCmd);
    int UseDatabase(std::string db);
    int ProcessReplicationStatusOutput(std::list<std::string>& lines, bool& running, bool& partial, int& status,
                                       std::string& message);

    // Runs one statement with `mysql` (mode 0) or `mysqladmin ping` (any
    // other mode). 0 when the program ended with 0; otherwise -1 with the
    // error fields set from its error file.
    int executeMySqlCommand(std::string sql, std::string& output, int mode);
    // The same with a database selected for the statement.
    int executeMySqlCommandIn(const std::string& database, const std::string& sql, std::string& output);

    int CreateConfigPwdFile(unsigned long suffix);
    int DeleteConfFile();

    bool IsCloudDBInstance(const unsigned long& clientId);
    int GetProxyBinPath(const unsigned long& clientId, const unsigned long& appType, const std::string& version,
                        std::string& installDir);
    int isMariaDb(bool& mariaDb);
    int updateMariaDbFlag();
    void clearErrors();

    int getValidDatabasesListForBackup(ApplicationId* appId, std::list<std::string>& validList, int& unused,
                                       class ZBJobCtrlClient* jobControl, class ZBBkpJobClient* jobClient,
                                       std::list<std::string>& discovered,
                                       std::map<std::string, unsigned long long>& sizes, int kind);
    int setDataPathsToGQDB(std::string dataDir);
    static int getUserGroupOfPath(std::string path, std::string& userGroup);

    // --- text helpers -----------------------------------------------------------
    std::string GetConnectMethod() const;
    static std::string GetConnectMethod(const std::string& socket, const std::string& host, const std::string& port);
    static std::string GetConnectMethod(const std::string& socket);
    static void GetHostPortFromSocket(const std::string& socket, std::string& host, std::string& port);
    static void GetShortName(const std::string& name, std::string& shortName);
    static int MakeListFromBuffer(const std::string& buffer, std::list<std::string>& lines);
    static std::string SpecialCharactersCheck(std::string name);
    static std::string getMySqlHexName(std::string name);
    void convertSpecialCharsToHexChars(std::string name, std::string& encoded);
    // The error number of a client's error text: the number of its first
    // line "ERROR <n> ..."; failing that, the second word read as atoi does,
    // or -1 when there is no second word.
    static int ParseErrorCode(const std::string& text);

    // --- redirect-restore fix-ups (MySqlRedirect.cpp) -----------------------------
    // Source, destination and physical data directories and the
    // destination's configuration file; 0 or -1.
    static int getDataDirForRedirectRestores(RedirectRestoreParams* params);
    // The "datadir" element of the instance's data-directory property (a
    // property that is a bare path, without any "key:", is the directory
    // itself); 0, or -1 when there is none.
    static int getDataDir(MySqlInstance* instance, std::string& dataDir);
    static void extractDataDir(std::string property, std::string& dataDir, std::string& user, std::string& group);
    // Re-points the links directly in the target data directory whose
    // targets the map knows; 0 or -1.
    static int MySqlAdjustSymlinks(std::string physicalDataDir, std::string destinationDataDir,
                                   std::map<std::string, std::string> redirectMap);
    // Rewrites the "datadir" line of the configuration file; 0 or -1.
    static int MySqlConfigChangesForRedirectRestores(std::string configFile, std::string physicalDataDir,
                                                     std::string destinationDataDir,
                                                     std::map<std::string, std::string> redirectMap);
    // The lookup getDataDirForRedirectRestores asks for the physical data
    // directory: the index's own (GetIndexArchFileInfo) unless another is
    // installed; null puts the index's back.
    static void setRedirectIndexLookup(RedirectIndexLookup lookup);

    // --- directory operations ----------------------------------------------------
    static int ReadDir(std::string dir, std::map<std::string, long long>& sizes, std::string srcPath);
    static int readFileListByPattern(std::string dir, std::string pattern, std::vector<std::string>& files);
    static int RemoveDirectoryWithFiles(std::string dir);
    static int CreateDir(std::string dir);

    // --- state --------------------------------------------------------------------
    int getErrCode() const { return m_errCode; }
    const std::string& getErrMsg() const { return m_errMsg; }
    bool isInitialized() const { return m_initialized; }
    const std::string& getOptionFile() const { return m_optionFile; }
    const std::string& getUnixUser() const { return m_unixUser; }
    const std::string& getSocketFile() const { return m_socketFile; }
    const std::string& getBinaryPath() const { return m_binaryPath; }
    const std::string& getDataPath() const { return m_dataPath; }
    const std::string& getVersion() const { return m_version; }
    unsigned long getInstanceId() const { return m_instanceId; }
    unsigned long getClientId() const { return m_clientId; }

protected:
    // The outcome of one client run, for the operations that need more than
    // success or failure.
    struct ClientRun {
        bool started = false;  // the child ran (exit status known)
        int exitCode = -1;     // its exit code, -1 when it did not exit
        std::string errText;   // its error file
    };
    int runClient(const std::vector<std::string>& argv, std::string& output, ClientRun& run);
    std::vector<std::string> mysqlArgv(const std::string& database, const std::string& sql) const;
    std::vector<std::string> mysqladminArgv(const char* command, bool withSsl) const;
    void connectArgs(std::vector<std::string>& argv) const;
    void deriveSsl();
    void setErrorFrom(const std::string& text);
    // The statement with a name quoted as an identifier; false (logged) when
    // the name cannot be quoted.
    bool identifier(const std::string& name, std::string& quoted, const char* fn);
    // 1 when binary logging is on, 0 when off, -1 when it cannot be told.
    int binLogOn(const char* fn);
    int alterTableSpace(const std::string& db, const std::string& table, const char* action, const char* fn);

    int m_errCode = 0;
    std::string m_errMsg;
    bool m_initialized = false;
    std::shared_ptr<MySqlInstance> m_mysqlInstance;
    EvEvent m_event;
    std::string m_archiveLogIndexFile;
    std::string m_socketFile;
    std::string m_unixUser;
    std::string m_saUser;
    std::string m_saPassword;
    std::string m_password;
    std::string m_version;
    std::string m_binaryPath;
    std::string m_dataPath;
    std::string m_configFile;
    std::string m_ntUser;
    std::string m_ntPassword;
    unsigned long m_instanceId = 0;
    int m_dbAutoDiscovery = 0;
    std::string m_host;
    std::string m_port;
    std::string m_lastLogName;
    std::string m_logPrefix;
    int m_binLogStatus = 2;
    std::string m_optionFile;
    ApplicationId m_appId;
    std::string m_lockFile;
    std::string m_replicateDoDB, m_replicateIgnoreDB, m_replicateDoTable, m_replicateIgnoreTable,
        m_replicateWildDoTable, m_replicateWildIgnoreTable;
    std::string m_relayMasterLogFile;
    std::string m_execMasterLogPos;
    bool m_sslEnabled = false;
    unsigned long m_clientId = 0;
    std::string m_sslCaPath;
    std::string m_sslKey;
    std::string m_sslCert;
};

// Whether the command-line implementation serves the instance (true) or the
// library one; 0, or -1 when it cannot be told.
int getGetMySqlInfoMode(long instanceId, bool& commandMode);

// The databases the management records hold for the subclients of the
// application's backup set: the given subclient's names, and every
// subclient's (name, auto-discovered) pairs. 0, or -1.
int getDBsFromVovivodo(ApplicationId* appId, std::list<std::string>& subclientDbs,
                       std::list<std::pair<std::string, int>>& allDbs, MySqlSubclient* subclient);
