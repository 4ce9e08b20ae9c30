// Items of a job whose destination is a proxy client, through the stream
// handlers and the real Unix factory: the link names of pre-headers and
// link-path headers go to the channel, and the client's reports are the
// items' results lines. Against a recording channel where the calls and
// texts matter, and against the real IBM i client over a socket pair where
// what ends up on the client's side matters.
#include "harness/AcceptingProxy.h"
#include "stream/StreamRig.h"

#include "factory/FsRestoreUnixObjectsFactory.h"
#include "objects/FsRestoreUnixObject.h"
#include "objects/ProxyClientRestoreWrapper.h"
#include "platform/proxy/IbmiClient.h"
#include "platform/proxy/ProxyRestoreLocal.h"
#include "session/FqnRestore.h"
#include "stream/FileResult.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

using namespace fsrtest;

namespace {

constexpr uint64_t kOptions = FSR_OPT_PROGRESS | FSR_OPT_OUT_OF_PLACE | FSR_OPT_STRIP_LEVELS;
constexpr uint32_t kGroupStart = FSR_PREHDR_NEW_LINK_GROUP | FSR_PREHDR_HARDLINK_NAME;
constexpr uint32_t kMember = FSR_PREHDR_HARDLINK_NAME;
const std::string kPhony = "/__ZBHardLink@-@-Files__/801-4711";

// Records the link names the session hands the channel; registerPreHeader
// can be made to fail. Items are not its concern.
class LinkChannel : public AcceptingProxy {
public:
    long long getJobID() const override { return 4711; }
    int32_t getFenwoldID() const override { return 0; }
    int32_t getAppId() const override { return 29; }
    CYbError registerUnmodifiedPreHeader(const std::string& name) override
    {
        calls.push_back("unmodified " + name);
        return ok();
    }
    CYbError registerPreHeader(bool first, const std::string& name) override
    {
        calls.push_back(std::string(first ? "first " : "next ") + name);
        if (refuse)
            return FXErrorUtil::ErrorErrNo(FXLOC, EPIPE, "client went away");
        return ok();
    }
    CYbError registerArchiveContentEntry(const std::string& path) override
    {
        calls.push_back("entry " + path);
        return ok();
    }

    std::vector<std::string> calls;
    bool refuse = false;
};

FSRSrcPath* sourceTable(const char* path)
{
    FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
    table[0].path = static_cast<char*>(std::calloc(std::strlen(path) + 1, 1));
    std::strcpy(table[0].path, path);
    return table;
}

// A proxy-client job: source path "/src" restored below dest, through
// `channel` (the session owns it).
struct ProxyJob {
    explicit ProxyJob(ProxyRestore* channel) : rig(29, kOptions, dest.path())
    {
        rig.env().taskOptions(4711, nlohmann::json::object());
        factory = new FsRestoreUnixObjectsFactory(nullptr, sourceTable("/src"), 1,
                                                  const_cast<char*>(dest.path().c_str()), kOptions, &rig.session());
        factory->InitializeJobOptions(4711);
        rig.setFactory(factory);
        FsrStreamTestAccess::setProxyClient(rig.session(), channel);
    }
    std::string d(const std::string& path) const { return dest.path() + path; }

    TempDir dest;
    StreamRig rig;
    FsRestoreUnixObjectsFactory* factory = nullptr;
};

ItemAttrs fileAttrs(uint32_t nlink = 1)
{
    ItemAttrs a;
    a.mode = S_IFREG | 0640;
    a.mtime = a.ctime = 1700000000;
    a.atime = 1700000000;
    a.uid = ::geteuid();
    a.gid = ::getegid();
    a.nlink = nlink;
    a.inode = 4711;
    a.dev = 801;
    return a;
}

StreamBuilder& linkPath(StreamBuilder& b, const std::string& path)
{
    return b.raw(PL_FS_OPT_HDR2, path.c_str(), path.size() + 1);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return in ? s.str() : std::string("<missing>");
}

struct stat statOf(const std::string& path)
{
    struct stat st;
    std::memset(&st, 0, sizeof st);
    if (::lstat(path.c_str(), &st) != 0)
        st.st_ino = 0;
    return st;
}

// Every path shares one inode with as many links as names.
void expectOneFile(const std::vector<std::string>& paths, const std::string& content)
{
    const struct stat first = statOf(paths.front());
    ASSERT_NE(first.st_ino, 0u) << paths.front();
    EXPECT_EQ(first.st_nlink, paths.size()) << paths.front();
    for (const std::string& p : paths) {
        EXPECT_EQ(statOf(p).st_ino, first.st_ino) << p;
        EXPECT_EQ(readFile(p), content) << p;
    }
}

// The results lines that name path (the line's name ends at the first blank).
std::vector<ResultLine> linesOf(StreamRig& rig, const std::string& path)
{
    std::vector<ResultLine> out;
    for (const ResultLine& l : rig.results())
        if (l.text.compare(0, path.size() + 1, path + " ") == 0)
            out.push_back(l);
    return out;
}

} // namespace

