// The job file as a person writes it: every field checked for its type with
// the field named, and the task options written as a file of the job's own.
#include "tools/peer/ControllingPeer.h"
#include "tools/peer/JobFile.h"

#include "harness/SessionHarness.h"
#include "platform/records/TaskOptions.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using fsrtest::TempDir;
using fsrtest::TestEnvironment;
using nlohmann::json;

namespace {

// Checks how a job written as JSON is read, and how its task options reach a file. goodJob() gives
// a document that parses as it stands, so the table test can change one value at a time and put
// the refusal down to that change. Further tests look at the values of a good job, a restore into
// a disk image and the paths of a job loaded from a file. The last one writes the task options
// over planted files and reads them back through EvRstTask.
json goodJob()
{
    return json::parse(R"({
        "jobId": 7, "store": "/srv/store", "destination": "/srv/out",
        "sourcePaths": [{"path": "/data", "stripLevel": 1}],
        "archives": [{"id": 1, "select": ["/data/a"]}],
        "options": ["restoreAcls"],
        "taskOptions": {"options": {"0x1": "x"}, "groups": {"7": {"0x31": true}}, "appTypeId": 29},
        "settings": {"FileSystemAgent": {"nRestoreSockets": "1", "nOther": 2}}
    })");
}

struct BadField {
    // Also becomes the name of the test, so it must be unique and made of letters, digits and
    // underscores.
    const char* label;
    const char* pointer;   // JSON pointer of the value replaced
    json value;
    // The quotes are part of the text, so naming only the parent, such as \"archives[0]\", does
    // not satisfy a case about archives[0].id.
    const char* named;     // what the message must name
};

class JobFileTypes : public ::testing::TestWithParam<BadField> {};

// Every field of another type is refused with its name, and nothing throws.
TEST_P(JobFileTypes, AWrongTypeIsRefusedWithTheFieldNamed)
{
    const BadField& c = GetParam();
    json doc = goodJob();
    // The pointer replaces a value that exists and creates one that does not: /store changes the
    // good job, while /appType and the misspelt /destinaton add to it.
    doc[json::json_pointer(c.pointer)] = c.value;
    fsrpeer::Job job;
    std::string error;
    // Starts as true, so a ParseJob that throws fails the next check as well.
    bool ok = true;
    EXPECT_NO_THROW(ok = fsrpeer::ParseJob(doc, job, error));
    EXPECT_FALSE(ok) << doc.dump();
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
}

