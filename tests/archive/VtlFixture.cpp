/*
 * Supplies the pieces a virtual-tape test is built from. The channel and the clock record each
 * request and then run an optional callback through which a test can step in. The environment
 * creates a store and a tape library in a temporary directory and points the settings at them, so
 * code that looks its directories up there finds the test's data. Catalogue entries, chunk lists
 * and volumes are added separately, and a test must keep their ids and barcodes consistent.
 */
#include "archive/VtlFixture.h"

#include "platform/store/ArMgrClientAPI.h"
#include "platform/store/ArchiveManagerDS.h"

#include <gtest/gtest.h>

namespace fsrtest {

CYbError RecordingProxy::getFiltersFor(const std::string&, std::list<std::string>* filters)
{
    if (filters)
        filters->push_back("*");
    return {};
}

CYbError RecordingProxy::tapeRestore(const std::vector<std::string>& drives, const std::vector<std::string>& tapes,
                                     const std::vector<int64_t>& sequences, uint64_t flags,
                                     IBMiSAVCommandType command, const std::string& path,
                                     const std::list<std::string>&)
{
    TapeRestoreCall c{drives, tapes, sequences, flags, command, path};
    {
        // The lock covers only the append, so onRestore may call calls() from inside the restore.
        std::lock_guard<std::mutex> g(lock);
        restores.push_back(c);
    }
    return onRestore ? onRestore(c) : CYbError();
}

CYbError RecordingProxy::tapeClose()
{
    // The close is counted before the result is chosen, so a failing close counts too.
    ++closes;
    return failTapeClose ? FXErrorUtil::ErrorErrNo(FXLOC, EPIPE, "client gone") : CYbError();
}

CYbError RecordingProxy::serveClient()
{
    return failServe ? FXErrorUtil::ErrorErrNo(FXLOC, ECONNRESET, "client dropped") : CYbError();
}

bool FakeWaitClock::sleepMs(uint64_t ms, WaitStopSignal* stop)
{
    {
        std::lock_guard<std::mutex> g(lock);
        slept.push_back(ms);
    }
    // The callback runs before time moves and before the stop is checked: it still sees the old
    // now, and a stop it raises makes this same sleep return false.
    if (onSleep)
        onSleep(ms);
    now += ms;
    return !(stop && stop->raised());
}

VtlEnvironment::VtlEnvironment() : store(env.dir().sub("store")), library(env.dir().sub("tapelib"))
{
    // Both directories come from env, so env has to stay declared before store and library.
    env.setting("ArchiveStore", "dSTOREDIR", store.directory());
    env.setting("MediaManager", "sTapeLibraryDir", library.directory());
    EXPECT_FALSE(store.prepare().IsError());
    EXPECT_FALSE(library.create("ma1", {"DRV001", "DRV002"}).IsError());
}

void VtlEnvironment::putArchive(uint64_t id, const std::string& objectName, uint64_t backupJob, uint64_t valid,
                                uint64_t copyId)
{
    ArchiveCatalogEntry e;
    e.id = id;
    e.archiveGroupId = 1;
    // This name marks the archive as one on virtual tape.
    e.name = "IBMVTL";
    e.objectName = objectName;
    e.appType = 118;
    e.copyId = copyId;
    e.backupJobId = backupJob;
    e.valid = valid;
    ASSERT_FALSE(store.putEntry(e).IsError());
}

void VtlEnvironment::putChunks(uint64_t id, const std::vector<ChunkSpec>& specs)
{
    std::vector<GetChunkRetDS_t> chunks;
    for (const ChunkSpec& s : specs) {
        GetChunkRetDS_t c;
        c.chunkId = s.chunkId;
        c.fileMarkerNo = s.fileMarker;
        c.offsets = s.offsets;
        c.media.barcode = s.barcode;
        c.media.volumeId = s.volumeId;
        // Ties the chunk to the archive file, under the same id that the chunk list is written
        // for.
        c.afiles.push_back(MMChunkArchFileMsg_t{id, s.chunkId, 0, 0, 0});
        chunks.push_back(c);
    }
    std::string error;
    ASSERT_TRUE(ArchiveManagerDS::writeChunkList(store.directory(), id, chunks, error)) << error;
}

int32_t VtlEnvironment::addVolume(const std::string& barcode, uint64_t firstSequence, size_t files)
{
    std::vector<TapeFile> tf(files);
    for (size_t i = 0; i < files; ++i) {
        // Names carry the sequence number and data the position: three files from 5 are ITEM5,
        // ITEM6 and ITEM7, holding a, b and c.
        tf[i].name = "/QSYS.LIB/ITEM" + std::to_string(firstSequence + i);
        tf[i].mode = 0100644;
        tf[i].data = {static_cast<uint8_t>('a' + i % 26)};
    }
    int32_t id = 0;
    CYbError err = library.addVolume(barcode, firstSequence, tf, id);
    EXPECT_FALSE(err.IsError()) << err.AsString(eErrorOutputOneLine);
    return id;
}

TapeLibraryState VtlEnvironment::state() const
{
    TapeLibraryState s;
    CYbError err = library.read(s);
    EXPECT_FALSE(err.IsError()) << err.AsString(eErrorOutputOneLine);
    return s;
}

void VtlEnvironment::faults(const TapeLibraryFaults& f)
{
    CYbError err = library.update([&](TapeLibraryState& s) {
        // Replaces the whole set of faults, so faults from an earlier call don't add up with
        // these.
        s.faults = f;
        return CYbError::Success();
    });
    ASSERT_FALSE(err.IsError());
}

OpenArgs_t VtlOpenArgs(uint64_t archiveFileId)
{
    OpenArgs_t a;
    a.archiveFileId = archiveFileId;
    // The group matches the one putArchive writes, and the job id below matches the default of
    // RecordingProxy.
    a.archiveGroupId = 1;
    a.appNumber = 5;
    a.copyPrecedence = 0;
    a.jobId = 4711;
    return a;
}

GetAfileInfoRetFW_t VtlRecord(const VtlEnvironment& e, uint64_t archiveFileId)
{
    ArMgrClientAPI api(4711);
    api.setStoreDirectory(e.store.directory());
    GetAfileInfoArgsFW_t q;
    q.archiveFileId = archiveFileId;
    GetAfileInfoRetFW_t r;
    // A failed lookup marks the test as failed but doesn't stop it, so the caller still gets a
    // record.
    EXPECT_EQ(api.getAfileInfo(&q, &r), 0);
    return r;
}

} // namespace fsrtest
