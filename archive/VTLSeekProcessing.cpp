/*
 * Turns each seek request, an offset in the stream's archive file, into tapes, a sequence number
 * and a drive, and sends the client a tape-restore request for it. processSeekMessages hands the
 * entries in order to processEntry, which reads the stream settings from the metadata, has the
 * VTLStreamInfo objects look the offset up, mounts volumes that are not yet in place and calls the
 * proxy. The lookups run over chunks that are fetched on demand and cached per stream. The first
 * error ends the array and completes the job, after a job event if the error is of the event kind.
 */
#include "archive/VTLDataHandlerImpl.h"

#include "common/FsrRecords.h"
#include "platform/messaging/CNMessageBase.h"
#include "platform/records/EvEvent.h"
#include "platform/records/LogWriter.h"
#include "platform/records/ZBPlatformInfo.h"

#include <atomic>
#include <cerrno>

#define VTLLOC FXCodeLocation("VTLDataHandler", __func__, __LINE__)

namespace {

// Used with ErrorEventMessage, so that processSeekMessages sends it as a job event with the two
// values of eventArgs: archive file first, then offset.
constexpr uint32_t kOffsetBeyondChunks = 0x200001EA;
// Where the settings sit in an entry's metadata: the block at kBlockField carries the command and,
// for several streams, their count and number.
constexpr int kMetaFamily = 0x65, kMetaType = 0x5d, kBlockType = 0x79;
constexpr int kBlockField = 0x33, kCommandField = 1, kMultiStreamField = 10, kStreamCountField = 0x16,
              kStreamNumberField = 0x17;

// Serves log and error text alone; tapeRestore gets the vectors themselves. "12" and "40" give
// "12,40", an empty list gives an empty string. A stream's tape text can already hold commas, so
// the result cannot be split back into streams.
std::string join(const std::vector<std::string>& parts)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i)
        out += (i ? "," : "") + parts[i];
    return out;
}

// Not owned: whoever installs a sender keeps it alive while it is installed. Atomic, because a
// swap may come while another thread raises an event.
std::atomic<ISendEventInterface*> g_sender{nullptr};

} // namespace

// ---- job events ----

ISendEventInterface* ISendEventInterface::GetInstance()
{
    static ISendEventInterface journal;
    ISendEventInterface* installed = g_sender.load();
    return installed ? installed : &journal;
}

void ISendEventInterface::SetInstance(ISendEventInterface* sender)
{
    g_sender.store(sender);
}

void ISendEventInterface::send(const CYbError& error, long long jobId, const std::vector<uint64_t>& args)
{
    EvEvent event;
    event.setJobId(jobId);
    // The arguments keep the order of args and are all added before MajorEvent is called.
    for (uint64_t a : args)
        event << static_cast<unsigned long long>(a);
    event.MajorEvent(static_cast<unsigned int>(error.GetValue()), 0, 0);
}

// ---- chunks of a stream ----

