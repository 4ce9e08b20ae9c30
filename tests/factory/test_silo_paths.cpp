// Silo paths: the parsers of a silo item's archive path, and the translation
// to the local mount path through the media-manager client library that the
// project builds (it counts the lookups it is asked for).
#include "factory/FactoryTestSupport.h"
#include "factory/SiloPaths.h"
#include "harness/FileProbes.h"
#include "platform/store/MediaManagerClient.h"
#include "platform/records/ZBPlatformInfo.h"
#include "platform/host/ZbPathScope.h"
#include "objects/FsRestoreObject.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace fsrtest;

namespace {

// Each row goes through the three parsers separately, so one malformed number does not spoil the
// others. For "/FENWOLD_1/MPATHID_+12/V_3/f" the mount path id reads 0 and no rest is set, yet the
// guid is still "1" and the volume 3.
TEST(SiloParsers, ReadTheMarkedComponents)
{
    struct Case {
        const char* label;
        const char* path;
        const char* guid;
        // In both number fields 0 stands for a missing marker as well as for a refused number, so
        // a real id has to be above 0.
        uint64_t volume;
        uint64_t mountPathId;
        const char* rest; // null: not set
        bool restAcceptable;
    } cases[] = {
        {"all markers", "/lib/FENWOLD_ab12/CV_1/MPATHID_12/V_345/a/b", "ab12", 345, 12, "V_345/a/b", true},
        {"no markers", "/data/plain/file", "", 0, 0, nullptr, false},
        {"guid at the end", "/x/FENWOLD_cafe", "cafe", 0, 0, nullptr, false},
        {"no slash after the id", "/FENWOLD_1/MPATHID_12", "1", 0, 0, nullptr, false},
        {"signed id", "/FENWOLD_1/MPATHID_+12/V_3/f", "1", 3, 0, nullptr, false},
        {"negative id", "/FENWOLD_1/MPATHID_-1/V_3/f", "1", 3, 0, nullptr, false},
        {"blank before the id", "/FENWOLD_1/MPATHID_ 12/V_3/f", "1", 3, 0, nullptr, false},
        {"empty id", "/FENWOLD_1/MPATHID_/V_3/f", "1", 3, 0, nullptr, false},
        {"id beyond 64 bits", "/FENWOLD_1/MPATHID_18446744073709551616/V_3/f", "1", 3, 0, nullptr, false},
        {"largest id", "/FENWOLD_1/MPATHID_18446744073709551615/V_3/f", "1", 3, 18446744073709551615ull, "V_3/f",
         true},
        {"volume with a sign", "/FENWOLD_1/MPATHID_4/V_-3/f", "1", 0, 4, "V_-3/f", true},
        {"volume beyond 64 bits", "/FENWOLD_1/MPATHID_4/V_99999999999999999999/f", "1", 0, 4,
         "V_99999999999999999999/f", true},
        {"empty rest", "/FENWOLD_1/MPATHID_4/", "1", 0, 4, "", false},
        {"rest climbing out", "/FENWOLD_1/MPATHID_4/V_1/../../etc/passwd", "1", 1, 4, "V_1/../../etc/passwd",
         false},
        {"rest of dots only", "/FENWOLD_1/MPATHID_4/..", "1", 0, 4, "..", false},
        {"absolute rest", "/FENWOLD_1/MPATHID_4//etc/x", "1", 0, 4, "/etc/x", false},
        {"rest of slashes", "/FENWOLD_1/MPATHID_4/./", "1", 0, 4, "./", false},
        {"first marker counts", "/FENWOLD_a/MPATHID_4/V_1/FENWOLD_b/MPATHID_5/f", "a", 1, 4,
         "V_1/FENWOLD_b/MPATHID_5/f", true},
        {"markers inside components", "/DEV_9/XFENWOLD_z/FENWOLD_a/OLDMPATHID_3/MPATHID_4/V_1/f", "a", 1, 4,
         "V_1/f", true},
        {"relative path", "FENWOLD_a/MPATHID_4/V_2/f", "a", 2, 4, "V_2/f", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(getFenwoldGUID(c.path), c.guid);
        EXPECT_EQ(getVolumeId(c.path), c.volume);
        // Starting from null tells a parser that set no rest apart from one that set an empty
        // string, as the "empty rest" row does.
        char* rest = nullptr;
        EXPECT_EQ(getMountPathId(c.path, &rest), c.mountPathId);
        if (c.rest == nullptr) {
            EXPECT_EQ(rest, nullptr);
        } else {
            ASSERT_NE(rest, nullptr);
            EXPECT_STREQ(rest, c.rest);
            // Acceptance is judged only for a rest that was set. The rule works on whole
            // components: "V_-3/f" passes although its volume reads 0, while
            // "V_1/../../etc/passwd" is refused although its volume reads 1.
            EXPECT_EQ(FsrSiloRestAcceptable(rest), c.restAcceptable);
        }
        // The rest comes back as malloc memory owned by the caller. Freeing null does nothing, so
        // the rows without a rest need no branch.
        std::free(rest);
    }
}

TEST(SiloParsers, NumbersAndAnswers)
{
    // atoul2 reads leading digits and stops before the one that would overflow 64 bits. From
    // "184467440737095516159" the first 20 digits give the largest value and the final 9 is
    // dropped; of twenty nines only nineteen fit.
    struct Number {
        const char* text;
        uint64_t value;
    } numbers[] = {{"12ab", 12}, {"", 0}, {"x1", 0}, {"18446744073709551615", 18446744073709551615ull},
                   {"184467440737095516159", 18446744073709551615ull}, {"99999999999999999999", 9999999999999999999ull}};
    for (const Number& n : numbers)
        EXPECT_EQ(atoul2(n.text), n.value) << n.text;

    char* cut = nullptr;
    // The length bounds the copy, and the result is still terminated: 3 of "abcdef" gives "abc".
    // The caller releases it with free.
    AllocAndSet(&cut, "abcdef", 3);
    ASSERT_NE(cut, nullptr);
    EXPECT_STREQ(cut, "abc");
    std::free(cut);

    // A mount path must be absolute and hold no ".." component. Dots inside a name are fine, so
    // "/mnt/lib..1" passes, and the last row shows a path of 5001 characters being refused.
    struct Answer {
        std::string path;
        bool ok;
    } answers[] = {{"/mnt/lib1", true},       {"mnt/lib1", false},  {"", false},
                   {"/mnt/../etc", false},    {"/mnt/lib..1", true}, {"/" + std::string(5000, 'a'), false}};
    // The cut keeps a failure message readable for the 5001-character path.
    for (const Answer& a : answers)
        EXPECT_EQ(FsrSiloMountPathAcceptable(a.path), a.ok) << a.path.substr(0, 40);
}

// The library the engine loads, opened here too (the same handle) to read
// how often it was asked.
unsigned long LibraryCalls()
{
    // dlopen gives the same handle for a library that is already loaded, so the counter read here
    // is the one the engine's lookups raise. The static keeps the library open for the whole run,
    // and with it the count.
    static void* handle = dlopen(ZbMMClientLibraryPath().c_str(), RTLD_LAZY);
    // All bits set marks a missing library or a missing counter function. SetUp asserts against
    // this value, so no test compares two failed readings and passes by accident.
    if (handle == nullptr)
        return ~0ul;
    auto count = reinterpret_cast<unsigned long (*)()>(dlsym(handle, "ZBMMClientApiCallCount"));
    return count ? count() : ~0ul;
}

// Fixture that ties a session, a factory and a mount path table together. The tests change one of
// these and watch both the translated path and the number of lookups.
class SiloTranslation : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_NE(LibraryCalls(), ~0ul) << "the media-manager client library was not found beside the engine";
        mountA = dir.sub("mountA");
        table = dir.sub("table");
        // Each row reads id, client id, mount path. Only ids 12 and 23 hold an answer the
        // translation accepts for this client; the others each break one rule.
        writeTable("12," + std::to_string(kClientId) + "," + mountA + "\n" +
                   "13,99,/elsewhere\n"                                             // another client's entry
                   "20," + std::to_string(kClientId) + ",\n" +                   // empty answer
                   "21," + std::to_string(kClientId) + ",relative/dir\n" +       // relative answer
                   "22," + std::to_string(kClientId) + "," + mountA + "/../x\n" + // climbing answer
                   "23," + std::to_string(kClientId) + ",\\mnt\\win\n");          // backslashes
        // Overrides outlive the fixture object, so whatever is set here or by a test has to be
        // removed again in TearDown.
        ZBPlatformInfo::setOverride("MediaManager", "sMountPathTable", table);
        ZBPlatformInfo::setOverride("Base", "nClientId", std::to_string(kClientId));
        session = MakeSession(71, 29, "", 0, 1);
        FsrFactorySessionAccess::setSilo(*session, true);
        // The job's destination must be this very client for a translation to succeed; the
        // "another destination client" case breaks just that.
        setDestMachine(ZBPI_Focus::getFocusClientName());
        // The factory gets a raw pointer to the session, so the session has to be made and set up
        // first.
        factory = MakeFactory({{"/", 0}}, "", 0, session.get());
    }
    void TearDown() override
    {
        // The factory goes first because it was given the session's raw pointer, and a repeated
        // SetUp replaces that session.
        factory.reset();
        ZBPlatformInfo::removeOverride("MediaManager", "sMountPathTable");
        // SetUp does not set this key, but some of the failure cases do; without the removal their
        // library would be used by the next test.
        ZBPlatformInfo::removeOverride("MediaManager", "sClientLibrary");
        ZBPlatformInfo::removeOverride("Base", "nClientId");
    }
    void writeTable(const std::string& text, mode_t mode = 0644)
    {
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before its mode changes.
        std::ofstream(table) << text;
        ::chmod(table.c_str(), mode);
    }
    void setDestMachine(const char* name)
    {
        FSRInitData* init = session->getInitData();
        // The field owns a malloc string: the old one is released and the new one comes from
        // strdup, which also turns a null name into an empty one.
        std::free(init->destMachine);
        init->destMachine = strdup(name ? name : "");
    }
    // The factory takes the result first and the source second; this wrapper turns the order
    // round.
    bool translate(const std::string& from, std::string& to) { return factory->translateSiloPathname(to, from); }

