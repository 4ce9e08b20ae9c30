// The local archive store against mistaken and hostile input: catalogues a
// person edited wrongly, store files that are not what their names say,
// links planted at temporary names, writers killed half-way, and a restore
// head asked to hold more than it may.
#include "archive/RoadHarness.h"
#include "common/FsrMessageCodes.h"
#include "common/PipelineBuffer.h"
#include "harness/SessionHarness.h"
#include "harness/StreamBuilder.h"
#include "platform/store/ArMgrClientAPI.h"
#include "platform/store/ArchiveFile.h"
#include "platform/store/ArchiveRestoreHead.h"
#include "platform/store/ArchiveStore.h"
#include "platform/store/StoreFiles.h"
#include "platform/messaging/CZbNetwork.h"
#include "platform/store/ZBArchive.h"
#include "tools/fsarchive/ArchiveTool.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <thread>

using namespace std::chrono_literals;
using fsrtest::StreamBuilder;
using fsrtest::TempDir;
using fsrtest::TestEnvironment;

namespace {

void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> namesIn(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (struct dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

size_t threadsOfThisProcess() { return namesIn("/proc/self/task").size(); }

// A joined thread can stay listed for a moment: the kernel wakes the joiner
// before it has reaped the thread, and on a busy machine that moment is long.
size_t threadsOnceSettledTo(size_t bound)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t n = threadsOfThisProcess();
    while (n > bound && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = threadsOfThisProcess();
    }
    return n;
}

struct CatalogueCase {
    const char* label;
    const char* text;
    std::vector<std::string> said; // what the error must name
};

}  // namespace

// Every field of a catalogue is type-checked: a mistake is an EINVAL error
// that names the file, the entry and the field, from every reader of the
// store, and never an exception.
TEST(StoreCatalogue, AFieldOfTheWrongTypeIsAnErrorNamingFileAndField)
{
    const std::vector<CatalogueCase> cases = {
        {"name_number", R"({"archives":[{"id":1,"name":5}]})", {"field \"name\"", "archive 1", "is 5, not a string"}},
        {"object_name_object", R"({"archives":[{"id":1,"objectName":{"a":1}}]})",
         {"field \"objectName\"", "an object, not a string"}},
        {"id_text", R"({"archives":[{"id":"1"}]})", {"field \"id\"", "entry 1 of \"archives\"", "\"1\""}},
        {"id_negative", R"({"archives":[{"id":-1}]})", {"field \"id\"", "is -1, not a whole number"}},
        {"id_fraction", R"({"archives":[{"id":1.5}]})", {"field \"id\"", "1.5"}},
        {"id_beyond_64_bits", R"({"archives":[{"id":18446744073709551616}]})", {"field \"id\""}},
        {"group_text", R"({"archives":[{"id":2},{"id":1,"archiveGroupId":"7"}]})",
         {"field \"archiveGroupId\"", "archive 1 (entry 2 of \"archives\")"}},
        {"app_type_null", R"({"archives":[{"id":1,"appType":null}]})", {"field \"appType\"", "is null"}},
        {"copy_list", R"({"archives":[{"id":1,"copyId":[1]}]})", {"field \"copyId\"", "an array"}},
        {"no_id", R"({"archives":[{"id":1},{"name":"x"}]})", {"entry 2 of \"archives\" has no field \"id\""}},
        {"entry_not_object", R"({"archives":[7]})", {"entry 1 of \"archives\" is 7, not an object"}},
        {"archives_object", R"({"archives":{"id":1}})", {"field \"archives\"", "not a list"}},
        {"archives_missing", R"({"archive":[]})", {"no field \"archives\""}},
        {"version_text", R"({"version":"1","archives":[]})", {"field \"version\""}},
        {"top_level_list", R"([1,2])", {"is an array"}},
        {"not_json", R"({"archives":[{"id":1,})", {"not valid JSON"}},
        {"id_twice", R"({"archives":[{"id":1,"name":"a"},{"id":1,"name":"b"}]})", {"lists archive 1 twice"}},
    };
    for (const CatalogueCase& c : cases) {
        SCOPED_TRACE(c.label);
        TestEnvironment env;
        TempDir dir;
        ArchiveStore store(dir.path());
        ASSERT_FALSE(store.prepare().IsError());
        writeText(store.catalogPath(), c.text);

        std::vector<ArchiveCatalogEntry> entries;
        CYbError err;
        ASSERT_NO_THROW(err = store.readCatalog(entries));
        ASSERT_TRUE(err.IsError());
        EXPECT_EQ(err.GetValue(), EINVAL);
        EXPECT_TRUE(entries.empty());
        EXPECT_NE(err.GetText().find(store.catalogPath()), std::string::npos) << err.GetText();
        for (const std::string& word : c.said)
            EXPECT_NE(err.GetText().find(word), std::string::npos) << "[" << word << "] in " << err.GetText();

        // Not "no such archive": the store's fault is reported as it is.
        ArchiveCatalogEntry e;
        ASSERT_NO_THROW(err = store.findEntry(1, e));
        EXPECT_EQ(err.GetValue(), EINVAL);

        ArMgrClientAPI manager(1);
        manager.setStoreDirectory(dir.path());
        GetAfileInfoArgsFW_t args;
        args.archiveFileId = 1;
        GetAfileInfoRetFW_t info;
        int rc = 0;
        ASSERT_NO_THROW(rc = manager.getAfileInfo(&args, &info));
        EXPECT_EQ(rc, EINVAL);

        ZBArchive reader(nullptr, true, nullptr);
        reader.setStoreDirectory(dir.path());
        OpenArgs_t open;
        open.archiveFileId = 1;
        OpenRet_t ret;
        ASSERT_NO_THROW(rc = reader.openArchiveFile(&open, &ret));
        EXPECT_EQ(rc, EINVAL);
        EXPECT_EQ(ret.headSession, nullptr);

        // Nothing is added over a catalogue that cannot be read: the entries
        // it holds would be lost.
        const std::string before = readText(store.catalogPath());
        EXPECT_TRUE(store.putEntry({9, 1, "n", "o", 29, 1}).IsError());
        EXPECT_EQ(readText(store.catalogPath()), before);
    }
}

TEST(StoreCatalogue, WellTypedEntriesReadWithDefaultsAndUnknownFieldsAreLeftAlone)
{
    TempDir dir;
    ArchiveStore store(dir.path());
    ASSERT_FALSE(store.prepare().IsError());
    writeText(store.catalogPath(), R"({"version":1,"comment":"x","archives":[
        {"id":3},
        {"id":4,"archiveGroupId":7,"name":"IBMVTL","objectName":"LIB/OBJ","appType":118,"copyId":2,"note":[1]}]})");
    std::vector<ArchiveCatalogEntry> entries;
    ASSERT_FALSE(store.readCatalog(entries).IsError());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, 3u);
    EXPECT_EQ(entries[0].archiveGroupId, 0u);
    EXPECT_EQ(entries[0].name, "");
    EXPECT_EQ(entries[0].appType, 29u);
    EXPECT_EQ(entries[0].copyId, 1u);
    EXPECT_EQ(entries[1].archiveGroupId, 7u);
    EXPECT_EQ(entries[1].name, "IBMVTL");
    EXPECT_EQ(entries[1].objectName, "LIB/OBJ");
    EXPECT_EQ(entries[1].appType, 118u);
    EXPECT_EQ(entries[1].copyId, 2u);
}