CYbError VTLStreamInfo::fetchNextChunk()
{
    const char* client = ZBPI_Focus::getFocusClientName(true);
    int rc = 0;
    // An empty chunkToTape means that nothing of the file is cached, so the query starts from the
    // archive file; otherwise it continues after currentChunk. Each success either appends one
    // chunk to both lists or sets lastChunkReceived, and ensureChunk needs one of the two to go
    // on.
    if (chunkToTape.empty()) {
        FSR_LOG(3, "Requesting first chunk for afile %lu m_ulCopyId:%lu", static_cast<unsigned long>(loadedArchiveFileId),
                static_cast<unsigned long>(copyId));
        GetChunkArgsDS_t q;
        q.afiles.push_back(loadedArchiveFileId);
        q.count = 1;
        q.fenwoldId = fenwoldId;
        q.copyId = copyId;
        q.kind = 0;
        q.clientName = client ? client : "";
        // Without an archive manager the stream fails as if the chunk were missing, with error
        // 774.
        rc = arMgr ? arMgr->getChunk(&q, &currentChunk) : ARMGR_NO_SUCH_CHUNK;
        if (rc == ARMGR_NO_SUCH_CHUNK)
            return FXErrorUtil::ErrorWin32(VTLLOC, 774,
                                           "Failed to find %s chunk for AFile %lu copy %lu with offset %llu/%llu for "
                                           "client %s.",
                                           "physical", static_cast<unsigned long>(loadedArchiveFileId),
                                           static_cast<unsigned long>(copyId), 0ULL, 0ULL, q.clientName.c_str());
        FSR_LOG(3, "Reply from GQ:%d, chunk:%llu fileMarkerNo:%lu afileArray.size:%ld", rc,
                static_cast<unsigned long long>(currentChunk.chunkId),
                static_cast<unsigned long>(currentChunk.fileMarkerNo), static_cast<long>(currentChunk.afiles.size()));
        // A file without chunks is no error here: both lists stay empty, and
        // getChunkRangeForOffset then reports the offset as lying beyond the last chunk.
        if (rc == ARMGR_NO_FURTHER_CHUNK) {
            lastChunkReceived = true;
            return CYbError::Success();
        }
        // Set by the first chunk and kept for the whole file, because offsets count from this
        // marker, which need not be 0.
        baseFileMarker = currentChunk.fileMarkerNo;
    } else {
        FSR_LOG(3, "Requesting next chunk for afile %lu copy %lu after chunk %llu",
                static_cast<unsigned long>(loadedArchiveFileId), static_cast<unsigned long>(copyId),
                static_cast<unsigned long long>(currentChunk.chunkId));
        GetNextChunkArgsDS_t q;
        // currentChunk is both the cursor of the query and the place of its answer, so nothing
        // else may change it between two fetches.
        q.chunkId = currentChunk.chunkId;
        q.fenwoldId = fenwoldId;
        q.afiles.push_back(loadedArchiveFileId);
        q.count = 1;
        q.copyId = copyId;
        q.clientName = client ? client : "";
        rc = arMgr ? arMgr->getNextChunk(&q, &currentChunk) : ARMGR_NO_SUCH_CHUNK;
        if (rc == ARMGR_NO_SUCH_CHUNK)
            return FXErrorUtil::ErrorWin32(VTLLOC, 774, "Failed to find next chunk for AFile %lu copy %lu for client %s.",
                                           static_cast<unsigned long>(loadedArchiveFileId),
                                           static_cast<unsigned long>(copyId), q.clientName.c_str());
        // The chunks cached so far stay usable; the flag keeps ensureChunk from asking again.
        if (rc == ARMGR_NO_FURTHER_CHUNK) {
            lastChunkReceived = true;
            return CYbError::Success();
        }
        // A manager that answers a chunk it gave before would have the
        // lookup ask for ever.
        for (const GetChunkRetDS_t& c : chunks)
            if (c.chunkId == currentChunk.chunkId)
                return FXErrorUtil::ErrorErrNo(VTLLOC, EINVAL,
                                               "The archive manager returned chunk %llu of AFile %lu twice",
                                               static_cast<unsigned long long>(c.chunkId),
                                               static_cast<unsigned long>(loadedArchiveFileId));
    }
    FSR_LOG(3, "Got next chunk%s: %llu volume %lu size %llu/%llu media {%d:%s} library {%d:%s}",
            lastChunkReceived ? "(last)" : "", static_cast<unsigned long long>(currentChunk.chunkId),
            static_cast<unsigned long>(currentChunk.volume), static_cast<unsigned long long>(currentChunk.size),
            static_cast<unsigned long long>(currentChunk.offsets), currentChunk.media.mediaId,
            currentChunk.media.barcode.c_str(), currentChunk.library.id, currentChunk.library.name.c_str());
    for (const MMChunkArchFileMsg_t& a : currentChunk.afiles)
        FSR_LOG(3, "  [afile:%lu chunk:%lu poffset:%llu psize:%llu last:%lu]", static_cast<unsigned long>(a.archiveFile),
                static_cast<unsigned long>(a.chunk), static_cast<unsigned long long>(a.physicalOffset),
                static_cast<unsigned long long>(a.physicalSize), static_cast<unsigned long>(a.last));
    // The two lists grow together and share their indexes: an index found in chunks is later used
    // in chunkToTape for the bar code and the volume.
    chunks.push_back(currentChunk);
    chunkToTape.emplace_back(currentChunk.media.barcode, currentChunk.media.volumeId);
    return CYbError::Success();
}

CYbError VTLStreamInfo::ensureChunk(size_t i)
{
    // Success does not promise that chunk i exists, since the file may end before it. Callers
    // compare i with chunks.size() afterwards.
    while (i >= chunks.size() && !lastChunkReceived) {
        const size_t before = chunks.size();
        CYbError err = fetchNextChunk();
        if (err.IsError())
            return err.Push(VTLLOC);
        // Ends the loop should a fetch neither add a chunk nor report the end.
        if (chunks.size() == before && !lastChunkReceived)
            break;
    }
    return CYbError::Success();
}

