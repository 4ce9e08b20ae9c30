// A hard-link group that replaces files standing at its names: whole jobs
// over crafted streams in each form of group (every name an item of its
// own, a group announced by pre-headers, a group by job), pooled and plain,
// under "always" and "newer". The group's first name takes its new file
// only when its data is whole, and the other names are linked to that file
// only afterwards: when the data fails, every name keeps the file that
// stood there and nothing is left beside them; when it is whole, every
// name holds the one new file.
#include "e2e/SentinelScene.h"

#include "stream/FileResult.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <tuple>

using namespace fsrtest;

namespace {

constexpr time_t kOldTime = 1400000000;
const std::string kPhony = "/__ZBHardLink@-@-Files__/77-4242";
const std::string kNewBytes(4096, 'D');

enum class Form { Inode, Index, Job };

const char* formName(Form f)
{
    switch (f) {
    case Form::Inode: return "inode";
    case Form::Index: return "index";
    case Form::Job: return "job";
    }
    return "?";
}

ItemAttrs groupAttrs()
{
    ItemAttrs a;
    a.nlink = 2;
    a.inode = 4242;
    a.dev = 77;
    return a;
}

// The group's data: whole, or with a hole past the size its header records
// (which fails the item).
void groupData(StreamBuilder& s, bool whole)
{
    s.data(kNewBytes);
    if (!whole)
        s.hole(1u << 20);
    s.eof();
}

// h1 and h2, one file, in the given form.
void addGroup(StreamBuilder& s, const SentinelScene& sc, Form form, bool whole)
{
    const ItemAttrs a = groupAttrs();
    switch (form) {
    case Form::Inode:
        s.fileHeader(MakeHeader(sc.in("h1"), kNewBytes.size(), a));
        groupData(s, whole);
        // Every name carries the data in this form.
        s.fileHeader(MakeHeader(sc.in("h2"), kNewBytes.size(), a)).data(kNewBytes).eof();
        break;
    case Form::Index:
        s.preHeader(FSR_PREHDR_NEW_LINK_GROUP | FSR_PREHDR_HARDLINK_NAME, 0, sc.in("h1"));
        s.fileHeader(MakeHeader(sc.in("h1"), kNewBytes.size(), a));
        groupData(s, whole);
        s.preHeader(FSR_PREHDR_HARDLINK_NAME, 0, sc.in("h2"));
        break;
    case Form::Job:
        s.fileHeader(MakeHeader(kPhony, kNewBytes.size(), a));
        for (const char* name : {"h1", "h2"}) {
            const std::string path = sc.in(name);
            s.raw(PL_FS_OPT_HDR2, path.c_str(), path.size() + 1);
        }
        groupData(s, whole);
        break;
    }
}

// A file that stands at a name of the group before the job.
struct Standing {
    std::string path;
    std::string content;
    struct stat before {};