// A FIFO, a directory or a device standing at the name of a store file is
// refused at once; a reader never blocks on it.
TEST(StoreFiles, WhatIsNotARegularFileIsRefusedWithoutBlocking)
{
    struct Case {
        const char* label;
        std::function<std::string(const ArchiveStore&)> path;
        std::function<CYbError(const ArchiveStore&)> read;
    };
    const std::vector<Case> cases = {
        {"catalogue", [](const ArchiveStore& s) { return s.catalogPath(); },
         [](const ArchiveStore& s) {
             std::vector<ArchiveCatalogEntry> e;
             return s.readCatalog(e);
         }},
        {"index", [](const ArchiveStore& s) { return s.indexPath(1); },
         [](const ArchiveStore& s) {
             std::vector<ArchiveIndexEntry> e;
             return s.readIndex(1, e);
         }},
        {"index_count", [](const ArchiveStore& s) { return s.indexPath(1); },
         [](const ArchiveStore& s) {
             uint64_t n = 0;
             return s.countIndexEntries(1, n);
         }},
        {"archive_file", [](const ArchiveStore& s) { return s.archiveFilePath(1); },
         [](const ArchiveStore& s) {
             ArchiveFileReader r;
             return r.open(s.archiveFilePath(1));
         }},
    };
    for (const Case& c : cases) {
        for (const char* kind : {"fifo", "directory"}) {
            SCOPED_TRACE(std::string(c.label) + " as " + kind);
            TempDir dir;
            ArchiveStore store(dir.path());
            ASSERT_FALSE(store.prepare().IsError());
            const std::string path = c.path(store);
            ASSERT_EQ(std::string(kind) == "fifo" ? ::mkfifo(path.c_str(), 0600) : ::mkdir(path.c_str(), 0700), 0);
            auto result = std::async(std::launch::async, [&] { return c.read(store); });
            if (result.wait_for(10s) != std::future_status::ready) {
                // Let the blocked reader go, so that the failure is reported
                // rather than the test hanging.
                int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0)
                    ::close(fd);
                ADD_FAILURE() << "the read blocked on " << kind;
            }
            EXPECT_TRUE(result.get().IsError());
        }
    }
}