    static constexpr uint64_t kClientId = 7;
    TempDir dir;
    std::string mountA, table;
    // Members are destroyed in reverse order, so the factory, declared after the session, goes
    // before it here too.
    std::unique_ptr<FqnRestore> session;
    std::unique_ptr<FsRestoreUnixObjectsFactory> factory;
};

TEST_F(SiloTranslation, AsksOncePerMountPathAndBuildsTheLocalPath)
{
    // The count runs on across the tests of one process, so only differences from a reading taken
    // at the start mean anything.
    const unsigned long before = LibraryCalls();
    std::string to = "unchanged";
    ASSERT_TRUE(translate("/lib/FENWOLD_g1/CV_7/MPATHID_12/V_345/a/b", to));
    // The result is the mount path of id 12, then "/ZB_MAGNETIC/", then the rest behind the id.
    // The guid and the CV_7 component leave no trace in it.
    EXPECT_EQ(to, mountA + "/ZB_MAGNETIC/V_345/a/b");
    EXPECT_EQ(LibraryCalls(), before + 1);

    // Backslash separators read like slashes; the second item of the id is
    // answered from the cache.
    ASSERT_TRUE(translate("\\lib\\FENWOLD_g1\\MPATHID_12\\V_345\\c", to));
    EXPECT_EQ(to, mountA + "/ZB_MAGNETIC/V_345/c");
    EXPECT_EQ(LibraryCalls(), before + 1);

    // A mount path answered with backslashes ends up with slashes.
    ASSERT_TRUE(translate("/FENWOLD_g1/MPATHID_23/V_1/f", to));
    EXPECT_EQ(to, "/mnt/win/ZB_MAGNETIC/V_1/f");
    EXPECT_EQ(LibraryCalls(), before + 2);
}

