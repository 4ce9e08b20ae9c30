// The redirect map of a database restore, read from the job's task: whole
// or not at all, with absolute paths free of "..".
#include "harness/SessionHarness.h"
#include "platform/records/EvEvent.h"
#include "platform/apps/RedirectMap.h"
#include "platform/records/TaskOptions.h"

#include <gtest/gtest.h>

#include <map>

using fsrtest::TestEnvironment;
using nlohmann::json;
using Map = std::map<std::string, std::string>;

namespace {

// Two-element lists that start with a string make nlohmann::json build an object here, not an
// array of arrays.
json Pair(const std::string& source, const std::string& destination)
{
    return {{"source", source}, {"destination", destination}};
}

}  // namespace

TEST(RedirectMapOption, ReadsTheWholeMapOrNone)
{
    // A trailing slash is dropped, so "/data/db1/" is kept as "/data/db1", while "/" stays. ".."
    // is refused as a whole component but allowed inside a name such as "..b". An empty list is a
    // valid, empty map and gives 0, unlike a missing option, which gives -1. In "relative_source"
    // a good pair comes before the bad one, to show that it is not kept.
    struct Case {
        const char* label;
        json option;  // null: no option
        int result;
        Map map;
    } cases[] = {
        {"two_mappings", json::array({Pair("/var/lib/mysql", "/srv/m2"), Pair("/data/db1/", "/srv/db1/")}), 0,
         {{"/var/lib/mysql", "/srv/m2"}, {"/data/db1", "/srv/db1"}}},
        {"first_entry_of_a_source_wins", json::array({Pair("/a", "/b"), Pair("/a", "/c")}), 0, {{"/a", "/b"}}},
        {"root_stays_root", json::array({Pair("/", "/x/")}), 0, {{"/", "/x"}}},
        {"dots_inside_names", json::array({Pair("/a/..b", "/c/b..")}), 0, {{"/a/..b", "/c/b.."}}},
        {"empty_list", json::array(), 0, {}},
        {"missing", nullptr, -1, {}},
        {"not_a_list", "/a=/b", -1, {}},
        {"relative_source", json::array({Pair("/ok", "/fine"), Pair("data", "/b")}), -1, {}},
        {"relative_destination", json::array({Pair("/a", "b")}), -1, {}},
        {"dot_dot_source", json::array({Pair("/a/../etc", "/b")}), -1, {}},
        {"dot_dot_destination", json::array({Pair("/a", "/b/..")}), -1, {}},
        {"empty_destination", json::array({Pair("/a", "")}), -1, {}},
        {"entry_of_another_shape", json::array({Pair("/a", "/b"), 7}), -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new environment per case keeps the options of the previous one from being read, which
        // matters most for "missing".
        TestEnvironment env;
        json options = json::object();
        // The key is left out altogether for a null case, so the option is absent and not present
        // as a JSON null.
        if (!c.option.is_null())
            options["0x16e40912"] = c.option;
        env.taskOptions(51, {{"options", options}});
        // The map starts with an entry that no case expects, so the comparison fails if the call
        // adds to the map or leaves it untouched on an error.
        Map map = {{"/left", "/over"}};
        EXPECT_EQ(DakDBAgentsCommonUtils::ParseRedirectMap(EvRstTask(51), map), c.result);
        EXPECT_EQ(map, c.map);
        // The same through the job of an event.
        EvEvent event;
        event.setJobId(51);
        Map viaEvent = {{"/left", "/over"}};
        EXPECT_EQ(DakDBAgentsCommonUtils::ParseRedirectMapFile(&event, viaEvent), c.result);
        EXPECT_EQ(viaEvent, c.map);
    }
}

TEST(RedirectMapOption, NeedsTheJobsTask)
{
    TestEnvironment env;
    EvEvent event;
    // No options were stored for job 52 in this environment, so the lookup by job id has nothing
    // to read.
    event.setJobId(52);
    Map map;
    EXPECT_EQ(DakDBAgentsCommonUtils::ParseRedirectMapFile(&event, map), -1);
    EXPECT_EQ(DakDBAgentsCommonUtils::ParseRedirectMapFile(nullptr, map), -1);
}
