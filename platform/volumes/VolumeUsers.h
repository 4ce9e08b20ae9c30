#pragma once
// Who still uses a subvolume a revert is about to swap: a process working
// in it keeps the old one (its files, its directory) while the revert puts
// another in its place, and a database server in any directory below the
// subvolume's top would go on writing into what is deleted. A btrfs
// subvolume has a device number of its own, so every process whose working
// directory, root directory, program or an open file lies on that device
// uses it. This process never counts: the revert itself holds descriptors
// there.
#include <sys/types.h>

#include <string>
#include <vector>

struct FsrVolumeUser {
    pid_t pid = 0;
    // Its command name (/proc/<pid>/comm), a control character shown as '?'.
    std::string name;
    // "working directory", "root directory", "program", "open file", each
    // that applies; or why it could not be looked at.
    std::vector<std::string> uses;
};

// The processes that use the file system of device dev, in the order of
// their ids. A process whose entries cannot be looked at counts as one
// (with why): it might be working there; but for one the kernel hides
// because it holds a capability this process lacks (logged, not counted).
// Processes that end meanwhile do not count. False with why when /proc
// cannot be read.
bool FsrVolumeUsers(dev_t dev, std::vector<FsrVolumeUser>& out, std::string& why);

// "process 812 (postgres: working directory, open file)", the first few
// of them, and how many more.
std::string FsrDescribeVolumeUsers(const std::vector<FsrVolumeUser>& users);
