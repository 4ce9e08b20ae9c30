// The session's steps for a restore through a proxy client, against a
// scripted controlling peer and a scripted IBM i client that the session's
// channel really launches and accepts over its Unix socket.
#include "harness/FileProbes.h"
#include "harness/SessionHarness.h"
#include "platform/proxy/ProxyFraming.h"
#include "platform/proxy/ProxyRestoreLocal.h"
#include "platform/proxy/IbmiClient.h"
#include "platform/records/StoreResults.h"
#include "platform/records/ZBPlatformInfo.h"
#include "session/FqnRestore.h"
#include "session/ProxySteps.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>

using namespace std::chrono_literals;
using fsrtest::SessionRun;
using fsrtest::TestEnvironment;

namespace {

// Stands in for the IBM i client: records what the engine sends and, at
// job complete, reports the scripted statuses and answer.
class ScriptedClient {
public:
    // Sent in this order when job complete arrives. The serving thread reads it without the lock,
    // so a test fills it before it starts the job.
    std::vector<ProxyMessage> statuses;
    // Goes out as the status of the job-complete acknowledgement. Like the statuses, it is set
    // before the job starts.
    int32_t answer = 0;

    ScriptedClient() : m_root("")
    {
        // Launches no process: the client's side runs on a thread of the test itself, and the
        // test's own process id is handed back as the client's. The launcher captures this object,
        // so it must be taken out again before the object goes.
        SetProxyClientLauncher([this](const std::string& path, pid_t& pid, std::string&) {
            m_done = std::async(std::launch::async, [this, path] { serve(path); });
            pid = ::getpid();
            ++launches;
            return true;
        });
    }
    ~ScriptedClient()
    {
        // Taken out first so that no new serve() can start; then the running one is waited for, as
        // it still uses the members. The wait ends when serve() has answered job complete or a
        // read has failed.
        SetProxyClientLauncher(nullptr);
        if (m_done.valid())
            m_done.wait();
    }
    // Returns a copy made under the lock, since serve() may still be appending. Pointers that
    // Find() gives point into that copy, so a test that keeps one must keep the list too.
    std::vector<ProxyMessage> received()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_received;
    }
    int launches = 0;

private:
    // Plays the client's side of one connection: connects, says hello, records each message, and
    // on job complete sends the scripted statuses and the acknowledgement, then closes.
    void serve(const std::string& path)
    {
        std::string error;
        int fd = ConnectIbmiClient(path, error);
        if (fd < 0)
            return;
        // The hello with the protocol version goes out before anything is read.
        ProxyMessage hello;
        hello.kind = ProxyKind::Hello;
        hello.number = kProxyProtocolVersion;
        WriteProxyMessage(fd, hello);
        for (;;) {
            ProxyMessage m;
            // Any result but Ok ends the loop, so a connection closed early lets the thread finish
            // and the destructor's wait return.
            if (ReadProxyMessage(fd, m, error) != ProxyReadResult::Ok)
                break;
            {
                // Held only for the append, not across socket reads and writes, so received() does
                // not wait on the peer.
                std::lock_guard<std::mutex> g(m_lock);
                m_received.push_back(m);
            }
            if (m.kind == ProxyKind::JobComplete) {
                // The statuses go before the acknowledgement, which is the last message before the
                // socket closes.
                for (const ProxyMessage& s : statuses)
                    WriteProxyMessage(fd, s);
                ProxyMessage ack;
                ack.kind = ProxyKind::JobCompleteAck;
                ack.status = answer;
                WriteProxyMessage(fd, ack);
                break;
            }
        }
        ::close(fd);
    }

    std::string m_root;
    // Guards m_received, which the serving thread fills and the test's thread copies.
    std::mutex m_lock;
    std::vector<ProxyMessage> m_received;
    // Comes from std::async, so replacing it blocks until the earlier task ends: a second launch
    // would wait for the first serve() to return.
    std::future<void> m_done;
};

