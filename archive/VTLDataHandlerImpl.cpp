/*
 * Drives a virtual-tape restore in which the client reads the tapes and this side only directs it.
 * An open asks the archive manager for the copy id and then sets up m_streams, with one entry for
 * a plain archive file or one per numbered object name. Restore-head messages then bring seeks,
 * the copy id and the close, while readBuffer waits in the proxy's serveClient and finally
 * delivers an empty close buffer. Streams, open requests and copy id are changed under m_state; a
 * stop only raises m_stop. Mounted volumes belong to their stream and outlive a single open, until
 * the stream disappears or the handler is destroyed.
 */
#include "archive/VTLDataHandlerImpl.h"

#include "common/FdText.h"
#include "common/FsrMessageCodes.h"
#include "common/FsrRecords.h"
#include "common/PipelineBuffer.h"
#include "platform/store/ArchiveStore.h"
#include "platform/store/StoreFiles.h"
#include "platform/messaging/CZbNetwork.h"
#include "platform/records/LogWriter.h"
#include "platform/records/ZBPlatformInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#define VTLLOC FXCodeLocation("VTLDataHandler", __func__, __LINE__)

namespace {

// Same value as FsRestoreArchive::kFailure.
constexpr int kBadOpen = 0x10000001;

// Stream number of an object name "<key>-<n>", 0 when the name is anything
// else or n lies outside 1..limit.
size_t streamNumberOf(const std::string& objectName, const std::string& key, size_t limit)
{
    // Requiring more than the key plus one character guarantees both the dash and at least one
    // digit. With key "VTL-12", the name "VTL-12-3" has 8 characters against 7, a dash at index 6
    // and the digits "3".
    if (objectName.size() <= key.size() + 1 || objectName.compare(0, key.size(), key) != 0 ||
        objectName[key.size()] != '-')
        return 0;
    const std::string digits = objectName.substr(key.size() + 1);
    // Nine digits reach at most 999999999, so the sum below cannot overflow even a 32-bit size_t.
    if (digits.size() > 9)
        return 0;
    size_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return 0;
        n = n * 10 + static_cast<size_t>(c - '0');
    }
    // Leading zeros are accepted, so "003" is stream 3; with limit 2 it would be refused and give
    // 0.
    return n >= 1 && n <= limit ? n : 0;
}

} // namespace

VTLDataHandler* VTLDataHandler::Create(ProxyRestore* proxy)
{
    return new (std::nothrow) VTLDataHandlerImpl(proxy);
}

VTLDataHandlerImpl::VTLDataHandlerImpl(ProxyRestore* proxy)
    : VTLDataHandler(proxy), m_proxy(proxy), m_arMgr(proxy ? proxy->getJobID() : 0)
{
    // The proxy is handed a pointer to this object, so the destructor has to withdraw it.
    if (m_proxy)
        m_proxy->registerVTLDataHandler(this);
    // At least one stream exists from here on; each way out of open restores that minimum after
    // rebuilding the list.
    m_streams.resize(1);
}

VTLDataHandlerImpl::~VTLDataHandlerImpl()
{
    // Unregistering comes first so that the proxy no longer refers to an object being taken apart.
    // The volumes go back before m_reserveMount is reset, because releaseStreamVolume does nothing
    // without it.
    if (m_proxy)
        m_proxy->unRegisterVTLDataHandler();
    releaseVolumes();
    m_reserveMount.reset();
    m_instance.reset();
}

void VTLDataHandlerImpl::releaseVolumes()
{
    std::lock_guard<std::recursive_mutex> g(m_state);
    for (VTLStreamInfo& s : m_streams)
        releaseStreamVolume(s);
}

