// Oracle items as a person writes and restores them: `fsarchive create
// --oracle-names` writes every regular file under its encoded name, `fsarchive
// list` shows the names they decode to, and `fsrestore run` restores them to
// those names, out of place and in place; an item whose encoded name is
// damaged in the archive fails alone.
#include "harness/FileProbes.h"
#include "platform/store/ArchiveStore.h"
#include "tools/ProgramHarness.h"
#include "tools/fsarchive/ArchiveTool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

using fsrtest::ProgramResult;
using fsrtest::Workplace;
using nlohmann::json;

namespace {

// Where a header's name field lies in its buffer's payload.
constexpr size_t kNameAt = 0x84;

// The figure before `label` in the summary's items line.
long long figure(const std::string& out, const std::string& label)
{
    std::smatch m;
    if (std::regex_search(out, m, std::regex("items: +.*?([0-9]+) " + label)))
        return std::stoll(m[1]);
    return -1;
}

ProgramResult archive(const Workplace& w, uint64_t id, const std::vector<std::string>& extra)
{
    std::vector<std::string> args = {"create", "--store", w.store(), "--id", std::to_string(id)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(w.src());
    return fsrtest::RunProgram("fsarchive", args, w.settings());
}

ProgramResult listing(const Workplace& w, uint64_t id)
{
    return fsrtest::RunProgram("fsarchive", {"list", "--store", w.store(), "--id", std::to_string(id)},
                               w.settings());
}

ProgramResult runJob(const Workplace& w, const json& doc)
{
    return fsrtest::RunProgram("fsrestore", {"run", w.writeJob(doc)}, w.settings());
}

// The files of the scene, by path below src().
std::map<std::string, std::string> sceneFiles()
{
    return {
        {"/ora/system01.dbf", fsrtest::RandomBytes(300 * 1024 + 5, 3)},
        {"/ora/users01.dbf", fsrtest::RandomBytes(70 * 1024, 4)},
        {"/ora/ctl:1.ctl", "control file with a colon in its name\n"},
        {"/empty.dbf", ""},
        {"/redo/deep/redo01.log", fsrtest::RandomBytes(9000, 5)},
    };
}

void makeScene(const Workplace& w)
{
    for (const auto& [name, content] : sceneFiles())
        fsrtest::Spit(w.src() + name, content);
    ASSERT_EQ(::symlink("ora/system01.dbf", (w.src() + "/link").c_str()), 0);
}

void expectFilesAt(const std::string& root, const std::map<std::string, std::string>& files)
{
    for (const auto& [name, content] : files) {
        const std::string at = root + name;
        EXPECT_TRUE(std::filesystem::is_regular_file(at)) << at;
        EXPECT_TRUE(fsrtest::Slurp(at) == content) << "bytes differ: " << at;
    }
}

// The name in the file header at `offset` of archive 1, changed by `edit`.
void editHeaderName(const Workplace& w, uint64_t offset, const std::function<void(std::string&)>& edit)
{
    fsrtest::EditArchiveBuffer(w.store() + "/afiles/1.pl", offset, [&](std::vector<unsigned char>& payload) {
        ASSERT_GE(payload.size(), kNameAt + 1028);
        char* field = reinterpret_cast<char*>(payload.data() + kNameAt);
        std::string name(field, strnlen(field, 1028));
        const size_t before = name.size();
        edit(name);
        ASSERT_EQ(name.size(), before) << "the edit keeps the name's length";
        std::memcpy(field, name.data(), name.size());
    });
}

}  // namespace

TEST(OraclePrograms, FilesWrittenUnderOracleNamesRestoreToTheDecodedNames)
{
    Workplace w;
    makeScene(w);
    const std::map<std::string, std::string> files = sceneFiles();
    ProgramResult made = archive(w, 1, {"--oracle-names", "--oracle-db", "PROD"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    EXPECT_TRUE(made.err.empty()) << made.err;

    // Every regular file carries its encoded name; the index and the
    // listing give the path it decodes to, numbered in the order written.
    const std::string pl = fsrtest::Slurp(w.store() + "/afiles/1.pl");
    EXPECT_NE(pl.find("ORA1:PROD:1:8192:" + std::to_string(w.src().size() + 10) + ":" + w.src() + "/empty.dbf"),
              std::string::npos);
    ProgramResult list = listing(w, 1);
    ASSERT_EQ(list.status, 0) << list.out << list.err;
    const std::vector<std::string> order = {"/empty.dbf", "/ora/ctl:1.ctl", "/ora/system01.dbf", "/ora/users01.dbf",
                                            "/redo/deep/redo01.log"};
    for (size_t i = 0; i < order.size(); ++i) {
        const std::string shown =
            " " + w.src() + order[i] + " [oracle PROD file " + std::to_string(i + 1) + ", block 8192]\n";
        EXPECT_NE(list.out.find(shown), std::string::npos) << shown << list.out;
    }
    EXPECT_EQ(list.out.find("ORA1:"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(w.src() + "/link -> ora/system01.dbf\n"), std::string::npos) << list.out;
    std::vector<ArchiveIndexEntry> index;
    ASSERT_FALSE(ArchiveStore(w.store()).readIndex(1, index).IsError());
    for (const ArchiveIndexEntry& e : index)
        EXPECT_EQ(e.path.find("ORA1:"), std::string::npos) << e.path;

    // Out of place: below the destination by the decoded names.
    ProgramResult out = runJob(w, w.jobDoc(61, {1}));
    ASSERT_EQ(out.status, 0) << out.out << out.err;
    EXPECT_EQ(figure(out.out, "failed"), 0) << out.out;
    expectFilesAt(w.dest() + "/src", files);
    EXPECT_EQ(fsrtest::Slurp(w.dest() + "/src/link"), files.at("/ora/system01.dbf"));

    // One file selected by its path.
    std::filesystem::remove_all(w.dest());
    json one = w.jobDoc(62, {1});
    one["archives"][0]["select"] = json::array({w.src() + "/ora/users01.dbf"});
    ProgramResult selected = runJob(w, one);
    ASSERT_EQ(selected.status, 0) << selected.out << selected.err;
    EXPECT_EQ(fsrtest::Slurp(w.dest() + "/src/ora/users01.dbf"), files.at("/ora/users01.dbf"));
    EXPECT_FALSE(std::filesystem::exists(w.dest() + "/src/ora/system01.dbf"));

    // In place: the files are gone from the source and come back there.
    for (const auto& [name, content] : files)
        ASSERT_EQ(::unlink((w.src() + name).c_str()), 0) << name;
    json inPlace = w.jobDoc(63, {1});
    inPlace.erase("destination");
    ProgramResult back = runJob(w, inPlace);
    ASSERT_EQ(back.status, 0) << back.out << back.err;
    EXPECT_EQ(figure(back.out, "failed"), 0) << back.out;
    expectFilesAt(w.src(), files);
}

// A name damaged in the archive (its checksum made anew, as a writer with a
// fault would leave it): the listing says so, and the job restores the other
// files while that item fails, leaving nothing under any name.
TEST(OraclePrograms, DamagedOracleNameFailsItsItemAlone)
{
    struct Case {
        const char* label;
        std::function<void(std::string&)> edit;
    } cases[] = {
        {"length one less",
         [](std::string& n) {
             // "ORA1:FSRDB:<n>:8192:<length>:" - the length's last digit.
             size_t colon = 0;
             for (int i = 0; i < 5; ++i)
                 colon = n.find(':', colon + 1);
             char& d = n[colon - 1];
             d = d == '0' ? '9' : static_cast<char>(d - 1);
         }},
        {"a newline in the name", [](std::string& n) { n[n.rfind('/')] = '\n'; }},
        {"a dot-dot component", [](std::string& n) { n.replace(n.size() - 3, 3, "/.."); }},
        {"block size not a power of two", [](std::string& n) { n.replace(n.find(":8192:"), 6, ":8193:"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Workplace w;
        fsrtest::Spit(w.src() + "/a.dbf", fsrtest::RandomBytes(5000, 7));
        fsrtest::Spit(w.src() + "/b.dbf", "the damaged one\n");
        fsrtest::Spit(w.src() + "/c.dbf", fsrtest::RandomBytes(7000, 8));
        ASSERT_EQ(archive(w, 1, {"--oracle-names"}).status, 0);
        const uint64_t at = w.itemOffset(1, w.src() + "/b.dbf");
        ASSERT_GT(at, 0u);
        editHeaderName(w, at, c.edit);

        ProgramResult list = listing(w, 1);
        EXPECT_EQ(list.status, 4) << list.out << list.err;
        EXPECT_NE(list.out.find("[oracle name does not decode: "), std::string::npos) << list.out;
        EXPECT_NE(list.out.find("1 Oracle name that does not decode"), std::string::npos) << list.out;

        ProgramResult r = runJob(w, w.jobDoc(64, {1}));
        ASSERT_GE(r.status, 0) << "the process must not die";
        EXPECT_EQ(figure(r.out, "failed"), 1) << r.out;
        EXPECT_EQ(fsrtest::Slurp(w.dest() + "/src/a.dbf"), fsrtest::Slurp(w.src() + "/a.dbf"));
        EXPECT_EQ(fsrtest::Slurp(w.dest() + "/src/c.dbf"), fsrtest::Slurp(w.src() + "/c.dbf"));
        EXPECT_EQ(fsrtest::TreeBelow(w.dest()), (std::vector<std::string>{"src", "src/a.dbf", "src/c.dbf"}));
    }
}

TEST(OraclePrograms, OracleNamesRefuseFormsThatNameItemsTheirOwnWay)
{
    Workplace w;
    fsrtest::Spit(w.src() + "/a.dbf", "a\n");
    const std::vector<std::vector<std::string>> refused = {
        {"--oracle-names", "--extent-size", "65536"},
        {"--oracle-names", "--vms-records"},
        {"--oracle-names", "--hard-links", "job"},
        {"--oracle-names", "--hard-links", "index"},
        {"--oracle-names", "--client-os", "200", "--windows-streams"},
        {"--oracle-names", "--vtl", "1"},
        {"--oracle-names", "--oracle-db", "NO-DASHES"},
        {"--oracle-names", "--oracle-db", std::string(31, 'D')},
        {"--oracle-db", "PROD"},
    };
    for (const auto& extra : refused) {
        ProgramResult r = archive(w, 1, extra);
        EXPECT_EQ(r.status, 1) << extra[1] << r.err;
        EXPECT_FALSE(std::filesystem::exists(w.store() + "/afiles/1.pl")) << extra[1];
    }
    EXPECT_EQ(archive(w, 1, {"--oracle-names", "--oracle-db", std::string(30, 'D')}).status, 0);
}

// A file whose path the encoding cannot carry is still backed up, as an
// ordinary item under its own path, and named in a warning.
TEST(OraclePrograms, FileWhosePathCannotBeEncodedIsAnOrdinaryItem)
{
    Workplace w;
    // A path that fits a header alone but not with the encoding's fields.
    std::string deep = w.src();
    while (deep.size() < 1000)
        deep += "/" + std::string(std::min<size_t>(200, 1000 - deep.size() + 10), 'd');
    const std::string longOne = deep + "/f.dbf";
    ASSERT_LE(longOne.size(), 1027u);
    std::filesystem::create_directories(deep);
    fsrtest::Spit(longOne, "long\n");
    const std::string newline = w.src() + "/line\nbreak.dbf";
    fsrtest::Spit(newline, "newline\n");
    fsrtest::Spit(w.src() + "/plain.dbf", "plain\n");

    ArchiveCreateOptions opt;
    opt.store = w.store();
    opt.id = 1;
    opt.roots = {w.src()};
    opt.oracleNames = true;
    ArchiveCreateReport report;
    std::vector<std::string> warnings;
    CYbError err = FsrCreateArchive(opt, report, [&](const std::string& text) { warnings.push_back(text); });
    ASSERT_FALSE(err.IsError()) << err.AsString(eErrorOutputOneLine);
    ASSERT_EQ(warnings.size(), 2u);
    for (const std::string& text : warnings)
        EXPECT_NE(text.find("cannot have an Oracle name"), std::string::npos) << text;

    std::map<std::string, bool> oracle;
    ASSERT_FALSE(FsrListArchive(w.store(), 1, [&](const ArchiveListedItem& it) {
                     if ((it.header.h_mode & S_IFMT) == S_IFREG)
                         oracle[it.path] = (it.header.h_platform_flags & KJ_PF_ORACLE_ITEM) != 0;
                 }).IsError());
    const std::map<std::string, bool> expected = {
        {longOne, false}, {newline, false}, {std::string("ORA1:FSRDB:1:8192:") +
                                                 std::to_string(w.src().size() + 10) + ":" + w.src() + "/plain.dbf",
                                             true}};
    EXPECT_EQ(oracle, expected);
}
