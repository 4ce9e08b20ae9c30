/*
 * Sets up a job with a sentinel tree beside its destination and checks that a restore changes
 * nothing there. The constructor builds both directories, runStored records a snapshot of the
 * surroundings and the job number before it runs the job, and the expect and status methods then
 * read that shared state, so they belong after a run. Snapshots map relative paths to what was
 * seen, and two of them are compared entry by entry.
 */
#include "e2e/SentinelScene.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace fsrtest {

std::string Seen::describe() const
{
    // Only the printed content is cut: 100 bytes show as the first 64 and three dots, while same
    // compares all of them.
    return "mode " + std::to_string(mode) + " uid " + std::to_string(uid) + " gid " + std::to_string(gid) + " nlink " +
           std::to_string(nlink) + " ino " + std::to_string(ino) + " size " + std::to_string(size) + " mtime " +
           std::to_string(mtime.tv_sec) + "." + std::to_string(mtime.tv_nsec) + " ctime " +
           std::to_string(ctime.tv_sec) + "." + std::to_string(ctime.tv_nsec) + " acl [" + acl + "] content [" +
           (content.size() <= 64 ? content : content.substr(0, 64) + "...") + "]";
}

bool Seen::same(const Seen& o, bool withLinkCounts) const
{
    // The change time goes with the link count because adding or removing a name of a file updates
    // both.
    if (withLinkCounts && (nlink != o.nlink || ctime.tv_sec != o.ctime.tv_sec || ctime.tv_nsec != o.ctime.tv_nsec))
        return false;
    return mode == o.mode && uid == o.uid && gid == o.gid && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && content == o.content && acl == o.acl;
}

// Records the entry itself, then recurses into it if it is a directory. The root gets the key ".",
// entries below it keys such as "/sub/c". Reading the content may move the access time, which is
// why Seen has no field for it.
void snapshotInto(const std::string& root, const std::string& rel, const std::set<std::string>& skip, Snapshot& out)
{
    const std::string path = root + rel;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return;
    Seen s;
    s.mode = st.st_mode;
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    s.nlink = st.st_nlink;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    if (S_ISREG(st.st_mode)) {
        s.content = ReadAll(path);
    } else if (S_ISLNK(st.st_mode)) {
        char target[8192];
        ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        s.content.assign(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    // The bar keeps the access and default texts apart, so an entry moving from one to the other
    // still shows as a change. Links keep an empty text.
    if (!S_ISLNK(st.st_mode))
        s.acl = AclText(path, ACL_TYPE_ACCESS) + "|" + (S_ISDIR(st.st_mode) ? AclText(path, ACL_TYPE_DEFAULT) : "");
    out[rel.empty() ? "." : rel] = s;
    if (!S_ISDIR(st.st_mode))
        return;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
        const std::string name = e.path().filename().string();
        // Skipping applies to the first level only: with "dest" in the set, /dest is left out but
        // /sentinel/dest would be recorded.
        if (rel.empty() && skip.count(name))
            continue;
        snapshotInto(root, rel + "/" + name, skip, out);
    }
}

// The first pass finds removed and changed entries, the second finds new ones. A renamed entry
// thus gives two lines, one removed and one appeared.
std::vector<std::string> snapshotDiff(const Snapshot& before, const Snapshot& after, bool withLinkCounts)
{
    std::vector<std::string> diffs;
    for (const auto& [rel, s] : before) {
        auto it = after.find(rel);
        if (it == after.end())
            diffs.push_back(rel + ": removed");
        else if (!it->second.same(s, withLinkCounts))
            diffs.push_back(rel + ": was " + s.describe() + ", now " + it->second.describe());
    }
    for (const auto& [rel, s] : after)
        if (!before.count(rel))
            diffs.push_back(rel + ": appeared (" + s.describe() + ")");
    return diffs;
}

std::set<std::string> treeOf(const std::string& dir)
{
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        out.insert(it->path().string().substr(dir.size()));
    return out;
}

void setTimes(const std::string& path, time_t when)
{
    // The first element is the access time, the second the modification time. A link gets the
    // times itself, not its target.
    struct timespec ts[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW)) << path;
}