// Hands one stream's volume back to the media agent. An unmount that fails is only logged, so
// callers can go on releasing the other streams. The public entry and open both hold m_state
// around it.
void VTLDataHandlerImpl::releaseStreamVolume(VTLStreamInfo& s)
{
    {
        // A volume or drive id below 1 means that the stream has nothing mounted.
        if (s.mountedVolume < 1 || s.driveId < 1 || !m_reserveMount)
            return;
        FSR_LOG(1, "Request to unmount and release reservation %d volume %d in drive %d on MA [%s].",
                s.reservationId, s.mountedVolume, s.driveId, mediaAgent());
        int r = m_reserveMount->unmountVTLVol(mediaAgent(), s.mountedVolume, s.driveId, 7, s.reservationId);
        if (r == 0) {
            FSR_LOG(0, "Reservation %d and volume %d from drive %d is released on MA [%s].", s.reservationId,
                    s.mountedVolume, s.driveId, mediaAgent());
        } else {
            int32_t code = 0;
            char text[256];
            ZBMMbase::GetLastError(code, text, sizeof text);
            FSR_LOG(-1,
                    "Unmount and unreserved for reservation %d volume %d in drive %d on MA [%s] reported : %d:%d : %s",
                    s.reservationId, s.mountedVolume, s.driveId, mediaAgent(), r, code, text);
        }
        // Cleared whether or not the unmount succeeded, so releasing the same stream again is a
        // no-op and no volume is asked for twice.
        s.driveId = 0;
        s.mountedVolume = 0;
    }
}

void VTLDataHandlerImpl::stop()
{
    // Done without taking m_state, so a stop gets through even while another thread holds that
    // lock.
    m_stop.raise();
}

void VTLDataHandlerImpl::setStoreDirectory(const std::string& dir)
{
    // Kept as well as passed on, because open makes a second archive manager client and points it
    // at the same store.
    m_storeDir = dir;
    m_arMgr.setStoreDirectory(dir);
}

std::string VTLDataHandlerImpl::storeDirectory() const
{
    return m_storeDir.empty() ? ArchiveStore::defaultDirectory() : m_storeDir;
}

// Sets the copy id to 0 on a failed open, so the caller cannot take a leftover value for a real
// copy. ret must not be null.
int VTLDataHandlerImpl::failOpen(OpenRet_t* ret, int code)
{
    ret->copyId = 0;
    return code;
}

