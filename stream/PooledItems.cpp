// Small files written by a pool of writer threads.
//
// On trees of many small files one thread would spend most of its time in
// the system calls of each file. A plain file of at most 64 KiB whose item
// brings nothing but its data is gathered whole; at its end of file its
// object runs its open, writes and close as always, with a script in place
// of the calls that change the file, and a writer thread makes them.
// Everything else an item causes (its results line, counters, progress) is
// done on the stream thread when the item is recorded, in stream order. A
// script that failed, or could not be written, is undone and its item
// restored again the plain way, so that what is recorded is what the plain
// way gives.
//
// A directory, a symbolic link or a file too large to be gathered is made on
// the stream thread while the items before it are still out, when nothing it
// does can meet theirs: no item out has its name or lies below it, and it is
// no further name of a file. Only its record waits for its turn. A larger
// file goes ahead only while its destination has room for it and for every
// item out: on a disk that fills up, its data written ahead of theirs could
// take the room they need. Any other item, and any buffer of another kind,
// first waits for every item out.
#include "stream/PooledItems.h"

#include "common/ErrnoText.h"
#include "common/PipelineBuffer.h"
#include "common/YbError.h"
#include "control/FqnRestoreUNIX.h"
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "objects/FsRestoreDirectory.h"
#include "objects/FsRestoreFile.h"
#include "objects/FsRestoreSymlink.h"
#include "objects/FsRestoreUnixObject.h"
#include "platform/records/LogWriter.h"
#include "platform/records/ZBPlatformInfo.h"
#include "session/FqnRestore.h"
#include "session/FsRestoreStatistics.h"
#include "session/SessionGlobals.h"
#include "stream/FileResult.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <typeinfo>

namespace {

// Two: every further writer creating files beside the others makes each
// creation dearer in the kernel (the file system's shared inode and
// directory structures pass between processor cores). A third cuts the
// wall time of trees of tiny files by a fifth or more at up to a tenth
// more processor time, and a tree of larger files, whose stream thread the
// two keep up with, paid that too for nothing: it is held in reserve, and
// only where there are processors enough for it beside the stream thread.
constexpr unsigned long kDefaultWriterThreads = 2;
constexpr unsigned long kDefaultReserveWriters = 1;
constexpr unsigned kProcessorsForReserve = 4;
constexpr unsigned long kMostWriterThreads = 16;

// Processors this process may run on.
unsigned usableProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

}  // namespace

bool FqnRestore::gatheringPooledItem() const
{
    return m_pooled && m_pooled->gathering;
}

bool FqnRestore::poolTakesItem(const KJFileHeader* header, const FSRPreHeader* record, uint32_t version)
{
    if (!m_pooledDecided) {
        m_pooledDecided = true;
        unsigned long threads = kDefaultWriterThreads;
        unsigned long reserve = 0;
        if (!ZBPlatformInfo::getNumber("FileSystemAgent", "nRestoreWriterThreads", threads) &&
            usableProcessors() >= kProcessorsForReserve) {
            reserve = kDefaultReserveWriters;
            threads += reserve;
        }
        threads = std::min(threads, kMostWriterThreads);
        // Jobs whose items change owners under other ids, move, merge or
        // report files in ways of their own keep the plain way; so does a
        // process that may not give files their owners.
        auto* unixFactory = dynamic_cast<FsRestoreUnixObjectsFactory*>(m_factory);
        const bool plainJob =
            threads > 0 && ::geteuid() == 0 && unixFactory && !unixFactory->getValidateOnlyOption() &&
            !unixFactory->IsSyncRestore() && !g_impersonated && !m_impersonating && !m_unix->IsSkiffSyncRestore() &&
            !IsSkiffRestore() && !m_unix->IsExtentBasedRestore() && !m_unix->IsContentIndexingRestore() &&
            !m_unix->IsDistributedTimestampRestore() && !IsCacheDBRestore() &&
            !IsDisableACLPassthroughFeatureConfigured() && !IsFileDeleteBeforeRestore() && !IsDontRestoreData() &&
            getAppType() != 125 && !isProxyClientDestination() && !m_proxyMode && !m_unix->IsRestoreToVMActive();
        if (plainJob) {
            m_pooled =
                std::make_unique<FsrPooledItems>(static_cast<unsigned>(threads), static_cast<unsigned>(reserve));
            FSR_LOG(2, "Small files are written by %lu writer threads (%lu of them only while much waits)", threads,
                    reserve);
        }
    }
    if (!itemSuitsPool(header, record))
        return false;
    if (typeid(*m_curObject) != typeid(FsRestoreFile) ||
        !static_cast<FsRestoreUnixObject*>(m_curObject)->suitsWriteScript(FsrPooledItems::kMaxItemBytes))
        return false;
    FsrPooledItems& p = *m_pooled;
    p.gathering = true;
    p.version = version;
    p.data.clear();
    p.chunks.clear();
    p.optHeader.clear();
    // Its data is gathered into one buffer of its size, not grown buffer by buffer.
    const size_t size = static_cast<size_t>(std::min<uint64_t>(header->h_size, FsrPooledItems::kMaxItemBytes));
    if (p.data.capacity() < size) {
        p.keepData(p.data);
        p.data = p.takeData(size);
    }
    return true;
}

