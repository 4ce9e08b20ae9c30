#pragma once
// The session side of a job in a process of its own. The session may end
// its process itself (a full destination ends it at once, with status 0), so
// the side that reports the job's outcome never shares its process.
#include <sys/types.h>

#include <string>

namespace fsrcli {

// Forks a process that runs one session on the connected socket fd and
// exits: 0 when the session ended the job normally, 1 otherwise. A SIGTERM
// to it stops the session the way the peer's stop does (a second ends it at
// once). closeInChild is a descriptor of the parent's side, closed there.
// The child's pid, or -1.
// `proxyClientDestination` is the host's input that the job restores
// through a proxy client. With `endWithParent` the end of the parent (the
// host, killed too) stops the job as its SIGTERM does, and the stop is
// recorded in the job's journal: nothing else would stop a session whose
// connection goes to another program.
pid_t StartSessionProcess(int fd, int closeInChild, bool proxyClientDestination = false,
                          bool endWithParent = false);

struct ProcessEnd {
    bool exited = false;
    int code = 0;    // exit status when exited
    int signo = 0;   // the signal that ended it otherwise
};
ProcessEnd WaitProcess(pid_t pid);
// "" for a process that exited by itself; else how it ended, for a summary.
std::string DescribeEnd(const ProcessEnd& end);

}  // namespace fsrcli
