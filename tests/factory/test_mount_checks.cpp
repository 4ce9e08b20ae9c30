// Lustre and NFS destinations over an injected mount table, and the readers
// of the system's table.
#include "factory/FactoryTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace fsrtest;

namespace {

// Builds one row of a mount table. The device is made up from the directory, as the answers
// expected below are stated by mount point and type alone.
ZbMntTab::Entry Mount(const std::string& dir, const std::string& type)
{
    ZbMntTab::Entry e;
    e.device = "dev:" + dir;
    e.mountPoint = dir;
    e.fsType = type;
    return e;
}

// Installs a table and counts how often it is read.
void Inject(FsRestoreUnixObjectsFactory& f, std::vector<ZbMntTab::Entry> table, int* reads)
{
    // The table is captured by value because the reader runs after this function has returned. The
    // counter is captured as a pointer, so the caller's variable must stay alive as long as the
    // factory may read the table.
    f.setMountTableReader([table, reads](std::vector<ZbMntTab::Entry>& out) {
        ++*reads;
        out = table;
        return true;
    });
}

// The questions of a case go to one factory in turn, so an answer worked out for the first path
// also has to be right for the later ones.
struct MountCase {
    const char* label;
    SrcTable sources;
    uint64_t options;
    std::string dest;
    std::vector<ZbMntTab::Entry> table;
    std::vector<std::pair<std::string, bool>> lustre; // path, answer
};

}  // namespace

// In place, a source's top-level path is its first components, as many as its level: /mnt/l/a/b
// with level 3 gives /mnt/l/a, and /mnt/x/a with level 1 gives /mnt. If these paths all lie on
// Lustre, the answer is yes for any item. If one merely contains a Lustre mount, the item's own
// path decides, by whole components, so /mnt/x/lx is not below /mnt/x/l.
TEST(FactoryMountChecks, LustreVerdicts)
{
    const MountCase cases[] = {
        {"no Lustre mount answers no", {{"/mnt/l/a", 0}}, 0, "", {Mount("/", "ext4")}, {{"/mnt/l/a/f", false}}},
        {"out of place below a Lustre mount answers yes for every item",
         {{"/src", 0}},
         FSR_OPT_OUT_OF_PLACE,
         "/mnt/l/restore",
         {Mount("/", "ext4"), Mount("/mnt/l", "lustre")},
         {{"/anywhere/f", true}, {"/else", true}}},
        {"out of place elsewhere answers no",
         {{"/src", 0}},
         FSR_OPT_OUT_OF_PLACE,
         "/restore",
         {Mount("/mnt/l", "lustre")},
         {{"/mnt/l/x", false}}},
        {"in place, all top-level paths on Lustre",
         {{"/mnt/l/a/b", 3}, {"/mnt/m/c/d", 3}},
         0,
         "",
         {Mount("/mnt/l", "lustre"), Mount("/mnt/m", "lustre")},
         {{"/tmp/f", true}}},
        {"in place, a top-level path holds a Lustre mount: each item by its path",
         {{"/mnt/x/a", 1}},
         0,
         "",
         {Mount("/mnt/x/l", "lustre")},
         {{"/mnt/x/l/f", true}, {"/mnt/x/other", false}, {"/mnt/x/l", true}, {"/mnt/x/lx", false}}},
        {"in place with strip level 0: empty top-level path counts as the root",
         {{"/data", 0}},
         0,
         "",
         {Mount("/mnt/l", "lustre")},
         {{"/mnt/l/f", true}, {"/data/f", false}}},
    };
    for (const MountCase& k : cases) {
        SCOPED_TRACE(k.label);
        TestEnvironment env;
        auto session = MakeSession(9505, 29, k.dest, k.options, k.sources.size());
        auto f = MakeFactory(k.sources, k.dest, k.options, session.get());
        int reads = 0;
        Inject(*f, k.table, &reads);
        for (const auto& [path, answer] : k.lustre)
            EXPECT_EQ(f->CheckIfDestinationPathIsInLustre(path), answer) << path;
        // One read must serve the whole case, including the one that asks about four paths.
        EXPECT_EQ(reads, 1);
    }
}

