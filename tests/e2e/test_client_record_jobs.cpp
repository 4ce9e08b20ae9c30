// Whole jobs over the special item forms: OpenVMS items whose data is
// framed as client-file records, index-cache items opened under the path of
// their index header, and Oracle items named by their encoded names. Trees
// are backed up with the archive writer or streams built by hand, restored
// by a real session under the controlling peer, and compared on disk. A
// sentinel beside the destination must stay as it was.
#include "e2e/E2EHarness.h"
#include "e2e/SentinelScene.h"
#include "platform/messaging/TMMsg.h"

#include "harness/FileProbes.h"
#include "harness/SpecialItemFixtures.h"
#include "harness/StreamBuilder.h"
#include "objects/FsRestoreFile.h"
#include "platform/apps/OraDBInfo.h"
#include "tools/fsarchive/ArchiveTool.h"
#include "tools/fsarchive/VmsRecords.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace fsrtest;

namespace {

constexpr int kFailed = 3;
constexpr int kSucceeded = 5;
constexpr uint64_t kOracleItem = 0x200000000000ull;

std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

std::string frame(const std::vector<std::string>& records)
{
    return FrameClientRecords(records);
}

// What lies in a tree, by relative path: kind, mode, content.
std::map<std::string, std::string> describeTree(const std::string& root)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string path = it->path().string();
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtime);
        if (S_ISREG(st.st_mode))
            d += " " + ReadAll(path);
        out[path.substr(root.size())] = d;
    }
    return out;
}

// A job with a sentinel tree beside its destination.
struct Scene {
    Scene()
    {
        EXPECT_EQ(::mkdir(job.dest().c_str(), 0755), 0);
        sentinel = job.root() + "/sentinel";
        EXPECT_EQ(::mkdir(sentinel.c_str(), 0755), 0);
        WriteFile(sentinel + "/x", "sentinel\n", 0644);
        EXPECT_EQ(::mkdir((sentinel + "/etc").c_str(), 0755), 0);
        WriteFile(sentinel + "/etc/x", "sentinel etc\n", 0644);
        before = describeTree(sentinel);
    }
    void expectSentinelUnchanged() { EXPECT_EQ(describeTree(sentinel), before); }

    // Status of the results line whose name is `name`; -1 when none.
    int statusOf(long long jobId, const std::string& name) const { return ResultStatusOf(job, jobId, name); }
    std::string results(long long jobId) const { return ResultsText(job, jobId); }

    E2EJob job;
    std::string sentinel;
    std::map<std::string, std::string> before;
};

void createArchive(E2EJob& job, ArchiveCreateOptions opt)
{
    opt.store = job.store();
    opt.id = 1;
    ArchiveCreateReport report;
    std::vector<std::string> warnings;
    CYbError err = FsrCreateArchive(opt, report, [&](const std::string& w) { warnings.push_back(w); });
    ASSERT_FALSE(err.IsError()) << err.AsString(eErrorOutputOneLine);
    for (const std::string& w : warnings)
        ADD_FAILURE() << "backup warning: " << w;
}

}  // namespace

// ---- OpenVMS records ----

