// Search-index items are named by the index library: a double plays the
// library here (no index server runs on this client), answering by the
// recorded path of the item.
#include "factory/FactoryTestSupport.h"
#include "control/FqnRestoreUNIX.h"
#include "harness/FileProbes.h"
#include "platform/apps/SolrIndexApi.h"
#include "objects/FsRestoreObject.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>

using namespace fsrtest;

namespace {

// What the library says about one recorded path.
struct Answer {
    // LeftOut still hands out a path, together with the skip flag, whereas LibraryError hands out
    // nothing but the error.
    enum Kind { Resolved, LibraryError, LeftOut } kind = Resolved;
    std::string inPlace;    // the file's path on this machine
    std::string outOfPlace; // below the destination ("{dest}" is replaced)
    uint32_t cloudKind = 1; // 0: the cloud detail cannot be parsed
};

// Stands in for the index database of the job. It answers from a fixed map, so the same recorded
// path gives the same answer however often the engine asks.
class SolrDouble : public CSolrCloudApi {
public:
    explicit SolrDouble(std::map<std::string, Answer> answers, std::string dest)
        : m_answers(std::move(answers)), m_dest(std::move(dest))
    {
    }
    CYbError GetInPlaceRestorePath(const std::string& recorded, std::string& actual, bool& skip) override
    {
        // A path that is not in the map is answered like a LibraryError entry, so a test can
        // provoke 0x57 without listing the path.
        const Answer* a = find(recorded);
        if (a == nullptr || a->kind == Answer::LibraryError)
            return FXErrorUtil::ErrorWin32(FXLOC, 0x57, "not a recorded path [%s]", recorded.c_str());
        // The path is filled in even when the item is to be skipped, so an engine that overlooked
        // the flag would name the item and miss the expected throw.
        actual = a->inPlace;
        skip = a->kind == Answer::LeftOut;
        return CYbError::Success();
    }
    CYbError GetOutOfPlaceRestorePath(const std::string& recorded, const std::string& destDir, std::string& path,
                                      bool& skip) override
    {
        const Answer* a = find(recorded);
        if (a == nullptr || a->kind == Answer::LibraryError)
            return FXErrorUtil::ErrorWin32(FXLOC, 0x57, "not a recorded path [%s]", recorded.c_str());
        // Checks the caller as well: the engine has to pass on the job's destination unchanged.
        EXPECT_EQ(destDir, m_dest);
        path = a->outOfPlace;
        // The 6 below is the length of "{dest}". With the destination /d, "{dest}/idx/f" becomes
        // "/d/idx/f"; an answer without the mark, such as "/etc/elsewhere", passes unchanged and
        // so can point outside the destination.
        const size_t at = path.find("{dest}");
        if (at != std::string::npos)
            path.replace(at, 6, destDir);
        skip = a->kind == Answer::LeftOut;
        return CYbError::Success();
    }
    void SetNodeHostName(const std::string&) override {}
    CYbError PopulateCollectionsInfo(const std::string&) override { return CYbError::Success(); }