bool FqnRestore::itemSuitsPool(const KJFileHeader* header, const FSRPreHeader* record) const
{
    if (!m_pooled || m_curObject == nullptr)
        return false;
    if (m_exchangeFlag || m_bDelayOpenObject || m_HLRO || m_openDelayed || m_aclGatePending || m_extentsByIndex ||
        m_unix->m_bHlinkBaseFile || m_unix->m_bIphotoFileRestore)
        return false;
    if (header->h_flags & (KJ_FLAG_LONG_PATH | KJ_FLAG_CONTAINER | KJ_FLAG_EXTENT))
        return false;
    return !record || (record->flags & ~static_cast<uint32_t>(FSR_PREHDR_VERSION)) == 0;
}

// A directory is made on the stream thread, before the items in it; only
// its record waits for the items before it. Writers then find the items of
// several directories out at once. So is a symbolic link, and a file too
// large to be gathered: on a real tree they come every few items, and the
// writers would otherwise run dry at each.
bool FqnRestore::poolDefersRecord(const KJFileHeader* header, const FSRPreHeader* record)
{
    if (!m_pooled)
        return false;
    FsrPooledItems& p = *m_pooled;
    p.deferring = false;
    // Nothing out: the record has no one to wait for.
    if (p.out.empty() || !itemSuitsPool(header, record))
        return false;
    const std::type_info& kind = typeid(*m_curObject);
    if (kind == typeid(FsRestoreFile)) {
        // A file too large to be gathered, of the kind the writers take
        // otherwise (one name, nothing beside its data).
        if (!static_cast<FsRestoreUnixObject*>(m_curObject)->suitsWriteScript(UINT64_MAX))
            return false;
    } else if (kind != typeid(FsRestoreDirectory) && kind != typeid(FsRestoreSymlink)) {
        return false;
    }
    // A further name of a link is made from the first.
    if (kind == typeid(FsRestoreSymlink) && header->h_nlink >= 2)
        return false;
    // An item that would replace one out, or what holds items out, waits.
    const std::string& path = static_cast<FsRestoreUnixObject*>(m_curObject)->filename();
    p.deferring = !p.inTheWay(path);
    return p.deferring;
}

// A small file's optional header (a file's is its ACL) that comes before
// its data goes with it to the writers, which set the ACL through the open
// file as the plain way does. One the writers cannot carry takes the road
// of a larger file: written on the stream thread while the items before it
// stay out, its record waiting for its turn. Were the items out recorded
// first, a tree with an ACL on every tenth file would keep the writers idle
// most of the time.
bool FqnRestore::deferForOptionalHeader(const KJFileHeader* header, int length)
{
    FsrPooledItems& p = *m_pooled;
    const bool gathered = gatheringPooledItem();
    if (!gathered && !p.deferring)
        return false;
    if (m_curObject == nullptr || typeid(*m_curObject) != typeid(FsRestoreFile))
        return false;
    if (gathered && p.optHeader.empty() && p.data.size() == 0 && length > 0 &&
        static_cast<size_t>(length) <= FsrPooledItems::kMaxOptHeaderBytes) {
        FSR_LOG(3, "[%s] takes its optional header to the writers", header->h_filename);
        return true;
    }
    if (gathered) {
        if (p.out.empty() || !itemSuitsPool(header, nullptr))
            return false;
        if (p.inTheWay(static_cast<FsRestoreUnixObject*>(m_curObject)->filename()))
            return false;
        FSR_LOG(3, "[%s] carries an optional header: written while %zu items before it are out", header->h_filename,
                p.out.size());
        p.deferring = true;
        openGatheredItem(false);
        checkDeferredFileRoom(header);
    }
    return true;
}

