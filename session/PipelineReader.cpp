// The pipeline-reader thread: reads the typed buffers of one opened archive
// file through the archive facade, hands each to its stream handler and
// gives it back.
#include "session/FqnRestore.h"

#include "archive/FsRestoreArchive.h"
#include "common/ErrnoText.h"
#include "common/PipelineBuffer.h"
#include "control/FqnRestoreUNIX.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "objects/FsRestoreObject.h"
#include "objects/FsRestoreUnixObject.h"
#include "platform/records/EvEvent.h"
#include "platform/records/JobClient.h"
#include "platform/records/LogWriter.h"
#include "platform/host/ZbThread.h"
#include "session/RestoreAsUser.h"
#include "session/SessionGlobals.h"
#include "stream/PooledItems.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {
const char* const kReadPipeline = "FqnRestore::readPipeline";
const char* const kReadOneBuffer = "FqnRestore::readOneBuffer";
}  // namespace

bool FqnRestore::launchReadPipelineThread(void* (*entry)(void*))
{
    ZbThread* old = m_pipelineThread;
    m_pipelineThread = new (std::nothrow) ZbThread();
    // The old thread has ended (the close or the open waited for it); its
    // object joins what is left.
    delete old;
    if (m_pipelineThread == nullptr)
        return false;
    // Set before the start, so that a thread that ends at once cannot have
    // cleared it first.
    m_pipelineRunning = 1;
    if (m_pipelineThread->createThread(entry, this) != 0) {
        m_pipelineRunning = 0;
        return false;
    }
    return true;
}

