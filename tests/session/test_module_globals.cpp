// Module globals of the session that the host and the other parts read.
#include "session/SessionGlobals.h"
#include "stream/FileExtentTypes.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(ModuleGlobals, ValuesAtLoad)
{
    EXPECT_STREQ(RESTORE_ARBITER_BASENAME, "RestoresInProgress");

    using namespace FILEEXTENT_RESTORE;
    const std::pair<RestoreStatus, const char*> names[] = {
        {SUCCESS, "SUCCESS"}, {FAILED, "FAILED"}, {SKIPPED, "SKIPPED"}, {PROGRESSING, "PROGRESSING"}};
    // The count catches a status added to the map but not to this list; the loop alone proves only
    // that these four are there.
    EXPECT_EQ(RestoreStatusToString.size(), 4u);
    for (const auto& [status, name] : names) {
        // Checked first, because at() throws for a key the map lacks.
        ASSERT_EQ(RestoreStatusToString.count(status), 1u) << name;
        EXPECT_STREQ(RestoreStatusToString.at(status), name);
        EXPECT_STREQ(RestoreStatusName(status), name);
    }
    // -1 is none of the four listed statuses.
    EXPECT_STREQ(RestoreStatusName(static_cast<RestoreStatus>(-1)), "UNKNOWN");
}