// A larger file's data, written ahead of the items out, must not take the
// room they need: on a destination that would fill up, the plain way fails
// the larger file and keeps them. So it goes ahead only with room for all.
void FqnRestore::checkDeferredFileRoom(const KJFileHeader* header)
{
    FsrPooledItems& p = *m_pooled;
    if (!p.deferring || m_curObject == nullptr || typeid(*m_curObject) != typeid(FsRestoreFile))
        return;
    uint64_t bytes = 0, inodes = 0, block = 0;
    const bool known = static_cast<FsRestoreUnixObject*>(m_curObject)->roomBeside(bytes, inodes, block);
    // Each item out rounds up to blocks of its own; the larger file may take
    // a sixteenth more for its block maps; some room is left for what other
    // programs write meanwhile.
    // A size no disk holds (a damaged header) does not go ahead.
    const uint64_t size = std::min<uint64_t>(header->h_size, UINT64_MAX / 4);
    const uint64_t need = size + size / 16 + p.bytesOut + (p.out.size() + 1) * 2 * std::max<uint64_t>(block, 4096) +
                          FsrPooledItems::kSpareRoomBytes;
    if (known && bytes >= need && inodes >= p.out.size() + FsrPooledItems::kSpareRoomInodes) {
        FSR_LOG(3, "[%s] is written while %zu items before it are out", header->h_filename, p.out.size());
        return;
    }
    p.deferring = false;
    recordPooledItems();
}

bool FqnRestore::keepsRecordDeferred(const KJFileHeader* header)
{
    FsrPooledItems& p = *m_pooled;
    // Whatever the item met since its header is judged as it was there.
    p.deferring = p.deferring && itemSuitsPool(header, nullptr);
    return p.deferring;
}

void FqnRestore::deferClosedItem(const KJFileHeader* header)
{
    FsrPooledItems& p = *m_pooled;
    p.deferring = false;
    std::unique_ptr<FsrPooledItem> item = p.takeSpare();
    item->made = true;
    FsrCopyHeader(item->header, *header);
    item->code = itemErrCode();
    item->bytes = m_currentFileBytes;
    item->compressedBytes = m_currentFileCompressedBytes;
    item->removeOnError = m_removeFileOnError;
    item->skipStatus = IsSkipAddtoRestoreStatus();
    auto* object = static_cast<FsRestoreUnixObject*>(m_curObject);
    m_curObject = nullptr;
    item->object = object;
    item->key = object->filename();
    // Its sizes go with it, counted once when it is recorded, as a gathered
    // item's are.
    if (m_stats) {
        m_stats->setCurrFileCompSize(0);
        m_stats->setCurrFileSize(0);
    }
    // Nothing to run: the piece only keeps the item's place.
    submitPooledItem(std::move(item), ZbWriterPool::Work());
}

bool FqnRestore::gatherPooledData(const unsigned char* data, int length)
{
    if (!gatheringPooledItem())
        return false;
    FsrPooledItems& p = *m_pooled;
    if (length < 0 || p.data.size() + static_cast<size_t>(length) > FsrPooledItems::kMaxItemBytes) {
        openGatheredItem();
        return false;
    }
    // More than its header said: a larger buffer.
    if (p.data.size() + static_cast<size_t>(length) > p.data.capacity())
        p.growData(p.data, static_cast<size_t>(length));
    p.data.append(data, static_cast<size_t>(length));
    p.chunks.push_back(static_cast<uint32_t>(length));
    return true;
}

