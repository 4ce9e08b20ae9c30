// The side libraries beside the engine (libZBMMclientAPI.so,
// libZBVSAgentless.so, libZBSearchIndex.so) are loaded as root like one a
// setting names, and under the same checks. The programs and libraries are
// laid out in a directory of their own, as installed, and whole jobs are
// run from there: a silo job, which asks the media-manager client library,
// a restore into a virtual machine, which loads the restore-to-VM library
// at set-up, and a search-index job, which loads the search-index library
// at set-up. A library there that another user could change is not loaded,
// and the job says why.
#include "e2e/E2EHarness.h"
#include "harness/ThrowawayUser.h"
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

using namespace fsrtest;

namespace {

std::string BuildDirectory()
{
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    return self.substr(0, self.rfind('/'));
}

struct SideCase {
    const char* label;
    // What another user may do, to the engine's directory or to a library
    // in it (given the directory).
    std::function<void(const std::string& engine)> arrange;
    bool mmClientRefused;
    bool vmLibraryRefused;
    bool searchIndexRefused;
    const char* reason;  // what the refusals say
};

void PrintTo(const SideCase& c, std::ostream* os) { *os << c.label; }

uid_t g_user = 0;  // the other user of the running case

class SideLibraryJobs : public ::testing::TestWithParam<SideCase> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root (files of another user, libraries loaded as root)";
        m_user = std::make_unique<ThrowawayUser>("S1de-Library-Owner");
        ASSERT_TRUE(m_user->ok()) << m_user->error();
        ASSERT_EQ(::chmod(wp.root().c_str(), 0755), 0);
        engine = wp.root() + "/engine";
        ASSERT_EQ(::mkdir(engine.c_str(), 0755), 0);
        const std::string built = BuildDirectory();
        // The program and the engine as they are (linked where the file
        // system allows: they are large); the side libraries, whose owners
        // and modes the cases change, copied.
        for (const char* name : {"fsrestore", "libfsrestore.so.1"}) {
            const std::string from = std::filesystem::canonical(built + "/" + name).string();
            if (::link(from.c_str(), (engine + "/" + name).c_str()) != 0)
                std::filesystem::copy_file(from, engine + "/" + name);
        }
        for (const char* name : {"libZBMMclientAPI.so", "libZBVSAgentless.so", "libZBSearchIndex.so"}) {
            std::filesystem::copy_file(built + "/" + name, engine + "/" + name);
            ASSERT_EQ(::chmod((engine + "/" + name).c_str(), 0755), 0) << name;
        }

        // A silo backup and the mount-path table that the library answers from.
        volume = wp.src() + "/FENWOLD_0a1b/CV_3/MPATHID_41/V_77";
        Spit(volume + "/chunk/data.bin", RandomText(20000, 3));
        Spit(volume + "/meta.txt", "meta\n");
        const ProgramResult backup =
            RunProgram("fsarchive", {"create", "--store", wp.store(), "--id", "1", volume}, wp.settings());
        ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
        mount = wp.root() + "/library/mp41";
        std::filesystem::create_directories(mount);
        const std::string table = wp.root() + "/mountpaths.txt";
        Spit(table, "41,3," + mount + "\n");
        ::chmod(table.c_str(), 0644);
        std::ofstream(wp.settings(), std::ios::app) << "nClientId=3\n[MediaManager]\nsMountPathTable=" << table
                                                    << "\n";
        image = wp.root() + "/vm.img";
        Spit(image, "");
    }
    void TearDown() override { m_user.reset(); }

    // `fsrestore run` of the engine's directory, which loads the
    // libfsrestore.so beside it.
    ProgramResult run(const nlohmann::json& doc)
    {
        Program p(engine + "/fsrestore", {"run", wp.writeJob(doc)}, wp.settings(), {"LD_LIBRARY_PATH=" + engine});
        return p.wait();
    }
    std::string log() const { return Slurp(wp.base() + "/log/fsrestore.log"); }

    std::unique_ptr<ThrowawayUser> m_user;
    Workplace wp;
    std::string engine;
    std::string volume;
    std::string mount;
    std::string image;
};