ProxyMessage Status(const std::string& name, int32_t status)
{
    ProxyMessage m;
    m.kind = ProxyKind::FileStatus;
    m.name = name;
    m.status = status;
    m.size = 5;
    return m;
}

std::vector<std::string> Lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

FSRInitData ProxyInit(long long jobId, char* dest)
{
    FSRInitData init = fsrtest::MakeInitData(jobId);
    init.destMachine = dest;
    return init;
}

// Only the archive id differs between calls, so two opens with different ids stand for two
// archives of the same job.
bool OpenArchive(SessionRun& run, uint64_t archiveId)
{
    FSROpenArchive open;
    open.archiveFirstId = 2;
    open.archiveGroupId = 1;
    open.archiveId = archiveId;
    open.copyId = 1;
    return run.peer().send(FSR_MSG_OPEN_ARCHIVE, &open, sizeof open);
}

// Gives the first match, or null if there is none. The pointer is good only as long as the list
// passed in.
const ProxyMessage* Find(const std::vector<ProxyMessage>& list, ProxyKind kind)
{
    for (const ProxyMessage& m : list)
        if (m.kind == kind)
            return &m;
    return nullptr;
}

TEST(ProxySteps, StartUpLaunchesAndAcceptsTheClient)
{
    TestEnvironment env;
    ScriptedClient client;
    SessionRun run;
    run.session().m_proxyClientDestination = true;
    // The part before the first star is the host to connect to, as the log line checked below
    // shows.
    char dest[] = "localhost*ibmi-host*2*3";
    ASSERT_TRUE(run.startJob(ProxyInit(4711, dest)));
    EXPECT_TRUE(run.session().IsProxyRestoreMode());
    EXPECT_EQ(1, client.launches);
    EXPECT_TRUE(env.logged("Creating proxy connection to [localhost]"));
    ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
    ASSERT_TRUE(run.finished());
    // The list is a temporary here, so the pointer is only compared with null and not kept.
    EXPECT_NE(nullptr, Find(client.received(), ProxyKind::JobComplete));
}

TEST(ProxySteps, UnreachableClientFailsStartUp)
{
    TestEnvironment env;
    ScriptedClient client;
    SessionRun run;
    run.session().m_proxyClientDestination = true;
    // Names under .example are reserved and belong to no real host. Start-up must fail before the
    // launcher is called, hence the zero launches below.
    char dest[] = "ibmi.elsewhere.example*ibmi*2*3";
    EXPECT_FALSE(run.startJob(ProxyInit(4711, dest)));
    EXPECT_EQ(0, client.launches);
}

TEST(ProxySteps, WithoutProxyDestinationNothingIsLaunched)
{
    TestEnvironment env;
    ScriptedClient client;
    SessionRun run;
    // The same form of destination as in the proxy tests, but m_proxyClientDestination is not set:
    // the text alone must not switch the session to proxy mode.
    char dest[] = "localhost*ibmi*2*3";
    ASSERT_TRUE(run.startJob(ProxyInit(4711, dest)));
    EXPECT_FALSE(run.session().IsProxyRestoreMode());
    EXPECT_EQ(0, client.launches);
    ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
    ASSERT_TRUE(run.finished());
}