void FqnRestore::applyOptionalHeader(const unsigned char* payload, int length)
{
    if (gatheringPooledItem()) {
        try {
            m_pooled->optHeader.assign(reinterpret_cast<const char*>(payload), static_cast<size_t>(length));
            return;
        } catch (const std::bad_alloc&) {
            FSR_LOG(-1, "No memory to keep an optional header of %d bytes", length);
            openGatheredItem();
            if (!itemTakesOptionalHeader())
                return;
        }
    }
    m_curObject->writeOptHeader(const_cast<unsigned char*>(payload), length);
}

// Gathered data reaches the opened object as its buffers would have, with
// what a full destination does after each.
void FqnRestore::writeGatheredData(const std::string& optHeader, const char* data,
                                   const std::vector<uint32_t>& chunks)
{
    // As the plain way, only an object whose open went well gets it.
    if (!optHeader.empty() && itemTakesOptionalHeader())
        m_curObject->writeOptHeader(const_cast<char*>(optHeader.data()), static_cast<int>(optHeader.size()));
    size_t at = 0;
    for (uint32_t n : chunks) {
        if (m_curObject == nullptr)
            break;
        m_curObject->writeData(const_cast<char*>(data) + at, static_cast<int>(n));
        at += n;
        if (m_factory && m_factory->getErrCode() == FSR_DISK_FULL)
            processDiskFullError();
    }
}

void FqnRestore::openGatheredItem(bool recordOutFirst)
{
    FsrPooledItems& p = *m_pooled;
    p.gathering = false;
    if (recordOutFirst)
        recordPooledItems();
    if (m_curObject != nullptr)
        openCurrentObject();
    writeGatheredData(p.optHeader, p.data.data(), p.chunks);
    p.data.clear();
    p.chunks.clear();
    p.optHeader.clear();
}

void FqnRestore::handOverGatheredItem(KJFileHeader* header)
{
    FsrPooledItems& p = *m_pooled;
    p.gathering = false;
    // What every end of file resets.
    m_exchangeFlag = false;
    m_bDelayOpenObject = false;
    m_HLRO = nullptr;
    m_bIgnoreOptHeaders = false;
    m_aclGatePending = false;
    m_extentOwnResult = false;
    m_extentItemOpen = false;
    // The item's sizes go with it and are counted once, when it is
    // recorded; left as the current item's they would be counted again by
    // every progress report until the next item's data, the job's last
    // report included.
    if (m_stats) {
        m_stats->setCurrFileCompSize(0);
        m_stats->setCurrFileSize(0);
    }

    std::unique_ptr<FsrPooledItem> item = p.takeSpare();
    FsrCopyHeader(item->header, *header);
    item->version = p.version;
    item->bytes = m_currentFileBytes;
    item->compressedBytes = m_currentFileCompressedBytes;
    item->data.swap(p.data);
    item->chunks.swap(p.chunks);
    item->optHeader.swap(p.optHeader);
    item->skipStatus = IsSkipAddtoRestoreStatus();
    auto* object = static_cast<FsRestoreUnixObject*>(m_curObject);
    m_curObject = nullptr;
    item->object = object;
    // An earlier item of the same name is in place before this one looks.
    if (p.nameOut(object->filename())) {
        recordPooledItems();
    } else if (p.bytesOut + item->data.size() > FsrPooledItems::kMaxOutBytes) {
        // Data out is bounded too: the oldest quarter is recorded first.
        ZbWriterPool::Done d;
        const size_t n = p.out.size() / 4 + 1;
        for (size_t i = 0; i < n && p.pool.waitNext(d, n - i); ++i)
            recordOldestPooledItem(!d.cancelled && d.code == 0);
    }
    p.bytesOut += item->data.size();

    FsrWriteScript& script = item->script;
    script.creatorUid = p.creatorUid;
    script.creatorGid = p.creatorGid;
    script.lent = item->data.data();
    script.lentLength = item->data.size();
    object->setWriteScript(&script);
    bool ok = object->openObject() != 0;
    if (ok && !item->optHeader.empty())
        object->writeOptHeader(item->optHeader.data(), static_cast<int>(item->optHeader.size()));
    size_t at = 0;
    for (uint32_t n : item->chunks) {
        if (!ok || script.unsupported)
            break;
        ok = object->writeData(item->data.data() + at, static_cast<int>(n)) != 0;
        at += n;
    }
    if (ok && !script.unsupported)
        object->closeObject();
    // A step that failed without a call made is one the script cannot show.
    if (!ok)
        script.unsupported = true;
    item->code = itemErrCode();

    item->key = script.path.empty() ? object->filename() : script.path;
    FsrWriteScript* work = &script;
    submitPooledItem(std::move(item), [work] { return work->unsupported ? EINVAL : work->run(); });
}