    void plant(const std::string& at, const std::string& bytes)
    {
        path = at;
        content = bytes;
        WriteFile(path, content, 0640);
        setTimes(path, kOldTime);
        ASSERT_EQ(0, ::lstat(path.c_str(), &before));
    }
    void expectKept() const
    {
        struct stat now;
        ASSERT_EQ(0, ::lstat(path.c_str(), &now)) << path << " is gone";
        EXPECT_EQ(ReadAll(path), content) << path;
        EXPECT_EQ(now.st_ino, before.st_ino) << path;
        EXPECT_EQ(now.st_nlink, 1u) << path;
        EXPECT_EQ(now.st_mtime, kOldTime) << path;
        EXPECT_EQ(now.st_mode, before.st_mode) << path;
    }
};

using Param = std::tuple<Form, const char* /*overwrite*/, bool /*pooled*/>;

class HardLinkReplacement : public ::testing::TestWithParam<Param> {
protected:
    nlohmann::json docFor(SentinelScene& sc)
    {
        const auto& [form, overwrite, pooled] = GetParam();
        nlohmann::json d = sc.doc();
        d["overwrite"] = overwrite;
        d["settings"]["FileSystemAgent"]["nRestoreWriterThreads"] = pooled ? "2" : "0";
        return d;
    }
};

TEST_P(HardLinkReplacement, AFailedGroupLeavesEveryNameAsItStood)
{
    const Form form = std::get<0>(GetParam());
    SentinelScene sc;
    Standing h1, h2;
    ASSERT_NO_FATAL_FAILURE(h1.plant(sc.out("h1"), "precious h1\n"));
    ASSERT_NO_FATAL_FAILURE(h2.plant(sc.out("h2"), "precious h2\n"));

    StreamBuilder s;
    sc.good(s, "ok1");
    addGroup(s, sc, form, false);
    sc.good(s, "ok2");
    fsrpeer::Outcome o = sc.run(s, docFor(sc));
    ASSERT_TRUE(o.success) << o.error;
    EXPECT_FALSE(o.jobFailure);
    sc.expectOutsideUnchanged();
    sc.expectGood("ok1");
    sc.expectGood("ok2");

    h1.expectKept();
    h2.expectKept();
    // Nothing of the group beside its names.
    EXPECT_EQ(treeOf(sc.dest), (std::set<std::string>{"/h1", "/h2", "/ok1", "/ok2"}));

    // Both names failed: the data did not come whole, and the second name
    // had nothing whole to be linked to.
    const std::string phony = form == Form::Job ? kPhony : sc.in("h1");
    EXPECT_EQ(std::max(sc.statusOf(h1.path), sc.statusOf(phony)), kResultFailed) << sc.results();
    // A failed name's line may give its backed-up path.
    EXPECT_EQ(std::max(sc.statusOf(h2.path), sc.statusOf(sc.in("h2"))), kResultFailed) << sc.results();
    EXPECT_EQ(o.progress.failed, 2u) << sc.results();
    EXPECT_EQ(o.progress.succeeded, 2u) << sc.results();
}

TEST_P(HardLinkReplacement, AWholeGroupPutsOneNewFileAtEveryName)
{
    SentinelScene sc;
    Standing h1, h2;
    ASSERT_NO_FATAL_FAILURE(h1.plant(sc.out("h1"), "precious h1\n"));
    ASSERT_NO_FATAL_FAILURE(h2.plant(sc.out("h2"), "precious h2\n"));

    StreamBuilder s;
    addGroup(s, sc, std::get<0>(GetParam()), true);
    sc.good(s, "ok2");
    fsrpeer::Outcome o = sc.run(s, docFor(sc));
    ASSERT_TRUE(o.success) << o.error;
    sc.expectOutsideUnchanged();
    sc.expectGood("ok2");

    struct stat a, b;
    ASSERT_EQ(0, ::lstat(h1.path.c_str(), &a));
    ASSERT_EQ(0, ::lstat(h2.path.c_str(), &b));
    EXPECT_EQ(ReadAll(h1.path), kNewBytes);
    EXPECT_EQ(a.st_ino, b.st_ino) << "h2 is not a link of the new h1";
    EXPECT_EQ(a.st_nlink, 2u);
    EXPECT_NE(a.st_ino, h1.before.st_ino);
    EXPECT_NE(a.st_ino, h2.before.st_ino);
    EXPECT_EQ(a.st_mtime, static_cast<time_t>(ItemAttrs().mtime));
    EXPECT_EQ(treeOf(sc.dest), (std::set<std::string>{"/h1", "/h2", "/ok2"}));
    EXPECT_EQ(sc.statusOf(h1.path), kResultSucceeded) << sc.results();
    EXPECT_EQ(sc.statusOf(h2.path), kResultSucceeded) << sc.results();
    EXPECT_EQ(o.progress.failed, 0u) << sc.results();
}

INSTANTIATE_TEST_SUITE_P(Forms, HardLinkReplacement,
                         ::testing::Combine(::testing::Values(Form::Inode, Form::Index, Form::Job),
                                            ::testing::Values("always", "newer"), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<Param>& i) {
                             return std::string(formName(std::get<0>(i.param))) + "_" + std::get<1>(i.param) +
                                    (std::get<2>(i.param) ? "_pooled" : "_plain");
                         });

}  // namespace