// Not every case is a wrong type. Some are unknown keys, some are values out of range such as a
// jobId of -3 or an empty select list, and vm_with_a_destination is refused because the good job
// already has a destination. Text is not converted either: \"7\" is no jobId. A braced list of
// pairs that begin with a string becomes a JSON object, which is why the plain lists are written
// with json::array.
const BadField kBadFields[] = {
    {"job_id_text", "/jobId", "7", "\"jobId\""},
    {"job_id_negative", "/jobId", -3, "\"jobId\""},
    {"job_id_fraction", "/jobId", 1.5, "\"jobId\""},
    {"app_type_text", "/appType", "29", "\"appType\""},
    {"store_number", "/store", 5, "\"store\""},
    {"destination_list", "/destination", json::array({"a"}), "\"destination\""},
    {"overwrite_bool", "/overwrite", true, "\"overwrite\""},
    {"validate_text", "/validateOnly", "yes", "\"validateOnly\""},
    {"sparse_number", "/sparse", 0, "\"sparse\""},
    {"unmapped_text", "/restoreUnmapped", "false", "\"restoreUnmapped\""},
    {"mapping_number", "/mappingFile", 3, "\"mappingFile\""},
    {"reserved_object", "/reservedString", json::object(), "\"reservedString\""},
    {"client_number", "/clientName", 1, "\"clientName\""},
    {"options_text", "/options", "restoreAcls", "\"options\""},
    {"option_number_in_list", "/options/0", 4, "\"options[0]\""},
    {"option_unknown", "/options/0", "fast", "\"options[0]\""},
    {"source_path_number", "/sourcePaths/0/path", 9, "\"sourcePaths[0].path\""},
    {"strip_level_text", "/sourcePaths/0/stripLevel", "1", "\"sourcePaths[0].stripLevel\""},
    {"source_path_unknown_key", "/sourcePaths/0/strip", 1, "\"sourcePaths[0].strip\""},
    {"source_paths_object", "/sourcePaths", json::object(), "\"sourcePaths\""},
    {"archive_id_text", "/archives/0/id", "1", "\"archives[0].id\""},
    {"archive_not_object", "/archives/0", 1, "\"archives[0]\""},
    {"select_number", "/archives/0/select", 4, "\"archives[0].select\""},
    {"select_item_number", "/archives/0/select/0", 5, "\"archives[0].select[0]\""},
    {"select_empty_list", "/archives/0/select", json::array(), "\"archives[0].select\""},
    {"archive_unknown_key", "/archives/0/selct", "all", "\"archives[0].selct\""},
    {"task_options_list", "/taskOptions", json::array(), "\"taskOptions\""},
    {"task_options_options_list", "/taskOptions/options", json::array(), "\"taskOptions.options\""},
    {"task_option_object", "/taskOptions/options/0x1", json::object(), "\"taskOptions.options.0x1\""},
    {"task_group_value_number", "/taskOptions/groups/7/0x31", 1, "\"taskOptions.groups.7.0x31\""},
    {"task_app_type_text", "/taskOptions/appTypeId", "29", "\"taskOptions.appTypeId\""},
    {"task_unknown_key", "/taskOptions/option", json::object(), "\"taskOptions.option\""},
    {"settings_list", "/settings", json::array(), "\"settings\""},
    {"settings_section_text", "/settings/FileSystemAgent", "x", "\"settings.FileSystemAgent\""},
    {"settings_value_object", "/settings/FileSystemAgent/nRestoreSockets", json::object(),
     "\"settings.FileSystemAgent.nRestoreSockets\""},
    {"settings_value_fraction", "/settings/FileSystemAgent/nRestoreSockets", 0.5,
     "\"settings.FileSystemAgent.nRestoreSockets\""},
    {"unknown_key", "/destinaton", "/x", "\"destinaton\""},
    {"vm_image_number", "/restoreToVM", {{"image", 5}}, "\"restoreToVM.image\""},
    {"vm_without_image", "/restoreToVM", {{"partition", 1}}, "\"restoreToVM.image\""},
    {"vm_with_a_destination", "/restoreToVM", {{"image", "/vm/disk.img"}}, "\"destination\""},
    {"vm_guest_path_relative", "/taskOptions/jobOption", {{"restoreToVM", {{"image", "/i"}, {"guestPaths", {{"/a", "b"}}}}}},
     "\"taskOptions.jobOption.restoreToVM.guestPaths\""},
    {"vm_partition_text", "/taskOptions/jobOption", {{"restoreToVM", {{"image", "/i"}, {"partition", "1"}}}},
     "\"taskOptions.jobOption.restoreToVM.partition\""},
};

INSTANTIATE_TEST_SUITE_P(Fields, JobFileTypes, ::testing::ValuesIn(kBadFields),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(JobFile, AGoodJobIsReadWithItsValues)
{
    fsrpeer::Job job;
    std::string error;
    ASSERT_TRUE(fsrpeer::ParseJob(goodJob(), job, error)) << error;
    EXPECT_EQ(job.jobId, 7);
    EXPECT_EQ(job.sourcePaths.at(0).stripLevel, 1u);
    ASSERT_EQ(job.archives.size(), 1u);
    // The archive names a select list, so it is not taken whole.
    EXPECT_FALSE(job.archives[0].all);
    EXPECT_EQ(job.settings["FileSystemAgent"]["nRestoreSockets"], "1");
    // Settings are kept as text: the number 2 becomes \"2\", and the \"1\" given as text stays as
    // it is.
    EXPECT_EQ(job.settings["FileSystemAgent"]["nOther"], "2");
}

// "restoreToVM" makes the job a restore into the guest: out of place, with
// the disk in the task options the session reads.
TEST(JobFile, ARestoreIntoADiskImageGoesToTheTaskOptions)
{
    json doc = goodJob();
    // A job with both a destination and a disk image is refused, so the destination has to go
    // first.
    doc.erase("destination");
    doc["restoreToVM"] = {{"image", "/vm/disk.img"}, {"partition", 2}, {"guestPaths", {{"/data", "/srv"}}}};
    fsrpeer::Job job;
    std::string error;
    ASSERT_TRUE(fsrpeer::ParseJob(doc, job, error)) << error;
    // Both bits of the mask must be set; the others are left open.
    EXPECT_EQ(fsrpeer::JobOptionWord(job) & 0x18, 0x18u);
    const json task = fsrpeer::JobTaskOptions(job);
    EXPECT_EQ(task["jobOption"]["vmAgentless"], true);
    // The object is passed on whole, guest paths and partition included.
    EXPECT_EQ(task["jobOption"]["restoreToVM"], doc["restoreToVM"]);
    // The options the job already had must survive when the disk is added beside them.
    EXPECT_EQ(task["options"]["0x1"], "x");
}

TEST(JobFile, AFileNamesItselfAndLocalPathsBecomeAbsolute)
{
    TempDir dir;
    const std::string path = dir.sub("job.json");
    json doc = goodJob();
    doc["store"] = "store";
    // The directory out does not exist, so the path has to be shortened by its text alone:
    // ./out/../out2 becomes out2 below the current directory.
    doc["destination"] = "./out/../out2";
    std::ofstream(path) << doc.dump();
    fsrpeer::Job job;
    std::string error;
    // The current directory belongs to the whole process. It is put back before the first ASSERT,
    // which could otherwise leave later tests in a directory about to be removed.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    bool ok = fsrpeer::LoadJobFile(path, job, error);
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(ok) << error;
    // The host gets the document: its paths must not depend on where the
    // controlling side was started.
    EXPECT_EQ(job.store, dir.sub("store"));
    EXPECT_EQ(job.destination, dir.sub("out2"));
    EXPECT_EQ(job.document["store"], dir.sub("store"));

    doc["sparse"] = "no";
    std::ofstream(path, std::ios::trunc) << doc.dump();
    EXPECT_FALSE(fsrpeer::LoadJobFile(path, job, error));
    // The message must begin with the file's path, followed by the field that was refused.
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find("\"sparse\""), std::string::npos) << error;

    // A document cut off in the middle must come back as an error message, not as an exception
    // from the parser.
    std::ofstream(path, std::ios::trunc) << "{\"jobId\": ";
    EXPECT_FALSE(fsrpeer::LoadJobFile(path, job, error));
    EXPECT_NE(error.find("not valid JSON"), std::string::npos) << error;
}

