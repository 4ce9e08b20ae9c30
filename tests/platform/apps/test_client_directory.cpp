// The client directory: lookups by name, GUID and id, and the file rules
// that make it trusted (a regular file, reached without a link, owned by
// root, not writable by others, well formed).
#include "harness/ClientDirectory.h"
#include "harness/SessionHarness.h"
#include "platform/apps/ZBClient.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

using fsrtest::ClientDirectory;
using fsrtest::TestEnvironment;

namespace {

// Gives each test a directory file with two clients: alpha, which has the optional fields the
// lookups read, and beta, which has only an id and a name and so shows what absent fields read as.
class ClientDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp before a client is added, and the test body is not run
        // either.
        if (!ClientDirectory::Trusted())
            GTEST_SKIP() << ClientDirectory::kNeedsRoot;
        clients.add({{"id", 7},
                     {"name", "alpha"},
                     {"guid", "g-7"},
                     {"shortName", "al"},
                     {"osId", 29},
                     {"nas", true},
                     {"referenceCopy", true},
                     {"celerraCifsPath", "\\\\filer\\c$"},
                     {"networkHostName", "alpha.example"}});
        clients.add({{"id", 8}, {"name", "beta"}});
    }
    TestEnvironment env;
    // Must stay declared after env: members are initialised in declaration order, and the file's
    // path is taken from env's directory.
    ClientDirectory clients{env.dir().sub("clients.json")};
};

// Reaches the same record through three constructors and reads every getter through each, so that
// a field filled in for only one kind of lookup would show up. The failing lookups then check the
// status and that the output keeps its earlier value.
TEST_F(ClientDirectoryTest, LookupsByNameGuidAndId)
{
    const ZBClient byName("alpha", true, 0);
    const ZBClient byGuid("g-7", ZBClient::kByGuid, 0, nullptr);
    const ZBClient byId(int64_t{7});
    for (const ZBClient* c : {&byName, &byGuid, &byId}) {
        ASSERT_EQ(c->status(), ZBCLIENT_OK);
        EXPECT_EQ(c->record().name, "alpha");
        std::string shortName;
        EXPECT_EQ(c->getShortName(shortName), 0);
        EXPECT_EQ(shortName, "al");
        int32_t os = 0;
        EXPECT_EQ(c->getOperatingSystemId(os), 0);
        EXPECT_EQ(os, 29);
        bool nas = false;
        bool refCopy = false;
        EXPECT_EQ(c->isNASClient(nas), 0);
        EXPECT_EQ(c->isReferenceCopyClient(refCopy), 0);
        EXPECT_TRUE(nas && refCopy);
        std::string host;
        EXPECT_EQ(c->getNetworkHostName(host), 0);
        EXPECT_EQ(host, "alpha.example");
    }
    // This getter is reached through an object built from the client id 7, not from a ZBClient.
    // The literal's doubled backslashes stand for single ones, so the path begins with two.
    std::string cifs;
    EXPECT_EQ(ApplicationTypeFS(7, 33).getCeleraCIFSpath(cifs), 0);
    EXPECT_EQ(cifs, "\\\\filer\\c$");

    // Missing fields read as empty, false and 0.
    const ZBClient beta("beta", true, 0);
    ASSERT_EQ(beta.status(), ZBCLIENT_OK);
    // Both outputs start at values the record does not give, so 0 and false prove that the getters
    // wrote them.
    int32_t os = -1;
    bool nas = true;
    EXPECT_EQ(beta.getOperatingSystemId(os), 0);
    EXPECT_EQ(beta.isNASClient(nas), 0);
    EXPECT_EQ(os, 0);
    EXPECT_FALSE(nas);

    // A name is not a GUID, nor the other way round; unknown clients leave
    // the outputs alone.
    for (const ZBClient& missing : {ZBClient("g-7", true, 0), ZBClient("alpha", ZBClient::kByGuid, 0, nullptr),
                                    ZBClient(int64_t{99}), ZBClient("", ZBClient::kByGuid, 0, nullptr)}) {
        EXPECT_EQ(missing.status(), ZBCLIENT_NOT_FOUND);
        std::string name = "kept";
        EXPECT_EQ(missing.getShortName(name), ZBCLIENT_NOT_FOUND);
        EXPECT_EQ(name, "kept");
    }
}

