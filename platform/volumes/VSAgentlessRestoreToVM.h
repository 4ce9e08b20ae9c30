#pragma once
// Restore into a virtual machine that has no agent of ours.
//
// The machine is powered off and its disk is a raw image file on this
// client. The restore-to-VM library, "libZBVSAgentless.so", is built with the
// project and installed beside libfsrestore.so (platform/vsagentless). It is
// loaded by absolute path only: from setting "[VSAgentless] sLibrary" when
// that is set (an absolute path; anything else is refused), else from the
// directory that holds libfsrestore.so; a library file that root does not
// own, or that anyone else could change, is not loaded.
//
// The job names the image in its task options (platform/records/TaskOptions.h,
// "jobOption"/"restoreToVM"). The session restores every item into a staging
// folder of the library's and hands each one over when its data is complete;
// the library moves it into the guest's file system at its guest path.
#include "platform/records/TaskOptions.h"

#include <cstdint>
#include <string>

struct FSRInitData;
struct FSRInitDataVer2;
struct FSRSetParams;
struct KJFileHeader;
class ZBRstJobClient;
class ZBJobCtrlClient;

class VSAgentlessRestoreToVM {
public:
    // Unmounts the guest and releases the image, whatever the job's end.
    virtual ~VSAgentlessRestoreToVM() = default;

    // Takes the job and prepares its image (locked, attached and mounted);
    // false when the image cannot be used. The set-parameters record stays
    // the session's: the folder operation points its destination at staging.
    virtual bool initialize(FSRInitData* initData, FSRInitDataVer2* initDataVer2, FSRSetParams* setParams,
                            ZBRstJobClient* jobClient, ZBJobCtrlClient* jobCtrlClient,
                            const std::string& clientName) = 0;
    // The job's restore options: where each source path goes in the guest.
    virtual bool setJobOptions(const EvRstTask::JobOption& options) = 0;
    // Makes the staging destination and its folder.
    virtual bool createFolders() = 0;
    // Moves one restored item from staging into the guest. Non-zero on
    // success; on failure `skipped` says the guest keeps its own copy, and
    // `noSpace` that the guest's file system is full. `text` says why.
    virtual int restoreFile(const char* stagedName, uint64_t bytes, uint64_t compressedBytes,
                            const KJFileHeader& header, std::string& text, bool& skipped, bool& noSpace) = 0;
    // Why the last operation that answered false did so.
    virtual std::string lastError() const = 0;
};

// Entry point of the library: stores a new object at `out` (none on failure).
using VSAgentlessCreateFn = void (*)(VSAgentlessRestoreToVM** out);
constexpr const char* kVSAgentlessLibraryName = "libZBVSAgentless.so";
constexpr const char* kVSAgentlessCreateEntry = "CreateVSAgentlessRestoreToVMObject";

// The absolute path the library is loaded from; empty, with the reason in
// `why`, when there is none or the file there may not be trusted.
std::string ZbVSAgentlessLibraryPath(std::string& why);
// The same; `installed` is false when no file stands at the library's path
// (the road is simply not on this client), true when one does, whatever
// the reason it is not trusted.
std::string ZbVSAgentlessLibraryPath(std::string& why, bool& installed);

// True when nobody but root can change `path` or any directory on the way
// to it (platform/host/ZbTrustedFile.h); `why` otherwise.
bool ZbTrustedLoadPath(const std::string& path, std::string& why);

// Whether `image` may name a disk image: a name without control
// characters, which the job's records hold and its messages show; `why`
// otherwise. (Where it leads is checked when the image is opened.)
bool ZbVmImageNameUsable(const std::string& image, std::string& why);
