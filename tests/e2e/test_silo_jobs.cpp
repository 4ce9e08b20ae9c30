// Whole silo jobs: files backed up below a disk library's mount path go back
// into this client's copy of that mount path, which the media-manager client
// library names from its mount-path table.
#include "e2e/E2EHarness.h"
#include "platform/store/MediaManagerClient.h"
#include "platform/records/ZBPlatformInfo.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace fsrtest;

namespace {

// Stands in each row that writeTable writes and in the nClientId that siloDoc sets, so the table
// and the job name the same client.
constexpr const char* kClientId = "7";

// How often the library that the engine loads was asked (same handle).
unsigned long LibraryCalls()
{
    // dlopen gives the handle already held when the same library is loaded in this process, so the
    // count read is the engine's own. The handle is static: opened on the first call and kept for
    // the rest of the process.
    static void* handle = dlopen(ZbMMClientLibraryPath().c_str(), RTLD_LAZY);
    auto count = handle ? reinterpret_cast<unsigned long (*)()>(dlsym(handle, "ZBMMClientApiCallCount")) : nullptr;
    // The largest value means that the library or its symbol was not found. A test has to rule it
    // out before doing sums with the count, since adding 2 to it wraps round to 1.
    return count ? count() : ~0ul;
}

// Directories are listed as well as files, each path relative to dir with its leading slash, so
// dir must come without a trailing one. A missing directory and an empty one both give an empty
// list.
std::vector<std::string> FilesBelow(const std::string& dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    // The iterator below throws on a directory that does not exist.
    if (!std::filesystem::exists(dir, ec))
        return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        out.push_back(e.path().string().substr(dir.size()));
    // Directory iteration has no fixed order, and callers compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
}

// A silo layout below src(): FENWOLD_g1/CV_2/MPATHID_<id>/V_<volume>/...
class SiloJob : public ::testing::Test {
protected:
    // For (5, 9) this ends in /FENWOLD_g1/CV_2/MPATHID_5/V_9.
    std::string volumeDir(int mountPathId, int volume) const
    {
        return job.src() + "/FENWOLD_g1/CV_2/MPATHID_" + std::to_string(mountPathId) + "/V_" +
               std::to_string(volume);
    }
    // Each call replaces the whole table. The entry {5, mountA} becomes the row "5,7,<mountA>".
    void writeTable(const std::vector<std::pair<int, std::string>>& entries)
    {
        std::ofstream out(table());
        for (const auto& [id, path] : entries)
            out << id << "," << kClientId << "," << path << "\n";
        // Closing flushes the rows before a job reads them. The mode is then set outright, because
        // rewriting an existing file keeps its old mode, such as the 0666 one case leaves behind.
        out.close();
        ::chmod(table().c_str(), 0644);
    }
    std::string table() const { return job.root() + "/mountpaths.txt"; }
    nlohmann::json siloDoc(const std::vector<uint64_t>& archives)
    {
        nlohmann::json doc = job.jobDoc(archives);
        doc["clientName"] = ZBPI_Focus::getFocusClientName();
        doc["taskOptions"] = {{"groups", {{"7", {{"0x3f", true}}}}}};
        // The library beside the engine unless a case names another (in the
        // machine's settings: a job file may not name it).
        doc["settings"]["MediaManager"] = {{"sMountPathTable", table()}};
        // This goes into the environment, not the document, so it would outlast one job. Setting
        // it for each document undoes the case that names a missing library.
        job.env().setting("MediaManager", "sClientLibrary", "");
        doc["settings"]["Base"] = {{"nClientId", kClientId}};
        return doc;
    }

