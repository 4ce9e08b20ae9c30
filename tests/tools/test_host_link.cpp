// The host's socket: only its own user can reach it, both ends know whom
// they talk to, and the first exchange is bounded.
#include "tools/peer/HostLink.h"

#include "harness/SessionHarness.h"

#include <gtest/gtest.h>

#include <endian.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

using fsrtest::TempDir;

namespace {

// Runs the fsrpeer socket functions against real Unix sockets: where a listening socket may be
// made, whom each connection belongs to, and how the first exchange is read. Listening and
// connecting happen in one process, a forked child plays the other account, and a socketpair
// carries the hello and its answer. modeOf() looks at the name itself without following links and
// returns 0 when nothing is there, so a missing path fails every type check.
mode_t modeOf(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(HostSocket, IsMadeInADirectoryOnlyItsUserCanEnter)
{
    TempDir dir;
    std::string error;
    const std::string path = dir.sub("private/host.sock");
    int fd = fsrpeer::ListenUnix(path, error);
    ASSERT_GE(fd, 0) << error;
    // The directory did not exist, so its mode comes from ListenUnix. The mask also rules out the
    // set-id and sticky bits.
    EXPECT_EQ(modeOf(dir.sub("private")) & 07777, 0700u);
    EXPECT_TRUE(S_ISSOCK(modeOf(path)));
    EXPECT_EQ(modeOf(path) & 0777, 0600u);

    // The kernel queues the connection until accept takes it, so one thread can play both ends.
    int client = fsrpeer::ConnectUnix(path, error);
    ASSERT_GE(client, 0) << error;
    int served = ::accept(fd, nullptr, nullptr);
    ASSERT_GE(served, 0);
    // Start values that differ from the expected ones under root, so a PeerOf that fills in
    // nothing is noticed.
    uid_t uid = 1;
    pid_t pid = 0;
    ASSERT_TRUE(fsrpeer::PeerOf(served, uid, pid));
    EXPECT_EQ(uid, ::geteuid());
    EXPECT_EQ(pid, ::getpid());
    EXPECT_TRUE(fsrpeer::PeerAllowed(uid));
    ::close(client);
    ::close(served);
    ::close(fd);

    // A socket an earlier host left is replaced.
    fd = fsrpeer::ListenUnix(path, error);
    // Closing a bound socket leaves its name in the file system, so this second listen meets the
    // old one.
    EXPECT_GE(fd, 0) << error;
    ::close(fd);
}

TEST(HostSocket, RefusesPlacesOthersCouldReachAndNamesItDoesNotOwn)
{
    TempDir dir;
    std::string error;
    struct Case {
        const char* label;
        std::string path;
        std::function<bool()> prepare;  // false: the case cannot be made here
    };
    const Case cases[] = {
        {"directory_open_to_others", dir.sub("open/s"),
         [&] {
             ::mkdir(dir.sub("open").c_str(), 0755);
             return ::chmod(dir.sub("open").c_str(), 0755) == 0;
         }},
        {"directory_open_to_its_group", dir.sub("group/s"),
         [&] {
             ::mkdir(dir.sub("group").c_str(), 0770);
             // The umask cuts the mode given to mkdir: 0770 under 022 becomes 0750. chmod sets the
             // exact mode the case needs.
             return ::chmod(dir.sub("group").c_str(), 0770) == 0;
         }},
        {"directory_of_another_user", dir.sub("theirs/s"),
         // Changing an owner needs root.
         [&] {
             ::mkdir(dir.sub("theirs").c_str(), 0700);
             return ::chown(dir.sub("theirs").c_str(), 4242, 4242) == 0;
         }},
        {"directory_is_a_link", dir.sub("link/s"),
         [&] {
             ::mkdir(dir.sub("real").c_str(), 0700);
             // The directory behind the link is private and the user's own, so the link is the
             // only ground for refusal.
             return ::symlink(dir.sub("real").c_str(), dir.sub("link").c_str()) == 0;
         }},
        {"a_file_stands_at_the_name", dir.sub("mine/s"),
         [&] {
             ::mkdir(dir.sub("mine").c_str(), 0700);
             std::ofstream(dir.sub("mine/s")) << "data";
             return true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (!c.prepare())
            continue;
        error.clear();
        int fd = fsrpeer::ListenUnix(c.path, error);
        EXPECT_LT(fd, 0);
        if (fd >= 0)
            ::close(fd);
        EXPECT_FALSE(error.empty());
    }
    std::ifstream in(dir.sub("mine/s"));
    // The refused file must still be there with its content, not replaced as an old socket would
    // be.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "data");
    // Nothing may have been bound through the link either.
    EXPECT_FALSE(S_ISSOCK(modeOf(dir.sub("real/s"))));
}

// A connection from another account is seen as that account's, and refused.
TEST(HostSocket, PeerCredentialsNameAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "connecting as another user needs root";
    TempDir dir;
    // A socket another account can reach, to see what the check sees.
    ::chmod(dir.path().c_str(), 0755);
    const std::string path = dir.sub("open.sock");
    // Made by hand, because the sockets ListenUnix makes are closed to other accounts.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::chmod(path.c_str(), 0666);
    ASSERT_EQ(::listen(fd, 1), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user id is no longer root, the process may not change its
        // group. The exit codes 3, 4 and 5 tell which step failed.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            ::_exit(4);
        char b;
        // Blocks until the parent closes its end, and 0 means it closed without sending anything.
        // The parent must therefore close `served` before it waits for the child, or both would
        // wait forever.
        ssize_t n = ::read(c, &b, 1);
        ::_exit(n == 0 ? 0 : 5);
    }
    int served = ::accept(fd, nullptr, nullptr);
    ASSERT_GE(served, 0);
    uid_t uid = 0;
    pid_t pid = 0;
    ASSERT_TRUE(fsrpeer::PeerOf(served, uid, pid));
    EXPECT_EQ(uid, 65534u);
    EXPECT_EQ(pid, child);
    EXPECT_FALSE(fsrpeer::PeerAllowed(uid));
    ::close(served);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(fd);
}

TEST(HostHello, CarriesTheJobAndTheAnswerAndRefusesWhatIsNotOne)
{
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string error;
    const std::string job = R"({"jobId": 3, "store": "/s"})";
    ASSERT_TRUE(fsrpeer::SendHello(sv[0], job, error)) << error;
    // Frames of the session follow at once: the hello takes only its bytes.
    ASSERT_EQ(::write(sv[0], "NEXT", 4), 4);
    std::string got;
    ASSERT_TRUE(fsrpeer::ReceiveHello(sv[1], got, 2000, error)) << error;
    EXPECT_EQ(got, job);
    char next[4];
    ASSERT_EQ(::read(sv[1], next, 4), 4);
    EXPECT_EQ(std::string(next, 4), "NEXT");

    ASSERT_TRUE(fsrpeer::SendAnswer(sv[1], false, "this host serves job 4"));
    // Starts as true, so the refusal has to come from the answer received.
    bool accepted = true;
    std::string sentence;
    ASSERT_TRUE(fsrpeer::ReceiveAnswer(sv[0], accepted, sentence, 2000, error)) << error;
    EXPECT_FALSE(accepted);
    EXPECT_EQ(sentence, "this host serves job 4");

    struct Bad {
        const char* label;
        std::string bytes;
        const char* says;
    };
    // The length follows the magic as four bytes, high byte first. It is one above the limit and
    // no job follows, so the refusal must come from the length alone.
    uint32_t huge = htobe32(static_cast<uint32_t>(fsrpeer::kMaxHelloJob + 1));
    const Bad bad[] = {
        {"not_a_hello", "GET / HTTP/1.0\r\n", "not fsrestore control"},
        {"oversized_job", std::string("FSRHELLO") + std::string(reinterpret_cast<char*>(&huge), 4), "at most"},
        {"silent_after_the_magic", "FSRHELLO", "in time"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.label);
        ASSERT_EQ(::write(sv[0], b.bytes.data(), b.bytes.size()), static_cast<ssize_t>(b.bytes.size()));
        error.clear();
        // The sending end stays open, so the case that falls silent after the magic can end only
        // through this 300 ms limit.
        EXPECT_FALSE(fsrpeer::ReceiveHello(sv[1], got, 300, error));
        EXPECT_NE(error.find(b.says), std::string::npos) << error;
        // Each case starts on a clean connection.
        ::close(sv[0]);
        ::close(sv[1]);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    }
    ::close(sv[1]);
    // The other end is already closed, so this must report the closed connection and not run into
    // the time limit.
    EXPECT_FALSE(fsrpeer::ReceiveHello(sv[0], got, 2000, error));
    EXPECT_NE(error.find("closed"), std::string::npos) << error;
    ::close(sv[0]);
}

}  // namespace
