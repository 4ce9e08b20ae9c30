#pragma once
// A real PostgreSQL cluster for a test: initdb into a data directory the
// test chose (a btrfs subvolume, say), the server run as nobody (it refuses
// root) from the postgres program itself, its Unix socket in a directory of
// its own, no TCP port (listen_addresses ''). Stopped by pg_ctl; the
// destructor stops a server still running (SIGKILL at the end) and removes
// the socket directory, never the data directory, which is the test's.
#include "platform/host/ZbProcess.h"

#include <memory>
#include <string>

namespace fsrtest {

class PostgresServer {
public:
    static constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin";

    explicit PostgresServer(std::string dataDir) : m_dataDir(std::move(dataDir)) {}
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Whether the programs are installed; why not when they are not.
    static bool Available(std::string& why);
    // The data directory (empty, existing) is given to nobody and
    // initialised; the socket directory is made. False with why.
    bool Init(std::string& why);
    // Starts the server and waits until it answers; false with why (its log
    // appended).
    bool Start(std::string& why);
    // A fast shutdown through pg_ctl; false with why.
    bool Stop(std::string& why);
    bool running() const { return m_server && m_server->running(); }
    pid_t pid() const { return m_server ? m_server->GetChildPid() : -1; }
    // Runs SQL through psql; its unaligned, tuples-only output.
    bool Sql(const std::string& sql, std::string& out, std::string& why);

    const std::string& dataDir() const { return m_dataDir; }

private:
    bool RunAsServer(const std::vector<std::string>& argv, std::string& out, std::string& err, int& code,
                     int timeoutSec);

    std::string m_dataDir;
    std::string m_runDir;
    std::unique_ptr<ZbProcess> m_server;
};

}  // namespace fsrtest
