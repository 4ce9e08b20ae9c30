#pragma once
// Facade through which the session reads backup data. This is the part the
// session engine drives today: creation, sequence number, option bits,
// performance-counter reports and pipeline close. Opening and reading archive
// files come with the archive road.
#include "platform/PerfCounter.h"

#include <cstdint>
#include <string>
#include <vector>

class ZBJobCtrlClient;
class ProxyRestore;

class FsRestoreArchive {
public:
    FsRestoreArchive(ZBJobCtrlClient* jobCtrl, ProxyRestore* proxy, const std::string& clientName);
    ~FsRestoreArchive();
    FsRestoreArchive(const FsRestoreArchive&) = delete;
    FsRestoreArchive& operator=(const FsRestoreArchive&) = delete;

    void setSequenceNumber(long long sequenceNumber) { m_sequenceNumber = sequenceNumber; }
    long long getSequenceNumber() const { return m_sequenceNumber; }
    void setPerfCounterInfo(PerfCounter* perf, std::vector<_rstrPerfCounterInfo>* table);
    // Option bits are only ever added.
    int setOptions(uint64_t options);
    uint64_t getOptions() const { return m_options; }
    // Asks the archive reader to report its counters; without an open
    // archive reader there is nothing to report.
    void SendRestorePerfCounters(bool final);
    int closePipeline();
    // True while the archive is of the native kind (messages for the restore
    // head travel on its connection).
    bool isZBArchive() const { return true; }
    // Restore-head messages of a non-native archive; none exist yet.
    bool handleRestoreHeadMessage(uint64_t code, const void* data, size_t length);

private:
    ZBJobCtrlClient* m_jobCtrl;
    ProxyRestore* m_proxy;
    std::string m_clientName;
    long long m_sequenceNumber = 0;
    uint64_t m_options = 0;
    PerfCounter* m_perf = nullptr;
    std::vector<_rstrPerfCounterInfo>* m_perfTable = nullptr;
};
