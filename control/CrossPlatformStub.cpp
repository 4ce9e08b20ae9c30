// Whether stubs of this job come from another kind of machine, and in which
// stub format: decided once per job, when the first stub or Windows-source
// file is restored.
#include "control/FqnRestoreUNIX.h"
#include "session/FqnRestore.h"

#include "platform/records/LogWriter.h"
#include "platform/records/TaskOptions.h"
#include "platform/apps/ZBClient.h"
#include "platform/records/ZBPlatformInfo.h"

#include <algorithm>
#include <iterator>

namespace {

enum : _StubType { kStubWindows = 1, kStubCelerra = 3, kStubNas = 4, kStubUnix = 6 };

// Operating-system ids of Unix clients (sorted, for a binary search).
constexpr int32_t kUnixOsIds[] = {6,   7,   14,  15,  20,  22,  23,  25,  26,  28,  30,  33,  36,  38,  40,  42,  43,
                                  44,  47,  49,  50,  51,  52,  53,  54,  57,  58,  59,  60,  61,  68,  69,  70,  71,
                                  72,  73,  74,  75,  76,  77,  78,  79,  80,  81,  82,  83,  85,  86,  87,  88,  89,
                                  90,  91,  92,  95,  96,  97,  98,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109,
                                  110, 111, 112, 113, 114, 115, 201, 202, 203, 204, 205, 206, 207};
// This guards the number of ids, not their order. A new id must go in at its sorted place, or the
// binary search can miss entries.
static_assert(std::size(kUnixOsIds) == 81, "the Unix client list has 81 ids");

constexpr int32_t kOsNas = 16;
constexpr int32_t kOsCelerra = 17;
constexpr int32_t kOsBluearc = 29;
constexpr int kAppTypeFileSystem = 33;

// Ids 16, 17 and 29 are not in the list, which lets the NAS, Celerra and Bluearc cases be reached
// after the Unix test.
bool isUnixOsId(int32_t id) { return std::binary_search(std::begin(kUnixOsIds), std::end(kUnixOsIds), id); }

}  // namespace

// Goes through the reasons to skip the check in turn: the setting, missing init data, the same
// client, the same operating system. Each one turns the check off and returns before a source stub
// type is chosen. If none applies, the source system decides the type and the check flag keeps the
// value it had.
void FqnRestoreUNIX::InitializeCrossPlatformStubCheckParams()
{
    if (m_bStubCheckParamsInitialized)
        return;
    // Set before the work starts, so an early return is final too and a later call does not try
    // again.
    m_bStubCheckParamsInitialized = true;

    unsigned long disabled = 0;
    // A setting that cannot be read, or that reads as 0, does not turn the check off.
    if (ZBPlatformInfo::getNumber("FileSystemAgent", "nDisableCrossPlatformStubRestoreCheck", disabled) &&
        disabled != 0) {
        FSR_LOG(0, "Cross platform stub check is disabled via regkey");
        m_bDoCrossPlatformStubCheck = false;
        return;
    }
    const FSRInitDataVer2* v2 = m_pRestore ? m_pRestore->getInitDataVer2() : nullptr;
    if (v2 == nullptr) {
        FSR_LOG(0, "Cross platform stub check is disabled. No restore init data v2 found");
        m_bDoCrossPlatformStubCheck = false;
        return;
    }
    int64_t sourceId = static_cast<int64_t>(v2->sourceClientId);
    // Without a source client in the init data, the restore task is asked. If that cannot be read
    // either, the id stays 0 and the comparison below goes on with it.
    if (sourceId == 0) {
        const FSRInitData* init = m_pRestore->getInitData();
        if (init == nullptr) {
            m_bDoCrossPlatformStubCheck = false;
            FSR_LOG(0, "Cross platform stub check is disabled. No restore init data found");
            return;
        }
        std::shared_ptr<EvRstTask> task;
        if (!getRestoreTaskObject(init->jobId, task, false).IsError() && task)
            sourceId = task->getSourceClientId();
    }
    const uint64_t destId = v2->destClientId;
    if (destId == static_cast<uint64_t>(sourceId)) {
        FSR_LOG(0, "Same machine restore. Cross platform stub check will not be done");
        m_bDoCrossPlatformStubCheck = false;
        return;
    }

    // An id that cannot be read stays 0.
    int32_t sourceOs = 0;
    int32_t destOs = 0;
    ZBClient source(sourceId);
    source.getOperatingSystemId(sourceOs);
    ZBClient(static_cast<int64_t>(destId)).getOperatingSystemId(destOs);
    FSR_LOG(0, "Source Client Id=[%ld], Destination Client Id=[%lu], SrcOSID=[%d], DestOSID=[%d]",
            static_cast<long>(sourceId), static_cast<unsigned long>(destId), sourceOs, destOs);
    // Two ids that could not be read compare as 0 and 0 and turn the check off. If only the source
    // is unread, say 0 against 6, the code goes on and the source is sorted by the last branch.
    if (sourceOs == destOs) {
        m_bDoCrossPlatformStubCheck = false;
        FSR_LOG(0, "Source and Destination os id %d is same. Stub conversion check will not be done", sourceOs);
        return;
    }

    if (isUnixOsId(sourceOs)) {
        FSR_LOG(0, "Source client is Unix");
        m_sourceStubType = kStubUnix;
    } else if (sourceOs == kOsBluearc) {
        FSR_LOG(0, "Source client is Bluearc");
        m_sourceStubType = kStubNas;
    } else if (sourceOs == kOsNas) {
        FSR_LOG(0, "Source client is NAS");
        m_sourceStubType = kStubNas;
    } else if (sourceOs == kOsCelerra) {
        // The Celerra format is used only when the client has a CIFS path; without one its stubs
        // are treated as NAS stubs.
        std::string cifsPath;
        ApplicationTypeFS(sourceId, kAppTypeFileSystem).getCeleraCIFSpath(cifsPath);
        if (cifsPath.empty()) {
            FSR_LOG(0, "Source client is Celerra DMNas");
            m_sourceStubType = kStubNas;
        } else {
            FSR_LOG(0, "Source client is Celerra");
            m_sourceStubType = kStubCelerra;
        }
    } else {
        // Reached by ids no earlier branch knows. Windows is the fallback, chosen whenever the
        // client is not reported as NAS.
        bool nas = false;
        source.isNASClient(nas);
        if (nas) {
            FSR_LOG(0, "Source client is NAS");
            m_sourceStubType = kStubNas;
        } else {
            FSR_LOG(0, "Source client is Windows");
            m_sourceStubType = kStubWindows;
        }
    }
}

bool FqnRestoreUNIX::IsDoCrossPlatformStubCheck()
{
    InitializeCrossPlatformStubCheckParams();
    // The ACL-only flag is read on each call, outside the stored decision, so a change to it takes
    // effect at once.
    return m_bDoCrossPlatformStubCheck && !m_bAclOnlyRestore;
}

_StubType FqnRestoreUNIX::GetSourceStubType()
{
    InitializeCrossPlatformStubCheckParams();
    // When the check was turned off early, this is still the member's initial value, so ask
    // IsDoCrossPlatformStubCheck first.
    return m_sourceStubType;
}
