// The programs over reference copies: fsarchive writes a tree below a
// client GUID, fsrestore restores it below the client's short name when
// the client directory says the source is a reference-copy client; and the
// controlling peer hands the job's client ids to the session.
#include "harness/ClientDirectory.h"
#include "harness/ScriptedPeer.h"
#include "tools/ProgramHarness.h"
#include "tools/fsarchive/ArchiveTool.h"
#include "tools/peer/ControllingPeer.h"
#include "tools/peer/JobFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using fsrtest::ProgramResult;
using fsrtest::RunProgram;
using fsrtest::Workplace;

namespace {

const std::string kGuid = "c4a1e3d2-7b6f-4e58-9a0c-2d1e3f4a5b6c";

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(FsArchiveClientGuid, ItemsAreWrittenBelowTheGuid)
{
    Workplace w;
    fsrtest::Spit(w.src() + "/f.txt", "x\n");
    ProgramResult r = RunProgram(
        "fsarchive", {"create", "--store", w.store(), "--id", "1", "--client-guid", kGuid, w.src()}, w.settings());
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunProgram("fsarchive", {"list", "--store", w.store(), "--id", "1"}, w.settings());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("/" + kGuid + w.src() + "/f.txt"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\n" + w.src()), std::string::npos) << r.out;
    // The index names the same paths, for selections.
    EXPECT_NE(slurp(w.store() + "/afiles/1.idx").find("/" + kGuid + w.src() + "/f.txt"), std::string::npos);

    // A GUID must be one plain path element.
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\tb", std::string(256, 'g')}) {
        r = RunProgram("fsarchive", {"create", "--store", w.store(), "--id", "2", "--client-guid", bad, w.src()},
                       w.settings());
        EXPECT_EQ(r.status, 1) << "[" << bad << "]";
    }
}

TEST(FsRestoreReferenceCopy, RestoresBelowTheShortName)
{
    if (!fsrtest::ClientDirectory::Trusted())
        GTEST_SKIP() << fsrtest::ClientDirectory::kNeedsRoot;
    Workplace w;
    ::mkdir((w.src() + "/docs").c_str(), 0755);
    fsrtest::Spit(w.src() + "/docs/a.txt", "alpha\n");
    // Where the settings put the client directory when nothing names it.
    fsrtest::Spit(w.base() + "/clients.json",
                  nlohmann::json({{"clients",
                                   {{{"id", 3}, {"name", "rcsource"}, {"referenceCopy", true}},
                                    {{"id", 4}, {"name", "origin"}, {"guid", kGuid}, {"shortName", "originhost"}}}}})
                      .dump());
    ::chmod((w.base() + "/clients.json").c_str(), 0644);
    ProgramResult r = RunProgram(
        "fsarchive", {"create", "--store", w.store(), "--id", "1", "--client-guid", kGuid, w.src()}, w.settings());
    ASSERT_EQ(r.status, 0) << r.err;

    nlohmann::json doc = w.jobDoc(9101, {1});
    doc["sourceMachine"] = "rcsource";
    doc["sourcePaths"] = {{{"path", "/" + kGuid + w.src()}, {"stripLevel", 0}}};
    r = RunProgram("fsrestore", {"run", w.writeJob(doc)}, w.settings());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(slurp(w.dest() + "/originhost" + w.src() + "/docs/a.txt"), "alpha\n");
    struct stat st;
    EXPECT_NE(::lstat((w.dest() + "/" + kGuid).c_str(), &st), 0);
}

// A job file with client ids makes the controlling peer send them as the
// version-2 initialisation data, right after the session took the job.
TEST(ControllingPeerClientIds, SentAsVersion2InitialisationData)
{
    struct Case {
        const char* label;
        nlohmann::json ids;
        bool sent;
    };
    const Case cases[] = {
        {"both_ids", {{"sourceClientId", 11}, {"destClientId", 22}}, true},
        {"source_only", {{"sourceClientId", 11}}, true},
        {"none", nlohmann::json::object(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Workplace w;
        fsrtest::Spit(w.src() + "/f.txt", "x\n");
        w.backup(1, {w.src()});
        nlohmann::json doc = w.jobDoc(9102, {1});
        doc.update(c.ids);
        fsrpeer::Job job;
        std::string error;
        ASSERT_TRUE(fsrpeer::ParseJob(doc, job, error)) << error;

        auto [peerSide, session] = fsrtest::ScriptedPeer::overSocketPair();
        session->respond(FSR_MSG_INIT_DATA,
                         [](const fsrtest::ReceivedMessage&, fsrtest::ScriptedPeer& p) { p.send(FSR_MSG_SUCCESS); });
        std::thread controller([&, conn = peerSide.get()] {
            fsrpeer::ControllingPeer peer(*conn, job);
            peer.setAnswerTimeout(std::chrono::seconds(5));
            peer.run();
        });
        ASSERT_TRUE(session->waitFor(FSR_MSG_SET_PARAMS, 10s));
        // In order: the job, its clients, its parameters.
        std::vector<uint64_t> codes;
        for (const fsrtest::ReceivedMessage& m : session->received())
            codes.push_back(m.code);
        std::vector<uint64_t> expected = {FSR_MSG_INIT_DATA};
        if (c.sent)
            expected.push_back(FSR_MSG_INIT_DATA_VER2);
        expected.push_back(FSR_MSG_SET_PARAMS);
        ASSERT_GE(codes.size(), expected.size());
        EXPECT_EQ(std::vector<uint64_t>(codes.begin(), codes.begin() + static_cast<long>(expected.size())), expected);
        std::optional<fsrtest::ReceivedMessage> v2 = session->waitFor(FSR_MSG_INIT_DATA_VER2, 1ms);
        EXPECT_EQ(v2.has_value(), c.sent);
        if (v2) {
            ASSERT_NE(v2->record<FSRInitDataVer2>(), nullptr);
            EXPECT_EQ(v2->record<FSRInitDataVer2>()->sourceClientId, 11u);
            EXPECT_EQ(v2->record<FSRInitDataVer2>()->destClientId, c.ids.contains("destClientId") ? 22u : 0u);
        }
        // The task names the source client too.
        EXPECT_EQ(fsrpeer::JobTaskOptions(job).value("sourceClientId", 0), c.sent ? 11 : 0);
        session->close();
        controller.join();
    }
}

}  // namespace