CYbError VTLStreamInfo::covers(size_t i, unsigned long long offset, bool& yes) const
{
    // i must be a cached index. Offsets are relative to the first chunk: with a base marker of 5,
    // a chunk at marker 105 with 50 offsets covers 100 to 149. Offset 120 is inside, as 120 - 100
    // = 20 is below 50.
    const GetChunkRetDS_t& c = chunks[i];
    // The subtraction further down is unsigned, so a marker below the base would wrap to a huge
    // start.
    if (c.fileMarkerNo < baseFileMarker)
        return FXErrorUtil::ErrorErrNo(VTLLOC, EINVAL,
                                       "Chunk %llu of AFile %lu starts at file marker %llu, before the first chunk's "
                                       "%llu: the chunk list is damaged",
                                       static_cast<unsigned long long>(c.chunkId),
                                       static_cast<unsigned long>(loadedArchiveFileId),
                                       static_cast<unsigned long long>(c.fileMarkerNo),
                                       static_cast<unsigned long long>(baseFileMarker));
    // A chunk of no offsets covers nothing (its last offset would wrap).
    const uint64_t from = c.fileMarkerNo - baseFileMarker;
    FSR_LOG(5, "index:%lu offsetRangeFrom:%lu offsetRangeTo:%lu needed %llu", static_cast<unsigned long>(i),
            static_cast<unsigned long>(from), static_cast<unsigned long>(from + c.offsets - 1), offset);
    // offset >= from is tested first so that offset - from cannot wrap. Comparing the difference
    // avoids the sum from + c.offsets, which could overflow.
    yes = c.offsets != 0 && offset >= from && offset - from < c.offsets;
    return CYbError::Success();
}

CYbError VTLStreamInfo::getChunkRangeForOffset(unsigned long long offset, unsigned long& first, unsigned long& last)
{
    // Walks the list from its start and fetches as it goes; cached chunks cost no query. If one
    // chunk covers 0 to 99 and the next 99 to 148, offset 99 gives first 0 and last 1, while
    // offset 120 gives 1 and 1.
    size_t i = 0;
    for (;;) {
        CYbError err = ensureChunk(i);
        if (err.IsError())
            return err.Push(VTLLOC);
        if (i >= chunks.size()) {
            // Kept in the stream for processSeekMessages, which passes them on as the arguments of
            // the event.
            eventArgs[0] = loadedArchiveFileId;
            eventArgs[1] = offset;
            return FXErrorUtil::ErrorEventMessage(VTLLOC, kOffsetBeyondChunks,
                                                  "offset %llu lies beyond the last chunk of AFile %lu", offset,
                                                  static_cast<unsigned long>(loadedArchiveFileId));
        }
        bool yes = false;
        err = covers(i, offset, yes);
        if (err.IsError())
            return err.Push(VTLLOC);
        if (yes)
            break;
        ++i;
    }
    first = last = static_cast<unsigned long>(i);
    FSR_LOG(2, "for offset %llu found first chunk %lu", offset, first);
    // Looks one chunk past the last match, which may cost a query, to learn whether it covers the
    // offset too. The first chunk that does not ends the run, so the range has no gaps.
    for (++i;; ++i) {
        CYbError err = ensureChunk(i);
        if (err.IsError())
            return err.Push(VTLLOC);
        bool yes = false;
        // Reaching the end of the list is normal here: yes stays false and the range closes.
        if (i < chunks.size()) {
            err = covers(i, offset, yes);
            if (err.IsError())
                return err.Push(VTLLOC);
        }
        if (!yes)
            break;
        last = static_cast<unsigned long>(i);
        FSR_LOG(2, "for offset %llu found next chunk %lu", offset, last);
    }
    FSR_LOG(2, "for offset %llu found chunks %lu - %lu", offset, first, last);
    return CYbError::Success();
}

