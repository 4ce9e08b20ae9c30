#pragma once
// A real database server for the tests, in a temporary directory of its own:
// installed once, started and stopped by pid, never listening on a port
// (--skip-networking), reached only through its socket. Nothing of the
// machine's own server configuration is read (--no-defaults).
//
// As root the data and run directories belong to nobody:nogroup and the
// server switches to nobody itself; as another user it runs as that user.
// The destructor stops the server and removes the whole directory. A test
// process that dies without it (a crash, a kill) leaves no server behind:
// a watchdog process of the fixture's, in a session of its own, ends the
// server when the test process's end of its socket closes.
#include "platform/host/ZbProcess.h"

#include <memory>
#include <string>
#include <vector>

namespace fsrtest {

class MariaDbServer {
public:
    static constexpr const char* kServerBinary = "/usr/sbin/mariadbd";
    static constexpr const char* kInstallDb = "/usr/bin/mariadb-install-db";
    static constexpr const char* kClientDir = "/usr/bin";

    MariaDbServer() = default;
    ~MariaDbServer();
    MariaDbServer(const MariaDbServer&) = delete;
    MariaDbServer& operator=(const MariaDbServer&) = delete;

    // Makes the directory and an empty database in it. False with why.
    bool Install(std::string& why);
    // Starts the server (with extra server options) and waits until it
    // answers. False with why (the server's error log is appended).
    bool Start(std::string& why, const std::vector<std::string>& extraOptions = {});
    // Starts the server with its options from a file alone (it must name
    // this fixture's socket), and waits until it answers.
    bool StartWithDefaultsFile(const std::string& file, std::string& why);
    // SIGTERM, then SIGKILL after 30 s; no-op when not running.
    void Stop();
    bool running() const { return m_server && m_server->running(); }
    // Whether the process this fixture started has ended (reaps it).
    bool processEnded();
    // The server's process; -1 when none was started.
    pid_t processPid() const { return m_server ? m_server->GetChildPid() : -1; }

    // Runs statements as the server's root account; false with the
    // client's error text in why.
    bool Sql(const std::string& statements, std::string& output, std::string& why);
    // An administrator with every right and the given password.
    bool CreateAdmin(const std::string& user, const std::string& password, std::string& why);

    const std::string& dir() const { return m_dir; }
    // The data directory elsewhere (an existing empty directory, a btrfs
    // subvolume say), named before Install; it is not removed with dir().
    void useDataDir(const std::string& path) { m_dataDir = path; }
    std::string dataDir() const { return m_dataDir.empty() ? m_dir + "/data" : m_dataDir; }
    std::string runDir() const { return m_dir + "/run"; }
    std::string socket() const { return m_dir + "/run/mysqld.sock"; }

    // Runs a program to its end with its output captured; false when it
    // could not run or did not end within the limit.
    static bool Run(const std::vector<std::string>& argv, std::string& out, std::string& err, int& exitCode,
                    int timeoutSec, const std::string& scratchDir);

private:
    bool Launch(const std::vector<std::string>& argv, std::string& why);
    // The watchdog of the running server; released after a normal stop.
    void watch(pid_t server);
    void releaseWatchdog();
    std::string m_dir;
    std::string m_dataDir;
    std::unique_ptr<ZbProcess> m_server;
    int m_watchFd = -1;
    pid_t m_watchPid = -1;
};

// The application-manager record of an instance served by that server
// (root-owned, 0600), and the clients record it needs.
struct MySqlRecordSpec {
    unsigned long instanceId = 7;
    unsigned long clientId = 3;
    std::string saUser = "admin";
    std::string password = "secret";  // the stored form holds no empty password
    std::string socketFile;
    std::string binaryPath = MariaDbServer::kClientDir;
    std::string dataPath;
    std::string unixUser;
    int dbAutoDiscovery = 1;
    bool withArchiveLogIndex = true;
    std::string configFile;
    std::string dataDirText;  // the data-directory property; none when empty
};
// Writes both records below the store directory; false on failure.
bool WriteMySqlRecords(const MySqlRecordSpec& spec);

}  // namespace fsrtest
