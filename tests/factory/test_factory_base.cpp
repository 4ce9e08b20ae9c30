// The factory base: job options from the task, the destination directory
// and the validation rule.
#include "factory/FactoryTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

using namespace fsrtest;

namespace {

// The flags are filled by position, so their order must match the rows of the table in the test
// below.
struct OptionsCase {
    const char* label;
    nlohmann::json task; // null: no task file
    bool stubsOnly, onlyIfExists, doNotOverwrite, skipForks, dataNotStub, validateOnly;
};

}  // namespace

// Writes each task, lets InitializeJobOptions read it by job id and compares six getters. Key
// 0x67d7f74f works in reverse: the row expecting every flag on sets it to false, the row expecting
// them off sets it to true, and a missing task leaves all flags off. For app type 134, the value 3
// under 0x3c476952 overrides a true 0x3fff6c45, while the value 2 lets it through.
TEST(FactoryBase, JobOptionsFromTheTask)
{
    const OptionsCase cases[] = {
        {"no task options: everything off, existing files overwritten", nullptr, false, false, false, false, false,
         false},
        {"every option on",
         {{"groups", {{"7", {{"5", true}, {"0x31", true}, {"0x38", true}, {"0x54", true}}}}},
          {"options", {{"0x67d7f74f", false}, {"0x3fff6c45", true}}}},
         true, true, true, true, true, true},
        {"options present but off",
         {{"groups", {{"7", {{"5", false}, {"0x31", false}, {"0x38", false}, {"0x54", false}}}}},
          {"options", {{"0x67d7f74f", true}, {"0x3fff6c45", false}}}},
         false, false, false, false, false, false},
        {"Salesforce option 3 is never validate-only",
         {{"appTypeId", 134}, {"options", {{"0x3c476952", 3}, {"0x3fff6c45", true}}}}, false, false, false, false,
         false, false},
        {"Salesforce with another value follows the option",
         {{"appTypeId", 134}, {"options", {{"0x3c476952", 2}, {"0x3fff6c45", true}}}}, false, false, false, false,
         false, true},
    };
    for (const OptionsCase& k : cases) {
        SCOPED_TRACE(k.label);
        // A new environment for each case keeps the options of one row from reaching the next.
        TestEnvironment env;
        if (!k.task.is_null())
            env.taskOptions(9701, k.task);
        auto f = MakeFactory({}, "", 0, nullptr);
        f->InitializeJobOptions(9701);
        EXPECT_EQ(f->getOverwriteStubsOnlyOption(), k.stubsOnly);
        EXPECT_EQ(f->getRestoreOnlyIfExistsOption(), k.onlyIfExists);
        EXPECT_EQ(f->getDoNotOverwriteOption(), k.doNotOverwrite);
        EXPECT_EQ(f->getSkipAppleForkOption(), k.skipForks);
        EXPECT_EQ(f->getRestoreDataNotStubOption(), k.dataNotStub);
        EXPECT_EQ(f->getValidateOnlyOption(), k.validateOnly);
    }
}

// A single leading backslash is dropped, so \share\dir becomes share\dir, but the double one that
// starts a server path is kept whole.
TEST(FactoryBase, DestinationDirectory)
{
    auto f = MakeFactory({}, "/first", 0, nullptr);
    char one[] = "\\share\\dir";
    char two[] = "\\\\server\\share";
    char empty[] = "";
    // An empty or null directory is ignored, and the one given at construction stays in force.
    f->setDestDir(empty);
    EXPECT_STREQ(f->getDestDir(), "/first");
    f->setDestDir(nullptr);
    EXPECT_STREQ(f->getDestDir(), "/first");
    f->setDestDir(one);
    EXPECT_STREQ(f->getDestDir(), "share\\dir");
    f->setDestDir(two);
    EXPECT_STREQ(f->getDestDir(), "\\\\server\\share");
}

TEST(FactoryBase, ValidationSkippedForContainersAndExtents)
{
    KJFileHeader h = MakeItem("/f", 0100644);
    EXPECT_FALSE(FsRestoreObjectsFactory::IsValidationSkippedForFile(nullptr));
    EXPECT_FALSE(FsRestoreObjectsFactory::IsValidationSkippedForFile(&h));
    // Either bit alone is enough, and 0x6000 covers both set together. A null header or one
    // without these bits is not skipped.
    for (uint32_t flags : {0x2000u, 0x4000u, 0x6000u}) {
        h.h_flags = flags;
        EXPECT_TRUE(FsRestoreObjectsFactory::IsValidationSkippedForFile(&h)) << flags;
    }
}

// Entries without a path are skipped when the table is freed (ASan checks
// that nothing else is freed or leaked).
TEST(FactoryBase, TableWithEmptyEntriesIsReleased)
{
    // MakeFactory always builds a full table, so this test makes its own and constructs the
    // factory directly.
    FSRSrcPath* table = MakeSrcTable({{"/a", 0}, {"/b", 0}});
    std::free(table[1].path);
    // The pointer must be cleared after the free, or releasing the table would free the same path
    // twice.
    table[1].path = nullptr;
    auto f = std::make_unique<FsRestoreUnixObjectsFactory>(nullptr, table, 2, const_cast<char*>("/r"),
                                                           FSR_OPT_OUT_OF_PLACE, nullptr);
    // The entry without a path still keeps its place in the list and gets the bare destination, so
    // indexes go on matching the source table.
    EXPECT_EQ(f->getTopLevelDestPaths().size(), 2u);
    EXPECT_EQ(f->getTopLevelDestPaths()[1], "/r/");
}
