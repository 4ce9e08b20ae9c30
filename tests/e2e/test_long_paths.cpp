// Whole jobs over paths longer than PATH_MAX: the archive writer names such
// items by an ancestor and sends their real path as index metadata; the
// restore must bring them back where they were, with their content, modes,
// times and ACLs.
#include "e2e/E2EHarness.h"

#include <fcntl.h>
#include <acl/libacl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace fsrtest;

namespace {

constexpr time_t kTime = 1600000000;
constexpr size_t kLevels = 22;       // directories of 200 characters: well beyond PATH_MAX
constexpr size_t kSegment = 8;       // levels compared from one directory descriptor

// The names of the nested directories, from the top.
std::vector<std::string> chainNames()
{
    std::vector<std::string> names;
    for (size_t i = 0; i < kLevels; ++i)
        names.push_back(std::string(200, static_cast<char>('a' + i)));
    return names;
}

std::string join(const std::vector<std::string>& names, size_t from, size_t to)
{
    std::string out;
    for (size_t i = from; i < to && i < names.size(); ++i)
        out += "/" + names[i];
    return out;
}

// A directory below root reached one component at a time; -1 when missing.
int openChain(const std::string& root, const std::vector<std::string>& names, size_t depth)
{
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; i < depth && fd >= 0; ++i) {
        const int next = ::openat(fd, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    return fd;
}

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    std::string proc() const { return "/proc/self/fd/" + std::to_string(fd); }
};

void writeAt(int dir, const char* name, const std::string& content, mode_t mode)
{
    Fd f(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    ASSERT_GE(f.fd, 0) << name << ": " << std::strerror(errno);
    ASSERT_EQ(::write(f.fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(::fchmod(f.fd, mode), 0);
}

void timesAt(int dir, const char* name)
{
    struct timespec ts[2] = {{kTime, 0}, {kTime, 0}};
    ASSERT_EQ(::utimensat(dir, name, ts, AT_SYMLINK_NOFOLLOW), 0) << name << ": " << std::strerror(errno);
}

// Below root: a short file, then the chain of directories. Half-way down,
// where the path no longer fits a file header but is still below PATH_MAX,
// a file; at the bottom, beyond PATH_MAX, a file of several data buffers
// with an ACL where the file system keeps them and a second hard link, a
// directory of its own mode with a file in it, an empty directory and a
// symbolic link.
void makeLongTree(const std::string& root, bool acls)
{
    const std::vector<std::string> names = chainNames();
    writeAt(AT_FDCWD, (root + "/short.txt").c_str(), "short\n", 0644);
    std::vector<int> fds;
    fds.push_back(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(fds.back(), 0);
    for (size_t i = 0; i < names.size(); ++i) {
        ASSERT_EQ(::mkdirat(fds.back(), names[i].c_str(), 0755), 0) << std::strerror(errno);
        fds.push_back(::openat(fds.back(), names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        ASSERT_GE(fds.back(), 0);
        if (i + 1 == names.size() / 2)
            writeAt(fds.back(), "middle.txt", "half way down\n", 0600);
    }
    const int deep = fds.back();
    writeAt(deep, "deep.bin", RandomBytes(300 * 1024 + 5, 3), 0640);
    if (acls) {
        Fd f(::openat(deep, "deep.bin", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        acl_t acl = acl_from_text("user::rw-,user:1001:r--,group::r--,mask::r--,other::---");
        ASSERT_NE(acl, nullptr);
        ASSERT_EQ(acl_set_fd(f.fd, acl), 0) << std::strerror(errno);
        acl_free(acl);
    }
    ASSERT_EQ(::linkat(deep, "deep.bin", deep, "again.bin", 0), 0);
    ASSERT_EQ(::mkdirat(deep, "inner", 0750), 0);
    {
        Fd inner(::openat(deep, "inner", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        ASSERT_GE(inner.fd, 0);
        writeAt(inner.fd, "leaf.txt", "leaf\n", 0444);
        timesAt(inner.fd, "leaf.txt");
        ASSERT_EQ(::fchmod(inner.fd, 0750), 0);
    }
    ASSERT_EQ(::mkdirat(deep, "empty", 0700), 0);
    ASSERT_EQ(::symlinkat("deep.bin", deep, "link"), 0);
    // Times last, deepest first, so that nothing below touches them again.
    for (const char* name : {"deep.bin", "inner", "empty", "link"})
        timesAt(deep, name);
    if (fds.size() > 1)
        timesAt(fds[fds.size() / 2], "middle.txt");
    for (size_t i = names.size(); i-- > 0;)
        timesAt(fds[i], names[i].c_str());
    timesAt(AT_FDCWD, (root + "/short.txt").c_str());
    for (int fd : fds)
        ::close(fd);
}

// The path of a difference line of CompareTrees.
std::string diffPath(const std::string& line)
{
    for (const char* prefix : {"only in one tree: ", "cannot stat "})
        if (line.rfind(prefix, 0) == 0)
            return line.substr(std::strlen(prefix));
    return line.substr(0, line.find(": "));
}

// CompareTrees over the whole chain: each part of kSegment levels is
// compared from directory descriptors, so that no path handed to the
// comparison is longer than PATH_MAX; what lies below the next part's root
// is left to that part.
std::vector<std::string> compareLongTrees(const std::string& a, const std::string& b, const CompareOptions& opt)
{
    const std::vector<std::string> names = chainNames();
    std::vector<std::string> diffs;
    for (size_t top = 0; top <= names.size(); top += kSegment) {
        Fd fa(openChain(a, names, top)), fb(openChain(b, names, top));
        if (fa.fd < 0 || fb.fd < 0) {
            diffs.push_back("level " + std::to_string(top) + " missing in " + (fa.fd < 0 ? "source" : "restore"));
            break;
        }
        const bool more = top + kSegment < names.size();
        const std::string nextRoot = join(names, top, top + kSegment) + "/";
        for (const std::string& d : CompareTrees(fa.proc(), fb.proc(), opt)) {
            if (more && diffPath(d).rfind(nextRoot, 0) == 0)
                continue;
            diffs.push_back("level " + std::to_string(top) + ": " + d);
        }
    }
    return diffs;
}

TEST(LongPaths, FilesAndDirectoriesBeyondPathMaxAreRestored)
{
    E2EJob job;
    const bool acls = SupportsAcls(job.src());
    makeLongTree(job.src(), acls);
    const std::string deepest = job.src() + join(chainNames(), 0, kLevels) + "/deep.bin";
    ASSERT_GT(deepest.size(), static_cast<size_t>(PATH_MAX));

    job.backup(1, {job.src()});
    fsrpeer::Outcome o = job.run(job.jobDoc({1}, PathComponents(job.src()) - 1));
    ASSERT_TRUE(o.success) << o.error;
    EXPECT_EQ(o.progress.failed, 0u);
    // The root, short.txt, kLevels directories, middle.txt, and below the
    // chain deep.bin, again.bin, inner, leaf.txt, empty and link.
    EXPECT_EQ(o.progress.succeeded, 1u + 1 + kLevels + 1 + 6);

    const std::string restored = job.dest() + "/src";
    CompareOptions opt;
    opt.acls = acls;
    for (const std::string& d : compareLongTrees(job.src(), restored, opt))
        ADD_FAILURE() << d;

    // The deepest file really is where it belongs, not at the ancestor that
    // named it in its file header.
    Fd deep(openChain(restored, chainNames(), kLevels));
    ASSERT_GE(deep.fd, 0);
    Fd file(::openat(deep.fd, "deep.bin", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_GE(file.fd, 0);
    EXPECT_EQ(ReadAll(file.proc()), RandomBytes(300 * 1024 + 5, 3));
    struct stat one, two;
    ASSERT_EQ(::fstat(file.fd, &one), 0);
    ASSERT_EQ(::fstatat(deep.fd, "again.bin", &two, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(one.st_ino, two.st_ino);
    EXPECT_EQ(one.st_nlink, 2u);
    if (acls) {
        acl_t acl = acl_get_fd(file.fd);
        ASSERT_NE(acl, nullptr);
        char* text = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
        EXPECT_NE(std::string(text).find("user:1001:r--"), std::string::npos) << text;
        acl_free(text);
        acl_free(acl);
    }
}

TEST(LongPaths, SelectedLongPathIsRestoredAlone)
{
    E2EJob job;
    makeLongTree(job.src(), false);
    job.backup(1, {job.src()});
    const std::vector<std::string> names = chainNames();
    const std::string deepDir = job.src() + join(names, 0, kLevels);
    auto doc = job.jobDoc({1}, PathComponents(job.src()), {deepDir + "/inner/leaf.txt"});
    fsrpeer::Outcome o = job.run(doc);
    ASSERT_TRUE(o.success) << o.error;
    EXPECT_EQ(o.progress.failed, 0u);

    Fd inner(openChain(job.dest(), names, kLevels));
    ASSERT_GE(inner.fd, 0);
    Fd leaf(::openat(inner.fd, "inner/leaf.txt", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_GE(leaf.fd, 0);
    EXPECT_EQ(ReadAll(leaf.proc()), "leaf\n");
    struct stat st;
    ASSERT_EQ(::fstat(leaf.fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(st.st_mtime, kTime);
    // Nothing else was read: the big file of the same directory is absent.
    EXPECT_NE(::faccessat(inner.fd, "deep.bin", F_OK, AT_SYMLINK_NOFOLLOW), 0);
}

}  // namespace