SentinelScene::SentinelScene()
{
    P = job.src();
    dest = job.dest();
    sentinel = job.root() + "/sentinel";
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_EQ(0, ::mkdir(dest.c_str(), 0755));
    EXPECT_EQ(0, ::mkdir(sentinel.c_str(), 0755));
    WriteFile(sentinel + "/a", "alpha\n", 0644);
    WriteFile(sentinel + "/b", "beta\n", 0600);
    WriteFile(sentinel + "/victim", "keep me\n", 0644);
    EXPECT_EQ(0, ::mkdir((sentinel + "/sub").c_str(), 0750));
    WriteFile(sentinel + "/sub/c", "gamma\n", 0640);
    // The times are set after everything has been created, since creating an entry changes its
    // directory's modification time. The empty string stands for the sentinel directory itself.
    for (const char* p : {"/sub/c", "/sub", "/a", "/b", "/victim", ""})
        setTimes(sentinel + p, kSentinelTime);
}

nlohmann::json SentinelScene::doc(int extraStrip)
{
    // If P is /tmp/w/src, its three components are stripped and /tmp/w/src/x lands at x in the
    // destination; an extraStrip of 1 takes one more level.
    return job.jobDoc({1}, PathComponents(P) + extraStrip);
}

nlohmann::json SentinelScene::rootSourceDoc()
{
    nlohmann::json d = job.jobDoc({1}, 0);
    d["sourcePaths"] = {{{"path", "/"}, {"stripLevel", 0}}};
    return d;
}

void SentinelScene::good(StreamBuilder& s, const std::string& name)
{
    s.regularFile(in(name), "good item " + name + "\n");
}

// The expected content is rebuilt from the name, so it must be the name given to good. The results
// line is looked up by the full destination path.
void SentinelScene::expectGood(const std::string& name, const std::string& at)
{
    const std::string path = (at.empty() ? dest : at) + "/" + name;
    struct stat st;
    ASSERT_EQ(0, ::lstat(path.c_str(), &st)) << name << " was not restored";
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    EXPECT_EQ(ReadAll(path), "good item " + name + "\n") << path;
    EXPECT_EQ(statusOf(path), kResultSucceeded) << results();
}

fsrpeer::Outcome SentinelScene::run(const StreamBuilder& s, const nlohmann::json& d)
{
    // Storing comes before the snapshot in runStored, so what it changes in the job's directory is
    // not blamed on the restore.
    job.storeStream(1, s);
    return runStored(d);
}

fsrpeer::Outcome SentinelScene::runStored(const nlohmann::json& d)
{
    before = outside();
    const size_t fds = OpenDescriptorCount();
    jobId = d["jobId"].get<long long>();
    fsrpeer::Outcome o = job.run(d);
    // The count is comparable because job.run has joined the session thread and released both ends
    // of the connection by now.
    EXPECT_EQ(OpenDescriptorCount(), fds) << "descriptors leaked by the job";
    return o;
}

Snapshot SentinelScene::outside() const
{
    Snapshot s;
    snapshotInto(job.root(), "", unwatched, s);
    return s;
}

void SentinelScene::expectOutsideUnchanged() const
{
    for (const std::string& d : snapshotDiff(before, outside(), watchLinkCounts))
        ADD_FAILURE() << "beside the destination: " << d;
}

int ResultStatusOf(const E2EJob& job, long long jobId, const std::string& name)
{
    int status = -1;
    for (const std::string& line : job.resultLines(jobId)) {
        const size_t blank = line.rfind(' ');
        // The name must be followed by a blank, so /d/a does not match the line "/d/ab 5". The
        // status is read after the last blank, which lets names contain blanks: "/d/a b 5" gives 5
        // for /d/a b. The loop runs on after a match, so a later line replaces an earlier status.
        if (blank != std::string::npos && line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
            line[name.size()] == ' ')
            status = std::atoi(line.c_str() + blank + 1);
    }
    return status;
}

std::string ResultsText(const E2EJob& job, long long jobId)
{
    std::string all;
    for (const std::string& line : job.resultLines(jobId))
        all += line + "\n";
    return all;
}

int SentinelScene::statusOf(const std::string& name) const
{
    return ResultStatusOf(job, jobId, name);
}

std::string SentinelScene::results() const
{
    return ResultsText(job, jobId);
}

} // namespace fsrtest