// ---- link names to the channel ----

// A link name with blanks and a "?" part: the trimmed name as it came, then
// its destination with the "?" part; the record stays empty.
TEST(ProxyLinkNames, PreHeadersRegisterTheNameAndItsDestination)
{
    auto* channel = new LinkChannel;
    ProxyJob job(channel);
    StreamBuilder b;
    b.preHeader(kGroupStart, 7, "  /src/a?v=2 \t");
    b.preHeader(kMember, 0, "/src/sub/b");
    job.rig.feed(b);
    EXPECT_EQ(channel->calls, (std::vector<std::string>{"unmodified /src/a", "first " + job.d("/src/a") + "?v=2",
                                                        "unmodified /src/sub/b", "next " + job.d("/src/sub/b")}));
    EXPECT_EQ(job.rig.pre.flags, 0u);
    EXPECT_EQ(job.rig.pre.value, 0u);
    EXPECT_EQ(job.rig.pre.name[0], '\0');
    EXPECT_TRUE(job.rig.env().logged("PROXYDEBUG Received link name in preheader   /src/a?v=2 \t flag:0x6"));
    // The engine records nothing of its own for a link name.
    EXPECT_TRUE(job.rig.results().empty());
}

// A name the factory finds no destination for (it lies outside the job's
// source paths) is failed here and never handed to the client.
TEST(ProxyLinkNames, ANameWithoutADestinationNeverReachesTheClient)
{
    auto* channel = new LinkChannel;
    ProxyJob job(channel);
    StreamBuilder b;
    b.preHeader(kMember, 0, "/elsewhere/c");
    job.rig.feed(b);
    EXPECT_EQ(channel->calls, (std::vector<std::string>{"unmodified /elsewhere/c"}));
    EXPECT_TRUE(job.rig.env().logged("Link name [/elsewhere/c] has no destination"));
    const std::vector<ResultLine> lines = job.rig.results();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.compare(0, 18, "/elsewhere/c DATA "), 0) << lines[0].text;
    EXPECT_EQ(lines[0].status, 3);
}

// A refused registration: the job goes on with the error recorded; a further
// path the client never got has its failed line here.
TEST(ProxyLinkNames, ARefusedRegistrationIsAPreHeaderError)
{
    auto* channel = new LinkChannel;
    channel->refuse = true;
    ProxyJob job(channel);
    StreamBuilder b;
    b.preHeader(kMember, 0, "/src/b");
    job.rig.feed(b);
    EXPECT_TRUE(job.rig.env().logged("PreHeader error:"));
    EXPECT_TRUE(job.rig.env().logged("client went away"));
    EXPECT_NE(job.rig.session().getFailureReason().find("PreHeader error:"), std::string::npos);
    EXPECT_EQ(job.factory->getErrCode(), 0x17000022u);
    const std::vector<ResultLine> lines = linesOf(job.rig, job.d("/src/b"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].status, 3);
    EXPECT_EQ(job.rig.failed(), 1u);
}

TEST(ProxyLinkNames, LinkPathsOfAGroupByJobGoToTheChannel)
{
    auto* channel = new LinkChannel;
    ProxyJob job(channel);
    StreamBuilder b;
    b.fileHeader(MakeHeader(kPhony, 0, fileAttrs(2)));
    linkPath(b, "/src/a");
    // Padding after the path is not part of it.
    b.raw(PL_FS_OPT_HDR2, std::string("/src/b\0\0\0", 9).data(), 9);
    job.rig.feed(b);
    EXPECT_EQ(channel->calls, (std::vector<std::string>{"entry /src/a", "entry /src/b"}));
    EXPECT_TRUE(job.rig.env().logged("OPTHDR2 len:7 stringSize:6 actual_block_size:7"));
    EXPECT_TRUE(job.rig.env().logged("archive file [" + kPhony + "] for proxy client"));
    EXPECT_TRUE(job.rig.env().logged("can't change PHONY file name [" + kPhony + "] - no pre-header recieved"));
}

