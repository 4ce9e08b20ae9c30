// `fsrestore password` typed on a terminal: the password does not show, and
// the terminal is given back as it was, also when a signal ends the program.
#include "harness/ThrowawayUser.h"
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

// Runs the real `fsrestore password` and checks how it treats the terminal it reads from.
// PasswordOnATerminal starts the program on the slave side of a pseudo-terminal and keeps the
// master side, through which a test types and sees what is shown. A test checks started() first,
// waits until echo is off before it types, then calls wait() for the status and the output. Echo
// can still be checked after that, because the object holds the slave open until it is destroyed.
extern char** environ;

using namespace fsrtest;
using namespace std::chrono_literals;

namespace {

std::string programPath(const char* name)
{
    // The programs are expected beside the test program: /build/bin/tests leads to
    // /build/bin/fsrestore.
    const std::string self = TestProgramPath();
    return self.substr(0, self.rfind('/')) + "/" + name;
}

// `fsrestore password` with a pseudo-terminal as its standard input and
// error, and its standard output on a pipe.
class PasswordOnATerminal {
public:
    explicit PasswordOnATerminal(const std::string& settings)
    {
        // O_NOCTTY keeps this terminal from becoming the test's own controlling terminal;
        // O_CLOEXEC keeps the master out of the child.
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // Each early return leaves m_pid at -1, so started() is false and the destructor closes
        // just the descriptors that were opened.
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
            return;
        m_slave = ::open(::ptsname(m_master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        int out[2];
        if (m_slave < 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        m_out = out[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies made by dup2 lose close-on-exec, so the child keeps 0, 1 and 2 while the
        // originals close when it starts.
        posix_spawn_file_actions_adddup2(&actions, m_slave, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, m_slave, 2);
        const std::string program = programPath("fsrestore");
        const std::string env = "FSRESTORE_SETTINGS=" + settings;
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e)
            envp.push_back(*e);
        envp.push_back(const_cast<char*>(env.c_str()));
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("password"), nullptr};
        // posix_spawn returns an error number, not -1, and may leave the pid unspecified on
        // failure.
        if (::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0)
            m_pid = -1;
        // The parent's write end has to be closed as well: while it is open, the read loop in
        // wait() never meets the end of the pipe.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
    }
    ~PasswordOnATerminal()
    {
        // True only for a child that wait() has not collected, as when an assertion ended the test
        // early.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        for (int fd : {m_master, m_slave, m_out})
            if (fd >= 0)
                ::close(fd);
    }

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    bool echoOn() const
    {
        struct termios t;
        // The settings belong to the terminal, not to a descriptor, so the slave held here shows
        // what the child changed.
        return ::tcgetattr(m_slave, &t) == 0 && (t.c_lflag & ECHO) != 0;
    }
    void type(const std::string& text) { ASSERT_EQ(::write(m_master, text.data(), text.size()), ssize_t(text.size())); }
    // What the terminal shows so far.
    std::string screen()
    {
        std::string shown;
        char buf[256];
        // Reading ends after 200 ms of silence, since a terminal still open on its slave side
        // gives no end of file.
        while (::poll(std::vector<pollfd>{{m_master, POLLIN, 0}}.data(), 1, 200) > 0) {
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n <= 0)
                break;
            shown.append(buf, static_cast<size_t>(n));
        }
        return shown;
    }
    // The wait status, and what the program wrote on standard output.
    int wait(std::string& out)
    {
        int status = -1;
        ::waitpid(m_pid, &status, 0);
        // The pid is free for reuse once collected, so the destructor must not signal it.
        m_pid = -1;
        char buf[256];
        ssize_t n;
        // The pipe keeps what was written after the program ends. Reading starts only then, so the
        // output has to fit in the pipe's buffer or the program would block.
        while ((n = ::read(m_out, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return status;
    }

private:
    int m_master = -1;
    int m_slave = -1;
    int m_out = -1;
    pid_t m_pid = -1;
};

TEST(PasswordCommand, EchoIsOffWhileTheTerminalReadsThePassword)
{
    Workplace wp;
    PasswordOnATerminal term(wp.settings());
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(term.echoOn());
    // The terminal echoes input as it arrives, so typing before this point would show the password
    // whatever the program does later.
    ASSERT_TRUE(WaitFor([&] { return !term.echoOn(); }, 30s)) << "echo stayed on while the password was read";
    term.type("Typed-Secret-42\n");
    std::string out;
    const int status = term.wait(out);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(out.rfind("ZBP1:", 0), 0u) << out;
    // Only the line break showed; the terminal echoes again afterwards.
    EXPECT_EQ(term.screen().find("Typed-Secret"), std::string::npos);
    EXPECT_TRUE(term.echoOn());
}

TEST(PasswordCommand, ASignalWhileReadingGivesTheTerminalBack)
{
    Workplace wp;
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
        PasswordOnATerminal term(wp.settings());
        ASSERT_TRUE(term.started());
        ASSERT_TRUE(WaitFor([&] { return !term.echoOn(); }, 30s)) << signo;
        // With no line break the password is unfinished, and the signal meets a program that is
        // still reading.
        term.type("half-typed");
        ASSERT_EQ(::kill(term.pid(), signo), 0);
        std::string out;
        const int status = term.wait(out);
        // The program has to die of the signal itself; an exit with status 128 + signo would not
        // pass.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << signo << ": " << status;
        EXPECT_TRUE(out.empty()) << out;
        EXPECT_TRUE(term.echoOn()) << signo;
    }
}

// Without a terminal nothing changes: the password is read from the pipe.
TEST(PasswordCommand, ReadsAPipeAsBefore)
{
    Workplace wp;
    std::string out;
    EXPECT_EQ(RunWithInput({programPath("fsrestore"), "password"}, "from-a-pipe\n", &out,
                           {"FSRESTORE_SETTINGS=" + wp.settings()}),
              0);
    EXPECT_EQ(out.rfind("ZBP1:", 0), 0u) << out;
}

}  // namespace