// The task options can hold secrets: a new 0600 file every time, whatever
// stood at the name.
TEST(JobFile, TaskOptionsAreAFileOfTheirOwnNeverOneThatStoodThere)
{
    TestEnvironment env;
    TempDir outside;
    fsrpeer::Job job;
    std::string error;
    json doc = goodJob();
    doc["taskOptions"]["options"]["0x4322b07d"] = "password=hunter2";
    ASSERT_TRUE(fsrpeer::ParseJob(doc, job, error)) << error;
    const std::string path = EvRstTask::taskFilePath(job.jobId);
    // The cases plant their files before the options are first written, so the directory has to be
    // there already.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());

    struct Case {
        const char* label;
        // Returns nothing because the ASSERT macros inside can only be used in functions without a
        // result.
        std::function<void()> plant;
    };
    const std::string target = outside.sub("victim");
    const Case cases[] = {
        {"link_to_a_file_elsewhere",
         [&] {
             std::ofstream(target) << "untouched";
             ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
         }},
        {"dangling_link", [&] { ASSERT_EQ(::symlink(outside.sub("made").c_str(), path.c_str()), 0); }},
        {"old_file_open_to_all",
         [&] {
             std::ofstream(path) << "{}";
             ::chmod(path.c_str(), 0644);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Takes away what the round before left at the name. Removing a link leaves its target
        // alone, so the file elsewhere stays for the check at the end.
        std::filesystem::remove(path);
        c.plant();
        ASSERT_TRUE(fsrpeer::ControllingPeer::WriteTaskOptions(job, error)) << error;
        struct stat st;
        // lstat looks at the name itself. If the link had been kept and written through, stat
        // would report a regular file and hide it.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The last case starts from a file of mode 0644, so this also shows that the old mode is
        // not carried over.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EvRstTask task(job.jobId);
        std::string value;
        // Reading back by number shows that the key written as hexadecimal text in the job reaches
        // the reader as the same option.
        EXPECT_EQ(task.getOptionString(0x4322b07d, value), 0);
        EXPECT_EQ(value, "password=hunter2");
    }
    // Checked after all rounds: nothing was written through the first link, and the dangling one
    // did not cause its target to be created.
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched");
    EXPECT_FALSE(std::filesystem::exists(outside.sub("made")));
    // No temporary file is left beside it.
    size_t files = 0;
    // Each comparison adds 0 or 1. For job 7 it counts the names that begin with 7.json, so a
    // leftover with an added suffix would raise the count above 1.
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        files += e.path().filename().string().rfind(std::to_string(job.jobId) + ".json", 0) == 0;
    EXPECT_EQ(files, 1u);
}

}  // namespace