void FqnRestore::submitPooledItem(std::unique_ptr<FsrPooledItem> item, std::function<int()> work)
{
    FsrPooledItems& p = *m_pooled;
    item->keyHash = FsrPooledItems::nameHash(item->key);
    p.nameIn(item->keyHash);
    p.dirIn(item->key);
    const std::string& key = item->key;
    const size_t keyHash = item->keyHash;
    // The work of an item that is not made already runs its script.
    const FsrWriteScript* const script = work ? &item->script : nullptr;
    p.out.push_back(std::move(item));
    std::vector<ZbWriterPool::Done> ended;
    const uint64_t ticket =
        p.pool.submit(key, keyHash, std::move(work), ended, script, script ? sizeof(FsrWriteScript) : 0);
    for (const ZbWriterPool::Done& d : ended)
        recordOldestPooledItem(!d.cancelled && d.code == 0);
    if (ticket == 0) {
        // The pool has stopped: nothing more is handed over.
        while (!p.out.empty())
            recordOldestPooledItem(false);
    }
}

void FqnRestore::recordEndedPooledItems()
{
    std::vector<ZbWriterPool::Done>& ended = m_pooled->ended;
    ended.clear();
    m_pooled->pool.takeEnded(ended);
    for (const ZbWriterPool::Done& d : ended)
        recordOldestPooledItem(!d.cancelled && d.code == 0);
}

void FqnRestore::recordPooledItems()
{
    // All of them are waited for at once: one wake.
    ZbWriterPool::Done d;
    while (m_pooled->pool.waitNext(d, SIZE_MAX))
        recordOldestPooledItem(!d.cancelled && d.code == 0);
}

void FqnRestore::recordOldestPooledItem(bool ranWhole)
{
    FsrPooledItems& p = *m_pooled;
    if (p.out.empty())
        return;
    std::unique_ptr<FsrPooledItem> item = std::move(p.out.front());
    p.out.pop_front();
    p.nameDone(item->keyHash);
    p.dirDone();
    p.bytesOut -= std::min<uint64_t>(p.bytesOut, item->data.size());

    // The stream is at another item: what it holds is kept aside.
    FsRestoreObject* const current = m_curObject;
    const unsigned long currentCode = itemErrCode();
    const int currentCause = itemErrCause();
    const uint64_t currentBytes = m_currentFileBytes;
    const uint64_t currentCompressed = m_currentFileCompressedBytes;
    const bool currentRemoveOnError = m_removeFileOnError;
    const bool currentSkipStatus = IsSkipAddtoRestoreStatus();
    const uint64_t statBytes = m_stats ? m_stats->getCurrFileSize() : 0;
    // Moved aside, not copied: the pooled item's record reads them only when
    // it is restored again the plain way, which sets its own.
    std::string currentBackedUpName = std::move(m_itemBackedUpName);
    std::string currentDestination = std::move(m_itemDestination);
    m_itemBackedUpName.clear();
    m_itemDestination.clear();
    const uint64_t statCompressed = m_stats ? m_stats->getCurrFileCompSize() : 0;

    m_currentFileBytes = item->bytes;
    m_currentFileCompressedBytes = item->compressedBytes;
    m_removeFileOnError = item->removeOnError;
    SetSkipAddtoRestoreStatus(item->skipStatus);
    if (m_stats) {
        m_stats->setCurrFileCompSize(item->compressedBytes);
        m_stats->setCurrFileSize(item->bytes);
    }
    if (item->made) {
        m_curObject = item->object;
        item->object = nullptr;
        setItemErrCode(item->code);
        recordClosedItem(&item->header, true, std::string());
    } else if (ranWhole && !item->script.unsupported) {
        auto* object = static_cast<FsRestoreUnixObject*>(item->object);
        object->adoptScriptResult(item->script);
        m_curObject = object;
        item->object = nullptr;
        setItemErrCode(item->code);
        recordClosedItem(&item->header, true, std::string());
    } else {
        restorePooledItemPlainly(*item);
    }

    p.keepSpare(std::move(item));

    m_curObject = current;
    m_itemBackedUpName = std::move(currentBackedUpName);
    m_itemDestination = std::move(currentDestination);
    setItemErrCode(currentCode, currentCause);
    m_currentFileBytes = currentBytes;
    m_currentFileCompressedBytes = currentCompressed;
    m_removeFileOnError = currentRemoveOnError;
    SetSkipAddtoRestoreStatus(currentSkipStatus);
    if (m_stats) {
        m_stats->setCurrFileCompSize(statCompressed);
        m_stats->setCurrFileSize(statBytes);
    }
}