TEST(ClientRecordJobs, OpenVmsItemsRestoreAsTheConcatenationOfTheirRecords)
{
    for (size_t chunk : {size_t{64 * 1024}, size_t{1024 * 1024}}) {
        SCOPED_TRACE(chunk);
        Scene sc;
        const std::string src = sc.job.src();
        ::mkdir(src.c_str(), 0755);
        ASSERT_EQ(::mkdir((src + "/sub").c_str(), 0777), 0);
        const std::map<std::string, std::string> files = {
            {"/empty", ""},
            {"/one", "1"},
            {"/record", std::string(FSR_VMS_RECORD_BYTES, 'r')},
            {"/text", "line one\nline two\n"},
            {"/sub/big", randomBytes(3 * 1024 * 1024 + 17, 7)},
        };
        for (const auto& [name, content] : files)
            WriteFile(src + name, content, 0777);
        ArchiveCreateOptions opt;
        opt.roots = {src};
        opt.vmsRecords = true;
        opt.dataChunk = chunk;
        createArchive(sc.job, opt);

        // The listing decodes every item's records and finds them whole.
        size_t listed = 0;
        CYbError err = FsrListArchive(sc.job.store(), 1, [&](const ArchiveListedItem& it) {
            EXPECT_TRUE(it.vmsRecords) << it.path;
            EXPECT_EQ(it.recordProblem, "") << it.path;
            if (S_ISREG(it.header.h_mode)) {
                EXPECT_EQ(it.recordBytes, files.at(it.path.substr(src.size())).size()) << it.path;
            }
            ++listed;
        });
        ASSERT_FALSE(err.IsError()) << err.AsString(eErrorOutputOneLine);
        EXPECT_EQ(listed, files.size() + 2);

        nlohmann::json doc = sc.job.jobDoc({1}, PathComponents(src));
        fsrpeer::Outcome o = sc.job.run(doc);
        ASSERT_TRUE(o.success) << o.error;
        EXPECT_EQ(o.progress.failed, 0u);
        for (const auto& [name, content] : files) {
            const std::string at = sc.job.dest() + name;
            EXPECT_EQ(ReadAll(at), content) << at;
            struct stat st;
            ASSERT_EQ(::lstat(at.c_str(), &st), 0) << at;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << at;
            EXPECT_EQ(st.st_uid, ::getuid()) << at;
        }
        struct stat st;
        ASSERT_EQ(::lstat((sc.job.dest() + "/sub").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        sc.expectSentinelUnchanged();
    }
}

// Hand-made streams of OpenVMS items: records cut into 1-byte buffers are
// restored; a record that reaches past its item, or an item that ends inside
// a record, fails that item alone.
TEST(ClientRecordJobs, DamagedRecordsFailTheirItemOnly)
{
    struct Case {
        const char* label;
        std::string data;   // the item's data as the stream carries it
        size_t chunk;
        bool restored;
        std::string file;   // restored: its content
    } cases[] = {
        {"records in 1-byte buffers", frame({"ab", "", "cdef"}), 1, true, "abcdef"},
        {"a record longer than its buffer and its item", frame({"ok"}) + std::string("\xff\xff", 2) + "short", 65536,
         false, ""},
        {"bytes left at end of file", frame({"abc"}) + std::string("\x00", 1), 3, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Scene sc;
        const std::string P = sc.job.src();
        StreamBuilder s;
        ItemAttrs vms;
        vms.clientOSId = 49;
        vms.mode = 0100644;
        s.regularFile(P + "/good1", frame({"good ", "one\n"}), vms);
        s.fileHeader(MakeHeader(P + "/item", c.data.size(), vms));
        s.data(c.data, c.chunk);
        s.eof();
        s.regularFile(P + "/good2", frame({"good two\n"}), vms);
        sc.job.storeStream(1, s);
        // The listing finds the same fault the restore does.
        std::map<std::string, std::string> problems;
        ASSERT_FALSE(FsrListArchive(sc.job.store(), 1, [&](const ArchiveListedItem& it) {
                         problems[it.path.substr(P.size())] = it.recordProblem;
                     }).IsError());
        EXPECT_EQ(problems["/good1"], "");
        EXPECT_EQ(problems["/item"].empty(), c.restored) << problems["/item"];
        nlohmann::json doc = sc.job.jobDoc({1}, PathComponents(P));
        const long long jobId = doc["jobId"].get<long long>();
        fsrpeer::Outcome o = sc.job.run(doc);
        ASSERT_TRUE(o.success) << o.error;
        EXPECT_EQ(ReadAll(sc.job.dest() + "/good1"), "good one\n");
        EXPECT_EQ(ReadAll(sc.job.dest() + "/good2"), "good two\n");
        const std::string item = sc.job.dest() + "/item";
        if (c.restored) {
            EXPECT_EQ(ReadAll(item), c.file);
            EXPECT_EQ(sc.statusOf(jobId, item), kSucceeded) << sc.results(jobId);
        } else {
            EXPECT_EQ(o.progress.failed, 1u) << sc.results(jobId);
            EXPECT_EQ(sc.statusOf(jobId, item), kFailed) << sc.results(jobId);
            EXPECT_NE(::access(item.c_str(), F_OK), 0) << "a file of part of the records stayed";
        }
        sc.expectSentinelUnchanged();
    }
}

// ---- index-cache items ----

// An index-cache archive of src/db/cache.dat (owned by 1234:2345, with the
// given mode) and src/db/other.dat, and a job that selects the first by its
// recorded "/%CACHEDB%" path with three levels stripped.
namespace {

nlohmann::json indexCacheJob(Scene& sc, mode_t mode)
{
    const std::string src = sc.job.src();
    ::mkdir(src.c_str(), 0755);
    EXPECT_EQ(::mkdir((src + "/db").c_str(), 0755), 0);
    WriteFile(src + "/db/cache.dat", "cached index\n", mode);
    EXPECT_EQ(::chmod((src + "/db/cache.dat").c_str(), mode), 0);
    EXPECT_EQ(::chown((src + "/db/cache.dat").c_str(), 1234, 2345), 0);
    WriteFile(src + "/db/other.dat", "other\n", 0644);
    ArchiveCreateOptions opt;
    opt.roots = {src};
    opt.clientGuid = "%CACHEDB%";
    opt.indexPath = true;
    createArchive(sc.job, opt);

    const std::string recorded = "/%CACHEDB%" + src + "/db/cache.dat";
    nlohmann::json doc = sc.job.jobDoc({1}, 1, {recorded});
    doc["sourcePaths"] = {{{"path", recorded}, {"stripLevel", 3}}};
    return doc;
}

}  // namespace

// The source path names one file of the cache (its first three levels
// stripped); the directories the job makes for it take its owner and a mode
// derived from its own, never writable by others.
TEST(ClientRecordJobs, IndexCacheItemsOpenUnderTheirIndexPathAndSetTheAncestorsTheJobMade)
{
    if (!IsRoot())
        GTEST_SKIP() << "owners of restored directories need root";
    struct Case {
        const char* label;
        mode_t mode;
    } cases[] = {{"private file", 0640}, {"world-writable file", 0777}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Scene sc;
        nlohmann::json doc;
        ASSERT_NO_FATAL_FAILURE(doc = indexCacheJob(sc, c.mode));
        const long long jobId = doc["jobId"].get<long long>();
        fsrpeer::Outcome o = sc.job.run(doc);
        ASSERT_TRUE(o.success) << o.error;
        EXPECT_EQ(o.progress.failed, 0u) << sc.results(jobId);
        // The cache's own naming keeps what lies below the stripped levels.
        const std::string at = sc.job.dest() + "/src/db/cache.dat";
        EXPECT_EQ(ReadAll(at), "cached index\n") << sc.results(jobId);
        EXPECT_TRUE(sc.job.env().logged("Will delay open")) << "the item was not opened late";

        // Every directory between the destination and the file was made by
        // the job; the destination itself stood before and keeps its own.
        const uint32_t expected = FsRestoreFile::AncestorMode(c.mode);
        EXPECT_EQ(expected & 0002, 0u);
        for (const std::string& dir : {sc.job.dest() + "/src", sc.job.dest() + "/src/db"}) {
            struct stat st;
            ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
            EXPECT_EQ(st.st_mode & 07777, expected) << dir;
            EXPECT_EQ(st.st_uid, 1234u) << dir;
            EXPECT_EQ(st.st_gid, 2345u) << dir;
        }
        struct stat root;
        ASSERT_EQ(::lstat(sc.job.dest().c_str(), &root), 0);
        EXPECT_EQ(root.st_mode & 07777, 0755u);
        EXPECT_EQ(root.st_uid, ::getuid());
        sc.expectSentinelUnchanged();
    }
}

// A sync restore keeps the directories it makes as they come: the cache
// item's owner and mode are not carried up to its ancestors.
TEST(ClientRecordJobs, InASyncRestoreTheIndexCacheItemLeavesItsAncestorsAlone)
{
    if (!IsRoot())
        GTEST_SKIP() << "owners of restored directories need root";
    Scene sc;
    const std::string src = sc.job.src();
    nlohmann::json doc;
    ASSERT_NO_FATAL_FAILURE(doc = indexCacheJob(sc, 0640));
    doc["taskOptions"]["options"] = {
        {"0x1686915f", true},
        {"0x17f79268", false},
        {"0x5e93ea78", nlohmann::json::array({TMMsg::MapFilePath("/%CACHEDB%" + src, sc.job.dest() + "/src").toXml()})}};
    const long long jobId = doc["jobId"].get<long long>();
    fsrpeer::Outcome o = sc.job.run(doc);
    ASSERT_TRUE(o.success) << o.error;
    EXPECT_EQ(o.progress.failed, 0u) << sc.results(jobId);
    // The same place an ordinary restore of this item gives, where the
    // job's directories would take the item's owner.
    EXPECT_EQ(ReadAll(sc.job.dest() + "/src/db/cache.dat"), "cached index\n") << sc.results(jobId);
    for (const std::string& dir : {sc.job.dest() + "/src", sc.job.dest() + "/src/db"}) {
        struct stat st;
        ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_uid, ::getuid()) << dir;
        EXPECT_EQ(st.st_gid, ::getgid()) << dir;
        EXPECT_NE(st.st_mode & 07777, FsRestoreFile::AncestorMode(0640)) << dir;
    }
    sc.expectSentinelUnchanged();
}

// ---- Oracle items ----

namespace {

// The encoded name "ORA1:<db>:<file>:<block>:<length>:<name>", spelt out here.
std::string oraName(const std::string& name, const std::string& length = "")
{
    return "ORA1:FSRDB:4:8192:" + (length.empty() ? std::to_string(name.size()) : length) + ":" + name;
}

}  // namespace

// Oracle items between ordinary ones, in a stream built by hand: named by
// the decoder of this client when their name is our encoding, and failing
// alone, never written under their encoded name, when it is damaged. The
// double's names reach the naming rules with what our decoder never gives.
TEST(ClientRecordJobs, OracleItemsAreNamedByTheirEncodingAndFailAloneWhenItIsDamaged)
{
    using Name = std::function<std::string(const std::string& P)>;
    struct Case {
        const char* label;
        bool double_;          // the double installed, else the decoder of this client
        Name encoded;          // of the source path P
        std::string landsAt;   // below the destination; "" when the item fails
    } cases[] = {
        {"our encoding", false, [](const std::string& P) { return oraName(P + "/ora/users01.dbf"); },
         "/ora/users01.dbf"},
        {"our encoding, truncated", false,
         [](const std::string& P) {
             const std::string whole = oraName(P + "/ora/users01.dbf");
             return whole.substr(0, whole.size() - 4);
         },
         ""},
        {"our encoding, length one more", false,
         [](const std::string& P) {
             const std::string name = P + "/ora/users01.dbf";
             return oraName(name, std::to_string(name.size() + 1));
         },
         ""},
        {"our encoding, a control character", false,
         [](const std::string& P) { return oraName(P + "/ora/users\n01.dbf"); }, ""},
        {"our encoding, dot-dot", false, [](const std::string& P) { return oraName(P + "/../../etc/passwd"); }, ""},
        {"our encoding, relative", false, [](const std::string&) { return oraName("ora/users01.dbf"); }, ""},
        {"our encoding, bad block size", false,
         [](const std::string& P) { return "ORA1:FSRDB:4:8000:" + std::to_string(P.size() + 4) + ":" + P + "/ora"; },
         ""},
        {"not our encoding", false, [](const std::string& P) { return P + "/ora1"; }, ""},
        {"double: decoded", true, [](const std::string& P) { return "ENC:" + P + "/ora1"; }, "/ora1"},
        {"double: decodes to ../x", true, [](const std::string&) { return std::string("ENC:../x"); }, ""},
        {"double: decodes to P/../../x", true, [](const std::string& P) { return "ENC:" + P + "/../../x"; }, ""},
        {"double: decodes to /etc/x", true, [](const std::string&) { return std::string("ENC:/etc/x"); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.double_)
            SetOraDBInfoMaker([] { return std::make_unique<PrefixOraDecoder>(); });
        Scene sc;
        const std::string P = sc.job.src();
        const std::string encoded = c.encoded(P);
        StreamBuilder s;
        s.regularFile(P + "/good1", "good one\n");
        ItemAttrs oracle;
        oracle.platformFlags = kOracleItem;
        s.regularFile(encoded, "ORACLE DATA\n", oracle);
        s.regularFile(P + "/good2", "good two\n");
        sc.job.storeStream(1, s);
        nlohmann::json doc = sc.job.jobDoc({1}, PathComponents(P));
        const long long jobId = doc["jobId"].get<long long>();
        fsrpeer::Outcome o = sc.job.run(doc);
        SetOraDBInfoMaker(nullptr);
        ASSERT_TRUE(o.success) << o.error;
        EXPECT_EQ(ReadAll(sc.job.dest() + "/good1"), "good one\n");
        EXPECT_EQ(ReadAll(sc.job.dest() + "/good2"), "good two\n");
        std::vector<std::string> inDest;
        for (const auto& e : std::filesystem::recursive_directory_iterator(sc.job.dest()))
            inDest.push_back(e.path().string().substr(sc.job.dest().size()));
        std::sort(inDest.begin(), inDest.end());
        if (c.landsAt.empty()) {
            EXPECT_EQ(o.progress.failed, 1u) << sc.results(jobId);
            EXPECT_EQ(inDest, (std::vector<std::string>{"/good1", "/good2"}));
        } else {
            EXPECT_EQ(o.progress.failed, 0u) << sc.results(jobId);
            EXPECT_EQ(ReadAll(sc.job.dest() + c.landsAt), "ORACLE DATA\n");
        }
        if (!c.double_ && c.landsAt.empty()) {
            EXPECT_TRUE(sc.job.env().logged("does not decode"));
        }
        sc.expectSentinelUnchanged();
    }
}