// ---- with the real client ----

// A proxy-client job over a socket pair with the IBM i client of this
// machine on a thread, writing below its own root.
struct ClientJob {
    ClientJob()
    {
        int fd[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd));
        ProxyRestore* channel = CreateProxyRestoreOverSocket(fd[0], 4711);
        job = std::make_unique<ProxyJob>(channel);
        const int clientFd = fd[1];
        const std::string r = root.path();
        client = std::async(std::launch::async, [clientFd, r] {
            std::string error;
            return RunIbmiClient(clientFd, r, error);
        });
        // The job's source path and where it goes, as the job's set-up
        // tells the client.
        channel->addSourceDestination("/src", job->d("/src"));
        EXPECT_FALSE(channel->sendSourceFilters().IsError());
    }
    ~ClientJob()
    {
        job.reset();
        if (client.valid())
            client.wait();
    }
    // The restore end: the job completes at the client, and its last
    // reports are taken.
    void restoreEnd()
    {
        FsrStreamTestAccess::collectProxyResults(job->rig.session());
        EXPECT_EQ(client.get(), 0);
    }
    StreamRig& rig() { return job->rig; }
    std::string d(const std::string& path) const { return job->d(path); }
    // Where the client put a destination path.
    std::string c(const std::string& path) const { return root.path() + job->d(path); }

    TempDir root;
    std::unique_ptr<ProxyJob> job;
    std::future<int> client;
};

struct LinkForm {
    const char* label;
    std::function<void(StreamBuilder&)> stream;
};

// Every form of a group of hard links comes out as one file with all its
// names on the client's side, each name with exactly one results line, and
// nothing written by the engine.
TEST(ProxyItems, EveryGroupFormBecomesLinksAtTheClient)
{
    const LinkForm forms[] = {
        {"by index",
         [](StreamBuilder& b) {
             b.preHeader(kGroupStart, 0, "/src/a").fileHeader(MakeHeader("/src/a", 6, fileAttrs(3)));
             b.data("shared").eof();
             b.preHeader(kMember, 0, "/src/b").preHeader(kMember, 0, "/src/sub/c");
         }},
        {"by job",
         [](StreamBuilder& b) {
             b.fileHeader(MakeHeader(kPhony, 6, fileAttrs(3)));
             linkPath(b, "/src/a");
             linkPath(b, "/src/b");
             linkPath(b, "/src/sub/c");
             b.data("shared").eof();
         }},
        {"by inode",
         [](StreamBuilder& b) {
             for (const char* name : {"/src/a", "/src/b", "/src/sub/c"})
                 b.fileHeader(MakeHeader(name, 6, fileAttrs(3))).data("shared").eof();
         }},
    };
    for (const LinkForm& form : forms) {
        SCOPED_TRACE(form.label);
        ClientJob j;
        StreamBuilder b;
        form.stream(b);
        b.regularFile("/src/z", "alone", fileAttrs());
        j.rig().feed(b);
        j.restoreEnd();
        expectOneFile({j.c("/src/a"), j.c("/src/b"), j.c("/src/sub/c")}, "shared");
        EXPECT_EQ(readFile(j.c("/src/z")), "alone");
        for (const char* name : {"/src/a", "/src/b", "/src/sub/c", "/src/z"}) {
            const std::vector<ResultLine> lines = linesOf(j.rig(), j.d(name));
            ASSERT_EQ(lines.size(), 1u) << name << "\n" << ::testing::PrintToString(j.rig().results());
            EXPECT_EQ(lines[0].status, 5) << name;
        }
        EXPECT_EQ(j.rig().results().size(), 4u);
        EXPECT_EQ(j.rig().succeeded(), 4u);
        EXPECT_EQ(j.rig().failed(), 0u);
        // The engine writes nothing itself.
        EXPECT_EQ(statOf(j.d("/src/a")).st_ino, 0u);
    }
}