// Temporary files get names of their own, created with O_EXCL and
// O_NOFOLLOW: a link planted at a predictable temporary name is neither
// followed (the file it points at keeps its content) nor in the way.
TEST(StoreFiles, LinksPlantedAtTemporaryNamesAreNotFollowed)
{
    TestEnvironment env;
    TempDir dir, outside, tree;
    const std::string root = tree.sub("data");
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    writeText(root + "/f", "content");
    ArchiveStore store(dir.sub("store"));
    ASSERT_FALSE(store.prepare().IsError());
    const std::vector<std::string> planted = {store.catalogPath() + ".tmp", store.archiveFilePath(1) + ".tmp",
                                              store.indexPath(1) + ".tmp"};
    for (size_t i = 0; i < planted.size(); ++i) {
        const std::string victim = outside.sub("victim" + std::to_string(i));
        writeText(victim, "untouched");
        ASSERT_EQ(::symlink(victim.c_str(), planted[i].c_str()), 0);
    }

    ASSERT_FALSE(store.putEntry({7, 1, "n", "o", 29, 1}).IsError());
    ArchiveCreateOptions opt;
    opt.store = store.directory();
    opt.id = 1;
    opt.roots = {root};
    ArchiveCreateReport report;
    CYbError err = FsrCreateArchive(opt, report, nullptr);
    ASSERT_FALSE(err.IsError()) << err.AsString(eErrorOutputOneLine);

    for (size_t i = 0; i < planted.size(); ++i)
        EXPECT_EQ(readText(outside.sub("victim" + std::to_string(i))), "untouched") << planted[i];
    std::vector<ArchiveIndexEntry> index;
    ASSERT_FALSE(store.readIndex(1, index).IsError());
    EXPECT_EQ(index.size(), 2u);
    ArchiveCatalogEntry e;
    EXPECT_FALSE(store.findEntry(7, e).IsError());
    EXPECT_FALSE(store.findEntry(1, e).IsError());
    // Only the planted links are left of temporary names, and nothing the
    // store made is open to other users.
    for (const std::string& d : {store.directory(), store.directory() + "/afiles"}) {
        for (const std::string& name : namesIn(d)) {
            const std::string path = d + "/" + name;
            if (name.find(".tmp") != std::string::npos) {
                EXPECT_NE(std::find(planted.begin(), planted.end(), path), planted.end()) << "left behind: " << path;
                continue;
            }
            struct stat st;
            ASSERT_EQ(::lstat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0007, 0u) << path;
            if (S_ISREG(st.st_mode)) {
                EXPECT_EQ(st.st_mode & 0137, 0u) << path << " is more than 0640";
            }
        }
    }
}

