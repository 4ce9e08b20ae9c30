#include "archive/FsRestoreArchive.h"

#include "platform/LogWriter.h"

FsRestoreArchive::FsRestoreArchive(ZBJobCtrlClient* jobCtrl, ProxyRestore* proxy, const std::string& clientName)
    : m_jobCtrl(jobCtrl), m_proxy(proxy), m_clientName(clientName)
{
}

FsRestoreArchive::~FsRestoreArchive() = default;

void FsRestoreArchive::setPerfCounterInfo(PerfCounter* perf, std::vector<_rstrPerfCounterInfo>* table)
{
    m_perf = perf;
    m_perfTable = table;
}

int FsRestoreArchive::setOptions(uint64_t options)
{
    m_options |= options;
    return 0;
}

void FsRestoreArchive::SendRestorePerfCounters(bool)
{
}

int FsRestoreArchive::closePipeline()
{
    return 0;
}

bool FsRestoreArchive::handleRestoreHeadMessage(uint64_t code, const void*, size_t)
{
    FSR_LOG(-1, "No archive back end takes restore-head message 0x%llx", static_cast<unsigned long long>(code));
    return false;
}