    E2EJob job;
};

TEST_F(SiloJob, RestoresIntoTheMountPathsAskingOncePerId)
{
    ASSERT_NE(LibraryCalls(), ~0ul) << "the media-manager client library was not found beside the engine";
    const std::string v9 = volumeDir(5, 9), v3 = volumeDir(6, 3);
    std::filesystem::create_directories(v9 + "/d");
    std::filesystem::create_directories(v3);
    WriteFile(v9 + "/a.txt", "first file\n", 0640);
    WriteFile(v9 + "/d/b.txt", std::string(70000, 'b'), 0600);
    WriteFile(v9 + "/d/c.txt", "third\n", 0644);
    WriteFile(v3 + "/x.bin", "other mount path\n", 0755);
    // Only root may give files away; otherwise the trees are compared with the owner the test runs
    // as.
    if (IsRoot()) {
        ASSERT_EQ(::chown((v9 + "/a.txt").c_str(), 1234, 4321), 0);
        ASSERT_EQ(::chown((v3 + "/x.bin").c_str(), 2345, 5432), 0);
    }
    std::filesystem::create_directories(job.src() + "/FENWOLD_g1/ZB_SIDB");
    WriteFile(job.src() + "/FENWOLD_g1/ZB_SIDB/db.dat", "index database\n");
    job.backup(1, {v9, v3, job.src() + "/FENWOLD_g1/ZB_SIDB/db.dat"});

    // Only mountA is created beforehand; the job has to make mountB itself.
    const std::string mountA = job.root() + "/mountA", mountB = job.root() + "/mountB";
    std::filesystem::create_directories(mountA);
    WriteFile(job.root() + "/sentinel", "untouched\n");
    writeTable({{5, mountA}, {6, mountB}});

    // The count runs on for the whole process, so only its growth across this one job says
    // anything.
    const unsigned long before = LibraryCalls();
    const nlohmann::json doc = siloDoc({1});
    fsrpeer::Outcome outcome = job.run(doc);
    EXPECT_TRUE(outcome.success) << job.lastFailureReason();
    EXPECT_EQ(outcome.progress.failed, 0u);
    // Two mount path ids, one question each.
    EXPECT_EQ(LibraryCalls(), before + 2);

    // The volume folder lands under ZB_MAGNETIC in the mount path of its id: MPATHID_5/V_9 goes to
    // mountA, MPATHID_6/V_3 to mountB.
    EXPECT_EQ(CompareTrees(v9, mountA + "/ZB_MAGNETIC/V_9"), std::vector<std::string>{});
    EXPECT_EQ(CompareTrees(v3, mountB + "/ZB_MAGNETIC/V_3"), std::vector<std::string>{});
    // The database folder follows the ordinary rules: below the destination.
    EXPECT_EQ(ReadAll(job.dest() + job.src() + "/FENWOLD_g1/ZB_SIDB/db.dat"), "index database\n");
    // The full list also catches leftover temporaries and anything of the other volume or the
    // database folder.
    EXPECT_EQ(FilesBelow(mountA), (std::vector<std::string>{"/ZB_MAGNETIC", "/ZB_MAGNETIC/V_9",
                                                             "/ZB_MAGNETIC/V_9/a.txt", "/ZB_MAGNETIC/V_9/d",
                                                             "/ZB_MAGNETIC/V_9/d/b.txt", "/ZB_MAGNETIC/V_9/d/c.txt"}));
    EXPECT_EQ(ReadAll(job.root() + "/sentinel"), "untouched\n");
}

TEST_F(SiloJob, ItemsWithoutAUsableMountPathFailAndWriteNothing)
{
    const std::string v4 = volumeDir(8, 4);
    std::filesystem::create_directories(v4);
    WriteFile(v4 + "/f.txt", "payload\n");
    job.backup(1, {v4});

    const std::string outside = job.root() + "/outside";
    std::filesystem::create_directories(outside);
    WriteFile(outside + "/sentinel", "untouched\n");
    // Not created here, so in most cases the job would have to make it.
    const std::string mount = job.root() + "/mount";

    struct Case {
        const char* label;
        std::function<void(nlohmann::json&)> arrange;
    } cases[] = {
        {"unknown id", [&](nlohmann::json&) { writeTable({{9, mount}}); }},
        {"empty answer", [&](nlohmann::json&) { writeTable({{8, ""}}); }},
        {"relative answer", [&](nlohmann::json&) { writeTable({{8, "relative/mount"}}); }},
        {"missing table",
         [&](nlohmann::json&) {
             // A good row is written first, leaving the removed file as the only thing wrong.
             writeTable({{8, mount}});
             ::unlink(table().c_str());
         }},
        {"table others may write",
         [&](nlohmann::json&) {
             writeTable({{8, mount}});
             ::chmod(table().c_str(), 0666);
         }},
        {"missing library",
         [&](nlohmann::json&) {
             writeTable({{8, mount}});
             job.env().setting("MediaManager", "sClientLibrary", job.root() + "/no/libZBMMclientAPI.so");
         }},
        {"a link this job did not make stands in the mount path",
         [&](nlohmann::json&) {
             writeTable({{8, mount}});
             std::filesystem::create_directories(mount + "/ZB_MAGNETIC");
             // Following this link would put f.txt into outside, beside the sentinel.
             ASSERT_EQ(::symlink(outside.c_str(), (mount + "/ZB_MAGNETIC/V_4").c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::error_code ec;
        // Removes a link itself, not what it points to, so outside survives the clean-up between
        // cases.
        std::filesystem::remove_all(mount, ec);
        nlohmann::json doc = siloDoc({1});
        // Must come after siloDoc, which would otherwise reset the library setting a case has just
        // changed.
        c.arrange(doc);
        fsrpeer::Outcome outcome = job.run(doc);
        EXPECT_EQ(outcome.progress.succeeded, 0u);
        EXPECT_EQ(outcome.progress.failed, 2u); // the volume folder and its file
        std::vector<std::string> lines = job.resultLines(doc["jobId"].get<long long>());
        // Lines with this word are not about a single item; what remains is one line for the
        // folder and one for its file.
        std::erase_if(lines, [](const std::string& l) { return l.find("IndexedRestore") != std::string::npos; });
        EXPECT_EQ(lines.size(), 2u);
        for (const std::string& line : lines)
            EXPECT_NE(line.find("MPATHID_8/V_4"), std::string::npos) << line;
        EXPECT_EQ(FilesBelow(outside), std::vector<std::string>{"/sentinel"});
        EXPECT_EQ(ReadAll(outside + "/sentinel"), "untouched\n");
        const std::vector<std::string> inMount = FilesBelow(mount);
        // The second list is what the link case sets up itself. The link is listed but not
        // entered, so the sentinel behind it does not appear.
        EXPECT_TRUE(inMount.empty() || inMount == std::vector<std::string>({"/ZB_MAGNETIC", "/ZB_MAGNETIC/V_4"}))
            << inMount.size();
        // Items that fail must not fall back to the ordinary destination either.
        EXPECT_TRUE(FilesBelow(job.dest()).empty());
    }
}

} // namespace