// Adding an archive: an id the catalogue lists is refused unless replaced,
// and a failed add leaves the store as it was.
TEST(StoreAddArchive, RefusesATakenIdReplacesOnRequestAndLeavesNothingWhenItFails)
{
    TempDir dir;
    ArchiveStore store(dir.path());
    ASSERT_FALSE(store.prepare().IsError());
    auto written = [&](uint64_t id, const std::string& content, std::string& afile, std::string& index) {
        int fd = FsrCreateTemporaryBeside(store.archiveFilePath(id), 0640, afile);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(fd);
        fd = FsrCreateTemporaryBeside(store.indexPath(id), 0640, index);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(fd);
    };
    std::string afile, index;
    written(1, "first", afile, index);
    ASSERT_FALSE(store.addArchive({1, 3, "one", "/a", 29, 1}, afile, index, false).IsError());
    EXPECT_EQ(readText(store.archiveFilePath(1)), "first");
    EXPECT_EQ(readText(store.indexPath(1)), "first");
    const std::string catalogue = readText(store.catalogPath());

    // Taken: refused, nothing of archive 1 changes, the new files stay for
    // their writer to remove.
    written(1, "second", afile, index);
    CYbError err = store.addArchive({1, 4, "two", "/b", 29, 1}, afile, index, false);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.GetKind(), FXErrorKind::Int);
    EXPECT_EQ(err.GetValue(), EEXIST);
    EXPECT_EQ(readText(store.archiveFilePath(1)), "first");
    EXPECT_EQ(readText(store.indexPath(1)), "first");
    EXPECT_EQ(readText(store.catalogPath()), catalogue);
    EXPECT_EQ(readText(afile), "second");

    // Replaced on request.
    ASSERT_FALSE(store.addArchive({1, 4, "two", "/b", 29, 1}, afile, index, true).IsError());
    EXPECT_EQ(readText(store.archiveFilePath(1)), "second");
    EXPECT_EQ(readText(store.indexPath(1)), "second");
    std::vector<ArchiveCatalogEntry> entries;
    ASSERT_FALSE(store.readCatalog(entries).IsError());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "two");
    EXPECT_EQ(entries[0].archiveGroupId, 4u);

    // An index that is gone by the time of the add: no archive 2 is left
    // behind, neither listed nor as a file.
    written(2, "third", afile, index);
    ASSERT_EQ(::unlink(index.c_str()), 0);
    EXPECT_TRUE(store.addArchive({2, 1, "three", "/c", 29, 1}, afile, index, false).IsError());
    ArchiveCatalogEntry e;
    EXPECT_EQ(store.findEntry(2, e).GetValue(), ENOENT);
    EXPECT_NE(::access(store.archiveFilePath(2).c_str(), F_OK), 0);
    EXPECT_NE(::access(store.indexPath(2).c_str(), F_OK), 0);
    EXPECT_FALSE(store.findEntry(1, e).IsError());
}

// The catalogue is replaced whole: a reader, like a crash, finds the old
// catalogue or the new one at any moment, never half of one, and what a
// killed writer left at a temporary name goes with the next write.
TEST(StoreCatalogue, ReadersAndKilledWritersOnlyEverFindAWholeCatalogue)
{
    TempDir dir;
    ArchiveStore store(dir.path());
    ASSERT_FALSE(store.prepare().IsError());
    // A catalogue large enough that writing it takes a while.
    std::vector<ArchiveCatalogEntry> many;
    for (uint64_t id = 1; id <= 500; ++id)
        many.push_back({id, id, std::string(200, 'n'), std::string(200, 'o'), 29, 1});
    {
        std::string text = R"({"version":1,"archives":[)";
        for (size_t i = 0; i < many.size(); ++i)
            text += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(many[i].id) + R"(,"name":")" +
                    many[i].name + R"(","objectName":")" + many[i].objectName + R"("})";
        writeText(store.catalogPath(), text + "]}");
    }
    // A process that rewrites the catalogue until it is killed, which it is
    // however the test ends.
    struct Writer {
        pid_t pid = -1;
        explicit Writer(const ArchiveStore& store)
        {
            pid = ::fork();
            if (pid == 0)
                for (uint64_t n = 0;; ++n)
                    store.putEntry({5000 + n % 50, 1, std::string(300, 'x'), "", 29, 1});
        }
        void kill()
        {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                int status = 0;
                ::waitpid(pid, &status, 0);
            }
            pid = -1;
        }
        ~Writer() { kill(); }
    };
    auto writer = std::make_unique<Writer>(store);
    ASSERT_GT(writer->pid, 0);
    for (size_t reads = 0; reads < 20; ++reads) {
        std::vector<ArchiveCatalogEntry> entries;
        CYbError err = store.readCatalog(entries);
        ASSERT_FALSE(err.IsError()) << "read " << reads << ": " << err.GetText();
        ASSERT_GE(entries.size(), 500u) << "read " << reads;
    }
    std::mt19937 rng(11);
    for (int round = 0; round < 10; ++round) {
        if (round > 0) {
            writer = std::make_unique<Writer>(store);
            ASSERT_GT(writer->pid, 0);
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 50000));
        }
        writer->kill();
        std::vector<ArchiveCatalogEntry> entries;
        CYbError err = store.readCatalog(entries);
        ASSERT_FALSE(err.IsError()) << "round " << round << ": " << err.GetText();
        ASSERT_GE(entries.size(), 500u) << "round " << round;
    }

    // What a writer killed between its temporary file and the rename left.
    writeText(store.catalogPath() + ".tmp.99999999.0", "{\"archives\":[");
    ASSERT_FALSE(store.putEntry({9000, 1, "n", "", 29, 1}).IsError());
    for (const std::string& name : namesIn(store.directory()))
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