void FqnRestore::restorePooledItemPlainly(FsrPooledItem& item)
{
    FsrWriteScript& script = item.script;
    if (script.unsupported)
        FSR_LOG(4, "[%s] is written the plain way", item.header.h_filename);
    else
        FSR_LOG(2, "Writing [%s] failed at step %zu (errno %d); it is restored again the plain way (%s)",
                item.header.h_filename, script.failedStep, script.error, FsrErrnoText(script.error));
    item.discard();

    m_curObject = nullptr;
    setItemErrCode(0);
    KJFileHeader& header = item.header;
    try {
        m_curObject = m_factory->createRestoreObject(&header, item.version);
        if (m_curObject == nullptr && itemErrCode() == 0)
            setItemErrCode(FSR_ITEM_FAILED);
    } catch (const ClExceptError& e) {
        setItemErrCode(static_cast<unsigned long>(static_cast<uint32_t>(e.getErrCode())));
        m_curObject = nullptr;
    } catch (const std::bad_alloc&) {
        FSR_LOG(-1, "Operator new could not alloc memory for FsRestoreObject object");
        setItemErrCode(0x1700000b);
        m_curObject = nullptr;
    }
    if (m_curObject) {
        m_itemBackedUpName.assign(header.h_filename, strnlen(header.h_filename, sizeof header.h_filename));
        m_itemDestination = m_curObject->getTranslatedPathname();
        m_curObject->setArchFileAppType(m_archFileAppType);
        m_curObject->setDocRestore(m_docRestore);
        m_curObject->ResetLongPathRestore();
        openCurrentObject();
    }
    writeGatheredData(item.optHeader, item.data.data(), item.chunks);
    if (m_curObject == nullptr) {
        HandleRestoreFileUpdate(header.h_filename, static_cast<int>(itemErrCode()), nullptr, std::string());
        return;
    }
    m_curObject->closeObject();
    recordClosedItem(&header, true, std::string());
}

void FsrPooledItem::discard()
{
    script.undo();
    if (object) {
        static_cast<FsRestoreUnixObject*>(object)->setWriteScript(nullptr);
        delete object;
        object = nullptr;
    }
}

void FsrPooledItem::reset()
{
    key.clear();
    keyHash = 0;
    script.reset();
    object = nullptr;
    version = 0;
    code = 0;
    bytes = 0;
    compressedBytes = 0;
    data.clear();
    chunks.clear();
    if (optHeader.capacity() > FsrPooledItems::kKeptOptHeaderBytes)
        std::string().swap(optHeader);
    else
        optHeader.clear();
    made = false;
    removeOnError = true;
    skipStatus = false;
}

std::unique_ptr<FsrPooledItem> FsrPooledItems::takeSpare()
{
    if (spare.empty())
        return std::make_unique<FsrPooledItem>();
    std::unique_ptr<FsrPooledItem> item = std::move(spare.back());
    spare.pop_back();
    spareBytes -= std::min<uint64_t>(spareBytes, item->script.bytes.capacity());
    return item;
}

FsrGatherBuffer::~FsrGatherBuffer()
{
    if (m_owned)
        std::free(m_data);
}