TEST_P(SideLibraryJobs, OnlyLibrariesNoOtherUserCanChangeAreLoaded)
{
    const SideCase& c = GetParam();
    g_user = m_user->uid();
    c.arrange(engine);

    nlohmann::json silo = wp.jobDoc(71, {1});
    silo["clientName"] = "progclient";
    silo["taskOptions"] = {{"groups", {{"7", {{"0x3f", true}}}}}};
    const ProgramResult s = run(silo);
    const std::string siloLog = log();
    // The engine that ran is the one of the engine's directory.
    EXPECT_NE(siloLog.find("Restore is SILO"), std::string::npos) << s.out << s.err;
    if (!c.mmClientRefused) {
        EXPECT_EQ(s.status, 0) << s.out << s.err << siloLog;
        EXPECT_EQ(CompareTrees(volume, mount + "/ZB_MAGNETIC/V_77"), std::vector<std::string>{});
    } else {
        EXPECT_NE(s.status, 0) << s.out << s.err;
        EXPECT_EQ(TreeBelow(mount), std::vector<std::string>{});
        EXPECT_NE(siloLog.find("Ignoring media-manager client library [" + engine + "/libZBMMclientAPI.so]: "),
                  std::string::npos)
            << siloLog;
        EXPECT_NE(siloLog.find(c.reason), std::string::npos) << siloLog;
    }

    // The restore-to-VM library is loaded before the image is looked at
    // (an empty file: no guest is ever mounted).
    nlohmann::json vm = wp.jobDoc(72, {1});
    vm.erase("destination");
    vm["restoreToVM"] = {{"image", image}, {"partition", 0}};
    const ProgramResult v = run(vm);
    EXPECT_NE(v.status, 0) << v.out << v.err;
    const std::string vmLog = log();
    const size_t refused = vmLog.find("The restore-to-VM library was not loaded: ");
    if (!c.vmLibraryRefused) {
        EXPECT_EQ(refused, std::string::npos) << vmLog;
    } else {
        ASSERT_NE(refused, std::string::npos) << vmLog;
        const std::string line = vmLog.substr(refused, vmLog.find('\n', refused) - refused);
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        // The library is there: the job and its log say why it was not
        // loaded, not that it is missing.
        EXPECT_NE(v.out.find("Restore: The restore-to-VM library cannot be loaded: "), std::string::npos)
            << v.out << v.err;
        EXPECT_NE(v.out.find(c.reason), std::string::npos) << v.out << v.err;
        EXPECT_EQ(v.out.find("not available on this client"), std::string::npos) << v.out << v.err;
        EXPECT_EQ(vmLog.find("libZBVSAgentless.so is not installed."), std::string::npos) << vmLog;
    }

    // A search-index job loads its library at set-up; this client names no
    // node file, so a loaded library ends the job saying so.
    nlohmann::json index = wp.jobDoc(73, {1});
    index["reservedString"] = "DistributedRestore=1;SolrIndexRestoreType=1";
    // The source path a search-index job takes: the whole tree.
    index["sourcePaths"] = {{{"path", "/"}, {"stripLevel", 0}}};
    const ProgramResult x = run(index);
    EXPECT_NE(x.status, 0) << x.out << x.err;
    const std::string indexLog = log();
    const std::string notLoaded = "The search-index library [" + engine + "/libZBSearchIndex.so] is not loaded: ";
    if (!c.searchIndexRefused) {
        EXPECT_NE(x.out.find("names no search-index node file"), std::string::npos) << x.out << x.err;
        EXPECT_EQ(indexLog.find(notLoaded), std::string::npos) << indexLog;
    } else {
        const size_t at = indexLog.find(notLoaded);
        ASSERT_NE(at, std::string::npos) << indexLog;
        const std::string line = indexLog.substr(at, indexLog.find('\n', at) - at);
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        EXPECT_NE(x.out.find("search-index restores are not available on this client: "), std::string::npos)
            << x.out << x.err;
        EXPECT_NE(x.out.find(c.reason), std::string::npos) << x.out << x.err;
    }
}

void Own(const std::string& path) { ASSERT_EQ(::chown(path.c_str(), g_user, g_user), 0) << path; }
void Mode(const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

INSTANTIATE_TEST_SUITE_P(
    Layouts, SideLibraryJobs,
    ::testing::Values(
        SideCase{"AsInstalled", [](const std::string&) {}, false, false, false, ""},
        SideCase{"EngineDirectoryAnyoneWrites", [](const std::string& e) { Mode(e, 0777); }, true, true, true,
                 "can be written by others than root"},
        SideCase{"EngineDirectoryOfAnotherUser", [](const std::string& e) { Own(e); }, true, true, true,
                 "does not belong to root"},
        SideCase{"MMClientOfAnotherUser", [](const std::string& e) { Own(e + "/libZBMMclientAPI.so"); }, true, false,
                 false, "does not belong to root"},
        SideCase{"MMClientOthersMayWrite", [](const std::string& e) { Mode(e + "/libZBMMclientAPI.so", 0775); },
                 true, false, false, "can be written by others than root"},
        SideCase{"VmLibraryOfAnotherUser", [](const std::string& e) { Own(e + "/libZBVSAgentless.so"); }, false,
                 true, false, "does not belong to root"},
        SideCase{"VmLibraryOthersMayWrite", [](const std::string& e) { Mode(e + "/libZBVSAgentless.so", 0757); },
                 false, true, false, "can be written by others than root"},
        SideCase{"SearchIndexOfAnotherUser", [](const std::string& e) { Own(e + "/libZBSearchIndex.so"); }, false,
                 false, true, "does not belong to root"},
        // The library replaced by a link of another user's to a sound
        // library of root's: the link is not followed.
        SideCase{"SearchIndexReplacedByALink",
                 [](const std::string& e) {
                     const std::string lib = e + "/libZBSearchIndex.so";
                     ASSERT_EQ(::rename(lib.c_str(), (e + "/sound.so").c_str()), 0);
                     ASSERT_EQ(::symlink("sound.so", lib.c_str()), 0);
                     ASSERT_EQ(::lchown(lib.c_str(), g_user, g_user), 0);
                 },
                 false, false, true, "does not belong to root"}),
    [](const ::testing::TestParamInfo<SideCase>& i) { return std::string(i.param.label); });

}  // namespace
