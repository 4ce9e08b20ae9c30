// The JSON and XML files of our own, as someone with a hand in them may
// leave them: nesting deep enough to end a recursive copy, floats and
// integers a field cannot hold, task-option keys written another way, NULs
// in mapping paths. Each is refused with a sentence naming the file and the
// field or key, and nothing crashes (the suite runs under the sanitizers);
// the forms the writers use still read.
#include "harness/ClientDirectory.h"
#include "harness/SessionHarness.h"
#include "platform/apps/AppManager.h"
#include "platform/store/ArchiveStore.h"
#include "platform/store/IndexFiles.h"
#include "platform/records/OwnJson.h"
#include "platform/messaging/TMMsg.h"
#include "platform/store/TapeLibrary.h"
#include "platform/records/TaskOptions.h"
#include "platform/apps/ZBClient.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

using fsrtest::TestEnvironment;
using nlohmann::json;

namespace {

// 300,000 nested lists: 600 KB, and one stack frame per level for any
// recursive copy or destruction of the tree.
constexpr size_t kDeep = 300000;

// The innermost list is empty, so the text has exactly as many levels as asked for: nestedLists(3)
// is "[[[]]]". That exactness is what lets 64 and 65 probe the two sides of the limit.
std::string nestedLists(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Each level is an object with the single member "a", and the number 1 sits in the innermost:
// nestedObjects(2) gives {"a":{"a":1}}. The number is not a level of its own, which is why 64 of
// these must still parse.
std::string nestedObjects(size_t levels)
{
    std::string out;
    // Six characters per level, five for the opening {"a": and one for its closing brace, plus one
    // for the number: 13 for two levels, 1,800,001 for kDeep.
    out.reserve(levels * 6 + 1);
    for (size_t i = 0; i < levels; ++i)
        out += "{\"a\":";
    out += "1";
    out += std::string(levels, '}');
    return out;
}

// Creates the parent directories first, so a test can name a path in a fresh temporary directory,
// such as the "indexfiles" one below. The fatal assertion needs a function returning void, and it
// leaves only this function: the calling test runs on after a failed write.
void writeText(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Binary mode and truncation leave exactly the given bytes in the file, with nothing
    // translated and nothing left of a longer earlier text.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// Both forms of FsrParseOwnJson run over the same table. A text that is too deep must be told
// apart from one that is malformed: the 300,000 unclosed brackets are both, and the expected
// answer is the depth, so the limit has to act before the parser meets the end of the text.
// Members count as well as lists, as the case below "options" and "0x10" shows.
TEST(OwnJsonParse, NestingIsBoundedAndReported)
{
    const std::string tooDeep = "nests lists and objects more than 64 levels deep";
    struct Case {
        const char* label;
        std::string text;
        // The pointers into tooDeep stay valid because that string is const and outlives the
        // table. The comparison with problem further down is by content, since one side of it is a
        // std::string.
        const char* problem;  // null: parsed
    } cases[] = {
        {"64_levels", nestedLists(64), nullptr},
        {"64_levels_of_objects", nestedObjects(64), nullptr},
        {"65_levels", nestedLists(65), tooDeep.c_str()},
        {"lists_300000_deep", nestedLists(kDeep), tooDeep.c_str()},
        {"objects_300000_deep", nestedObjects(kDeep), tooDeep.c_str()},
        {"deep_and_never_closed", std::string(kDeep, '['), tooDeep.c_str()},
        {"deep_below_a_member", "{\"options\":{\"0x10\":" + nestedLists(kDeep) + "}}", tooDeep.c_str()},
        {"not_json", "{\"a\":", "is not valid JSON"},
        {"empty", "", "is not valid JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Starts as an empty object, which is not discarded, so the later is_discarded() check can
        // pass only if the parser itself replaced the document on failure.
        json doc = json::object();
        std::string problem;
        EXPECT_EQ(FsrParseOwnJson(c.text, doc, problem), c.problem == nullptr);
        if (c.problem != nullptr) {
            EXPECT_EQ(problem, c.problem);
            EXPECT_TRUE(doc.is_discarded());
        }
        // The stream form answers the same.
        std::istringstream in(c.text);
        json fromStream;
        std::string streamProblem;
        EXPECT_EQ(FsrParseOwnJson(in, fromStream, streamProblem), c.problem == nullptr);
        // For a refused text this compares the two sentences. For an accepted one it checks that
        // both forms leave the problem text alike.
        EXPECT_EQ(streamProblem, problem);
    }
}

// The values sit on or just past the ends of the four integer types. 4294967297 is 2^32 + 1, which
// a plain cast to 32 bits would turn into 1, and -1 would become the largest value of an unsigned
// field. Both have to be refused for the fields they do not fit, while wider or signed fields
// still take them.
TEST(OwnJsonParse, IntegersOnlyWhenTheyFitTheField)
{
    struct Case {
        const char* text;
        bool i32, u32, i64, u64;
    } cases[] = {
        {"0", true, true, true, true},
        {"2147483647", true, true, true, true},
        {"-2147483648", true, false, true, false},
        {"2147483648", false, true, true, true},
        {"4294967295", false, true, true, true},
        {"4294967297", false, false, true, true},
        {"-1", true, false, true, false},
        {"18446744073709551615", false, false, false, true},
        {"-9223372036854775808", false, false, true, false},
        // Floats are never converted, whole or not, in range or not.
        {"1.0", false, false, false, false},
        {"1e10", false, false, false, false},
        {"1e30", false, false, false, false},
        {"-0.5", false, false, false, false},
        {"\"5\"", false, false, false, false},
        {"true", false, false, false, false},
        {"null", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // nlohmann::json keeps a non-negative integer as unsigned and a negative one as signed, so
        // the table takes FsrJsonInteger through both storage kinds as well as floats, text,
        // booleans and null.
        const json v = json::parse(c.text);
        // 77 appears nowhere in the table, so a field still holding it after a refusal was not
        // written to.
        int32_t i32 = 77;
        uint32_t u32 = 77;
        int64_t i64 = 77;
        uint64_t u64 = 77;
        EXPECT_EQ(FsrJsonInteger(v, i32), c.i32);
        EXPECT_EQ(FsrJsonInteger(v, u32), c.u32);
        EXPECT_EQ(FsrJsonInteger(v, i64), c.i64);
        EXPECT_EQ(FsrJsonInteger(v, u64), c.u64);
        // A refused value leaves the field as it was.
        if (!c.i32) {
            EXPECT_EQ(i32, 77);
        }
        if (!c.u64) {
            EXPECT_EQ(u64, 77u);
        }
        if (c.u64) {
            // Compares as JSON numbers, so an accepted value must have arrived whole and not
            // merely have been reported as accepted.
            EXPECT_EQ(json(u64), v);
        }
    }
    // A member that does not fit names itself and what the field holds.
    int32_t id = 1;
    std::string problem;
    // The last argument is put before the member's name in the sentence, giving "library.id". This
    // is how a caller reading a nested object reports the full place of the field.
    EXPECT_FALSE(FsrTakeJsonInteger(json::parse(R"({"id":4294967297})"), "id", id, problem, "library."));
    EXPECT_EQ(problem, "field \"library.id\" is 4294967297, not a whole number from -2147483648 to 2147483647");
    EXPECT_EQ(id, 1);
    // Only the named member is looked at: the 1e30 under "other" would be refused if it were read.
    // Absence counts as success, so a caller that requires a field has to check for its presence
    // itself.
    EXPECT_TRUE(FsrTakeJsonInteger(json::parse(R"({"other":1e30})"), "id", id, problem)) << "absent is fine";
    EXPECT_TRUE(FsrTakeJsonInteger(json::parse(R"({"id":-12})"), "id", id, problem));
    EXPECT_EQ(id, -12);
}

// ---- task options ----

namespace {

// The file is written and the EvRstTask opened under this one number. If the two differed, the
// refusal tests would meet a missing file, which has an empty loadError().
constexpr long long kTaskJob = 4242;

// Writes the raw text as the task file of kTaskJob.
std::string writeTask(const std::string& text)
{
    // The tests construct their TestEnvironment before they come here. MissingFileIsNotRefused
    // uses the same job number and still expects no file, so what one test writes must not be
    // visible to the next.
    const std::string path = EvRstTask::taskFilePath(kTaskJob);
    writeText(path, text);
    return path;
}

}  // namespace

// One bad key or number anywhere refuses the whole file. Several keys are chosen because a lenient
// number parser would take them: "-18446744073709551615" wraps to 1 in unsigned 64-bit arithmetic,
// and " 0x20", "+5" and "0X20" pass strtoul with base 0. 4294967325 is 2^32 + 29, which would
// narrow to the ordinary application type 29.
TEST(TaskOptionFile, RefusedWholeNamingTheFileAndTheKeyOrField)
{
    const std::string deep = "nests lists and objects more than 64 levels deep";
    struct Case {
        const char* label;
        std::string text;
        // Matched as a substring, so a case may give only the start of the sentence and leave the
        // rest of its wording open. In the duplicate case "0x10" is named before "16" although the
        // file has them the other way round: nlohmann::json keeps object keys sorted.
        std::string says;  // after "task options [<path>]"
    } cases[] = {
        {"deep_option", "{\"options\":{\"0x10\":" + nestedLists(kDeep) + "}}", " " + deep},
        {"deep_group", "{\"groups\":{\"7\":" + nestedObjects(kDeep) + "}}", " " + deep},
        {"deep_job_option", "{\"jobOption\":{\"liveSyncPathMap\":" + nestedLists(kDeep) + "}}", " " + deep},
        {"not_json", R"({"options":)", " is not valid JSON"},
        {"not_an_object", "[1]", ": the file holds an array, not an object"},
        {"negative_key_wrapping_to_1", R"({"options":{"-18446744073709551615":true}})",
         ": key \"-18446744073709551615\" of \"options\" is not a decimal or 0x-hexadecimal number of 32 bits"},
        {"blank_before_the_key", R"({"options":{" 0x20":true}})",
         ": key \" 0x20\" of \"options\" is not a decimal or 0x-hexadecimal number of 32 bits"},
        {"blank_after_the_key", R"({"options":{"32 ":true}})", ": key \"32 \" of \"options\""},
        {"plus_sign", R"({"options":{"+5":true}})", ": key \"+5\" of \"options\""},
        {"prefix_without_digits", R"({"options":{"0x":true}})", ": key \"0x\" of \"options\""},
        {"upper_case_prefix", R"({"options":{"0X20":true}})", ": key \"0X20\" of \"options\""},
        {"not_hexadecimal", R"({"options":{"0x1g":true}})", ": key \"0x1g\" of \"options\""},
        {"empty_key", R"({"options":{"":true}})", ": key \"\" of \"options\""},
        {"beyond_32_bits", R"({"options":{"4294967296":true}})", ": key \"4294967296\" of \"options\""},
        {"hex_beyond_32_bits", R"({"options":{"0x100000000":true}})", ": key \"0x100000000\" of \"options\""},
        {"bad_group", R"({"groups":{"seven":{"0x3f":true}}})", ": key \"seven\" of \"groups\""},
        {"bad_key_in_a_group", R"({"groups":{"7":{"0x3f ":true}}})", ": key \"0x3f \" of \"groups.7\""},
        {"one_option_twice", R"({"options":{"16":true,"0x10":false}})",
         ": keys \"0x10\" and \"16\" of \"options\" name the same option"},
        {"float_app_type", R"({"appTypeId":1e10})",
         ": field \"appTypeId\" is 10000000000.0, not a whole number from -2147483648 to 2147483647"},
        {"app_type_too_large", R"({"appTypeId":4294967325})",
         ": field \"appTypeId\" is 4294967325, not a whole number from -2147483648 to 2147483647"},
        {"client_id_beyond_64_signed_bits", R"({"sourceClientId":18446744073709551615})",
         ": field \"sourceClientId\" is 18446744073709551615, not a whole number from"},
        {"float_time", R"({"toTime":1.5})", ": field \"toTime\" is 1.5, not a whole number"},
        {"negative_unsigned_app_type", R"({"jobOption":{"destAppType":-1}})",
         ": field \"jobOption.destAppType\" is -1, not a whole number from 0 to 4294967295"},
        {"dest_app_type_narrowing", R"({"jobOption":{"destAppType":4294967297}})",
         ": field \"jobOption.destAppType\" is 4294967297, not a whole number from 0 to 4294967295"},
        {"float_spanner_instance", R"({"jobOption":{"spannerInstanceId":1e30}})",
         ": field \"jobOption.spannerInstanceId\" is 1e+30, not a whole number from -2147483648 to 2147483647"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Made anew for each case, so a file left by the case before cannot answer for this one.
        TestEnvironment env;
        const std::string path = writeTask(c.text);
        const EvRstTask task(kTaskJob);
        EXPECT_FALSE(task.isLoaded());
        EXPECT_TRUE(has(task.loadError(), "task options [" + path + "]" + c.says)) << task.loadError();
        // Nothing of a refused file is read.
        bool flag = false;
        int number = 0;
        // The keys asked for here are ones some of the cases nearly supply: 0x20 is what " 0x20",
        // "32 " and "0X20" would mean to a lenient reader, 0x10 is the option given twice, and
        // 0x3f in group 7 is the key with the trailing blank. A reader that kept the good part of
        // a refused file would be caught by them.
        EXPECT_FALSE(task.hasOption(0x20));
        EXPECT_NE(task.getOptionBool(0x10, flag), 0);
        EXPECT_NE(task.getAppTypeId(number), 0);
        EXPECT_FALSE(task.getGroupBool(7, 0x3f, flag));
        // This getter has no return code, so 0 is its answer when no source client was read.
        EXPECT_EQ(task.getSourceClientId(), 0);
    }
}

// The accepted counterpart of the refusals. Keys may be decimal or 0x-hexadecimal with digits of
// either case, and the lookup goes by number and not by spelling: "0x1A" is found as 26, group
// "0x7" as 7 and its key "63" as 0x3f. An option value too large for an int does not refuse the
// file; that is settled only when the option is read.
TEST(TaskOptionFile, KeysAndNumbersReadAsWritten)
{
    TestEnvironment env;
    writeTask(R"({"appTypeId":29,"sourceClientId":9223372036854775807,"toTime":-1,
                  "options":{"010":true,"0x1A":"text","0xff":7,"4294967295":-5,
                             "0x20":18446744073709551615,"0x21":2147483648,"0x22":-2147483649,
                             "0x23":2147483647,"0x24":1.0,"0x25":"5"},
                  "groups":{"0x7":{"63":true}},
                  "jobOption":{"destAppType":4294967295,"cloudAppKind":-3,"spannerInstanceId":-2147483648}})");
    const EvRstTask task(kTaskJob);
    ASSERT_TRUE(task.isLoaded()) << task.loadError();
    EXPECT_EQ(task.loadError(), "");
    bool flag = false;
    // "010" is decimal ten, never octal eight.
    EXPECT_EQ(task.getOptionBool(10, flag), 0);
    EXPECT_TRUE(flag);
    // Key 8 must be missing: finding it would mean that "010" had been read as octal.
    EXPECT_NE(task.getOptionBool(8, flag), 0);
    std::string text;
    EXPECT_EQ(task.getOptionString(26, text), 0);
    EXPECT_EQ(text, "text");
    EXPECT_TRUE(task.getGroupBool(7, 0x3f, flag));

    // getOptionInt: 0 with the value, -1 for a missing option or another
    // type, -2 for a whole number beyond an int; the value stays unless 0.
    struct IntCase {
        uint32_t key;
        int rc;
        int value;
    } ints[] = {
        {0xff, 0, 7},       {0xFFFFFFFF, 0, -5}, {0x20, -2, 99}, {0x21, -2, 99}, {0x22, -2, 99},
        {0x23, 0, INT32_MAX}, {0x24, -1, 99},   {0x25, -1, 99},  {0x26, -1, 99},
    };
    for (const IntCase& c : ints) {
        SCOPED_TRACE(c.key);
        // 99 is not the value of any option in the file, so seeing it afterwards shows that a
        // failed read left the variable alone. 0x20 holds 2^64 - 1, which a cast to int would turn
        // into -1; the expected result is -2 with 99 kept. 0x21 and 0x22 lie one step outside the
        // int range, and 0x23 is its upper end.
        int value = 99;
        EXPECT_EQ(task.getOptionInt(c.key, value), c.rc);
        EXPECT_EQ(value, c.value);
    }

    int appType = 0;
    EXPECT_EQ(task.getAppTypeId(appType), 0);
    EXPECT_EQ(appType, 29);
    EXPECT_EQ(task.getSourceClientId(), INT64_MAX);
    // -1 is a legitimate stored time here, so success must be read from the return code and not
    // from the value.
    long when = 0;
    EXPECT_EQ(task.getToTime(when), 0);
    EXPECT_EQ(when, -1);
    const EvRstTask::JobOption option = task.getJobOption();
    // The flag tells a member that was given from one that was absent, which the number alone
    // could not do.
    EXPECT_TRUE(option.hasDestAppType);
    EXPECT_EQ(option.destAppType, 4294967295u);
    EXPECT_TRUE(option.hasCloudAppKind);
    EXPECT_EQ(option.cloudAppKind, -3);
    EXPECT_EQ(option.spannerInstanceId, INT32_MIN);
}

// An absent file and a refused one both leave isLoaded() false. Only loadError() tells them apart:
// empty here, a sentence for a refused file. Code that reports refusals depends on that
// difference.
TEST(TaskOptionFile, MissingFileIsNotRefused)
{
    TestEnvironment env;
    const EvRstTask task(kTaskJob);
    EXPECT_FALSE(task.isLoaded());
    EXPECT_EQ(task.loadError(), "");
}

// ---- mapping entries ----

TEST(TMMsgDecoding, NoPathHoldsANul)
{
    // Built by count because a literal "\0" converted to std::string would end at the NUL and give
    // an empty string, and the cases would then test nothing.
    const std::string nul(1, '\0');
    struct Case {
        const char* label;
        std::string xml;
        bool decodes;
    } cases[] = {
        {"plain", R"(<MapFilePath sourcePath="/a" destinationPath="/b"/>)", true},
        {"references", R"(<MapFilePath sourcePath="/a&#10;&#x5c;" destinationPath="/b&amp;"/>)", true},
        {"raw_nul_in_source", "<MapFilePath sourcePath=\"/a" + nul + "/etc\" destinationPath=\"/b\"/>", false},
        {"raw_nul_in_destination", "<MapFilePath sourcePath=\"/a\" destinationPath=\"/b" + nul + "x\"/>", false},
        {"nul_reference", R"(<MapFilePath sourcePath="/a&#0;b" destinationPath="/b"/>)", false},
        {"nul_hex_reference", R"(<MapFilePath sourcePath="/a" destinationPath="/b&#x0;"/>)", false},
        // What the encoder writes for a NUL is refused like the byte.
        {"encoded_nul", TMMsg::MapFilePath("/a" + nul + "b", "/d").toXml(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Both paths are set beforehand so that a partial decode shows. In
        // "raw_nul_in_destination" the source "/a" is good, yet it must not replace "/kept":
        // fromXml may store the two paths only once both have been accepted.
        TMMsg::MapFilePath message("/kept", "/as/was");
        EXPECT_EQ(message.fromXml(c.xml) == 0, c.decodes);
        if (!c.decodes) {
            EXPECT_EQ(message.sourcePath(), "/kept");
            EXPECT_EQ(message.destinationPath(), "/as/was");
        }
    }
}

// A mapping list mixes two forms, objects with "source" and "destination" and strings holding the
// XML, and a NUL is tried in each. A bad entry neither refuses the file nor fails the call, unlike
// a bad key or an ill-fitting number elsewhere in the task file.
TEST(TMMsgDecoding, MappingListEntriesWithANulAreNotDecoded)
{
    TestEnvironment env;
    const std::string nul(1, '\0');
    json list = json::array({
        {{"source", "/a"}, {"destination", "/d"}},
        {{"source", "/a" + nul + "/etc"}, {"destination", "/d"}},
        {{"source", "/a"}, {"destination", "/d" + nul}},
        "<MapFilePath sourcePath=\"/x" + nul + "\" destinationPath=\"/y\"/>",
        TMMsg::MapFilePath("/x", "/y").toXml(),
    });
    // Through the file, as the session reads it ("\u0000" in the JSON text).
    writeTask(json{{"options", {{"0x5e93ea78", list}}}}.dump());
    const EvRstTask task(kTaskJob);
    ASSERT_TRUE(task.isLoaded()) << task.loadError();
    std::vector<EvRstTask::MapFilePath> entries;
    ASSERT_EQ(task.getOptionMappingList(0x5e93ea78, entries), 0);
    // Undecoded entries keep their place in the list, so the index still matches the file, and
    // they keep some text by which they can be reported. A caller must look at decoded before it
    // uses source or destination.
    ASSERT_EQ(entries.size(), 5u);
    const bool decoded[] = {true, false, false, false, true};
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].decoded, decoded[i]);
        if (!entries[i].decoded) {
            EXPECT_FALSE(entries[i].text.empty());
        }
    }
    EXPECT_EQ(entries[4].source, "/x");
    EXPECT_EQ(entries[4].destination, "/y");
}

// ---- the tape library ----

TEST(TapeLibraryFile, HostileFilesAreRefusedNamingTheField)
{
    const std::string deep = "nests lists and objects more than 64 levels deep";
    struct Case {
        const char* label;
        std::string text;
        std::string says;  // after "tape library [<path>]"
    } cases[] = {
        {"deep_volumes", "{\"volumes\":" + nestedLists(kDeep) + "}", " " + deep},
        {"deep_faults", "{\"faults\":" + nestedObjects(kDeep) + "}", " " + deep},
        {"float_library_id", R"({"library":{"id":1e10}})",
         ": field \"library.id\" is 10000000000.0, not a whole number from -2147483648 to 2147483647"},
        {"library_id_narrowing_to_1", R"({"library":{"id":4294967297}})",
         ": field \"library.id\" is 4294967297, not a whole number from -2147483648 to 2147483647"},
        {"negative_unload_time", R"({"drives":[{"id":1,"serial":"S1","unloadAtMs":-1}]})",
         ": field \"drives[0].unloadAtMs\" is -1, not a whole number from 0 to 18446744073709551615"},
        {"float_volume_id", R"({"volumes":[{"id":1,"barcode":"A"},{"id":2.5,"barcode":"B"}]})",
         ": field \"volumes[1].id\" is 2.5, not a whole number"},
        {"text_for_a_number", R"({"reservations":[{"id":"1"}]})", ": field \"reservations[0].id\" is \"1\""},
        {"float_in_a_list", R"({"faults":{"mountErrors":[3,1e10]}})",
         ": field \"faults.mountErrors\" is an array, not a list of whole numbers from -2147483648"},
        {"volumes_not_a_list", R"({"volumes":5})", ": field \"volumes\" is 5, not a list"},
        {"number_for_a_flag", R"({"drives":[{"id":1,"serial":"S1","unloading":1}]})",
         ": field \"drives[0].unloading\" is 1, not true or false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fsrtest::TempDir dir;
        // Constructed before the file exists, so the state has to come from the read() call and
        // not from the constructor.
        const TapeLibrary library(dir.path());
        writeText(dir.path() + "/library.json", c.text);
        TapeLibraryState state;
        CYbError err = library.read(state);
        ASSERT_TRUE(err.IsError());
        const std::string text = err.AsString(eErrorOutputOneLine);
        // Indexes in these field names count from zero: "volumes[1].id" is the second volume,
        // reached after a valid first one. For "mountErrors" the sentence names the whole list and
        // not the element 1e10 in it.
        EXPECT_TRUE(has(text, "tape library [" + dir.path() + "/library.json]" + c.says)) << text;
    }
}

// Puts values at the ends of their types, such as 2147483647 for the library id and
// 18446744073709551615 for unloadAtMs, to show that the range checks do not turn away the last
// value that fits.
TEST(TapeLibraryFile, TheWrittenFormReads)
{
    fsrtest::TempDir dir;
    const TapeLibrary library(dir.path());
    writeText(dir.path() + "/library.json", R"({
        "library": {"id": 2147483647, "name": "VTL", "host": "ma1"},
        "mediaGroup": {"id": -2, "mediaAgent": "ma1"},
        "volumes": [{"id": 1, "barcode": "A00001L6", "mediaId": 1001, "mediaGroupId": 1}],
        "drives": [{"id": 1, "serial": "S1", "volume": 1, "unloading": true, "unloadAtMs": 18446744073709551615}],
        "reservations": [{"id": 3, "drive": 1, "volume": 1, "active": false}],
        "nextReservation": 4,
        "faults": {"mountErrors": [5, -6], "unloadDelayMs": 0, "wrongDrive": 0, "initFailures": 1}})");
    TapeLibraryState s;
    CYbError err = library.read(s);
    ASSERT_FALSE(err.IsError()) << err.AsString(eErrorOutputOneLine);
    EXPECT_EQ(s.libraryId, INT32_MAX);
    EXPECT_EQ(s.mediaGroupId, -2);
    ASSERT_EQ(s.volumes.size(), 1u);
    EXPECT_EQ(s.volumes[0].mediaId, 1001);
    ASSERT_EQ(s.drives.size(), 1u);
    EXPECT_EQ(s.drives[0].unloadAtMs, UINT64_MAX);
    EXPECT_TRUE(s.drives[0].unloading);
    ASSERT_EQ(s.reservations.size(), 1u);
    EXPECT_FALSE(s.reservations[0].active);
    EXPECT_EQ(s.nextReservation, 4);
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma inside the braces.
    EXPECT_EQ(s.faults.mountErrors, (std::vector<int32_t>{5, -6}));
    EXPECT_EQ(s.faults.initFailures, 1);
}

// ---- index-file records ----

TEST(IndexFileRecord, HostileRecordsAreRefusedNamingTheField)
{
    // The members that follow "archiveId" in a valid record. A case puts its own archiveId in
    // front, or cuts this text before "items" or "files" and appends its own ending. The cut keeps
    // the comma before the member, so the joined text is still valid JSON and only the intended
    // field is wrong.
    const std::string good = R"("applicationNumber":5,"backupTime":1700000000,"jobId":12,"files":[],"items":[])";
    struct Case {
        const char* label;
        std::string text;
        std::string says;  // after "Index record [<path>]"
    } cases[] = {
        {"deep_items", "{\"archiveId\":12," + good.substr(0, good.find("\"items\"")) + "\"items\":" +
                           nestedLists(kDeep) + "}",
         " nests lists and objects more than 64 levels deep"},
        {"float_archive_id", "{\"archiveId\":1e30," + good + "}",
         ": field \"archiveId\" is 1e+30, not a whole number from 0 to 18446744073709551615"},
        {"negative_archive_id", "{\"archiveId\":-1," + good + "}",
         ": field \"archiveId\" is -1, not a whole number from 0"},
        {"application_number_narrowing", R"({"archiveId":12,"applicationNumber":4294967301,"backupTime":1,)"
                                         R"("jobId":1,"files":[],"items":[]})",
         ": field \"applicationNumber\" is 4294967301, not a whole number from 0 to 4294967295"},
        {"float_metadata_id", "{\"archiveId\":12," + good.substr(0, good.find("\"items\"")) +
                                  R"("items":[{"path":"/p","metadata":[{"id":1.5,"value":"v"}]}]})",
         ": field \"items[0].metadata[0].id\" is 1.5, not a whole number from 0 to 4294967295"},
        {"missing_job", R"({"archiveId":12,"applicationNumber":5,"backupTime":1,"files":[],"items":[]})",
         ": field \"jobId\" is missing"},
        {"file_name_leaving_the_set", "{\"archiveId\":12," + good.substr(0, good.find("\"files\"")) +
                                          R"("files":["../x"],"items":[]})",
         ": field \"files[0]\" is \"../x\", not the name of a kept file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fsrtest::TempDir store;
        // The record lies in "indexfiles" below the store, so the same file is reached both by its
        // own path and by the listing of the store. The first must give the reason, while the
        // second leaves the record out without an error.
        const std::string path = store.path() + "/indexfiles/12.json";
        writeText(path, c.text);
        FsrIndexFileSet set;
        CYbError err = FsrReadIndexFileSet(path, set);
        ASSERT_TRUE(err.IsError());
        const std::string text = err.AsString(eErrorOutputOneLine);
        EXPECT_TRUE(has(text, "Index record [" + path + "]" + c.says)) << text;
        // The store's listing skips the record.
        EXPECT_TRUE(FsrReadIndexFileSets(store.path()).empty());
    }
}

// The file is called 12.json but its archiveId is 18446744073709551615, and the latter is expected
// back: the id is taken from the record and not from the file name.
TEST(IndexFileRecord, TheWrittenFormReads)
{
    fsrtest::TempDir store;
    writeText(store.path() + "/indexfiles/12.json",
              R"({"archiveId":18446744073709551615,"applicationNumber":4294967295,"backupTime":1700000000,"jobId":12,
                  "files":["zb_my_12.cnf"],
                  "items":[{"path":"/+SYMLINK2DIR+/var/lib/mysql/db1",
                            "metadata":[{"id":1258985472,"value":"/data/db1"}]}]})");
    const std::vector<FsrIndexFileSet> sets = FsrReadIndexFileSets(store.path());
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].archiveId, UINT64_MAX);
    EXPECT_EQ(sets[0].applicationNumber, UINT32_MAX);
    EXPECT_EQ(sets[0].files, std::vector<std::string>{"zb_my_12.cnf"});
    ASSERT_EQ(sets[0].items.size(), 1u);
    ASSERT_EQ(sets[0].items[0].metadata.size(), 1u);
    // Ties the constant to the number stored in records, 1258985472. If the constant changed,
    // records already written would no longer be recognised by it.
    EXPECT_EQ(sets[0].items[0].metadata[0].id, kFsrIndexLinkTarget);
    // The item in the text has no archiveId of its own; the reader fills it in from the record
    // that holds the item.
    EXPECT_EQ(sets[0].items[0].archiveId, UINT64_MAX);
}

// ---- the archive store's catalogue ----

TEST(CatalogFile, DeepOrUnfittingCataloguesAreRefused)
{
    struct Case {
        const char* label;
        std::string text;
        // An entry whose id cannot be read is named by its position, counted from one ("entry 1").
        // Once the id is known, the entry is named by it ("archive 1").
        std::string says;
    } cases[] = {
        {"deep_archives", "{\"archives\":" + nestedLists(kDeep) + "}",
         "] nests lists and objects more than 64 levels deep"},
        {"deep_entry", "{\"archives\":[" + nestedObjects(kDeep) + "]}",
         "] nests lists and objects more than 64 levels deep"},
        {"float_id", R"({"archives":[{"id":1e30}]})", "field \"id\" of entry 1 of \"archives\" is 1e+30"},
        {"negative_copy", R"({"archives":[{"id":1,"copyId":-1}]})", "field \"copyId\" of archive 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fsrtest::TempDir dir;
        const ArchiveStore store(dir.path());
        writeText(store.catalogPath(), c.text);
        std::vector<ArchiveCatalogEntry> entries;
        CYbError err = store.readCatalog(entries);
        ASSERT_TRUE(err.IsError());
        const std::string text = err.AsString(eErrorOutputOneLine);
        // The closing bracket is left out here because the cases on nesting begin their own text
        // with it. The file and the reason are checked separately, which leaves the words between
        // them open.
        EXPECT_TRUE(has(text, "catalogue [" + store.catalogPath())) << text;
        EXPECT_TRUE(has(text, c.says)) << text;
        EXPECT_TRUE(entries.empty());
    }
}

// ---- the client directory ----

TEST(ClientDirectoryFile, DeepOrUnfittingDirectoriesAreRefused)
{
    // GTEST_SKIP returns from the test, so where the directory cannot be used this is reported as
    // skipped and nothing below runs.
    if (!fsrtest::ClientDirectory::Trusted())
        GTEST_SKIP() << fsrtest::ClientDirectory::kNeedsRoot;
    struct Case {
        const char* label;
        std::string text;
        std::string says;
    } cases[] = {
        {"deep_clients", "{\"clients\":" + nestedLists(kDeep) + "}",
         "] nests lists and objects more than 64 levels deep"},
        {"os_id_narrowing", R"({"clients":[{"id":7,"name":"a","osId":4294967325}]})",
         "]: field \"clients[0].osId\" is 4294967325, not a whole number from -2147483648 to 2147483647"},
        {"float_id", R"({"clients":[{"id":7e30,"name":"a"}]})", "]: field \"clients[0].id\" is 7e+30"},
        {"missing_id", R"({"clients":[{"name":"a"}]})", "]: field \"clients[0].id\" is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestEnvironment env;
        // load() takes no path, so this object has to exist before the call. That the error must
        // name clients.path() shows that the file read was the one written here.
        fsrtest::ClientDirectory clients(env.dir().sub("clients.json"));
        clients.writeRaw(c.text);
        std::vector<ZbClientRecord> records;
        CYbError err = ZbClientDirectory::load(records);
        ASSERT_TRUE(err.IsError());
        const std::string text = err.AsString(eErrorOutputOneLine);
        EXPECT_TRUE(has(text, "The client directory [" + clients.path() + c.says)) << text;
        // Records must not be handed out along with an error, so a caller cannot go on with part
        // of a directory.
        EXPECT_TRUE(records.empty());
    }
}

// ---- application records ----

TEST(AppRecordFile, DeepOrUnfittingRecordsAreNotUsed)
{
    TestEnvironment env;
    // Set once for all cases, before any path is asked for. Each case then overwrites both
    // records, so neither is left over from the case before.
    env.setting("Base", "dAPPSTORE", env.dir().sub("apps"));
    struct Case {
        const char* label;
        std::string instance;  // record of instance 3
        std::string clients;   // the clients record
        // 0 means the id was read, 1 that the record parsed but its clientId is not a fitting
        // whole number, and 2 that the record as a whole could not be used.
        int clientIdRc;
        // Here 2 also covers a list in which no entry has the client asked for, as when its
        // clientId is 1e30 or text. 1 means the entry was found but its appType does not fit.
        int appTypeRc;
    } cases[] = {
        {"written_form", R"({"clientId":18446744073709551615})",
         R"({"clients":[{"clientId":18446744073709551615,"appType":1}]})", 0, 0},
        {"deep", "{\"clientId\":5,\"x\":" + nestedLists(kDeep) + "}",
         "{\"clients\":" + nestedObjects(kDeep) + "}", 2, 2},
        {"float_client", R"({"clientId":1e30})", R"({"clients":[{"clientId":1e30,"appType":1}]})", 1, 2},
        {"negative_client", R"({"clientId":-1})", R"({"clients":[{"clientId":-1,"appType":1}]})", 1, 2},
        {"text_for_a_client", R"({"clientId":"5"})", R"({"clients":[{"clientId":"5","appType":1}]})", 1, 2},
        {"float_app_type", R"({"clientId":18446744073709551615})",
         R"({"clients":[{"clientId":18446744073709551615,"appType":1e30}]})", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(AppStore::writeRecord(AppStore::instancePath(3), c.instance));
        ASSERT_TRUE(AppStore::writeRecord(AppStore::clientsPath(), c.clients));
        unsigned long client = 0;
        EXPECT_EQ(ClientFromInstanceId::getClientId(3, client), c.clientIdRc);
        // The expected number is 2^64 - 1, so the test counts on unsigned long having 64 bits.
        if (c.clientIdRc == 0) {
            EXPECT_EQ(client, std::numeric_limits<unsigned long>::max());
        }
        unsigned long appType = 0;
        // Asks for the largest id on purpose: -1 cast to unsigned long is that very number, so in
        // "negative_client" a careless conversion would find the entry and return 0 in place of 2.
        EXPECT_EQ(ClientProperties(std::numeric_limits<unsigned long>::max()).getClientAppType(appType), c.appTypeRc);
        if (c.appTypeRc == 0) {
            EXPECT_EQ(appType, 1u);
        }
    }
}