namespace {

// A restore head over an archive file of its own, with a small queue.
struct SmallQueueHead {
    TempDir dir;
    std::unique_ptr<ArchiveRestoreHead> head;

    SmallQueueHead(const std::vector<unsigned char>& bytes, size_t maxQueued)
    {
        std::ofstream(dir.sub("a.pl"), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        CYbError err;
        head = ArchiveRestoreHead::start(dir.sub("a.pl"), {1, 1, 2}, "small-queue", err, maxQueued);
        if (!head)
            throw std::runtime_error(err.AsString());
    }
    // Sends and waits until the head has taken the message off its connection.
    void send(uint64_t code, const void* record = nullptr, size_t length = 0)
    {
        const uint64_t before = head->instructionsReceived();
        ASSERT_FALSE(head->sessionConnection()->Send(code, record, length).IsError());
        for (int i = 0; i < 1000 && head->instructionsReceived() == before; ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_GT(head->instructionsReceived(), before) << "the head never took the message";
    }
    void seek(const std::vector<uint64_t>& offsets)
    {
        fsrtest::SeekRequest request(offsets);
        send(FSR_MSG_SEEK_TO_OFFSET, &request.array, sizeof request.array);
    }
    // The types read until a read failure (its error in *error) or the
    // stream's close.
    std::vector<uint32_t> readToEnd(int* error)
    {
        std::vector<uint32_t> types;
        for (;;) {
            void* buffer = nullptr;
            uint32_t type = 0, length = 0;
            int err = 0;
            if (!head->readBuffer(&buffer, &type, &length, &err)) {
                *error = err;
                return types;
            }
            types.push_back(type);
            head->freeBuffer(buffer);
            if (type == PL_FS_CLOSE_AFILE)
                return types;
        }
    }
};

}  // namespace

// The seek queue is bounded: a message that would carry it past its bound
// is refused, and the stream ends after what was queued with a read failure.
TEST(ArchiveRestoreHeadQueue, AMessageBeyondTheBoundIsRefusedInStreamOrder)
{
    // A first item larger than the read-ahead keeps the reading thread on it
    // (and the queue untouched) until the session reads.
    StreamBuilder b;
    std::string big(12 * 1024 * 1024, 'b');
    b.fileHeader(fsrtest::MakeHeader("/big", big.size())).data(big.data(), big.size(), 1024 * 1024).eof();
    std::vector<uint64_t> small;
    for (int i = 0; i < 9; ++i) {
        small.push_back(b.serialize().size());
        b.regularFile("/small" + std::to_string(i), "s");
    }
    SmallQueueHead f(b.serialize(), 8);
    int error = 0;
    void* buffer = nullptr;
    uint32_t type = 0, length = 0;
    ASSERT_TRUE(f.head->readBuffer(&buffer, &type, &length, &error));
    ASSERT_EQ(type, PL_RESTORE_HEAD_NAME);

    f.seek({0});
    f.seek({small[0], small[1], small[2], small[3], small[4]});  // 1 + 5 waiting at most: room
    f.seek({small[5], small[6], small[7], small[8]});            // 5 + 4 > 8: refused
    EXPECT_LE(f.head->queuedInstructions(), 9u);
    FSRProbeRstHead probe;
    probe.numSeekMsgs = 3;
    f.send(FSR_MSG_PROBE_RST_HEAD, &probe, sizeof probe);  // dropped after the refusal
    f.send(FSR_MSG_CLOSE_ARCHIVE);
    EXPECT_LE(f.head->queuedInstructions(), 9u);

    std::vector<uint32_t> types = f.readToEnd(&error);
    EXPECT_EQ(error, static_cast<int>(ArchiveReadResult::TooManyRequests));
    size_t headers = std::count(types.begin(), types.end(), PL_FS_HDR);
    EXPECT_EQ(headers, 6u) << "the big item and the five queued before the refusal";
    EXPECT_EQ(std::count(types.begin(), types.end(), PL_FS_PROBE_REPLY), 0);
    EXPECT_EQ(std::count(types.begin(), types.end(), PL_FS_CLOSE_AFILE), 0);
    EXPECT_FALSE(f.head->isRunning());
    EXPECT_FALSE(f.head->readBuffer(&buffer, &type, &length, &error)) << "every later read fails too";
}

TEST(ArchiveRestoreHeadQueue, AFloodOfSeeksStaysWithinTheBoundAndAStopStillEndsTheStream)
{
    StreamBuilder b;
    std::string big(12 * 1024 * 1024, 'b');
    b.fileHeader(fsrtest::MakeHeader("/big", big.size())).data(big.data(), big.size(), 1024 * 1024).eof();
    SmallQueueHead f(b.serialize(), 64);
    // One message larger than the bound on its own.
    std::vector<uint64_t> many(65, 0);
    f.seek(many);
    f.send(FSR_MSG_CLOSE_ARCHIVE);  // dropped after the refusal
    int error = 0;
    std::vector<uint32_t> types = f.readToEnd(&error);
    EXPECT_EQ(types, (std::vector<uint32_t>{PL_RESTORE_HEAD_NAME}));
    EXPECT_EQ(error, static_cast<int>(ArchiveReadResult::TooManyRequests));

    // A flood behind an item in progress: the queue never passes its bound.
    SmallQueueHead g(b.serialize(), 64);
    g.seek({0});
    for (int i = 0; i < 200; ++i) {
        g.seek(std::vector<uint64_t>(30, 0));
        ASSERT_LE(g.head->queuedInstructions(), 65u);
    }
    g.send(FSR_MSG_STOP);
    types = g.readToEnd(&error);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), PL_FS_CLOSE_AFILE) << "a stop ends the stream at once";
}

