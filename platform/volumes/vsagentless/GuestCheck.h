#pragma once
// The read-only check of a guest's file system, before it is mounted.
//
// The host kernel's driver is trusted with a file system only once the file
// system's own checker, run read-only, has found it whole: `e2fsck -fn`,
// `xfs_repair -n`, `btrfs check --readonly`. A damaged guest could
// otherwise reach parts of the driver that no sound file system does. Each
// checker is taken from the system's directories only when nobody but root
// can change it (platform/host/ZbTrustedFile.h) and runs from the
// descriptor checked, with no shell and an environment of its own.
#include <string>

// The file system at the start of the device open on `fd`: "ext4", "xfs",
// "btrfs", or "" when it is none of them.
std::string VmFileSystemOf(int fd);

// Checks the file system of `type` on `device` without changing it. True
// when the checker found nothing wrong; else false with why: the first line
// in which the checker reported something other than its progress, or why
// it could not run.
bool VmCheckFileSystem(const std::string& type, const std::string& device, std::string& why);