// An item the client cannot write: one failed line with the client's reason,
// and the group's further paths fail with it instead of linking nothing.
TEST(ProxyItems, AnItemTheClientFailedHasOneFailedLine)
{
    ClientJob j;
    // A file stands where the client needs a directory.
    std::filesystem::create_directories(j.c("/src"));
    std::ofstream(j.c("/src/sub")) << "in the way";
    StreamBuilder b;
    b.regularFile("/src/ok", "fine", fileAttrs());
    b.preHeader(kGroupStart, 0, "/src/sub/a").fileHeader(MakeHeader("/src/sub/a", 4, fileAttrs(2))).data("data").eof();
    b.preHeader(kMember, 0, "/src/m");
    b.regularFile("/src/last", "end", fileAttrs());
    j.rig().feed(b);
    j.restoreEnd();

    EXPECT_EQ(readFile(j.c("/src/ok")), "fine");
    EXPECT_EQ(readFile(j.c("/src/last")), "end");
    EXPECT_EQ(statOf(j.c("/src/m")).st_ino, 0u);
    const std::vector<ResultLine> failedItem = linesOf(j.rig(), j.d("/src/sub/a"));
    ASSERT_EQ(failedItem.size(), 1u);
    EXPECT_EQ(failedItem[0].status, 3);
    EXPECT_NE(failedItem[0].text.find("cannot create its directory"), std::string::npos) << failedItem[0].text;
    const std::vector<ResultLine> member = linesOf(j.rig(), j.d("/src/m"));
    ASSERT_EQ(member.size(), 1u);
    EXPECT_EQ(member[0].status, 3);
    EXPECT_EQ(linesOf(j.rig(), j.d("/src/ok")).size(), 1u);
    EXPECT_EQ(linesOf(j.rig(), j.d("/src/last")).size(), 1u);
    EXPECT_EQ(j.rig().results().size(), 4u);
    EXPECT_EQ(j.rig().succeeded(), 2u);
    EXPECT_EQ(j.rig().failed(), 2u);
    EXPECT_TRUE(j.rig().env().logged("Reporting status="));
}

// ---- OpenVMS items: the session's steps reach the wrapped object ----

// A stub without data of an OpenVMS item: the mark reaches the file object
// the client-record wrapper writes through, as it does for any item.
TEST(ClientRecordItems, TheStubMarkReachesTheWrappedObject)
{
    TempDir dest;
    StreamRig rig(29, kOptions, dest.path());
    rig.env().taskOptions(4711, nlohmann::json::object());
    auto* factory = new FsRestoreUnixObjectsFactory(nullptr, sourceTable("/src"), 1,
                                                    const_cast<char*>(dest.path().c_str()), kOptions, &rig.session());
    factory->InitializeJobOptions(4711);
    rig.setFactory(factory);
    ItemAttrs vms = fileAttrs();
    vms.clientOSId = 49;
    StreamBuilder b;
    b.preHeader(FSR_PREHDR_STUB_NO_DATA, 0, "/src/stub").fileHeader(MakeHeader("/src/stub", 0, vms));
    rig.feed(b);
    auto* wrapper = dynamic_cast<ProxyClientRestoreWrapper*>(FsrStreamTestAccess::currentObject(rig.session()));
    ASSERT_NE(wrapper, nullptr);
    auto* inner = dynamic_cast<FsRestoreUnixObject*>(wrapper->inner());
    ASSERT_NE(inner, nullptr);
    EXPECT_TRUE(inner->IsStubWithNoData());
    EXPECT_EQ(FsrUnixObjectOf(wrapper), inner);
    EXPECT_FALSE(rig.env().logged("dynamic_cast failed cannot set StubWithNoData"));
    StreamBuilder end;
    end.eof();
    rig.feed(end);
}

// An item whose end of file never came (a bad file, then the next header):
// the client is told it ended badly, and its report, a failure, is the
// item's one line.
TEST(ProxyItems, AnItemWithoutItsEndIsFailedOnceByTheClient)
{
    ClientJob j;
    StreamBuilder b;
    b.fileHeader(MakeHeader("/src/cut", 8, fileAttrs())).data("half").badFile();
    b.regularFile("/src/next", "whole", fileAttrs());
    j.rig().feed(b);
    j.restoreEnd();
    const std::vector<ResultLine> cut = linesOf(j.rig(), j.d("/src/cut"));
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].status, 3);
    EXPECT_NE(cut[0].text.find("the item ended badly in the backup"), std::string::npos) << cut[0].text;
    EXPECT_EQ(readFile(j.c("/src/next")), "whole");
    EXPECT_EQ(linesOf(j.rig(), j.d("/src/next")).size(), 1u);
    EXPECT_EQ(j.rig().results().size(), 2u);
    EXPECT_EQ(j.rig().failed(), 1u);
    EXPECT_EQ(j.rig().succeeded(), 1u);
}