// The source /home/a with level 1 has the top-level path /home, which is an NFS mount. The Lustre
// question that follows must be answered from the table already read.
TEST(FactoryMountChecks, NfsQuestionSharesTheTable)
{
    TestEnvironment env;
    auto session = MakeSession(9506, 29, "", 0, 1);
    auto f = MakeFactory({{"/home/a", 1}}, "", 0, session.get());
    int reads = 0;
    Inject(*f, {Mount("/home", "nfs4"), Mount("/", "ext4")}, &reads);
    EXPECT_TRUE(f->CheckIfDestinationPathIsNFS("/home/a/f"));
    EXPECT_TRUE(f->CheckIfDestinationPathIsNFS("/var/x")); // verdict: all top-level paths on NFS
    EXPECT_FALSE(f->CheckIfDestinationPathIsInLustre("/home/a/f"));
    EXPECT_EQ(reads, 1);
}

TEST(FactoryMountChecks, AutoMountedSharesAreNfsWithoutReadingTheTable)
{
    TestEnvironment env;
    auto session = MakeSession(9507, 29, "", 0, 1);
    FqnRestore::FactoryModesForTesting modes;
    modes.autoMountShare = true;
    session->SetFactoryModesForTesting(modes);
    auto f = MakeFactory({{"/a", 0}}, "", 0, session.get());
    int reads = 0;
    // An empty table could only lead to the answer no, so the yes below must come from the
    // auto-mount mode.
    Inject(*f, {}, &reads);
    EXPECT_TRUE(f->CheckIfDestinationPathIsNFS("/anything"));
    EXPECT_EQ(reads, 0);
}

// With a mapping file, destinations can lie on different file systems. A single verdict taken from
// /out would give the same answer for both paths, so the test asks for one path on the NFS mount
// and one off it.
TEST(FactoryMountChecks, MappedRestoreTestsEachPath)
{
    TestEnvironment env;
    const std::string mapFile = env.dir().sub("map.txt");
    FILE* out = std::fopen(mapFile.c_str(), "w");
    std::fputs("\"/src\",\"/mnt/n/dst\"\n", out);
    // Closing flushes the buffered line to disk; the set-up below would otherwise find an empty
    // file.
    std::fclose(out);
    env.taskOptions(9508, {{"options", {{"1", mapFile}}}});
    auto f = MakeFactory({{"/src", 0}}, "/out", FSR_OPT_OUT_OF_PLACE, nullptr);
    ASSERT_EQ(f->InitializeForMappedRestores(9508, {}), 0);
    int reads = 0;
    Inject(*f, {Mount("/mnt/n", "nfs")}, &reads);
    EXPECT_TRUE(f->CheckIfDestinationPathIsNFS("/mnt/n/dst/f"));
    EXPECT_FALSE(f->CheckIfDestinationPathIsNFS("/out/f"));
}

// Feeds both text formats with a malformed last line, which must be dropped without losing the
// rows before it.
TEST(FactoryMountChecks, MountTableParsers)
{
    // The number of optional fields varies: the first row has shared:5, the second has none. Type
    // and device therefore have to be found from the lone hyphen, not by a fixed column. The text
    // \040 is the octal escape for a blank in a mount point.
    const std::string mountinfo =
        "22 1 0:21 / /proc rw,nosuid shared:5 - proc proc rw\n"
        "35 22 0:30 / /mnt/with\\040blank rw - nfs4 srv:/export rw,vers=4.2\n"
        "broken line\n";
    const auto info = ZbMntTab::parseMountInfo(mountinfo);
    // Stops the test here on a wrong count, since the next lines index the second row.
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[1].mountPoint, "/mnt/with blank");
    EXPECT_EQ(info[1].fsType, "nfs4");
    EXPECT_EQ(info[1].device, "srv:/export");

    const auto mounts = ZbMntTab::parseMounts("/dev/sda1 / ext4 rw 0 0\nfs0 /mnt/l lustre rw 0 0\nx\n");
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(mounts[1].mountPoint, "/mnt/l");
    EXPECT_EQ(mounts[1].fsType, "lustre");

    // This reads the table of the machine running the test, whose content varies, so only the root
    // mount is looked for.
    std::vector<ZbMntTab::Entry> system;
    ASSERT_TRUE(ZbMntTab::readSystemTable(system));
    bool root = false;
    for (const auto& e : system)
        root = root || e.mountPoint == "/";
    EXPECT_TRUE(root);
}