CYbError VTLStreamInfo::getTapeAndSequence(IBMiSAVCommandType command, unsigned long long offset,
                                           unsigned long& firstChunk)
{
    // Expects archiveFileId, copyId and fenwoldId to be set; the command is only logged. With a
    // base marker of 5 and offset 120 in the second chunk alone, sequence becomes 125, firstChunk
    // 1 and tapes the bar code of that chunk.
    FSR_LOG(3, "a_eCommandType:%d a_ulAFileNumber:%lu a_ullOffset:%llu m_ulChunkInfoForAfile:%lu", command,
            static_cast<unsigned long>(archiveFileId), offset, static_cast<unsigned long>(loadedArchiveFileId));
    // The cache belongs to one archive file. Emptying chunkToTape makes the next fetch a
    // first-chunk query, which also renews baseFileMarker. A leftover lastChunkReceived would keep
    // ensureChunk from fetching at all.
    if (archiveFileId != loadedArchiveFileId) {
        chunkToTape.clear();
        chunks.clear();
        lastChunkReceived = false;
        loadedArchiveFileId = archiveFileId;
    }
    unsigned long first = 0, last = 0;
    CYbError err = getChunkRangeForOffset(offset, first, last);
    if (err.IsError())
        return err.Push(VTLLOC);
    // Counted from the first chunk of the file, whichever chunk covers the offset.
    sequence = static_cast<int64_t>(baseFileMarker + offset);
    firstChunk = first;
    FSR_LOG(3, "ChunkIdxStart:%lu ChunkIdxEnd:%lu ChunkToTape.size:%ld", first, last,
            static_cast<long>(chunkToTape.size()));
    // An offset covered by two chunks lists both bar codes in chunk order, as "A,B"; the same code
    // appears twice if both chunks lie on one tape.
    tapes.clear();
    for (unsigned long i = first; i <= last; ++i) {
        FSR_LOG(3, "tapeSerial[%s]", chunkToTape[i].first.c_str());
        tapes += (i == first ? "" : ",") + chunkToTape[i].first;
    }
    FSR_LOG(3, "For offset %llu Chunk Numbers:%lu-%lu sequence:%lld loaded chunks:%ld drive:[%s] barcode:[%s]", offset,
            first, last, static_cast<long long>(sequence), static_cast<long>(chunks.size()), driveName.c_str(),
            tapes.c_str());
    return CYbError::Success();
}

// ---- seek requests ----

bool VTLDataHandlerImpl::processSeekMessages(FSRSeekArchiveArray_10* seeks)
{
    // Returns true only if each entry was sent; an empty array counts as done. Entries before a
    // failed one have already gone to the client and are not taken back.
    FSR_LOG(3, "Processing %d offsets", seeks ? static_cast<int>(seeks->count) : 0);
    CYbError err;
    if (seeks == nullptr || seeks->count > kMaxSeekEntries || (seeks->count > 0 && seeks->entries == nullptr))
        err = FXErrorUtil::ErrorErrNo(VTLLOC, EINVAL, "Seek array of %u entries refused (at most %u, entries %s)",
                                      seeks ? seeks->count : 0, kMaxSeekEntries,
                                      seeks && seeks->entries ? "present" : "missing");
    // The error test comes first: after a refused array, null included, it keeps seeks from being
    // read.
    for (uint32_t i = 0; !err.IsError() && i < seeks->count; ++i)
        err = processEntry(seeks->entries[i]);
    if (!err.IsError())
        return true;
    if (FXErrorUtil::IsTypeEventMessage(err)) {
        std::vector<uint64_t> args;
        {
            // The arguments are copied under the lock, but the event is sent after this scope has
            // ended. The first stream with a value set provides them.
            std::lock_guard<std::recursive_mutex> g(m_state);
            for (const VTLStreamInfo& s : m_streams)
                if (s.eventArgs[0] != 0 || s.eventArgs[1] != 0) {
                    args.assign(s.eventArgs, s.eventArgs + 2);
                    break;
                }
        }
        ISendEventInterface::GetInstance()->send(err, m_proxy ? m_proxy->getJobID() : 0, args);
    }
    // Reached after each failure, whether or not an event was raised, and for a refused array too.
    if (m_proxy)
        m_proxy->sendJobComplete();
    return false;
}