TEST_F(SiloTranslation, RefusedAnswersAreNotCached)
{
    struct Case {
        const char* label;
        const char* path;
        // A count of 0 means the path is refused before the library is asked. The last two rows
        // use id 12, which has a good table entry, so it is their rest alone that fails them.
        unsigned long calls; // lookups each attempt costs
    } cases[] = {
        {"empty answer", "/FENWOLD_g/MPATHID_20/V_1/f", 1},
        {"relative answer", "/FENWOLD_g/MPATHID_21/V_1/f", 1},
        {"climbing answer", "/FENWOLD_g/MPATHID_22/V_1/f", 1},
        {"unknown id", "/FENWOLD_g/MPATHID_99/V_1/f", 1},
        {"another client's id", "/FENWOLD_g/MPATHID_13/V_1/f", 1},
        {"no mount path id", "/FENWOLD_g/V_1/f", 0},
        {"rest climbing out", "/FENWOLD_g/MPATHID_12/V_1/../../../etc/x", 0},
        {"empty rest", "/FENWOLD_g/MPATHID_12/", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The second attempt must cost as much as the first. Had the refusal of id 20 been
        // remembered, its second attempt would add 0 calls, not 1.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const unsigned long before = LibraryCalls();
            std::string to = "unchanged";
            EXPECT_FALSE(translate(c.path, to));
            // A failed translation must leave the caller's string as it was.
            EXPECT_EQ(to, "unchanged");
            EXPECT_EQ(LibraryCalls(), before + c.calls);
        }
    }
}