// Records the request, finds the copy, then builds the streams from the description's object name.
// Returns 0 on success; failures after the copy look-up has begun go through failOpen, which pairs
// a non-zero code with copy id 0.
int VTLDataHandlerImpl::open(OpenArgs_t* args, OpenRet_t* ret, const GetAfileInfoRetFW_t& record)
{
    if (args == nullptr)
        return kBadOpen;
    std::lock_guard<std::recursive_mutex> g(m_state);
    // Requests queue in order of arrival, and each FSR_MSG_CLOSE_ARCHIVE removes the oldest. A
    // call without ret ends after this bookkeeping: no copy is looked up and the streams stay as
    // they are.
    m_openRequests.push_back(*args);
    m_afiles[args->archiveFileId] = record;
    if (ret == nullptr)
        return 0;
    if (m_proxy == nullptr) {
        // Nobody could restore from the tapes: opening would only leave the
        // reader waiting for a client that does not exist.
        ret->copyId = 0;
        return VTLDataHandler::open(args, ret, record);
    }
    // Each open says anew how many streams a seek may use.
    m_streamCount = 1;

    ArMgrClientAPI copies(static_cast<int>(m_proxy->getJobID()));
    copies.setStoreDirectory(storeDirectory());
    GetAfileCopyArgs_t q;
    q.archiveFileId = args->archiveFileId;
    q.archiveGroupId = args->archiveGroupId;
    // Going through 32 bits first keeps a negative id from being sign-extended: -1 is sent as
    // 4294967295, not as a 64-bit value of all ones.
    q.fenwoldId = static_cast<uint64_t>(static_cast<uint32_t>(args->fenwoldId));
    q.copyPrecedence = args->copyPrecedence;
    GetAfileCopyRet_t copy;
    int rc = copies.getAfileCopy(&q, &copy);
    // The reply can report failure in its status although the call returned 0, so status, return
    // code and copy id are all tested.
    const uint64_t status = copy.values[7], copyId = copy.values[0];
    if (status == 1 || status == 2 || rc != 0 || copyId == 0) {
        FSR_LOG(-1,
                "Unable to determine CopyID for Archive:[%lu] ArchiveGroup:[%lu] and CopyPrecedence:[%lu]. "
                "Status:%lu copyId:%lu return code:%d",
                static_cast<unsigned long>(args->archiveFileId), static_cast<unsigned long>(args->archiveGroupId),
                static_cast<unsigned long>(args->copyPrecedence), static_cast<unsigned long>(status),
                static_cast<unsigned long>(copyId), rc);
        // Makes sure that a failure never answers 0. Status 2 with return code 0 gives 1, while
        // status 0, copy id 9 and return code 5 gives 5.
        if (status == 1 || copyId == 0)
            return failOpen(ret, 1);
        return failOpen(ret, rc != 0 ? rc : 1);
    }
    ret->copyId = copyId;
    FSR_LOG(0, "Determined CopyID:[%lu] from ArchiveGroup:[%lu] CopyPrecedence:[%lu].",
            static_cast<unsigned long>(copyId), static_cast<unsigned long>(args->archiveGroupId),
            static_cast<unsigned long>(args->copyPrecedence));

    const std::string& objectName = record.objectName;
    if (objectName.compare(0, 4, "VTL-") == 0) {
        // The part before the last dash is common to all streams of one save: "VTL-812-2" gives
        // the key "VTL-812".
        const size_t dash = objectName.rfind('-');
        const std::string key = objectName.substr(0, dash);
        // Also drops the entry added at the top of this call; the listing below fills the map
        // again with the streams it finds.
        m_afiles.clear();
        // The streams are found anew; their volumes stay mounted for the
        // streams found again, and go back for those that are not.
        std::vector<VTLStreamInfo> previous = std::move(m_streams);
        m_streams.clear();
        // Carries mounts over by position. With four old streams and two new ones, the first two
        // keep their drive, volume and reservation and the last two are unmounted. It must run
        // once m_streams has its final size, and on every exit below, or mounted volumes would be
        // forgotten without being released.
        auto keepMounts = [&] {
            for (size_t i = 0; i < previous.size(); ++i) {
                if (i >= m_streams.size()) {
                    releaseStreamVolume(previous[i]);
                    continue;
                }
                m_streams[i].driveId = previous[i].driveId;
                m_streams[i].driveName = previous[i].driveName;
                m_streams[i].mountedVolume = previous[i].mountedVolume;
                m_streams[i].reservationId = previous[i].reservationId;
            }
        };
        ListAfileInfoArgs_t list;
        list.appNumber = args->appNumber;
        list.fenwoldId = static_cast<uint64_t>(static_cast<uint32_t>(args->fenwoldId));
        list.type = 1;
        // The saving job comes from the description, so the listing covers all its archive files
        // of that name and not just the one being opened.
        list.jobId = record.values[4];
        list.afileName = "IBMVTL";
        FSR_LOG(3, "Request aFiles for job:%llu afilename:[%s] appNum:%lu, type:1",
                static_cast<unsigned long long>(list.jobId), list.afileName.c_str(),
                static_cast<unsigned long>(list.appNumber));
        ListAfileInfoRet_t found;
        rc = m_arMgr.listAfileInfo(&list, &found);
        if (rc != 0) {
            FSR_LOG(-1,
                    "Unable to obtain archive records :[%lu] ArchiveGroup:[%lu] and CopyPrecedence:[%lu]. "
                    "Status:%lu copyId:%lu return code:%d",
                    static_cast<unsigned long>(args->archiveFileId), static_cast<unsigned long>(args->archiveGroupId),
                    static_cast<unsigned long>(args->copyPrecedence), static_cast<unsigned long>(status),
                    static_cast<unsigned long>(copyId), rc);
            // One blank stream is enough for keepMounts to hold on to the first mount even though
            // this open fails.
            m_streams.resize(1);
            keepMounts();
            return failOpen(ret, rc);
        }
        if (found.afiles.empty()) {
            FSR_LOG(-1, "Expecting to find at least one archive for job %llu with name 'IBMVTL', but fount none.",
                    static_cast<unsigned long long>(list.jobId));
            m_streams.resize(1);
            keepMounts();
            return failOpen(ret, kBadOpen);
        }
        FSR_LOG(3, "Got %ld aFiles. Looking for key [%s]", static_cast<long>(found.afiles.size()), key.c_str());
        for (const ListAfileInfoEntry_t& e : found.afiles) {
            FSR_LOG(3, "aFile %lu valid:%lu objName:[%s]", static_cast<unsigned long>(e.id),
                    static_cast<unsigned long>(e.values[6]), e.objectName.c_str());
            // Entries skipped here still count towards the limit below: with three listed and one
            // of them not valid, stream number 3 is still accepted.
            if (e.values[6] != 1 || e.objectName.compare(0, key.size(), key) != 0)
                continue;
            // Only "<key>-<n>" with n from 1 to the number listed is a
            // stream: any other number would size the streams to it.
            const size_t n = streamNumberOf(e.objectName, key, found.afiles.size());
            if (n == 0) {
                FSR_LOG(-1, "Archive file %lu has the object name [%s], which is not stream 1 to %zu of [%s]",
                        static_cast<unsigned long>(e.id), e.objectName.c_str(), found.afiles.size(), key.c_str());
                // resize alone would keep a first stream already filled by this loop, so the list
                // is emptied before the blank one is made.
                m_streams.clear();
                m_streams.resize(1);
                keepMounts();
                return failOpen(ret, kBadOpen);
            }
            GetAfileInfoRetFW_t rec;
            rec.archiveFileId = e.id;
            rec.archiveGroupId = e.archiveGroupId;
            rec.name = e.name;
            rec.objectName = e.objectName;
            m_afiles[e.id] = rec;
            // The listing may come in any order. If stream 3 comes first the list grows to three,
            // and streams 1 and 2 fill their places later.
            if (m_streams.size() < n)
                m_streams.resize(n);
            m_streams[n - 1].archiveFileId = e.id;
            // Points at a member of this handler, so a stream must not be used after the handler
            // is gone.
            m_streams[n - 1].arMgr = &m_arMgr;
            FSR_LOG(3, "Stream %d aFile:%lu ArMgr:%p", static_cast<int>(n), static_cast<unsigned long>(e.id),
                    static_cast<void*>(&m_arMgr));
        }
        if (m_streams.empty()) {
            FSR_LOG(-1, "No valid archive file of job %llu is a stream of [%s]",
                    static_cast<unsigned long long>(list.jobId), key.c_str());
            m_streams.resize(1);
            keepMounts();
            return failOpen(ret, kBadOpen);
        }
        keepMounts();
        m_multiStream = true;
    } else {
        // Streams beyond the first must give back their volumes before resize discards them.
        // Stream 0 keeps its mount for the next archive file.
        for (size_t i = 1; i < m_streams.size(); ++i)
            releaseStreamVolume(m_streams[i]);
        m_streams.resize(1);
        m_streams[0].archiveFileId = args->archiveFileId;
        m_streams[0].arMgr = &m_arMgr;
        FSR_LOG(3, "Single stream aFile:%lu ArMgr:%p", static_cast<unsigned long>(args->archiveFileId),
                static_cast<void*>(&m_arMgr));
    }
    return 0;
}

