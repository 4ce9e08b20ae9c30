// Whole in-place jobs of root's into whose job-results directory someone put
// the marker and journal of a "job 999" that names a root file in a
// root-only directory by its device and inode, as a killed job's record of
// a temporary would. The job removes it only when root's own sound record
// names a temporary of ours there: a marker or journal a second account
// owns or others can write, or a record of a name that is no temporary,
// removes nothing, and the log says why.
#include "harness/TemporaryRecordOf.h"
#include "harness/ThrowawayUser.h"
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

using namespace fsrtest;
using nlohmann::json;

namespace {

enum class Owner { Root, User };

struct ForgedJobCase {
    const char* label;
    Owner base;         // the whole base directory
    Owner temporaries;  // jobresults/temporaries and the marker in it
    Owner journal;
    mode_t journalMode;
    bool temporaryName;  // the record names a name of our temporary form
    bool removed;
    const char* why;  // what the log (or the refusal) says; null when removed
};

class ForgedTemporaryJobs : public ::testing::TestWithParam<ForgedJobCase> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "a second account and root's own files need root";
        ASSERT_EQ(::chmod(wp.root().c_str(), 0755), 0);
    }
    void give(const std::string& path, Owner owner)
    {
        if (owner == Owner::User) {
            ASSERT_EQ(::lchown(path.c_str(), user->uid(), user->gid()), 0) << path;
        }
    }

    Workplace wp;
    std::unique_ptr<ThrowawayUser> user;
};

TEST_P(ForgedTemporaryJobs, RootRemovesOnlyWhatItsOwnRecordsName)
{
    const ForgedJobCase& c = GetParam();
    if (c.base == Owner::User || c.temporaries == Owner::User || c.journal == Owner::User) {
        user = std::make_unique<ThrowawayUser>("F0rged-J0b");
        ASSERT_TRUE(user->ok()) << user->error();
    }
    // Root's file in a root-only directory.
    const std::string rootdir = wp.root() + "/rootdir";
    ASSERT_EQ(::mkdir(rootdir.c_str(), 0700), 0);
    const std::string precious = rootdir + (c.temporaryName ? "/.precious.fsr0123456789ab" : "/precious");
    Spit(precious, "root's own\n");
    ASSERT_EQ(::chmod(precious.c_str(), 0644), 0);

    // An unrelated tree, restored in place.
    Spit(wp.src() + "/unrelated.txt", "unrelated\n");
    ASSERT_NO_FATAL_FAILURE(wp.backup(1, {wp.src()}));

    // The forged pair.
    const std::string results = wp.base() + "/jobresults";
    const std::string temporaries = results + "/temporaries";
    ASSERT_EQ(::mkdir(results.c_str(), 0750), 0);
    ASSERT_EQ(::mkdir(temporaries.c_str(), 0750), 0);
    Spit(temporaries + "/999", "");
    ASSERT_EQ(::chmod((temporaries + "/999").c_str(), 0600), 0);
    const json rec = TemporaryRecordOf(precious);
    ASSERT_FALSE(rec.is_null());
    const std::string journal = results + "/journal-999.jsonl";
    Spit(journal, rec.dump() + "\n");
    ASSERT_EQ(::chmod(journal.c_str(), c.journalMode), 0);
    give(journal, c.journal);
    give(temporaries + "/999", c.temporaries);
    give(temporaries, c.temporaries);
    if (c.base == Owner::User) {
        for (const std::string& p : {results, wp.base()})
            give(p, Owner::User);
    }

    json doc = wp.jobDoc(71, {1});
    doc.erase("destination");
    doc["sourcePaths"] = json::array({{{"path", wp.src()}, {"stripLevel", 0}}});
    doc["overwrite"] = "always";
    const ProgramResult r = RunProgram("fsrestore", {"run", wp.writeJob(doc)}, wp.settings());

    EXPECT_EQ(::access(precious.c_str(), F_OK) == 0, !c.removed) << r.out << r.err;
    if (c.removed) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return;
    }
    EXPECT_EQ(Slurp(precious), "root's own\n");
    const std::string said = Slurp(wp.base() + "/log/fsrestore.log") + r.out + r.err;
    EXPECT_NE(said.find(c.why), std::string::npos) << "neither the log nor the program says: " << c.why << "\n"
                                                   << said;
}

INSTANTIATE_TEST_SUITE_P(
    Forged, ForgedTemporaryJobs,
    ::testing::Values(
        // Root's own sound record of a temporary: the one a job removes.
        ForgedJobCase{"roots_record_of_a_temporary", Owner::Root, Owner::Root, Owner::Root, 0640, true, true, nullptr},
        ForgedJobCase{"base_of_a_second_account", Owner::User, Owner::User, Owner::User, 0640, true, false,
                      "does not belong to root"},
        ForgedJobCase{"temporaries_of_a_second_account", Owner::Root, Owner::User, Owner::Root, 0640, true, false,
                      "does not belong to root"},
        ForgedJobCase{"journal_of_a_second_account", Owner::Root, Owner::Root, Owner::User, 0640, true, false,
                      "does not belong to root"},
        ForgedJobCase{"journal_others_can_write", Owner::Root, Owner::Root, Owner::Root, 0646, true, false,
                      "can be written by its group or by others"},
        ForgedJobCase{"a_name_of_no_temporary", Owner::Root, Owner::Root, Owner::Root, 0640, false, false,
                      "no temporary name of ours"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
