// The OpenVMS and index-cache forms as a person writes and restores them:
// `fsarchive create --vms-records` / `--index-path`, `fsarchive list` and
// `fsrestore run`, each a program of its own.
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

using fsrtest::ProgramResult;
using fsrtest::Workplace;

// Writes three files, archives them as records, then checks the listing's counts and the restored
// bytes, mode and owner; each program must exit 0 before the next reads what it left.
TEST(ClientRecordPrograms, VmsRecordArchiveListsItsRecordsAndRestoresByteForByte)
{
    Workplace w;
    // Each key keeps its leading slash because it is appended directly to both the source and the
    // restored directory.
    const std::map<std::string, std::string> files = {
        {"/empty", ""}, {"/one", "x"}, {"/big", fsrtest::RandomText(1500 * 1000 + 3, 11)}};
    for (const auto& [name, content] : files)
        fsrtest::Spit(w.src() + name, content);
    // A chunk of 65536 is not a multiple of 1000, so 1000-byte records do not line up with chunk
    // ends.
    ProgramResult made = fsrtest::RunProgram(
        "fsarchive", {"create", "--store", w.store(), "--id", "1", "--vms-records", "--chunk", "65536", w.src()},
        w.settings());
    ASSERT_EQ(made.status, 0) << made.err;
    ProgramResult list = fsrtest::RunProgram("fsarchive", {"list", "--store", w.store(), "--id", "1"}, w.settings());
    ASSERT_EQ(list.status, 0) << list.out << list.err;
    // 1500 records of 1000 bytes and a last one of 3 give 1501; the empty file must count 0
    // records, not one empty record.
    EXPECT_NE(list.out.find("[1501 records, 1500003 bytes]"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("[0 records, 0 bytes]"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("damaged"), std::string::npos) << list.out;

    // The extent form cannot carry records.
    ProgramResult refused = fsrtest::RunProgram("fsarchive",
                                                {"create", "--store", w.store(), "--id", "2", "--vms-records",
                                                 "--extent-size", "1048576", w.src()},
                                                w.settings());
    EXPECT_EQ(refused.status, 1);

    ProgramResult run = fsrtest::RunProgram("fsrestore", {"run", w.writeJob(w.jobDoc(31, {1}))}, w.settings());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const auto& [name, content] : files) {
        // The source directory's own name, src, stays in the restored path.
        const std::string at = w.dest() + "/src" + name;
        EXPECT_EQ(fsrtest::Slurp(at), content) << at;
        struct stat st;
        ASSERT_EQ(::lstat(at.c_str(), &st), 0) << at;
        // The mask drops the file type bits but keeps set-user-id, set-group-id and sticky, so
        // none may appear.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << at;
        EXPECT_EQ(st.st_uid, ::getuid()) << at;
    }
}
