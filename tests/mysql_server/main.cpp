/*
 * Owns the one MariaDbServer that the tests share. A gtest environment installs and starts it,
 * creates the administrator and writes the records by which the tests find it under kInstanceId;
 * its teardown destroys it. TheServer() and RestartServer() use the global pointer unchecked, so
 * they may be called only between those two points.
 */
#include "mysql_server/ServerEnvironment.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace fsrtest {

namespace {

std::unique_ptr<MariaDbServer> g_server;

// Binary logging is on from the start, so that one start serves the
// binary-log cases too.
std::vector<std::string> serverOptions()
{
    // Reads g_server for the log's place, so the object must exist before this is called.
    return {"--log-bin=" + g_server->dataDir() + "/binlog", "--server-id=1"};
}

class ServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_server = std::make_unique<MariaDbServer>();
        std::string why;
        ASSERT_TRUE(g_server->Install(why)) << why;
        ASSERT_TRUE(g_server->Start(why, serverOptions())) << why;
        ASSERT_TRUE(g_server->CreateAdmin("admin", kAdminPassword, why)) << why;
        MySqlRecordSpec spec;
        spec.instanceId = kInstanceId;
        spec.password = kAdminPassword;
        spec.socketFile = g_server->socket();
        spec.dataPath = g_server->dataDir();
        ASSERT_TRUE(WriteMySqlRecords(spec));
    }
    void TearDown() override { g_server.reset(); }
};

}  // namespace

MariaDbServer& TheServer()
{
    return *g_server;
}

bool RestartServer(std::string& why)
{
    g_server->Stop();
    return g_server->Start(why, serverOptions());
}

}  // namespace fsrtest

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new fsrtest::ServerEnvironment);
    return RUN_ALL_TESTS();
}
