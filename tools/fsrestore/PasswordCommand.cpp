#include "tools/fsrestore/PasswordCommand.h"

#include "platform/host/UserAccounts.h"

#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// The terminal's settings before echo was turned off; restored on every
// way out, a signal included.
struct termios g_saved;
volatile sig_atomic_t g_echoOff = 0;

const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restoreTerminal()
{
    if (g_echoOff) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
        g_echoOff = 0;
    }
}

void onEndingSignal(int signo)
{
    restoreTerminal();
    ::signal(signo, SIG_DFL);
    ::raise(signo);
}

// Turns echo off while a password is typed on a terminal; the line break
// still shows, so the next output starts on a line of its own.
class QuietTerminal {
public:
    QuietTerminal()
    {
        if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &g_saved) != 0)
            return;
        struct sigaction sa {};
        sa.sa_handler = onEndingSignal;
        sigemptyset(&sa.sa_mask);
        sigset_t ending;
        sigemptyset(&ending);
        for (int signo : kEndingSignals) {
            ::sigaction(signo, &sa, nullptr);
            sigaddset(&ending, signo);
        }
        struct termios quiet = g_saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        g_echoOff = 1;
        if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
            g_echoOff = 0;
            return;
        }
        // The program keeps its stop signals blocked for a watch that this
        // command does not start: here they end it, the terminal restored.
        ::sigprocmask(SIG_UNBLOCK, &ending, nullptr);
        m_active = true;
    }
    ~QuietTerminal()
    {
        if (!m_active)
            return;
        sigset_t ending;
        sigemptyset(&ending);
        for (int signo : kEndingSignals)
            sigaddset(&ending, signo);
        ::sigprocmask(SIG_BLOCK, &ending, nullptr);
        restoreTerminal();
    }
    QuietTerminal(const QuietTerminal&) = delete;
    QuietTerminal& operator=(const QuietTerminal&) = delete;

private:
    bool m_active = false;
};

}  // namespace

int PasswordCommand()
{
    // One line; the line break is not part of the password.
    std::string clear;
    {
        QuietTerminal quiet;
        int c;
        while ((c = std::getchar()) != EOF && c != '\n')
            clear.push_back(static_cast<char>(c));
    }
    if (!clear.empty() && clear.back() == '\r')
        clear.pop_back();
    std::string stored;
    std::string error;
    const bool ok = ZBPassword::encrypt(clear, stored, error);
    explicit_bzero(clear.data(), clear.size());
    if (!ok) {
        std::fprintf(stderr, "fsrestore password: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", stored.c_str());
    return 0;
}