// Job start at the first open: the factory's overwrite settings, the
// overrides from the job's task options, and the source filters; once only.
TEST(ProxySteps, JobStartCarriesSettingsAndFiltersOnce)
{
    TestEnvironment env;
    // Two of the three overrides are given. The blanks and the carriage return around the first
    // value test the trimming.
    env.taskOptions(4711, {{"options", {{"0x49424d01", "  *ALL \r"}, {"0x49424d03", "IASP9"}}}});
    ScriptedClient client;
    SessionRun run;
    run.session().m_proxyClientDestination = true;
    char dest[] = "localhost*ibmi*2*3";
    ASSERT_TRUE(run.startJob(ProxyInit(4711, dest)));
    ASSERT_TRUE(run.peer().sendSetParams("/QSYS.LIB/B.LIB", 1, 0x8 | 0x4));
    ASSERT_TRUE(run.peer().sendSrcPath(0, 0, "/QSYS.LIB/A.LIB/F.FILE"));
    // Two opens in one job; the count below must still find a single job start.
    ASSERT_TRUE(OpenArchive(run, 901));
    ASSERT_TRUE(OpenArchive(run, 902));
    ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
    ASSERT_TRUE(run.finished());

    const std::vector<ProxyMessage> got = client.received();
    size_t starts = 0;
    for (const ProxyMessage& m : got)
        starts += m.kind == ProxyKind::JobStart;
    EXPECT_EQ(1u, starts);
    const ProxyMessage* start = Find(got, ProxyKind::JobStart);
    ASSERT_NE(nullptr, start);
    EXPECT_EQ(4711u, start->jobId);
    // From "  *ALL \r" the leading blanks and the carriage return go, but the blank before the
    // carriage return stays.
    EXPECT_EQ("*ALL ", start->mbrFlag);
    // No task option gives this one, so it stays empty.
    EXPECT_EQ("", start->objectDiffFlag);
    EXPECT_EQ("IASP9", start->targetASP);
    // 0x8 and 0x4 from the set-parameters message make 0xC. The mask leaves other bits out of the
    // check.
    EXPECT_EQ(0xCu, start->restoreOptions & 0xC);
    const ProxyMessage* filters = Find(got, ProxyKind::SourceFilters);
    ASSERT_NE(nullptr, filters);
    ASSERT_EQ(1u, filters->filters.size());
    EXPECT_EQ("/QSYS.LIB/A.LIB/F.FILE", filters->filters[0].first);
    // Strip level 2 keeps F.FILE below the destination library.
    EXPECT_EQ("/QSYS.LIB/B.LIB/F.FILE", filters->filters[0].second);
}

// Override files in /tmp are never read; the agent directory's count only
// when they are root's and not writable by others.
TEST(ProxySteps, OverrideFilesOnlyFromTheAgentDirectory)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own the planted files";
    TestEnvironment env;
    const std::string agent = ZBPI_Base::getAgentDirectory();
    // Made explicitly, as the override files are written into it before a session runs.
    ZBPI_Base::createDirectories(agent);
    // What a local user could plant.
    auto planted = std::make_unique<fsrtest::PlantedTmpOverrides>();
    // Only the first line counts, and its tab and blanks are trimmed, giving "*COMPATIBLE".
    std::ofstream(agent + "/ObjectDiffFlag") << "\t*COMPATIBLE  \n*IGNORED\n";
    ::chmod((agent + "/ObjectDiffFlag").c_str(), 0644);
    // Mode 0666 lets others write, so this file must be passed over: the target stays empty and
    // the log says so.
    std::ofstream(agent + "/TargetASP") << "WRITABLE\n";
    ::chmod((agent + "/TargetASP").c_str(), 0666);

    ScriptedClient client;
    {
        // The block ends the session before the planted files are removed, so they stand for the
        // whole of its run.
        SessionRun run;
        run.session().m_proxyClientDestination = true;
        char dest[] = "localhost*ibmi*2*3";
        ASSERT_TRUE(run.startJob(ProxyInit(4711, dest)));
        ASSERT_TRUE(run.peer().sendSetParams("/QSYS.LIB/B.LIB", 1, 0x8));
        ASSERT_TRUE(run.peer().sendSrcPath(0, 0, "/QSYS.LIB/A.LIB"));
        ASSERT_TRUE(OpenArchive(run, 901));
        ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
        ASSERT_TRUE(run.finished());
    }
    planted.reset();
    const std::vector<ProxyMessage> got = client.received();
    const ProxyMessage* start = Find(got, ProxyKind::JobStart);
    ASSERT_NE(nullptr, start);
    // The agent directory has no file for this flag, so it must stay empty whatever stands in
    // /tmp.
    EXPECT_EQ("", start->mbrFlag);
    EXPECT_EQ("*COMPATIBLE", start->objectDiffFlag);
    EXPECT_EQ("", start->targetASP);
    EXPECT_TRUE(env.logged("Ignoring the proxy override file"));
}