    // The pointer leads into the map, which is not changed after construction, so it stays valid
    // as long as the double lives.
    const Answer* find(const std::string& recorded) const
    {
        auto it = m_answers.find(recorded);
        return it == m_answers.end() ? nullptr : &it->second;
    }

private:
    std::map<std::string, Answer> m_answers;
    std::string m_dest;
};

// The library double hands out the one database it was given and parses the cloud detail from the
// same answers, so path and detail of an item cannot disagree.
class CloudDetailDouble : public SolrIndexLibrary {
public:
    explicit CloudDetailDouble(std::shared_ptr<SolrDouble> db) : m_db(std::move(db)) {}
    std::shared_ptr<CSolrCloudApi> CreateCloudApi(uint64_t, ZBJobCtrlClient*, CYbError&) override { return m_db; }
    std::shared_ptr<CSolrIndexApi> CreateIndexApi(uint64_t, ZBJobCtrlClient*, CYbError& e) override
    {
        e = FXErrorUtil::ErrorWin32(FXLOC, 0xe, "no index in this double");
        return nullptr;
    }
    CYbError ParseCloudDummyFilePath(const std::string& recorded, bool& skip, uint32_t& kind) override
    {
        const Answer* a = m_db->find(recorded);
        // Kind 0 fails only this parse; the path lookups still work for such an entry. That is how
        // "/dummy/cloudbad" can be named in place once the troubleshooting bit is set.
        if (a == nullptr || a->cloudKind == 0)
            return FXErrorUtil::ErrorWin32(FXLOC, 0x57, "no cloud detail in [%s]", recorded.c_str());
        kind = a->cloudKind;
        skip = a->kind == Answer::LeftOut;
        return CYbError::Success();
    }
    CYbError ParseDummyFilePath(const std::string&, bool, uint32_t&) override
    {
        // An unexpected call comes back as an error, not as a plausible answer.
        return FXErrorUtil::ErrorWin32(FXLOC, 0x57, "not used here");
    }

private:
    std::shared_ptr<SolrDouble> m_db;
};

// This is bit 40, so it needs the 64-bit flags field and would be lost in a 32-bit one.
constexpr uint64_t kTroubleshooting = 0x10000000000ull;
// The files on disk are dated 100 seconds to either side of this time, so whole seconds are enough
// to tell newer from older.
constexpr uint32_t kHeaderTime = 1700000000;

void setTimes(const std::string& path, time_t when, bool link = false)
{
    struct timespec t[2] = {{when, 0}, {when, 0}};
    // Both times get the same value. Without the no-follow flag the call would go through a link
    // and change the file it points to.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, link ? AT_SYMLINK_NOFOLLOW : 0), 0) << path;
}

TEST(SolrNaming, NamesEveryItemThroughTheIndexLibrary)
{
    TempDir dir;
    const std::string live = dir.sub("live");
    const std::string dest = dir.sub("dest");
    ::mkdir(live.c_str(), 0755);
    ::mkdir(dest.c_str(), 0755);
    // The unnamed stream is closed at the end of this statement. With a stream still open, a later
    // flush would overwrite the time set on the next line.
    std::ofstream(live + "/newer") << "n";
    setTimes(live + "/newer", kHeaderTime + 100);
    std::ofstream(live + "/older") << "o";
    setTimes(live + "/older", kHeaderTime - 100);
    // A link whose own time is old, to a newer file: the link is what stands there.
    ASSERT_EQ(::symlink((live + "/newer").c_str(), (live + "/linked").c_str()), 0);
    // Only the link gets the old time; its target stays 100 seconds newer than the header.
    // Following the link would therefore turn the expected Named into a throw.
    setTimes(live + "/linked", kHeaderTime - 100, true);

    // One map serves all the cases, so each entry carries an answer for both directions.
    // "/dummy/escape" climbs out in both, while "/dummy/elsewhere" has no dot-dot and fails only
    // the check against the destination.
    const std::map<std::string, Answer> answers = {
        {"/dummy/resolved", {Answer::Resolved, live + "/f", "{dest}/idx/f", 1}},
        {"/dummy/error", {Answer::LibraryError, "", "", 1}},
        {"/dummy/skip", {Answer::LeftOut, live + "/s", "{dest}/idx/s", 1}},
        {"/dummy/newer", {Answer::Resolved, live + "/newer", "{dest}/idx/newer", 4}},
        {"/dummy/older", {Answer::Resolved, live + "/older", "{dest}/idx/older", 4}},
        {"/dummy/linked", {Answer::Resolved, live + "/linked", "{dest}/idx/linked", 4}},
        {"/dummy/cloudbad", {Answer::Resolved, live + "/cb", "{dest}/idx/cb", 0}},
        {"/dummy/escape", {Answer::Resolved, live + "/../../etc/x", "{dest}/../outside", 1}},
        {"/dummy/elsewhere", {Answer::Resolved, live + "/e", "/etc/elsewhere", 1}},
        {"C:\\ts\\../../../etc/y", {Answer::LibraryError, "", "", 1}},
    };

    // Named: an object is made. Error: no object, and the factory holds the code. Thrown: an
    // exception carries the code, as for left-out items, refused paths and kept newer files.
    enum Outcome { Named, Error, Thrown };
    // The drive path "C:\win\f.txt" is not in the map, so the double could only answer with an
    // error. The name expected for it is built without the library: the part behind "C:\" goes
    // below "Troubleshooting" with its backslash kept.
    struct Case {
        const char* label;
        bool outOfPlace, cloud, overwrite;
        std::string recorded;
        uint64_t flags;
        Outcome outcome;
        std::string name; // Named: the two destination names
        uint32_t code;    // Error: the library's value; Thrown: the job error code
    } cases[] = {
        // in place, single node
        {"in/index/resolved", false, false, false, "/dummy/resolved", 0, Named, live + "/f", 0},
        {"in/index/library error", false, false, false, "/dummy/error", 0, Error, "", 0x57},
        {"in/index/library error, troubleshooting", false, false, false, "/dummy/error", kTroubleshooting, Named,
         "/dummy/error", 0},
        {"in/index/left out", false, false, false, "/dummy/skip", 0, Thrown, "", 0x1700005b},
        {"in/index/kind 4 newer is no cloud matter", false, false, true, "/dummy/newer", 0, Named, live + "/newer",
         0},
        {"in/index/dot-dot", false, false, false, "/dummy/escape", 0, Thrown, "", 0x1700002e},
        // in place, cloud
        {"in/cloud/resolved", false, true, false, "/dummy/resolved", 0, Named, live + "/f", 0},
        {"in/cloud/library error", false, true, false, "/dummy/error", 0, Error, "", 0x57},
        {"in/cloud/left out", false, true, false, "/dummy/skip", 0, Thrown, "", 0x1700005b},
        {"in/cloud/kind 4 newer, overwrite", false, true, true, "/dummy/newer", 0, Thrown, "", 0x17000040},
        {"in/cloud/kind 4 newer, no overwrite", false, true, false, "/dummy/newer", 0, Named, live + "/newer", 0},
        {"in/cloud/kind 4 older, overwrite", false, true, true, "/dummy/older", 0, Named, live + "/older", 0},
        {"in/cloud/kind 4 link, own time", false, true, true, "/dummy/linked", 0, Named, live + "/linked", 0},
        {"in/cloud/detail unparsed", false, true, false, "/dummy/cloudbad", 0, Error, "", 0x57},
        {"in/cloud/detail unparsed, troubleshooting", false, true, false, "/dummy/cloudbad", kTroubleshooting, Named,
         live + "/cb", 0},
        {"in/cloud/dot-dot", false, true, false, "/dummy/escape", 0, Thrown, "", 0x1700002e},
        // out of place, single node
        {"out/index/resolved", true, false, false, "/dummy/resolved", 0, Named, dest + "/idx/f", 0},
        {"out/index/library error", true, false, false, "/dummy/error", 0, Error, "", 0x57},
        {"out/index/library error, troubleshooting bit", true, false, false, "/dummy/error", kTroubleshooting, Error,
         "", 0x57},
        {"out/index/left out", true, false, false, "/dummy/skip", 0, Thrown, "", 0x1700005b},
        {"out/index/dot-dot", true, false, false, "/dummy/escape", 0, Thrown, "", 0x1700002e},
        {"out/index/outside the destination", true, false, false, "/dummy/elsewhere", 0, Thrown, "", 0x1700002e},
        {"out/index/windows drive path", true, false, false, "C:\\win\\f.txt", 0, Named,
         dest + "/Troubleshooting/win\\f.txt", 0},
        {"out/index/windows drive path, dot-dot", true, false, false, "C:\\ts\\../../../etc/y", 0, Thrown, "",
         0x1700002e},
        // out of place, cloud: the ordinary names stand (what lies below the
        // source path "/dummy" goes below the destination)
        {"out/cloud/resolved", true, true, false, "/dummy/resolved", 0, Named, dest + "/resolved", 0},
        {"out/cloud/library error", true, true, false, "/dummy/error", 0, Named, dest + "/error", 0},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        uint64_t options = c.overwrite ? static_cast<uint64_t>(FSR_OPT_UNCONDITIONAL_OVERWRITE) : 0;
        if (c.outOfPlace)
            options |= FSR_OPT_OUT_OF_PLACE;
        std::unique_ptr<FqnRestore> session = MakeSession(81, 29, c.outOfPlace ? dest : "", options, 1);
        // Type 2 makes the session a cloud restore and type 1 a single-node one; the check after
        // it makes sure the string was really understood that way.
        ASSERT_FALSE(session->getUnix()
                         ->ParseInitDataReservedString(c.cloud ? "DistributedRestore=1;SolrIndexRestoreType=2"
                                                               : "DistributedRestore=1;SolrIndexRestoreType=1")
                         .IsError());
        ASSERT_EQ(session->IsSolrCloudRestore(), c.cloud);
        // In place there is no destination, so the double expects an empty one.
        auto db = std::make_shared<SolrDouble>(answers, c.outOfPlace ? dest : "");
        std::shared_ptr<IDBBackup> asBackup = db;
        session->SetSolrIndexDB(asBackup);
        // The library is set for the whole process, not for the session, so every case installs
        // its own double and takes it away at the end.
        SetSolrIndexLibrary(std::make_shared<CloudDetailDouble>(db));
        auto factory = MakeFactory({{"/dummy", 0}, {"C:", 0}}, c.outOfPlace ? dest : "", options, session.get());

        // A directory item: its object is made without touching the disk.
        KJFileHeader hdr = MakeItem(c.recorded, 040755);
        // The troubleshooting bit travels with the item, not with the job options.
        hdr.h_platform_flags = c.flags;
        // Kind 4 compares this time with the file on disk, in a cloud restore with overwrite.
        // "newer" stands at 1700000100 against 1700000000, so it is kept and the item throws;
        // "older" and the link stand at 1699999900 and are named.
        hdr.h_mtime = kHeaderTime;
        try {
            std::unique_ptr<FsRestoreObject> object(factory->createRestoreObject(&hdr, 0));
            ASSERT_NE(c.outcome, Thrown) << "nothing was thrown";
            if (c.outcome == Error) {
                EXPECT_EQ(object, nullptr);
                // The factory reports one general code for every naming failure. The library's own
                // value shows only in the result of the naming step, so that step is called once
                // more on its own.
                EXPECT_EQ(factory->getErrCode(), 0x1700002du);
                const CYbError err = factory->processSolrDBFileHeader(hdr);
                EXPECT_TRUE(FXErrorUtil::IsWin32(err, static_cast<int>(c.code))) << err.AsString();
            } else {
                EXPECT_NE(object, nullptr);
                // Both names have to agree, since a restore that reads one and writes by the other
                // would end up in two places.
                EXPECT_EQ(factory->getFilenameA(), c.name);
                EXPECT_EQ(factory->getFilename(), c.name);
            }
        } catch (const ClExceptError& e) {
            EXPECT_EQ(c.outcome, Thrown);
            EXPECT_EQ(static_cast<uint32_t>(e.getErrCode()), c.code);
        }
        // The header handed over was a copy.
        EXPECT_EQ(std::string(hdr.h_filename), c.recorded);
        // Without this the double and its answers would stay installed for whatever test runs
        // next.
        SetSolrIndexLibrary(nullptr);
    }
}

// Through the object creation: the recorded path stays in the caller's
// header, a path the library cannot resolve fails the item with its own code.
TEST(SolrNaming, ObjectCreationKeepsTheHeaderAndFailsUnresolvedItems)
{
    TempDir dir;
    const std::string live = dir.sub("live");
    std::unique_ptr<FqnRestore> session = MakeSession(82, 29, "", 0, 1);
    ASSERT_FALSE(session->getUnix()->ParseInitDataReservedString("DistributedRestore=1;SolrIndexRestoreType=1").IsError());
    // The map knows a single path, so every other recorded path is a library error.
    auto db = std::make_shared<SolrDouble>(std::map<std::string, Answer>{{"/dummy/dir", {Answer::Resolved, live + "/d", "", 1}}},
                                           "");
    std::shared_ptr<IDBBackup> asBackup = db;
    session->SetSolrIndexDB(asBackup);
    auto factory = MakeFactory({{"/", 0}}, "", 0, session.get());

    KJFileHeader dirItem = MakeItem("/dummy/dir", 040755);
    std::unique_ptr<FsRestoreObject> object(factory->createRestoreObject(&dirItem, 0));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(factory->getFilenameA(), live + "/d");
    EXPECT_STREQ(dirItem.h_filename, "/dummy/dir");

    // Creation returns null here and does not throw, so the caller has to look at the factory's
    // code to learn why.
    KJFileHeader unknown = MakeItem("/dummy/unknown", 0100644);
    EXPECT_EQ(factory->createRestoreObject(&unknown, 0), nullptr);
    EXPECT_EQ(factory->getErrCode(), 0x1700002du);

    // Without the job's database nothing can be named.
    std::shared_ptr<IDBBackup> none;
    // An empty pointer takes the database away from the running session, and the factory made
    // earlier has to notice it.
    session->SetSolrIndexDB(none);
    // This is the path that was resolved above, so the missing database is the only thing that can
    // fail it.
    KJFileHeader orphan = MakeItem("/dummy/dir", 040755);
    EXPECT_EQ(factory->createRestoreObject(&orphan, 0), nullptr);
    EXPECT_EQ(factory->getErrCode(), 0x1700002du);
    const CYbError err = factory->processSolrDBFileHeader(orphan);
    // The job code is the same as for the unknown path. Only the inner value tells the two apart:
    // 0x306 for no database, 0x57 for a path the library refuses.
    EXPECT_TRUE(FXErrorUtil::IsWin32(err, 0x306)) << err.AsString();
}

} // namespace
