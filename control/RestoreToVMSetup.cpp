// Set-up of a restore into a virtual machine without an agent: the
// restore-to-VM library is loaded, its object made and prepared, in the
// order the job's set-up asks for them.
#include "session/FqnRestore.h"

#include "control/FqnRestoreUNIX.h"
#include "platform/host/ZbTrustedFile.h"
#include "platform/records/LogWriter.h"
#include "platform/records/TaskOptions.h"
#include "platform/volumes/VSAgentlessRestoreToVM.h"

#include <dlfcn.h>

#include <memory>
#include <string>

namespace {

const char kNotAvailable[] = "Restore: Restores to a virtual machine without an agent are not available on this client.";

std::string diskSentence(const std::string& why)
{
    return "Restore: The virtual machine's disk cannot be used: " + why + ".";
}

}  // namespace

bool FqnRestore::setUpRestoreToVM()
{
    // Every refusal fails the job: went on, it would restore the machine's
    // files onto this client.
    std::string why;
    bool installed = true;
    const std::string path = ZbVSAgentlessLibraryPath(why, installed);
    // Lazy binding; the library stays loaded for the life of the process.
    void* library = path.empty() ? nullptr : ZbTrustedFile::load(path, RTLD_LAZY, why);
    if (library == nullptr) {
        // A library that stands there but is refused is reported with its
        // reason: "not installed" would send the user looking for nothing.
        if (!installed)
            FSR_LOG(-1, "libZBVSAgentless.so is not installed.");
        FSR_LOG(-1, "The restore-to-VM library was not loaded: %s", why.c_str());
        refuseRoad(installed ? "Restore: The restore-to-VM library cannot be loaded: " + why + "." : kNotAvailable);
        return false;
    }
    const auto create = reinterpret_cast<VSAgentlessCreateFn>(dlsym(library, kVSAgentlessCreateEntry));
    if (create == nullptr) {
        FSR_LOG(-1, "Can't get CreateVSAgentlessRestoreToVMObject address from libZBVSAgentless.so.");
        refuseRoad(kNotAvailable);
        return false;
    }
    VSAgentlessRestoreToVM* made = nullptr;
    create(&made);
    if (made == nullptr) {
        FSR_LOG(-1, "Can't create VSAgentlessRestoreToVM object from libZBVSAgentless.so.");
        refuseRoad(kNotAvailable);
        return false;
    }
    m_unix->SetRestoreToVM(std::shared_ptr<VSAgentlessRestoreToVM>(made));
    VSAgentlessRestoreToVM& vm = *made;
    if (!vm.initialize(m_initData, m_initDataVer2, m_setParams, m_jobClient, m_jobCtrlClient,
                       m_clientName ? m_clientName : "")) {
        FSR_LOG(-1, "Can't initialize VSAAgentlessRestoreToVM.");
        refuseRoad(diskSentence(vm.lastError()));
        return false;
    }
    if (!vm.setJobOptions(restoreTask()->getJobOption())) {
        refuseRoad(diskSentence(vm.lastError()));
        return false;
    }
    m_unix->SetRestoreToVMActive(true);
    if (!vm.createFolders()) {
        FSR_LOG(-1, "Can't create destination and staging folders for VSA agentless RestoreToVM.");
        refuseRoad(diskSentence(vm.lastError()));
        return false;
    }
    m_destPathMap[0] = m_setParams->destPath ? m_setParams->destPath : "";
    return true;
}
