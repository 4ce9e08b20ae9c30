/*
 * Keeps what is common to a restore job: the owned source table and destination directory, and the
 * option flags read from the task. InitializeJobOptions runs the readers one after another; each
 * stores its flag and logs the outcome. When an option cannot be read, its flag ends up off.
 * Validate Only has an extra rule that can force it off before the option itself is read.
 */
#include "factory/FsRestoreObjectsFactory.h"

#include "platform/records/LogWriter.h"
#include "platform/records/TaskOptions.h"

#include <cstdlib>
#include <cstring>

// A null directory is stored as an empty string, so getDestDir has text to return for it.
FsRestoreObjectsFactory::FsRestoreObjectsFactory(FSRSrcPath* srcPaths, int numSrcPaths, const char* destDir,
                                                 uint64_t options)
    : _srcPaths(srcPaths), _numSrcPaths(numSrcPaths), _destDir(strdup(destDir ? destDir : "")), _options(options)
{
}

FsRestoreObjectsFactory::~FsRestoreObjectsFactory()
{
    if (_srcPaths) {
        // Entries without a path are fine here, as free accepts null. The count has to match the
        // table that was handed over.
        for (int i = 0; i < _numSrcPaths; ++i)
            std::free(_srcPaths[i].path);
        std::free(_srcPaths);
    }
    std::free(_destDir);
}

int FsRestoreObjectsFactory::setDestDir(char* dir)
{
    if (dir == nullptr || *dir == '\0')
        return 0;
    // A single leading backslash is dropped, a double one is kept: "\data" becomes "data", while
    // "\\host\share" stays as it is.
    const char* from = (dir[0] == '\\' && dir[1] != '\\') ? dir + 1 : dir;
    char* copy = strdup(from);
    // The copy is made before the old text is freed. A failed allocation then keeps the old
    // directory, and dir may even point into it.
    if (copy) {
        std::free(_destDir);
        _destDir = copy;
    }
    return 0;
}

void FsRestoreObjectsFactory::InitializeJobOptions(long long jobId)
{
    // These calls are virtual except the last, so a derived factory can replace single readers and
    // keep the sequence.
    InitializeStubOverwriteOption(jobId);
    InitializeRestoreOnlyIfExistsOption(jobId);
    InitializeDoNotOverwriteOption(jobId);
    InitializeSkipAppleForksOption(jobId);
    InitializeRestoreDataNotStubOption(jobId);
    InitializeValidateOnlyOption(jobId);
}

void FsRestoreObjectsFactory::InitializeStubOverwriteOption(long long jobId)
{
    bool value = false;
    // The query result says whether the option could be read, and value holds its setting; both
    // must be true for the flag to go on.
    _overwriteStubsOnly = SchedularInterfaceNet::GetTaskOptionBoolean(jobId, 7, value, 5) && value;
    FSR_LOG(1, "Unconditionally overwrite stubs only is %s", _overwriteStubsOnly ? "ON" : "OFF");
}

void FsRestoreObjectsFactory::InitializeRestoreOnlyIfExistsOption(long long jobId)
{
    bool value = false;
    _restoreOnlyIfExists = SchedularInterfaceNet::GetTaskOptionBoolean(jobId, 7, value, 0x31) && value;
    if (_restoreOnlyIfExists)
        FSR_LOG(1, "User selected option to restore only if file exists");
    // This reports a bit of the job's option word, not the flag read above.
    FSR_LOG(1, "Unconditionally overwrite is %s", (_options & FSR_OPT_UNCONDITIONAL_OVERWRITE) ? "ON" : "OFF");
}

void FsRestoreObjectsFactory::InitializeDoNotOverwriteOption(long long jobId)
{
    bool overwrite = true;
    EvRstTask task(jobId);
    // These task queries return 0 on success, unlike GetTaskOptionBoolean, which returns true. The
    // flag stores the opposite of the option: overwrite true gives _doNotOverwrite false.
    if (task.getOptionBool(0x67d7f74f, overwrite, nullptr) == 0) {
        FSR_LOG(1, "\"overwriteFiles\" set to %s", overwrite ? "true" : "false");
        _doNotOverwrite = !overwrite;
    } else {
        FSR_LOG(1, "Failed to query if \"Overwrite Files\" option is selected");
        _doNotOverwrite = false;
    }
    if (_doNotOverwrite)
        FSR_LOG(1, "User selected option to skip existing files");
}

void FsRestoreObjectsFactory::InitializeSkipAppleForksOption(long long jobId)
{
    bool value = false;
    _skipAppleForks = SchedularInterfaceNet::GetTaskOptionBoolean(jobId, 7, value, 0x38) && value;
    if (_skipAppleForks)
        FSR_LOG(1, "User selected option to skip Apple Resource Fork data.");
}

void FsRestoreObjectsFactory::InitializeRestoreDataNotStubOption(long long jobId)
{
    bool value = false;
    _restoreDataNotStub = SchedularInterfaceNet::GetTaskOptionBoolean(jobId, 7, value, 0x54) && value;
    if (_restoreDataNotStub)
        FSR_LOG(1, "User selected option to restore actual data, not stub.");
    else
        FSR_LOG(1, "ER_EX_NO_STUBS not set.");
}

void FsRestoreObjectsFactory::InitializeValidateOnlyOption(long long jobId)
{
    EvRstTask task(jobId);
    int appType = 0;
    int salesforce = 0;
    // Both queries must succeed and both values match. If either query fails, the plain option
    // below decides.
    if (task.getAppTypeId(appType) == 0 && appType == 134 && task.getOptionInt(0x3c476952, salesforce) == 0 &&
        salesforce == 3) {
        _validateOnly = false;
        FSR_LOG(1, "\"For Salesforce, Validate Only\" option requires FS restores to proceed normally.");
        return;
    }
    bool value = false;
    if (task.getOptionBool(0x3fff6c45, value, nullptr) == 0) {
        _validateOnly = value;
        FSR_LOG(1, "\"Validate Only\" option %s set.", value ? "is" : "is not");
    } else {
        _validateOnly = false;
        FSR_LOG(1, "Failed to query if the 'Validate Only' option is set.");
    }
}

bool FsRestoreObjectsFactory::IsValidationSkippedForFile(KJFileHeader* header)
{
    // Containers and extents are exempt from validation; a null header is not.
    return header != nullptr && (header->h_flags & (KJ_FLAG_CONTAINER | KJ_FLAG_EXTENT)) != 0;
}