TEST(ProxySteps, ClientStatusesBecomeEscapedResultsLines)
{
    TestEnvironment env;
    ScriptedClient client;
    // The second name holds a newline. Written as it is, it would start a results line of its own
    // reading "forged 0".
    client.statuses = {Status("/QSYS.LIB/A.LIB/GOOD.FILE", 0), Status("/QSYS.LIB/A.LIB/BAD\nforged 0", 2)};
    const long long jobId = 4711;
    SessionRun run;
    run.session().m_proxyClientDestination = true;
    char dest[] = "localhost*ibmi*2*3";
    ASSERT_TRUE(run.startJob(ProxyInit(jobId, dest)));
    // Per-item results lines are on (0x20).
    ASSERT_TRUE(run.peer().sendSetParams("/QSYS.LIB/B.LIB", 1, 0x8 | 0x20));
    ASSERT_TRUE(run.peer().sendSrcPath(0, 0, "/QSYS.LIB/A.LIB"));
    ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
    ASSERT_TRUE(run.finished());

    const std::vector<std::string> lines = Lines(StoreResults::JobDirectory(2, jobId) + "restore.out");
    size_t good = 0, bad = 0;
    for (const std::string& l : lines) {
        good += l.find("GOOD.FILE") != std::string::npos;
        bad += l.find("BAD") != std::string::npos;
        // find() gives 0 only when the line begins with the word. An escaped name has it further
        // along the line, and other lines give npos; both pass.
        EXPECT_NE(0u, l.find("forged")) << "a name forged a line";
    }
    // One line per status: the name with the newline must neither vanish nor be split.
    EXPECT_EQ(1u, good);
    EXPECT_EQ(1u, bad);
}

