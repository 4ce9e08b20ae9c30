#pragma once
// Runs one MySQL client program as a child process: its standard input and
// output are pipes to this process, its standard error goes to a per-run
// error file in the job's results directory.
//
// The program gets an argument vector, never a command line, and must be a
// trusted file: an absolute path whose directory and file are owned by root
// and writable by nobody else. The error file is created here (O_EXCL,
// O_NOFOLLOW, 0600) and handed to the child as a descriptor. Every run is
// bounded ("MySQL"/"nClientTimeoutSec", default 300 s): past it the child is
// killed and the run fails with ETIMEDOUT.
#include "platform/records/EvEvent.h"
#include "platform/host/ZbProcess.h"

#include <memory>
#include <string>
#include <vector>

class GetMySqlInfo;

class MySqlChildProcess {
public:
    MySqlChildProcess();
    ~MySqlChildProcess();
    MySqlChildProcess(const MySqlChildProcess&) = delete;
    MySqlChildProcess& operator=(const MySqlChildProcess&) = delete;

    // Takes the argument vector and, from the information object when one
    // is given, the account to run as; creates the error file. 0 or -1.
    int Initialize(std::vector<std::string> argv, GetMySqlInfo* info);
    // Starts the child. Only the third flag counts: a clean environment.
    int ZB_CreateProcess(bool, bool, bool cleanEnvironment);
    // One read of the child's output into a buffer of *length bytes (at most
    // *length - 1 read, always terminated); *length becomes the count, 0 at
    // the end. 0 or -1 (last error: errno, or ETIMEDOUT past the limit).
    int ReadBuf(char* buffer, long* length);
    int WriteBuf(const char* data, long length);
    // The error file's text, at most *length - 1 bytes, terminated.
    int ReadErrBuf(char* buffer, long* length);
    // Waits for the child's end, at most until the run's limit. 0 only when
    // it exited with 0.
    int Wait(unsigned int = 0);
    int Terminate();
    int Finalize();
    int GetLastErr();
    int GetLastErrNo() const { return m_lastError; }

    const std::string& errorFile() const { return m_errorFile; }
    pid_t childPid() const { return m_childPid; }
    // The run's limit in seconds (the setting when not set here).
    void setTimeout(int seconds) { m_timeoutSec = seconds; }
    // The account given to Initialize (tests).
    const std::string& userName() const { return m_userName; }

    // Refuses a program that is not absolute, or that anyone but root could
    // change: the file, a directory on its path from "/" down, or a link on
    // the way (platform/host/ZbTrustedFile.h); the reason goes into why. The
    // program is then run by the descriptor of the file checked.
    static bool isTrustedProgram(const std::string& path, std::string& why);
    static int configuredTimeout();

private:
    int remainingMs() const;
    void killAndReap();

    std::vector<std::string> m_argv;
    int m_filedesPW[2] = {-1, -1};
    int m_filedesCW[2] = {-1, -1};
    std::string m_errorFile;
    int m_errorFd = -1;
    int m_programFd = -1;
    long long m_startTime = 0;
    pid_t m_childPid = -1;
    std::unique_ptr<ZbProcess> m_zbProcess;
    std::string m_userName;
    std::unique_ptr<EvEvent> m_event;
    long long m_jobId = 0;
    int m_lastError = 0;
    int m_timeoutSec = -1;
    long long m_deadlineMs = 0;
};
