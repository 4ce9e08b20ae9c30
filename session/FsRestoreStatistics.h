#pragma once

// Counters of one restore job: items and bytes by outcome, compressed bytes,
// the sizes of the item being restored, processed objects of an extent-based
// restore, the percent done and the clock of the time-based progress updates.
//
// The stream handlers update the counters while the progress reports read
// them from another thread, so every field is an atomic and every update
// touching several counters (and every threshold test but the time's) is
// made under one internal mutex; a reader of a single counter needs no lock,
// and such an update is never seen half-done by another update or test.
// What is set or tested several times an item (the current item's sizes,
// the time of the last progress update) is a single atomic step instead. switchMultiThreadModeOn()
// is kept for its callers; the object is safe before it is called.

#include "common/Locks.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class FsRestoreStatistics {
public:
    static constexpr uint64_t kBytesUpdateThreshold = 0x10000;

    explicit FsRestoreStatistics(unsigned long numFilesToRestore);
    virtual ~FsRestoreStatistics();
    FsRestoreStatistics(const FsRestoreStatistics&) = delete;
    FsRestoreStatistics& operator=(const FsRestoreStatistics&) = delete;

    // Creates the critical section of multi-thread mode (replacing an earlier
    // one); true when it is set. Throws what ZbCriticalSection throws.
    bool switchMultiThreadModeOn();
    bool isMultiThreadMode() const;

    // --- counting ---------------------------------------------------------------
    void fileSucceeded();
    void fileFailed();
    void fileSkipped();
    // Takes back one item counted as succeeded (none when none is), before
    // it is counted again with another outcome; its bytes stay counted.
    void withdrawSucceededFile();
    void bytesSucceeded(unsigned long long n);
    void bytesFailed(unsigned long long n);
    void bytesSkipped(unsigned long long n);
    void bytesCompressedSucceeded(unsigned long long n);
    void ObjectProcessed();
    void setCurrFileSize(unsigned long long size);
    void setCurrFileCompSize(unsigned long long size);
    void setNumFilesToRestore(unsigned long n);
    void setFilesSucceeded(unsigned long n);
    void SetTimeIntervalToUpdate(int seconds);

    // --- getters ------------------------------------------------------------------
    uint64_t getCurrFileNum() const { return m_currFileNum.load(); }
    uint64_t getNumFilesToRestore() const { return m_numFilesToRestore.load(); }
    uint64_t getNumFilesSucceeded() const { return m_numFilesSucceeded.load(); }
    uint64_t getNumFilesSkipped() const { return m_numFilesSkipped.load(); }
    uint64_t getNumFilesFailed() const { return m_numFilesFailed.load(); }
    uint64_t getNumFiles() const { return m_numFiles.load(); }
    uint64_t getCurrFileSize() const { return m_currFileSize.load(); }
    uint64_t getCurrFileCompSize() const { return m_currFileCompSize.load(); }
    uint64_t getNumBytesSucceeded() const { return m_numBytesSucceeded.load(); }
    uint64_t getNumCompBytesSucceeded() const { return m_numCompBytesSucceeded.load(); }
    uint64_t getNumBytesSkipped() const { return m_numBytesSkipped.load(); }
    uint64_t getNumBytesFailed() const { return m_numBytesFailed.load(); }
    uint64_t getNumBytes() const { return m_numBytes.load(); }
    uint64_t getObjectsProcessed() const { return m_objectsProcessed.load(); }
    uint64_t getLastPercentDone() const { return m_lastPercentDone.load(); }
    uint64_t getLastNumBytes() const { return m_lastNumBytes.load(); }
    int32_t getTimeIntervalToUpdate() const { return m_timeIntervalToUpdate.load(); }
    int64_t getLastUpdateTime() const { return m_lastUpdateTime.load(); }

    // (succeeded + failed) * 100 / to-restore, floored; 100 when nothing is
    // to be restored. Skipped items do not count; the result is not capped.
    uint32_t getPercentDone() const;
    void updatePercentDone();
    void updateNumBytesDone();

    // --- threshold tests ------------------------------------------------------------
    // True when the update interval has passed since the last true answer
    // (the first test after construction is always true).
    virtual bool timeToUpdateByTime();
    bool timeToUpdateByFiles();
    bool timeToUpdateByBytes();

    // The clock of timeToUpdateByTime, in seconds; an empty function goes
    // back to the system clock.
    void setTimeSource(std::function<int64_t()> now);

private:
    // One item ended: its size goes to the given tally (and its compressed
    // size to the succeeded one when `compressed`).
    void fileEnded(std::atomic<uint64_t>& files, std::atomic<uint64_t>& bytes, bool compressed);
    int64_t now() const;
    static int32_t elapsedSince(int64_t current, int64_t last);

    std::atomic<uint64_t> m_currFileNum{0};
    std::atomic<uint64_t> m_numFilesToRestore;
    std::atomic<uint64_t> m_numFilesSucceeded{0};
    std::atomic<uint64_t> m_numFilesSkipped{0};
    std::atomic<uint64_t> m_numFilesFailed{0};
    std::atomic<uint64_t> m_numFiles{0};
    std::atomic<uint64_t> m_lastPercentDone{0};
    std::atomic<uint64_t> m_currFileSize{0};
    std::atomic<uint64_t> m_currFileCompSize{0};
    std::atomic<uint64_t> m_numBytesSucceeded{0};
    std::atomic<uint64_t> m_numCompBytesSucceeded{0};
    std::atomic<uint64_t> m_numBytesSkipped{0};
    std::atomic<uint64_t> m_numBytesFailed{0};
    std::atomic<uint64_t> m_numBytes{0};
    std::atomic<uint64_t> m_lastNumBytes{0};
    std::atomic<int32_t> m_timeIntervalToUpdate{300};
    std::atomic<int64_t> m_lastUpdateTime{0};
    std::atomic<uint64_t> m_objectsProcessed{0};
    std::unique_ptr<ZbCriticalSection> m_critSection;

    mutable std::mutex m_mu; // guards every update, test, the section and the clock
    std::function<int64_t()> m_timeSource;
    // Whether m_timeSource is set (read without the lock).
    std::atomic<bool> m_hasTimeSource{false};
};