// Each case spoils one property of a directory file that is otherwise good, looks alpha up again
// and puts things back. The contents stay valid in the link, mode and owner cases, so a refusal
// there can come only from how the file is reached or who may change it.
TEST_F(ClientDirectoryTest, UntrustedFilesAreRefused)
{
    const std::string good = clients.path();
    struct Case {
        // Both steps are lambdas returning void, which the ASSERT macros inside them require.
        const char* label;
        std::function<void()> make;
        std::function<void()> undo;
    };
    const std::string link = env.dir().sub("link.json");
    const Case cases[] = {
        {"symbolic_link",
         [&] {
             // The link points at the good file itself, so following it would find alpha.
             ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
             env.setting("Base", "sClientDirectory", link);
         },
         [&] {
             ::unlink(link.c_str());
             env.setting("Base", "sClientDirectory", good);
         }},
        {"writable_by_others", [&] { ASSERT_EQ(::chmod(good.c_str(), 0666), 0); },
         [&] { ASSERT_EQ(::chmod(good.c_str(), 0644), 0); }},
        {"owned_by_another_user", [&] { ASSERT_EQ(::chown(good.c_str(), 65534, 65534), 0); },
         [&] { ASSERT_EQ(::chown(good.c_str(), 0, 0), 0); }},
        {"a_directory",
         [&] {
             ASSERT_EQ(::mkdir(env.dir().sub("dir.json").c_str(), 0755), 0);
             env.setting("Base", "sClientDirectory", env.dir().sub("dir.json"));
         },
         [&] { env.setting("Base", "sClientDirectory", good); }},
        {"missing", [&] { env.setting("Base", "sClientDirectory", env.dir().sub("none.json")); },
         [&] { env.setting("Base", "sClientDirectory", good); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Shows that the previous case was fully undone. It also means the lookup after make()
        // follows a successful one, so an answer kept from before the change would fail the test.
        ASSERT_EQ(ZBClient("alpha", true, 0).status(), ZBCLIENT_OK);
        c.make();
        const ZBClient refused("alpha", true, 0);
        EXPECT_EQ(refused.status(), ZBCLIENT_NO_DIRECTORY);
        bool refCopy = true;
        // No directory at all is an installation without other clients,
        // none of them a reference-copy source; one that is refused tells
        // nothing.
        const bool missing = std::string(c.label) == "missing";
        EXPECT_EQ(refused.isReferenceCopyClient(refCopy) == 0, missing);
        // refCopy starts out true: the missing directory answers with success and overwrites it
        // with false, while a refused one returns an error and leaves it true.
        EXPECT_EQ(refCopy, !missing);
        int32_t os = -1;
        // Unlike the reference-copy question, this one fails in the missing case too.
        EXPECT_NE(refused.getOperatingSystemId(os), 0);
        c.undo();
    }
    // The check at the top of the loop covers every undo but the last, which is covered here.
    ASSERT_EQ(ZBClient("alpha", true, 0).status(), ZBCLIENT_OK);
}

// One bad entry spoils the whole directory: with a valid alpha followed by the number 5, alpha is
// still not found. A wrongly typed optional field is refused as well, not read as empty or 0 the
// way an absent one is. The status is ZBCLIENT_NO_DIRECTORY, not ZBCLIENT_NOT_FOUND, so callers
// can tell an unusable directory from an unknown client.
TEST_F(ClientDirectoryTest, MalformedDirectoriesAreRefusedWhole)
{
    const char* texts[] = {
        "not json",
        "[]",
        R"({"clients": {}})",
        R"({"clients": [ {"name": "alpha"} ]})",
        R"({"clients": [ {"id": "7", "name": "alpha"} ]})",
        R"({"clients": [ {"id": 7, "name": "alpha", "nas": "yes"} ]})",
        R"({"clients": [ {"id": 7, "name": "alpha", "osId": 2.5} ]})",
        R"({"clients": [ {"id": 7, "name": "alpha"}, 5 ]})",
        R"({"clients": [ {"id": 7, "name": "alpha", "shortName": 3} ]})",
    };
    for (const char* text : texts) {
        clients.writeRaw(text);
        EXPECT_EQ(ZBClient("alpha", true, 0).status(), ZBCLIENT_NO_DIRECTORY) << text;
    }
}

}  // namespace