// Each open of an archive file shuts the earlier head down: a job that
// opens many archives keeps the threads of one head, not of every open.
TEST(ArchiveReaderHeads, ManyOpensKeepOneHeadsThreads)
{
    TestEnvironment env;
    TempDir dir;
    ArchiveStore store(dir.path());
    ASSERT_FALSE(store.prepare().IsError());
    StreamBuilder b;
    b.regularFile("/f", "data");
    const std::vector<unsigned char> bytes = b.serialize();
    std::ofstream(store.archiveFilePath(4), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_FALSE(store.putEntry({4, 1, "a", "", 29, 1}).IsError());

    ZBArchive reader(nullptr, true, nullptr);
    reader.setStoreDirectory(dir.path());
    // Some runtimes (the thread sanitizer's) start a helper thread of their
    // own with the first thread a process makes: let that happen first.
    std::thread([] {}).join();
    const size_t before = threadsOfThisProcess();
    std::vector<CZbNetwork*> connections;
    for (int i = 0; i < 30; ++i) {
        OpenArgs_t args;
        args.archiveFileId = 4;
        args.archiveGroupId = 1;
        OpenRet_t ret;
        ASSERT_EQ(reader.openArchiveFile(&args, &ret), 0);
        connections.push_back(ret.headSession);
    }
    EXPECT_LE(threadsOnceSettledTo(before + 2), before + 2) << "threads of earlier heads are left running";
    // An earlier head's connection is still there for a late sender, which
    // only gets an error.
    EXPECT_TRUE(connections.front()->Send(FSR_MSG_READ_ALL).IsError());
    // The last head serves.
    ASSERT_FALSE(connections.back()->Send(FSR_MSG_READ_ALL).IsError());
    ReadBufArgs_t ra;
    ReadBufRet_t rr;
    ASSERT_NE(reader.readBuffer(&ra, &rr), 0);
    EXPECT_EQ(rr.type, PL_RESTORE_HEAD_NAME);
    ASSERT_NE(reader.readBuffer(&ra, &rr), 0);
    EXPECT_EQ(rr.type, PL_FS_HDR);
    reader.closePipeline(nullptr, nullptr);
    EXPECT_LE(threadsOnceSettledTo(before), before);
}