int VTLDataHandlerImpl::freeBuffer(FreeBufArgs_t*, FreeBufRet_t*)
{
    // The only buffer readBuffer hands out is the member m_closeBuffer, so there is nothing to
    // release.
    return 0;
}

// One call spans the client's whole restore: it blocks in serveClient and returns 1 with the close
// buffer when the client is done, or 0 after a failure. m_state is not taken here, which leaves it
// free for opens and restore-head messages during the wait.
int VTLDataHandlerImpl::readBuffer(ReadBufArgs_t*, ReadBufRet_t* ret)
{
    FSR_LOG(3, "Got FSR_MSG_CLOSE_ARCHIVE. Waiting for client to finish VTL restore");
    if (m_proxy == nullptr || ret == nullptr) {
        FSR_LOG(-1, "Failed processing messages from client:%s", "no proxy channel");
        return 0;
    }
    // A stop that came before this wait began would not end it.
    CYbError err = m_stop.raised()
                       ? FXErrorUtil::ErrorErrNo(VTLLOC, ECANCELED, "The job stopped before the client was served")
                       : m_proxy->serveClient();
    if (err.IsError()) {
        FSR_LOG(-1, "Failed processing messages from client:%s", err.AsString(eErrorOutputOneLine).c_str());
        return 0;
    }
    FSR_LOG(3, "Client finished VTL restore. Will return PL_FS_CLOSE_AFILE");
    ret->type = PL_FS_CLOSE_AFILE;
    ret->length = 0;
    // The pointer is not null although the length is 0; the buffer stays owned by this handler.
    ret->buffer = &m_closeBuffer;
    ret->error = 0;
    return 1;
}

