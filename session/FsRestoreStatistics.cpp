#include "session/FsRestoreStatistics.h"

#include <cmath>
#include <ctime>

FsRestoreStatistics::FsRestoreStatistics(unsigned long numFilesToRestore)
    : m_numFilesToRestore(numFilesToRestore)
{
}

FsRestoreStatistics::~FsRestoreStatistics() = default;

bool FsRestoreStatistics::switchMultiThreadModeOn()
{
    // Built before the lock is taken: when it throws, nothing has changed.
    auto section = std::make_unique<ZbCriticalSection>();
    std::lock_guard<std::mutex> lock(m_mu);
    m_critSection = std::move(section);
    return m_critSection != nullptr;
}

bool FsRestoreStatistics::isMultiThreadMode() const
{
    std::lock_guard<std::mutex> lock(m_mu);
    return m_critSection != nullptr;
}

void FsRestoreStatistics::fileEnded(std::atomic<uint64_t>& files, std::atomic<uint64_t>& bytes, bool compressed)
{
    std::lock_guard<std::mutex> lock(m_mu);
    // The sizes are taken and emptied in one step each: a size set at the
    // same moment (without the lock) counts either for this item or stays
    // for the next, as it would under the lock.
    const uint64_t size = m_currFileSize.exchange(0);
    const uint64_t compSize = m_currFileCompSize.exchange(0);
    files += 1;
    m_numFiles += 1;
    m_numBytes += size;
    bytes += size;
    if (compressed)
        m_numCompBytesSucceeded += compSize;
    m_currFileNum += 1;
}

void FsRestoreStatistics::fileSucceeded() { fileEnded(m_numFilesSucceeded, m_numBytesSucceeded, true); }

void FsRestoreStatistics::fileFailed() { fileEnded(m_numFilesFailed, m_numBytesFailed, false); }

void FsRestoreStatistics::fileSkipped() { fileEnded(m_numFilesSkipped, m_numBytesSkipped, false); }

void FsRestoreStatistics::withdrawSucceededFile()
{
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_numFilesSucceeded == 0)
        return;
    m_numFilesSucceeded -= 1;
    m_numFiles -= 1;
    if (m_currFileNum > 0)
        m_currFileNum -= 1;
}

void FsRestoreStatistics::bytesSucceeded(unsigned long long n)
{
    std::lock_guard<std::mutex> lock(m_mu);
    m_numBytesSucceeded += n;
    m_numBytes += n;
}

void FsRestoreStatistics::bytesFailed(unsigned long long n)
{
    std::lock_guard<std::mutex> lock(m_mu);
    m_numBytesFailed += n;
    m_numBytes += n;
}

void FsRestoreStatistics::bytesSkipped(unsigned long long n)
{
    std::lock_guard<std::mutex> lock(m_mu);
    m_numBytesSkipped += n;
    m_numBytes += n;
}

void FsRestoreStatistics::bytesCompressedSucceeded(unsigned long long n)
{
    std::lock_guard<std::mutex> lock(m_mu);
    m_numCompBytesSucceeded += n;
}

void FsRestoreStatistics::ObjectProcessed()
{
    std::lock_guard<std::mutex> lock(m_mu);
    m_objectsProcessed += 1;
}

// The sizes of the current item are set several times an item, each a
// lone store: the one update that reads them takes them in one step.
void FsRestoreStatistics::setCurrFileSize(unsigned long long size)
{
    m_currFileSize.store(size, std::memory_order_release);
}

void FsRestoreStatistics::setCurrFileCompSize(unsigned long long size)
{
    m_currFileCompSize.store(size, std::memory_order_release);
}

void FsRestoreStatistics::setNumFilesToRestore(unsigned long n)
{
    std::lock_guard<std::mutex> lock(m_mu);
    m_numFilesToRestore = n;
}

void FsRestoreStatistics::setFilesSucceeded(unsigned long n)
{
    std::lock_guard<std::mutex> lock(m_mu);
    m_numFilesSucceeded = n;
}

void FsRestoreStatistics::SetTimeIntervalToUpdate(int seconds)
{
    std::lock_guard<std::mutex> lock(m_mu);
    m_timeIntervalToUpdate = seconds;
}

uint32_t FsRestoreStatistics::getPercentDone() const
{
    const uint64_t toRestore = m_numFilesToRestore.load();
    if (toRestore == 0)
        return 100;
    const double done = static_cast<double>(m_numFilesSucceeded.load()) + static_cast<double>(m_numFilesFailed.load());
    const double percent = std::floor(done * 100.0 / static_cast<double>(toRestore));
    // Converting a double beyond the 64-bit range is undefined; take the low
    // 32 bits of the value itself there.
    if (percent < 9223372036854775808.0)
        return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(percent)));
    return static_cast<uint32_t>(std::fmod(percent, 4294967296.0));
}

void FsRestoreStatistics::updatePercentDone()
{
    std::lock_guard<std::mutex> lock(m_mu);
    m_lastPercentDone = getPercentDone();
}

void FsRestoreStatistics::updateNumBytesDone()
{
    std::lock_guard<std::mutex> lock(m_mu);
    m_lastNumBytes = m_numBytes.load();
}

bool FsRestoreStatistics::timeToUpdateByTime()
{
    // Asked several times an item: without a time source of its own the
    // test takes no lock, and of two threads that find the time has come
    // only the one that moves the last update on answers true.
    if (!m_hasTimeSource.load(std::memory_order_acquire)) {
        const int64_t current = static_cast<int64_t>(std::time(nullptr));
        int64_t last = m_lastUpdateTime.load();
        if (elapsedSince(current, last) < m_timeIntervalToUpdate.load())
            return false;
        return m_lastUpdateTime.compare_exchange_strong(last, current);
    }
    std::lock_guard<std::mutex> lock(m_mu);
    const int64_t current = now();
    if (elapsedSince(current, m_lastUpdateTime.load()) >= m_timeIntervalToUpdate.load()) {
        m_lastUpdateTime = current;
        return true;
    }
    return false;
}

// The low 32 bits of both times, so a clock that wrapped still gives the
// short difference.
int32_t FsRestoreStatistics::elapsedSince(int64_t current, int64_t last)
{
    return static_cast<int32_t>(static_cast<uint32_t>(current) - static_cast<uint32_t>(last));
}

bool FsRestoreStatistics::timeToUpdateByFiles()
{
    std::lock_guard<std::mutex> lock(m_mu);
    return getPercentDone() != m_lastPercentDone.load();
}

bool FsRestoreStatistics::timeToUpdateByBytes()
{
    std::lock_guard<std::mutex> lock(m_mu);
    return m_numBytes.load() - m_lastNumBytes.load() >= kBytesUpdateThreshold;
}

void FsRestoreStatistics::setTimeSource(std::function<int64_t()> source)
{
    std::lock_guard<std::mutex> lock(m_mu);
    m_timeSource = std::move(source);
    m_hasTimeSource.store(static_cast<bool>(m_timeSource), std::memory_order_release);
}

int64_t FsRestoreStatistics::now() const
{
    if (m_timeSource)
        return m_timeSource();
    return static_cast<int64_t>(std::time(nullptr));
}
