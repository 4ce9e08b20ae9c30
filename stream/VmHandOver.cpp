// Hand-over of a restored item to a virtual machine without an agent: the
// item was restored into staging; the restore-to-VM object moves it into
// the guest, and the result is the guest's.
#include "session/FqnRestore.h"

#include "control/FqnRestoreUNIX.h"
#include "platform/records/LogWriter.h"
#include "platform/volumes/VSAgentlessRestoreToVM.h"

#include <string>

void FqnRestore::handOverToVM(const KJFileHeader* header, const std::string& name)
{
    std::string text;
    bool skipped = false;
    bool noSpace = false;
    const int done = m_unix->GetRestoreToVM()->restoreFile(name.c_str(), m_currentFileBytes,
                                                           m_currentFileCompressedBytes, *header, text, skipped,
                                                           noSpace);
    // Results name the item as the backup did, not its staged copy.
    if (done != 0) {
        UpdateStatistics(header->h_filename, 0, m_currentFileBytes, m_currentFileCompressedBytes, nullptr);
        return;
    }
    const int code = skipped ? 0x17000040 : noSpace ? 0x17000060 : 0x17000012;
    FSR_LOG(-1, "Can't restore file [%s] to VM. Error code [%d]", header->h_filename, code);
    if (!text.empty())
        FSR_LOG(-1, "%s", text.c_str());
    UpdateStatistics(header->h_filename, code, m_currentFileBytes, m_currentFileCompressedBytes, nullptr);
}