// A full disk at the client ends the process as a local one does; the
// exit code tells that end (0) from a job that went on (99).
TEST(ProxyStepsDeathTest, DiskFullAtTheClientEndsTheProcess)
{
    // The body starts threads, so the child runs the test binary afresh instead of carrying on
    // from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The client answers job complete with 28, and the exit delay is set to 0 so the child ends at
    // once. A start or send that fails also reaches _exit(99), so it cannot pass for the disk-full
    // end. _exit skips the stdio buffers, hence the flush before it.
    EXPECT_EXIT(
        {
            TestEnvironment env;
            FqnRestore::setDiskFullExitDelayForTesting(0);
            ScriptedClient client;
            client.answer = 28;
            SessionRun run;
            run.session().m_proxyClientDestination = true;
            char dest[] = "localhost*ibmi-host*2*3";
            if (run.startJob(ProxyInit(4711, dest)) && run.peer().send(FSR_MSG_RESTORE_END))
                run.finished();
            std::fflush(nullptr);
            ::_exit(99);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ProxyOverrides, FileRules)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own the files";
    fsrtest::TempDir dir;
    struct Case {
        const char* label;
        const char* content;
        mode_t mode;
        uid_t owner;
        bool link;
        bool used;
        const char* value;
    };
    // One byte over the limit. It must outlive the table, which keeps only a pointer to its text.
    const std::string big(kMaxProxyOverrideFile + 1, 'x');
    // In the second row the first line is "  word \r": trimming at the end takes the carriage
    // return and stops, leaving "word ". In the third row no carriage return is there, so the
    // trailing tab and blank go.
    const Case cases[] = {
        {"plain", "*ALL\n", 0644, 0, false, true, "*ALL"},
        {"blanks then carriage return", "  word \r\nnext\n", 0600, 0, false, true, "word "},
        {"blanks around", " \tword\t ", 0600, 0, false, true, "word"},
        {"empty", "", 0600, 0, false, true, ""},
        {"group writable", "x\n", 0664, 0, false, false, nullptr},
        {"other writable", "x\n", 0646, 0, false, false, nullptr},
        {"not root's", "x\n", 0644, 1, false, false, nullptr},
        {"too large", big.c_str(), 0644, 0, false, false, nullptr},
        {"link to a root file", "x\n", 0644, 0, true, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string target = dir.sub("target");
        const std::string name = dir.sub("Flag");
        ::unlink(name.c_str());
        ::unlink(target.c_str());
        // For the link case the content, mode and owner go to the target, which meets the rules by
        // itself, so only the link can be the cause of the refusal.
        const std::string file = c.link ? target : name;
        std::ofstream(file) << c.content;
        // Set explicitly because the mode at creation depends on the process's umask.
        ASSERT_EQ(0, ::chmod(file.c_str(), c.mode));
        ASSERT_EQ(0, ::chown(file.c_str(), c.owner, 0));
        if (c.link) {
            ASSERT_EQ(0, ::symlink(target.c_str(), name.c_str()));
        }
        // A marker, so that the empty file's "" is seen to be really stored and not just left
        // over.
        std::string value = "unset";
        std::string why;
        EXPECT_EQ(c.used, ReadProxyOverrideFile(dir.path(), "Flag", value, why)) << why;
        if (c.used) {
            EXPECT_EQ(c.value, value);
        } else {
            // A file that is there but refused must give a reason, unlike a missing one.
            EXPECT_FALSE(why.empty());
        }
    }
    // A missing file is the ordinary case: false as for a refused file, but with no reason given,
    // so a caller can tell the two apart.
    std::string value, why;
    EXPECT_FALSE(ReadProxyOverrideFile(dir.path(), "Missing", value, why));
    EXPECT_TRUE(why.empty());
}

// Strip levels of IBM i paths restored to a proxy client.
TEST(ProxyStripLevels, Table)
{
    struct Case {
        const char* dest;
        const char* path;
        uint64_t given;
        uint64_t expected;
    };
    // In each row but the last the given level differs from the expected one, so handing it back
    // unchanged would fail. In the first row 5 becomes 2: QSYS.LIB and A.LIB are dropped and
    // F.FILE remains. In the last row 4 must come back as 4.
    const Case cases[] = {
        // Into a library: the library level goes, the object stays.
        {"/QSYS.LIB/B.LIB", "/QSYS.LIB/A.LIB/F.FILE", 5, 2},
        {"/QSYS.LIB/B.LIB", "/QSYS.LIB/A.LIB/F.FILE/M.MBR", 0, 2},
        // Into the library system: a library keeps its name; below a
        // library, the first valid destination is passed over once.
        {"/QSYS.LIB", "/QSYS.LIB/A.LIB", 0, 1},
        {"/QSYS.LIB", "/QSYS.LIB/A.LIB/F.FILE", 0, 2},
        // An object not in a library, into the library system: one level more.
        {"/QSYS.LIB", "/QSYS.LIB/F.FILE", 0, 2},
        // To the root: the whole path stays.
        {"/", "/QSYS.LIB/A.LIB/F.FILE", 3, 0},
        {"/", "/IASP1/QSYS.LIB/A.LIB", 3, 0},
        // A destination that is not a library: 1 for a storage-pool path, else 0.
        {"/home/restore", "/IASP1/QSYS.LIB/A.LIB", 4, 1},
        {"/home/restore", "/QSYS.LIB/A.LIB", 4, 0},
        // Neither side a library-system path: unchanged.
        {"/home/restore", "/data/file", 4, 4},
    };
    // Never started: the level is worked out from the arguments, so one session serves all the
    // rows.
    FqnRestore session;
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, session.proxyClientStripLevel(c.path, c.dest, c.given)) << c.dest << " " << c.path;
}

} // namespace