bool VTLDataHandlerImpl::handleRestoreHeadMessage(uint64_t code, zbsDatabuf* data)
{
    void* record = data ? data->buf : nullptr;
    const size_t length = data ? data->len : 0;
    switch (code) {
    case FSR_MSG_SEEK_TO_OFFSET_10:
        FSR_LOG(3, "Processing FSR_MSG_SEEK_TO_OFFSET_10");
        // Checked before the cast because processSeekMessages receives only a pointer and could
        // not tell that the record is short.
        if (record == nullptr || length < sizeof(FSRSeekArchiveArray_10)) {
            FSR_LOG(-1, "FSR_MSG_SEEK_TO_OFFSET_10 without a whole record (%zu bytes)", length);
            return false;
        }
        return processSeekMessages(static_cast<FSRSeekArchiveArray_10*>(record));
    case FSR_MSG_SEEK_TO_OFFSET:
        FSR_LOG(3, "Processing FSR_MSG_SEEK_TO_OFFSET - not supported");
        return false;
    case FSR_MSG_OPEN_ARCHIVE: {
        // The session forwards its own decoded record (FSR_LEN_OPEN_ARCHIVE_FWD);
        // anything shorter than a record is not a copy id to trust.
        if (record == nullptr || (length != FSR_LEN_OPEN_ARCHIVE_FWD && length < sizeof(FSROpenArchive))) {
            FSR_LOG(-1, "FSR_MSG_OPEN_ARCHIVE without a whole record (%zu bytes); copy id not taken", length);
            return false;
        }
        auto* open = static_cast<FSROpenArchive*>(record);
        FSR_LOG(3, "FSR_MSG_OPEN_ARCHIVE %p (%lu) copy(%lu)", record, static_cast<unsigned long>(open->archiveId),
                static_cast<unsigned long>(open->copyId));
        std::lock_guard<std::recursive_mutex> g(m_state);
        m_copyId = open->copyId;
        return true;
    }
    case FSR_MSG_CLOSE_ARCHIVE: {
        FSR_LOG(3, "Processing FSR_MSG_CLOSE_ARCHIVE");
        std::lock_guard<std::recursive_mutex> g(m_state);
        // A close may arrive with no request queued, and pop_front on an empty queue is undefined.
        if (!m_openRequests.empty())
            m_openRequests.pop_front();
        CYbError err = m_proxy ? m_proxy->tapeClose()
                               : FXErrorUtil::ErrorErrNo(VTLLOC, ENOTCONN, "no proxy channel");
        // Returning here leaves the streams' tape lists as they were; they are cleared only once
        // the close message has been sent.
        if (err.IsError()) {
            FSR_LOG(-1, "Failed send tape close message:%s", err.AsString(eErrorOutputOneLine).c_str());
            return false;
        }
        // Both bounds are needed, since m_streamCount is kept apart from the list: a count of 1
        // with three streams clears only the first, and a count of 3 with two streams stops after
        // two. Only the tape lists go; the volumes stay mounted for a later open.
        for (int32_t s = 0; s < m_streamCount && static_cast<size_t>(s) < m_streams.size(); ++s)
            m_streams[s].tapes.clear();
        return true;
    }
    default:
        // An unknown code counts as handled, unlike the failures above, which return false.
        FSR_LOG(-1, "Unhandled message %lu", static_cast<unsigned long>(code));
        return true;
    }
}