CYbError VTLDataHandlerImpl::processEntry(FSRSeekArchive_10& entry)
{
    // The path is added to strings and printed with %s below, neither of which allows null.
    if (entry.path == nullptr)
        return FXErrorUtil::ErrorErrNo(VTLLOC, EINVAL, "Seek entry at offset %llu has no path",
                                       static_cast<unsigned long long>(entry.offset));
    std::vector<std::string> drives, tapes;
    std::vector<int64_t> sequences;
    IBMiSAVCommandType command = 0;
    std::list<std::string> filters;
    {
        // Metadata, lookup, filters and mounts run under one hold of the lock, since the client's
        // tape-mount requests use the same streams. Only the request to the client follows after
        // it.
        std::lock_guard<std::recursive_mutex> g(m_state);
        const unsigned long afile = m_openRequests.empty() ? 0UL
                                                            : static_cast<unsigned long>(m_openRequests.front().archiveFileId);
        // An entry without metadata, or without the block in it, goes out with command 0 and
        // leaves m_streamCount as it was before.
        if (entry.metadata != nullptr) {
            CNMessageBase meta(kMetaFamily, kMetaType);
            meta.unserialize(entry.metadata);
            CNMessageBase* block =
                meta.getObjectAccessor(true, false, kBlockField, 0, 0x65F4850C, 0x997A9, kMetaFamily, kBlockType);
            FSR_LOG(3, "VTL Meta %s", block ? "is set" : "not set");
            if (block) {
                if (block->isSet(kCommandField, 0x654B0EE8, 0xE74525)) {
                    command = static_cast<IBMiSAVCommandType>(block->getint64(kCommandField, 0x654B0EE8, 0xE74525));
                    FSR_LOG(3, "Command type is set: %d", command);
                }
                // Bit 0x10 is taken out of the command and passed on as bit 0x400 of the flags, so
                // 0x13 becomes 3. The flags change in the caller's entry.
                if (command & 0x10) {
                    FSR_LOG(3, "PVTAUT is set to *YES");
                    command &= ~0x10;
                    entry.flags |= 0x400;
                }
                const bool multi = block->isSet(kMultiStreamField, 0x654B0EE8, 0x74C16F);
                FSR_LOG(3, "Multi-stream value is %s", multi ? "set" : "not set");
                // Several streams need both the handler's own m_multiStream and the field in the
                // entry.
                if (!m_multiStream || !multi) {
                    m_streamCount = 1;
                } else {
                    const int32_t c =
                        static_cast<int32_t>(block->getint64(kStreamCountField, 0x654B0EE8, 0x74C16F));
                    const int32_t n =
                        static_cast<int32_t>(block->getint64(kStreamNumberField, 0x654B0EE8, 0x3976E9));
                    FSR_LOG(3, "Stream count %d stream number %d", c, n);
                    // The count must match the streams held here: with two of them, 2 passes,
                    // while 1 or 3 ends the array with error 22. The stream number is only logged.
                    if (c <= 0 || static_cast<size_t>(c) != m_streams.size()) {
                        CYbError err = FXErrorUtil::ErrorErrNo(VTLLOC, 22, "Unexpected stream information");
                        FSR_LOG(-1, "Unexpected stream information for VTL Media. Expected %d stream got %d",
                                static_cast<int>(m_streams.size()), c);
                        return err;
                    }
                    m_streamCount = c;
                    FSR_LOG(3, "For archive file %lu we will need %d drives. Current stream index is %d", afile,
                            m_streamCount, n);
                }
            }
        }
        // Never more streams than the open found.
        if (m_streamCount < 1 || static_cast<size_t>(m_streamCount) > m_streams.size())
            m_streamCount = static_cast<int32_t>(m_streams.size());

        // Carries the chunk indexes from the lookup to the mounts, which have a loop of their own.
        // All streams in use have found the offset before any of them mounts, so a failed lookup
        // moves no tape.
        std::vector<unsigned long> firstChunk(static_cast<size_t>(m_streamCount), 0);
        sequences.assign(static_cast<size_t>(m_streamCount), 0);
        for (int32_t s = 0; s < m_streamCount; ++s) {
            VTLStreamInfo& st = m_streams[static_cast<size_t>(s)];
            st.copyId = m_copyId;
            // The cast through uint32_t fills the upper half with zeros: an id of -1 becomes
            // 4294967295, not a 64-bit value of all ones.
            st.fenwoldId = m_proxy ? static_cast<uint64_t>(static_cast<uint32_t>(m_proxy->getFenwoldID())) : 2;
            // Cleared before the lookup, or an event could carry the arguments of an earlier
            // entry.
            st.eventArgs[0] = st.eventArgs[1] = 0;
            CYbError err = st.getTapeAndSequence(command, entry.offset, firstChunk[static_cast<size_t>(s)]);
            if (err.IsError()) {
                CYbError wrapped = err;
                FSR_LOG(-1, "%s: %s",
                        ("Can't convert archive:" + std::to_string(afile) + " offset:" + std::to_string(entry.offset) +
                         " for file [" + entry.path + "] to tape serial and sequence number:")
                            .c_str(),
                        err.AsString(eErrorOutputOneLine).c_str());
                return wrapped.Push(VTLLOC);
            }
            sequences[static_cast<size_t>(s)] = st.sequence;
            FSR_LOG(3,
                    "For stream %d archive:%lu offset:%llu drive:[%s] tape:[%s] chunkIdx:[%lu] sequence:%lld "
                    "name:[%s] flags:%llX XML:%s command:%d link:%s:",
                    s, afile, static_cast<unsigned long long>(entry.offset), st.driveName.c_str(), st.tapes.c_str(),
                    firstChunk[static_cast<size_t>(s)], static_cast<long long>(st.sequence), entry.path,
                    static_cast<unsigned long long>(entry.flags), entry.metadata ? entry.metadata : "NULL", command,
                    entry.linkname ? entry.linkname : "NULL");
            if (s == 0)
                processSeekOffsetAndTapeInformation(&entry, st.tapes, st.sequence);
        }

        if (m_proxy)
            m_proxy->getFiltersFor(entry.path, &filters);
        FSR_LOG(3, "Found %zu filters for path [%s]", filters.size(), entry.path);

        drives.assign(static_cast<size_t>(m_streamCount), std::string());
        tapes.assign(static_cast<size_t>(m_streamCount), std::string());
        for (int32_t s = 0; s < m_streamCount; ++s) {
            VTLStreamInfo& st = m_streams[static_cast<size_t>(s)];
            // Each stream's volume comes from its own first covering chunk.
            const unsigned long idx = firstChunk[static_cast<size_t>(s)];
            if (idx >= st.chunkToTape.size())
                return FXErrorUtil::ErrorErrNo(VTLLOC, EINVAL, "Stream %d has no chunk %lu for offset %llu", s, idx,
                                               static_cast<unsigned long long>(entry.offset));
            // Only the first tape of an offset is mounted ahead. A request by the client for a
            // following one arrives at handleTapeMountMessage.
            const int32_t v = st.chunkToTape[idx].second;
            FSR_LOG(3, "Volume %d is mounted in drive %d. First volume is %d", st.mountedVolume, st.driveId, v);
            // Seeks on the tape already in the drive skip the unload, the mount and their waits.
            // mountLocked makes no such check and would unload and mount the same volume again.
            if (st.mountedVolume == 0 || st.mountedVolume != v) {
                CYbError err = mountLocked(s, v, false);
                if (err.IsError())
                    return err;
            }
            // Read after the mount, which sets the drive name.
            drives[static_cast<size_t>(s)] = st.driveName;
            tapes[static_cast<size_t>(s)] = st.tapes;
        }
        // A stop may come during the last pause of a mount, which still returns success; this test
        // keeps the request from going out.
        if (m_stop.raised())
            return FXErrorUtil::ErrorErrNo(VTLLOC, EINTR, "The job is stopping");
    }

    std::vector<std::string> seqText;
    for (int64_t q : sequences)
        seqText.push_back(std::to_string(q));
    const std::string joinedTapes = join(tapes), joinedSeq = join(seqText);
    FSR_LOG(3, "Restore from drive [%s] tape [%s] at sequence [%s], flags %llu, command %d, path [%s]",
            join(drives).c_str(), joinedTapes.c_str(), joinedSeq.c_str(), static_cast<unsigned long long>(entry.flags),
            command, entry.path);
    // Sent without the state lock: the client may ask for a mount meanwhile.
    CYbError err = m_proxy ? m_proxy->tapeRestore(drives, tapes, sequences, entry.flags, command, entry.path, filters)
                           : FXErrorUtil::ErrorErrNo(VTLLOC, ENOTCONN, "no proxy channel");
    // A failed send leaves the volumes mounted and recorded in their streams.
    if (err.IsError()) {
        FSR_LOG(-1, "%s: %s",
                ("Failed send tape restore message for tape:[" + joinedTapes + "] sequence:" + joinedSeq + " name:[" +
                 entry.path + "]:" + err.GetText())
                    .c_str(),
                err.AsString(eErrorOutputOneLine).c_str());
        return err.Push(VTLLOC);
    }
    return CYbError::Success();
}