void* FqnRestore::readPipelineStatic(void* session)
{
    uint32_t result = static_cast<FqnRestore*>(session)->readPipeline();
    return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

void FqnRestore::initializePreHdr(FSRPreHeader* pre)
{
    std::memset(pre, 0, sizeof *pre);
}

int FqnRestore::readOneBuffer(void** buffer, unsigned long* length, unsigned long* type)
{
    m_perf.StartPerfCounter(kReadOneBuffer, 2, 15);
    ReadBufArgs_t args;
    ReadBufRet_t ret;
    if (m_archive->readBuffer(&args, &ret) == 0) {
        m_perf.CancelPerfCounter(kReadOneBuffer, 2);
        m_perf.CancelPerfCounter(kReadOneBuffer, 15);
        FSR_LOG(-1, "ZBArchive returned read error, %d", ret.error);
        return 0;
    }
    if (ret.buffer == nullptr) {
        m_perf.CancelPerfCounter(kReadOneBuffer, 2);
        m_perf.CancelPerfCounter(kReadOneBuffer, 15);
    } else {
        m_perf.StopPerfCounter(kReadOneBuffer, 2, 0, 15, ret.length);
    }
    *type = ret.type;
    *buffer = ret.buffer;
    *length = ret.length;
    return 1;
}

uint32_t FqnRestore::readPipeline()
{
    // Lines of this thread carry its own job id when several streams of a
    // job share the process.
    EvDebugFileInstance jobInstance;
    std::unique_ptr<ThLvlEvDebugFileInstance> threadInstance;
    if (m_multiStreamSynthFull) {
        jobInstance.setJobId(m_initData ? m_initData->jobId : 0);
        threadInstance = std::make_unique<ThLvlEvDebugFileInstance>(jobInstance);
        EvDebug::initialize(threadInstance.get(), 0x72471d55, 0, false, "");
    }

    m_readErrorCount = 0;
    if (m_factory)
        m_factory->initializeThread();

    if (m_impersonating) {
        FSR_LOG(4, "impersonating with user uid [%d] gid [%d]", static_cast<int>(uPwd.pw_uid),
                static_cast<int>(uPwd.pw_gid));
        // This thread alone becomes the user; the receiver and the
        // processing thread keep the process's ids.
        const int err = ZbThreadIds::becomeUser(FsrRestoreUserIds());
        if (err != 0) {
            FSR_LOG(-1, "error [%d] impersonating with user [%s] uid [%d] gid [%d] (%s)", err, uName.c_str(),
                    static_cast<int>(uPwd.pw_uid), static_cast<int>(uPwd.pw_gid), FsrErrnoText(err));
            *m_event << err;
            m_event->MajorEvent(0x1700003b, 0, 0);
            setFailureReason("Restore: Error impersonating as user.");
            if (m_jobClientReady) {
                *m_jobClient << err;
                m_jobClient->setPendingCause(0x1700003b);
            }
            terminateOnFatalError();
            // The thread ends here; its waiters must not wait for it in vain.
            m_pipelineRunning = 0;
            if (threadInstance)
                EvDebug::initialize(nullptr, 0, 0, false, "");
            return static_cast<uint32_t>(-1);
        }
    }

    KJFileHeader header;
    FSRPreHeader preHeader;
    initializePreHdr(&preHeader);
    int failures = 0;
    long long iteration = 1;

    while (!m_stopPipeline) {
        void* buffer = nullptr;
        unsigned long length = 0;
        unsigned long type = 0;
        if (!readOneBuffer(&buffer, &length, &type)) {
            if (++failures == 1) {
                if (m_factory)
                    m_factory->setErrCode(0x1700000a);
                setFailureReason("Restore: Failed to get messages from the Media Agent. Possible causes: Services "
                                 "down on Client, Media Agent or Vovivodo, lost network connectivity to Vovivodo or "
                                 "Media Agent, out of process memory or handles, or corrupted install.");
                if (m_jobClientReady) {
                    *m_jobClient << "";
                    m_jobClient->setPendingCause(0x1700000a);
                }
                terminateOnFatalError();
                sendMsgToFIR(FSR_MSG_JOB_FAILURE);
            } else {
                FSR_LOG(-1, "Error while reading from pipeline");
            }
            continue;
        }
        if (buffer == nullptr)
            continue;
        m_lastBufferLength = static_cast<int32_t>(length);
        failures = 0;
        const int len = static_cast<int>(length);
        // Only data and its end belong to an item being gathered; every
        // other buffer meets the items before it in place, but for a small
        // file's own optional header. A read error drops the item instead.
        if (m_pooled && type != PL_DATA && type != PL_FS_EOF &&
            !(type == PL_FS_OPT_HDR && deferForOptionalHeader(&header, len))) {
            if (gatheringPooledItem() && type != PL_FS_READ_ERR)
                openGatheredItem();
            if (type != PL_FS_HDR && type != PL_FS_PREHDR)
                recordPooledItems();
        }

        switch (type) {
        case PL_DATA:
            FSR_LOG(5, "Received PL_DATA buffer");
            m_perf.StartPerfCounter(kReadPipeline, 4, 12);
            OnBufferPlData(buffer, len);
            m_perf.StopPerfCounter(kReadPipeline, 4, 0, 12, length);
            break;
        case PL_FS_HDR: {
            FSR_LOG(5, "Received PL_FS_HDR buffer");
            m_perf.StartPerfCounter(kReadPipeline, 17);
            OnBufferPlFsHdr(buffer, &header, &preHeader);
            m_perf.StopPerfCounter(kReadPipeline, 17, 0);
            // Only per-file counters name the cycle; the label is not made
            // for every item when nothing reads it.
            if (m_perf.isEnabled() && m_perf.isPerFileMode()) {
                char label[64];
                std::snprintf(label, sizeof label, "ITERRATION %lld in finalize ", iteration);
                m_perf.ResetPerfCounters(label, header.h_filename, static_cast<long long>(header.h_size));
            }
            ++iteration;
            break;
        }
        case PL_FS_OPT_HDR:
            FSR_LOG(5, "Received PL_FS_OPT_HDR buffer");
            m_perf.StartPerfCounter(kReadPipeline, 19);
            OnBufferPlFsOptHdr(buffer, len);
            m_perf.StopPerfCounter(kReadPipeline, 19, 0);
            break;
        case PL_FS_EOF:
            FSR_LOG(5, "Received PL_FS_EOF buffer");
            m_perf.StartPerfCounter(kReadPipeline, 6);
            OnBufferPlFsEof(buffer, &header);
            initializePreHdr(&preHeader);
            m_perf.StopPerfCounter(kReadPipeline, 6, 0);
            break;
        case PL_FS_CLOSE_AFILE:
            FSR_LOG(2, "Received PL_FS_CLOSE_AFILE buffer. Exiting thread...");
            m_perf.StartPerfCounter(kReadPipeline, 7);
            terminateReadPipelineThread();
            m_perf.StopPerfCounter(kReadPipeline, 7, 0);
            break;
        case PL_FS_BAD_FILE:
            FSR_LOG(5, "Received PL_FS_BAD_FILE buffer");
            OnBufferPlFsBadEof(buffer, &header);
            initializePreHdr(&preHeader);
            break;
        case PL_FS_READ_ERR:
            FSR_LOG(0, "Received PL_FS_READ_ERR buffer");
            OnBufferPlFsReadErr(buffer);
            break;
        case PL_FS_PREHDR:
            FSR_LOG(5, "Received PL_FS_PREHDR buffer");
            initializePreHdr(&preHeader);
            OnBufferPlFsPreHdr(buffer, &preHeader);
            // A pre-header of more than a version may record items of a
            // link group or a copy now: after the items before it.
            if (m_pooled && (preHeader.flags & ~static_cast<uint32_t>(FSR_PREHDR_VERSION)) != 0)
                recordPooledItems();
            ProcessPlFsPreHdr(&preHeader, &header);
            break;
        case PL_DM_SI_LINK:
            OnBufferPlDmSiLink(buffer, len);
            break;
        case PL_RESTORE_HEAD_NAME: {
            // The name is read only within the payload, terminated or not.
            const char* name = static_cast<const char*>(buffer) + PL_BUFFER_HEADER_SIZE;
            m_restoreHeadName.assign(name, strnlen(name, length));
            FSR_LOG(0, "Restore Head Name = %s", m_restoreHeadName.c_str());
            break;
        }
        case PL_FS_HI_WATER_MARK:
            FSR_LOG(0, "Received PL_FS_HI_WATER_MARK buffer");
            m_perf.StartPerfCounter(kReadPipeline, 8);
            OnBufferPlFsHiWaterMark();
            m_perf.StopPerfCounter(kReadPipeline, 8, 0);
            break;
        case PL_FS_LO_WATER_MARK:
            FSR_LOG(0, "Received PL_FS_LO_WATER_MARK buffer");
            m_perf.StartPerfCounter(kReadPipeline, 9);
            OnBufferPlFsLoWaterMark();
            m_perf.StopPerfCounter(kReadPipeline, 9, 0);
            break;
        case PL_FS_EXTENTS:
            OnBufferPlFsExtents(buffer, len);
            break;
        case PL_FS_OPT_HDR2:
            FSR_LOG(5, "Received PL_FS_OPT_HDR2 buffer");
            OnBufferPlFsOptHdr2(buffer, len);
            break;
        case PL_FS_EXTENT_DATA:
            OnBufferPlFsExtentData(buffer, len);
            break;
        case PL_SDM_PARAMERTERS:
            OnBufferPlSdmParameters(buffer, len);
            break;
        case PL_SDM_PADDING:
            OnBufferPlSdmPadding(buffer, len);
            break;
        case PL_FS_INDEX_HDR:
            FSR_LOG(5, "Received PL_FS_INDEX_HDR buffer");
            OnBufferPlFsIndexHdr(buffer, len);
            break;
        case PL_VS_DISK_INFO:
            FSR_LOG(5, "Received PL_VS_DISK_INFO buffer");
            OnBufferPlVSDiskInfo(buffer, len);
            break;
        case PL_VS_VOL_HEADER_INFO:
            FSR_LOG(5, "Received PL_VS_VOL_HEADER_INFO buffer");
            OnBufferPlVSVolHeaderInfo(buffer, len);
            break;
        case PL_VS_VOL_HEADER_METADATA:
            FSR_LOG(5, "Received PL_VS_VOL_HEADER_METADATA buffer");
            OnBufferPlVSVolHeaderMetadata(buffer, len);
            break;
        case PL_VS_VOL_HEADER_METADATA_EOF:
            FSR_LOG(5, "Received PL_VS_VOL_HEADER_METADATA_EOF buffer");
            OnBufferPlVSVolHeaderMetadataEof(buffer, len);
            break;
        case PL_AFILE_OPENED:
            OnBufferAFileOpened(buffer);
            break;
        case PL_FS_OPT_HDR3:
            FSR_LOG(5, "Received PL_FS_OPT_HDR3 buffer");
            OnBufferPlFsOptHdr3(buffer, len);
            break;
        case PL_HOLE:
            FSR_LOG(5, "Received PL_HOLE buffer");
            OnBufferPlHole(buffer);
            break;
        case PL_FS_OPT_HDR4:
            FSR_LOG(5, "Received PL_FS_OPT_HDR4 buffer");
            OnBufferPlFsOptHdr4(buffer, len);
            break;
        case PL_FS_CLDEDUP:
            OnBufferPlFsCldedup(buffer, len);
            break;
        case PL_FS_PROBE_REPLY:
            OnBufferPlFSProbeReply(buffer, len);
            break;
        case PL_FS_SYSTEM_STATE_ITEM_METADATA_HDR:
            OnBufferPlFSSystemStateItemMetadataHdr(buffer, len);
            break;
        default:
            break;
        }

        FreeBufArgs_t freeArgs;
        m_archive->freeBuffer(&freeArgs, nullptr);
    }

    if (m_pooled) {
        // What is out is recorded; an item gathered whose end of file never
        // came made no file.
        const bool gathered = gatheringPooledItem();
        m_pooled->gathering = false;
        recordPooledItems();
        if (gathered && m_curObject) {
            delete m_curObject;
            m_curObject = nullptr;
        }
    }
    // Hard-link groups the stream left open end with it.
    endHardLinkGroups(true, "the end of the stream");
    // An item whose end of file never came is disposed of.
    // A piece of an extent-based file fails its container, whose file goes
    // only when this job made it.
    if (m_curObject && failExtentItemAtStreamEnd()) {
        delete m_curObject;
        m_curObject = nullptr;
    }
    // A stop leaves no attribute phase to give containers their results,
    // whether it came inside a piece or between two.
    if (m_stopReceived)
        failExtentContainersLeftByStop();
    if (m_curObject) {
        const std::string path = m_curObject->getTranslatedPathname();
        const bool hostFactory = getAppType() == 106 && m_unix->m_bUseKalvorFactory;
        if (!hostFactory) {
            // Its end of file never came: a file that stood at its name stays.
            m_curObject->abandonItem();
            m_curObject->closeObject();
        }
        if (header.h_mode & 0x6000) {
            FSR_LOG(0, "Will not unlink [%s] since it is a device file", path.c_str());
        } else if (m_removeFileOnError) {
            // Only a file the item's open made goes, through the job's scope.
            if (m_curObject->removeHalfWrittenFile())
                FSR_LOG(0, "Removing file %s on error", path.c_str());
        }
        if (!hostFactory) {
            delete m_curObject;
            m_curObject = nullptr;
        }
    }

    if (m_impersonating) {
        const int err = ZbThreadIds::becomeProcess();
        if (err != 0)
            FSR_LOG(-1, "error [%d] impersonating to root user uid [%d] gid [%d] (%s)", err, uid_orig, gid_orig,
                    FsrErrnoText(err));
    }

    if (!suddenExitFlag && m_factory)
        m_factory->terminateThread();

    FSR_LOG(0, "Exiting the readPipeline thread...");
    if (threadInstance)
        EvDebug::initialize(nullptr, 0, 0, false, "");
    m_pipelineRunning = 0;
    return 0;
}