// A directory set in m_subclientDir is used as it is. Otherwise the path is built from the proxy's
// two ids and created: ids 12 and 7 give "subclients/12_7" below the agent directory, and without
// a proxy it is "0_0".
std::string VTLDataHandlerImpl::tapeListPath() const
{
    std::string dir = m_subclientDir;
    if (dir.empty()) {
        // The subclient's directory below the agent's own.
        dir = ZBPI_Base::getAgentDirectory() + "/subclients/" + std::to_string(m_proxy ? m_proxy->getFenwoldID() : 0) +
              "_" + std::to_string(m_proxy ? m_proxy->getAppId() : 0);
        ZBPI_Base::createDirectories(dir);
    }
    return dir + "/USRPRF_Tapes.zbf";
}

// Leaves a note of tapes and sequence number for the entry that stands for all user profiles;
// other entries pass untouched. Every path returns success, so a note that cannot be written is
// logged but does not stop the restore.
CYbError VTLDataHandlerImpl::processSeekOffsetAndTapeInformation(FSRSeekArchive_10* entry, const std::string& tapes,
                                                                 long long sequence)
{
    if (entry == nullptr || entry->path == nullptr || std::strstr(entry->path, "*ALL - Security Attributes") == nullptr)
        return CYbError::Success();
    FSR_LOG(0, "Selected restore of all user profiles. Client should be in restricted state. Client will skip this "
               "offset.");
    const std::string path = tapeListPath();
    // Tapes "AB0001" with sequence 15 are written as "AB0001:15".
    const std::string content = tapes + ":" + std::to_string(sequence);
    FSR_LOG(0, "Writing [%s] to file [%s]", content.c_str(), path.c_str());
    // A new file under a name of its own, renamed into place: nothing
    // standing at the name is followed or written through.
    std::string tmp;
    // The temporary has to lie on the same file system as the target, because rename does not
    // cross file systems.
    int fd = FsrCreateTemporaryBeside(path, 0640, tmp);
    if (fd < 0) {
        FSR_LOG(-1, "Cannot write the tape list [%s]: %s", path.c_str(), std::strerror(errno));
        return CYbError::Success();
    }
    // fchmod sets the mode exactly, whatever the process umask removed at creation.
    bool ok = FsrWriteAll(fd, content.data(), content.size()) && ::fchmod(fd, 0640) == 0;
    // Saved now because close may overwrite errno.
    int e = errno;
    ::close(fd);
    // After a failed write the rename is not tried, so a tape list already at the path stays
    // intact. The error logged is then the saved one, otherwise that of rename, taken before
    // unlink can change it.
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        e = ok ? errno : e;
        ::unlink(tmp.c_str());
        FSR_LOG(-1, "Cannot write the tape list [%s]: %s", path.c_str(), std::strerror(e));
    }
    return CYbError::Success();
}
