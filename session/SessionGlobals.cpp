/*
 * Defines the process-wide variables shared by the parts of a restore job, with their starting
 * values, and the table that turns a file-extent restore status into its printable name.
 */
#include "session/SessionGlobals.h"

#include "stream/FileExtentTypes.h"

const char* RESTORE_ARBITER_BASENAME = "RestoresInProgress";

std::string uName;
struct passwd uPwd = {};
std::atomic<bool> g_impersonated{false};
int uid_orig = 0;
int gid_orig = 0;
int orig_mask = 0;
std::vector<gid_t> g_restoreUserGroups;

std::atomic<bool> g_bStubWithNoData{false};
bool dummyHlinkVar = false;

namespace FILEEXTENT_RESTORE {
const std::map<RestoreStatus, const char*> RestoreStatusToString = {
    {SUCCESS, "SUCCESS"},
    {FAILED, "FAILED"},
    {SKIPPED, "SKIPPED"},
    {PROGRESSING, "PROGRESSING"},
};
} // namespace FILEEXTENT_RESTORE