void FsrGatherBuffer::append(const void* bytes, size_t n)
{
    if (n == 0)
        return;
    std::memcpy(m_data + m_size, bytes, n);
    m_size += n;
}

FsrPooledItems::DataRegion::DataRegion()
{
#if !defined(__SANITIZE_ADDRESS__)
    void* at = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at != MAP_FAILED)
        base = static_cast<char*>(at);
#endif
    // Under the address checker every buffer is an allocation of its own,
    // so that a read past one's end meets a redzone, not the next one.
}

FsrPooledItems::DataRegion::~DataRegion()
{
    if (base != nullptr)
        ::munmap(base, kBytes);
}

char* FsrPooledItems::DataRegion::carve(size_t bytes)
{
    if (base == nullptr || kBytes - used < bytes)
        return nullptr;
    char* at = base + used;
    used += bytes;
    if (used > populated) {
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
        // A piece faulted in by one call; a kernel without the call faults
        // each page as it is first written.
        const size_t upTo = std::min(kBytes, (used + kPiece - 1) / kPiece * kPiece);
        ::madvise(base + populated, upTo - populated, MADV_POPULATE_WRITE);
        populated = upTo;
    }
    return at;
}

FsrGatherBuffer FsrPooledItems::takeData(size_t bytes)
{
    size_t c = 0;
    while (c + 1 < kDataClasses && (kSmallestData << c) < bytes)
        ++c;
    if (!spareData[c].empty()) {
        FsrGatherBuffer buffer = std::move(spareData[c].back());
        spareData[c].pop_back();
        if (buffer.owned())
            spareDataBytes -= std::min<uint64_t>(spareDataBytes, buffer.capacity());
        return buffer;
    }
    const size_t capacity = kSmallestData << c;
    if (char* at = region.carve(capacity))
        return FsrGatherBuffer(at, capacity, false);
    char* own = static_cast<char*>(std::malloc(capacity));
    if (own == nullptr)
        throw std::bad_alloc();
    return FsrGatherBuffer(own, capacity, true);
}

void FsrPooledItems::keepData(FsrGatherBuffer& buffer)
{
    const size_t capacity = buffer.capacity();
    if (capacity < kSmallestData)
        return;
    if (buffer.owned() && spareDataBytes + capacity > 2 * kMaxOutBytes) {
        FsrGatherBuffer gone(std::move(buffer));
        return;
    }
    size_t c = 0;
    while (c + 1 < kDataClasses && (kSmallestData << (c + 1)) <= capacity)
        ++c;
    buffer.clear();
    if (buffer.owned())
        spareDataBytes += capacity;
    spareData[c].push_back(std::move(buffer));
}

void FsrPooledItems::growData(FsrGatherBuffer& buffer, size_t more)
{
    FsrGatherBuffer larger = takeData(buffer.size() + more);
    larger.append(buffer.data(), buffer.size());
    keepData(buffer);
    buffer = std::move(larger);
}

void FsrPooledItems::keepSpare(std::unique_ptr<FsrPooledItem> item)
{
    // No more than can be out at once, and no large buffers: what the pool
    // holds stays small whatever the items were.
    keepData(item->data);
    if (item->object != nullptr || spare.size() >= kMaxOut)
        return;
    item->reset();
    // Their buffers together no more than the data that may be out.
    const size_t kept = spareBytes < kMaxOutBytes ? kKeptBufferBytes : 0;
    if (item->script.bytes.capacity() > kept)
        std::string().swap(item->script.bytes);
    spareBytes += item->script.bytes.capacity();
    spare.push_back(std::move(item));
}

void FqnRestore::dropPooledItems()
{
    FsrPooledItems& p = *m_pooled;
    p.gathering = false;
    // Every piece has ended or been cancelled once the pool has stopped.
    p.pool.stop();
    ZbWriterPool::Done d;
    while (p.pool.waitNext(d)) {
    }
    for (std::unique_ptr<FsrPooledItem>& item : p.out)
        item->discard();
    p.out.clear();
    p.names.clear();
    p.dirsOut.clear();
    p.dirsAbove.clear();
    p.bytesOut = 0;
}
