#pragma once
// Process-wide state of the restore engine, offered to the host and shared
// by the parts of a job.
#include <pwd.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

extern "C" {
extern const char* RESTORE_ARBITER_BASENAME;
}

// Restore as another user: the user's name and ids, whether the process
// impersonates, and the ids and file-creation mask it started with.
extern std::string uName;
extern struct passwd uPwd;
extern std::atomic<bool> g_impersonated;
extern int uid_orig;
extern int gid_orig;
extern int orig_mask;
// The restore user's supplementary groups, taken by the thread that runs as
// the user (never by the process as a whole).
extern std::vector<gid_t> g_restoreUserGroups;

// The current item is a stub restored without its data.
extern std::atomic<bool> g_bStubWithNoData;
extern bool dummyHlinkVar;
