/*
 * Creates a system user by running the account tools as child processes, and removes it again in
 * the destructor. RunWithInput does the running: it feeds the child's standard input, collects its
 * output and returns the exit status, by which the callers decide whether to retry. The
 * constructor goes through creation, password and id lookup in that order, and sets m_ok only
 * after the last. The remaining helpers find the test program, read and format thread ids, and
 * open directories for other users.
 */
#include "harness/ThrowawayUser.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace fsrtest {

namespace {

std::atomic<int> g_next{0};

}  // namespace

int RunWithInput(const std::vector<std::string>& argv, const std::string& input, std::string* out,
                 const std::vector<std::string>& extraEnv)
{
    int in[2];
    int outPipe[2];
    // Close-on-exec keeps the child from inheriting the spare pipe ends; holding the write end of
    // its own input, it would never see the end of it. The copies made by dup2 as descriptors 0
    // and 1 stay open.
    if (::pipe2(in, O_CLOEXEC) != 0)
        return -1;
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return -1;
    }
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (auto& a : args)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        // The comparison runs through the "=", so "PATH=/x" replaces PATH but leaves PATHEXT
        // alone.
        for (const auto& x : extraEnv)
            replaced |= std::strncmp(*e, x.c_str(), x.find('=') + 1) == 0;
        if (!replaced)
            env.emplace_back(*e);
    }
    for (const auto& e : extraEnv)
        env.push_back(e);
    // Pointers are taken only once env is complete, because a growing vector moves its strings.
    std::vector<char*> cenv;
    for (auto& e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(outPipe[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(outPipe[0]);
        return -1;
    }
    // Output is drained while the input is written; otherwise both sides could block on full
    // pipes. It is read even when the caller does not want it.
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(outPipe[0], buf, sizeof buf)) > 0)
            if (out)
                out->append(buf, static_cast<size_t>(n));
    });
    size_t done = 0;
    while (done < input.size()) {
        const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(in[1]);
    // By now the input is closed, so a child that reads to the end can exit. A child killed by a
    // signal gives -1, like a failed start.
    int status = 0;
    ::waitpid(pid, &status, 0);
    reader.join();
    ::close(outPipe[0]);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ThrowawayUser::ThrowawayUser(const std::string& password) : m_password(password)
{
    m_name = "fsrt" + std::to_string(::getpid()) + "u" + std::to_string(g_next++);
    // useradd and userdel lock the user database; another test process may
    // hold the lock for a moment.
    for (int attempt = 0; attempt < 50 && !m_created; ++attempt) {
        // Exit codes 1 and 10 are taken for a busy database and retried, up to 50 times with 100
        // ms between; another failure ends the loop at once.
        const int rc = RunWithInput({"/usr/sbin/useradd", "-M", "-U", "-s", "/usr/sbin/nologin", m_name}, "");
        if (rc == 0)
            m_created = true;
        else if (rc != 10 && rc != 1)
            break;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!m_created) {
        m_error = "useradd failed for " + m_name;
        return;
    }
    bool passwordSet = false;
    for (int attempt = 0; attempt < 50 && !passwordSet; ++attempt) {
        passwordSet = RunWithInput({"/usr/sbin/chpasswd"}, m_name + ":" + m_password + "\n") == 0;
        if (!passwordSet)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!passwordSet) {
        m_error = "chpasswd failed for " + m_name;
        return;
    }
    struct passwd pw;
    struct passwd* found = nullptr;
    char buffer[4096];
    // A missing user is reported as 0 with a null result, so both are checked.
    if (getpwnam_r(m_name.c_str(), &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
        m_error = "the new user " + m_name + " cannot be found";
        return;
    }
    m_uid = found->pw_uid;
    m_gid = found->pw_gid;
    m_ok = true;
}

ThrowawayUser::~ThrowawayUser()
{
    if (!m_created)
        return;
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int rc = RunWithInput({"/usr/sbin/userdel", m_name}, "");
        // 6 means that the user does not exist, which is as good as removed.
        if (rc == 0 || rc == 6)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string TestProgramPath()
{
    char self[4096];
    // readlink adds no terminator, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
}

std::string ThreadStatusLine(pid_t tid, const char* key)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) {
            // "Uid:\t0\t0\t0\t0" gives "0\t0\t0\t0", the form IdsLine builds.
            const std::string v = line.substr(std::strlen(key));
            const size_t b = v.find_first_not_of(" \t");
            return b == std::string::npos ? std::string() : v.substr(b);
        }
    return std::string();
}

std::string IdsLine(unsigned real, unsigned effective, unsigned saved, unsigned fs)
{
    return std::to_string(real) + "\t" + std::to_string(effective) + "\t" + std::to_string(saved) + "\t" +
           std::to_string(fs);
}

void OpenPathForSearch(const std::string& path)
{
    std::string p = path;
    while (!p.empty() && p != "/") {
        // A directory with mode 0700 becomes 0711, and sticky or set-id bits are kept. lstat
        // leaves symbolic links out, and the walk stops before "/" itself.
        struct stat st;
        if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0001) == 0)
            ::chmod(p.c_str(), (st.st_mode & 07777) | 0011);
        const size_t slash = p.find_last_of('/');
        p = slash == std::string::npos || slash == 0 ? std::string() : p.substr(0, slash);
    }
}

}  // namespace fsrtest