TEST_F(SiloTranslation, FailsWithoutAUsableLibraryTableOrClient)
{
    struct Case {
        const char* label;
        std::function<void(SiloTranslation&)> arrange;
    } cases[] = {
        {"library without the entry point",
         [](SiloTranslation&) {
             // The engine itself is a loadable library without it.
             std::string engine = ZbMMClientLibraryPath();
             // Swaps the file name behind the last slash and keeps the directory, which gives the
             // full path of the engine library beside the client library.
             engine.replace(engine.rfind('/') + 1, std::string::npos, "libfsrestore.so");
             ZBPlatformInfo::setOverride("MediaManager", "sClientLibrary", engine);
         }},
        {"unloadable library",
         [](SiloTranslation& t) {
             std::ofstream(t.dir.sub("notalib.so")) << "not a library\n";
             ZBPlatformInfo::setOverride("MediaManager", "sClientLibrary", t.dir.sub("notalib.so"));
         }},
        {"library by bare name",
         [](SiloTranslation&) { ZBPlatformInfo::setOverride("MediaManager", "sClientLibrary", kMMClientLibraryName); }},
        {"missing table", [](SiloTranslation& t) { ::unlink(t.table.c_str()); }},
        {"table others may write", [](SiloTranslation& t) { ::chmod(t.table.c_str(), 0666); }},
        {"another destination client", [](SiloTranslation& t) { t.setDestMachine("someoneelse"); }},
        {"no client id", [](SiloTranslation&) { ZBPlatformInfo::hideKey("Base", "nClientId"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The fixture is rebuilt by hand so that each case starts with a new factory, whose cache
        // holds nothing, and without the overrides of the case before. The order matters: arrange
        // has to spoil a setup that is already complete.
        TearDown();
        SetUp();
        c.arrange(*this);
        std::string to = "unchanged";
        EXPECT_FALSE(translate("/FENWOLD_g/MPATHID_12/V_1/f", to));
        EXPECT_EQ(to, "unchanged");
        ZBPlatformInfo::removeOverride("Base", "nClientId");
    }
}

TEST_F(SiloTranslation, BothThreadsShareOneLookup)
{
    const unsigned long before = LibraryCalls();
    // Both threads raise this count, so it has to be atomic.
    std::atomic<int> translated{0};
    auto work = [&](const char* leaf) {
        for (int i = 0; i < 50; ++i) {
            std::string to;
            if (translate(std::string("/FENWOLD_g/MPATHID_12/V_1/") + leaf + std::to_string(i), to))
                ++translated;
        }
    };
    // The leaves differ (r0 to r49 and s0 to s49) but all 100 paths carry id 12. Whichever thread
    // comes first, the other must use its answer, hence one lookup in total.
    std::thread reader(work, "r");
    std::thread seeker(work, "s");
    reader.join();
    seeker.join();
    EXPECT_EQ(translated.load(), 100);
    EXPECT_EQ(LibraryCalls(), before + 1);
}

TEST_F(SiloTranslation, AnItemThatCannotBeTranslatedFailsWithItsCode)
{
    KJFileHeader bad = MakeItem("/FENWOLD_g/MPATHID_99/V_1/f", 0100644);
    try {
        // No object is expected. Should one come back, it is deleted and the next line reports the
        // failure.
        delete factory->createRestoreObject(&bad, 0);
        ADD_FAILURE() << "an item without a mount path got a restore object";
    } catch (const ClExceptError& e) {
        EXPECT_EQ(static_cast<uint32_t>(e.getErrCode()), 0x1700002du);
    }
    EXPECT_EQ(factory->currentItemScope(), nullptr);

    KJFileHeader good = MakeItem("/FENWOLD_g/MPATHID_12/V_1/f", 0100644);
    std::unique_ptr<FsRestoreObject> object(factory->createRestoreObject(&good, 0));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(factory->getFilenameA(), mountA + "/ZB_MAGNETIC/V_1/f");
    ASSERT_NE(factory->currentItemScope(), nullptr);
    // The item is confined to the ZB_MAGNETIC folder of its mount path, not to its own volume
    // folder and not to the job's destination.
    EXPECT_EQ(factory->currentItemScope()->root(), mountA + "/ZB_MAGNETIC");
    EXPECT_TRUE(factory->currentItemScope()->confined());

    // The database folder of a silo keeps the ordinary names and the job's scope.
    KJFileHeader sidb = MakeItem("/lib/ZB_SIDB/x/f", 0100644);
    // Whether this object can be made does not matter here, so a throw is accepted. The check that
    // follows is that the scope of the good item before it is gone.
    try {
        delete factory->createRestoreObject(&sidb, 0);
    } catch (const ClExceptError&) {
    }
    EXPECT_EQ(factory->currentItemScope(), nullptr);
}

} // namespace
