// The pre-header that may come before an item's file header: its flags,
// value and name, the Skiff values, link names for a proxy client,
// photo-library entries, stubs without data and extents created by the index.
#include "common/PathText.h"
#include "common/PipelineBuffer.h"
#include "control/FqnRestoreUNIX.h"
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "objects/FsrObjectsJobState.h"
#include "platform/records/LogWriter.h"
#include "platform/records/ZBPlatformInfo.h"
#include "session/FqnRestore.h"
#include "session/SessionGlobals.h"
#include "stream/AppTypeRewrites.h"
#include "stream/FileResult.h"
#include "stream/RestoredNames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The job's destination scope, through which restored paths are reached;
// null when the job has no Unix factory.
ZbPathScope* jobScopeOf(FqnRestore& session)
{
    auto* factory = dynamic_cast<FsRestoreUnixObjectsFactory*>(session.getFactory());
    if (factory == nullptr)
        return nullptr;
    return &session.GetObjectsJobState()->scope(factory);
}

// Copies the regular file at source to target, a name that was found free,
// with the source's permission bits; never through a link. 0 or an errno
// value.
int copyFileInScope(ZbPathScope* scope, const std::string& source, const std::string& target)
{
    // Opened without blocking: a FIFO standing at the source's name fails
    // the copy below instead of holding the job.
    const int inFlags = O_RDONLY | O_NONBLOCK;
    int in = scope ? scope->open(source, inFlags) : ::open(source.c_str(), inFlags | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return errno;
    struct stat st;
    if (::fstat(in, &st) != 0) {
        int err = errno;
        ::close(in);
        return err;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(in);
        return EINVAL;
    }
    // The copy is a file of its own: whatever took the name since it was
    // found free is never written into.
    int out = scope ? scope->open(target, O_WRONLY | O_CREAT | O_EXCL, 0600)
                    : ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        int err = errno;
        ::close(in);
        return err;
    }
    int result = 0;
    char block[65536];
    for (;;) {
        ssize_t n = ::read(in, block, sizeof block);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            result = errno;
            break;
        }
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, block + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                result = errno;
                break;
            }
            done += w;
        }
        if (result != 0)
            break;
    }
    if (result == 0 && ::fchmod(out, st.st_mode & 07777) != 0)
        result = errno;
    if (::close(out) != 0 && result == 0)
        result = errno;
    ::close(in);
    return result;
}

} // namespace

// A further album entry of a photo-library image is a copy of the image;
// the image itself is named later by the factory. True when the pre-header
// was a photo-library entry (nothing more is done with it).
bool FqnRestore::handleIphotoPreHeader(const FSRPreHeader& record)
{
    std::string linkName;
    bool libraryItem = false;
    if (!m_unix->IsIphotoSmartContent(record.name, linkName, libraryItem))
        return false;
    // Its copy is recorded now, after the items before it.
    if (m_pooled)
        recordPooledItems();
    FSR_LOG(7, "Iphoto preHeader %s, modified linkname %s", record.name, linkName.c_str());
    if (!(m_setParams && (m_setParams->options & FSR_OPT_OUT_OF_PLACE))) {
        FSR_LOG(7, "Ignore Iphoto PreHeader for inplace restore");
        return true;
    }
    if (record.flags & FSR_PREHDR_NEW_LINK_GROUP) {
        m_unix->m_bIphotoFileRestore = true;
        m_unix->m_iphotoCurrentPath = linkName;
        return true;
    }
    m_unix->m_iphotoCurrentPath = linkName;
    int code = 0;
    std::string dest;
    const std::string destDir = m_setParams->destPath ? m_setParams->destPath : "";
    CYbError err = TranslateIphotoPath(dest, m_unix->m_iphotoCurrentPath, destDir);
    if (!err.IsError()) {
        ZbPathScope* scope = jobScopeOf(*this);
        const std::string parent = FsrParentPath(dest);
        struct stat st;
        const bool parentExists = scope ? scope->lstat(parent, &st) == 0 : ::lstat(parent.c_str(), &st) == 0;
        if (!parent.empty() && !parentExists) {
            int rc = scope ? scope->mkdirs(parent) : (ZBPI_Base::createDirectories(parent) ? 0 : -1);
            if (rc != 0) {
                FSR_LOG(-1, "Create directory failed %s, error %s", parent.c_str(), std::strerror(errno));
                code = FSR_ITEM_CREATE_FAILED;
            }
        }
        if (code == 0) {
            const std::string& image = m_unix->m_iphotoPreviousImagePath;
            FSR_LOG(3, "Copy file %s, %s", image.c_str(), dest.c_str());
            int copyErr = copyFileInScope(scope, image, dest);
            if (copyErr != 0) {
                FSR_LOG(-1, "ZBCopyFile(%s, %s) failed, error='%s'", image.c_str(), dest.c_str(),
                        std::strerror(copyErr));
                // A copy that did not happen is a failed item.
                code = FSR_ITEM_WRITE_FAILED;
            }
        }
    } else {
        FSR_LOG(0, "TranslateIphotoPath failed %s", err.AsString(eErrorOutputOneLine).c_str());
        code = -1;
    }
    m_unix->m_bIphotoFileRestore = false;
    HandleRestoreFileUpdate(dest.c_str(), code, nullptr, " DATA");
    return true;
}

void FqnRestore::OnBufferPlFsPreHdr(void* buffer, FSRPreHeader* record)
{
    if (buffer == nullptr || record == nullptr)
        return;
    const unsigned char* payload = static_cast<const unsigned char*>(buffer) + PL_BUFFER_HEADER_SIZE;
    FSRPreHeader wire;
    if (m_lastBufferLength < 0 ||
        !FsrParsePreHeader(payload, static_cast<size_t>(m_lastBufferLength), &wire)) {
        FSR_LOG(-1, "PL_FS_PREHDR payload of %d bytes is shorter than a pre-header (%u bytes); its item fails",
                m_lastBufferLength, static_cast<unsigned>(FSR_PREHDR_WIRE_MIN));
        m_badPreHeader = true;
        return;
    }
    const std::string name = wire.name;

    if (IsSkiffRestore()) {
        std::string normalized = name;
        for (char& c : normalized)
            if (c == '\\')
                c = '/';
        FSR_LOG(4, "PreHdr path [%s] normalized to [%s]", name.c_str(), normalized.c_str());
        m_unix->m_skiffPath = normalized;
        return;
    }

    if (m_unix->IsSkiffSyncRestore()) {
        std::string fields[3];
        size_t start = 0;
        for (int i = 0; i < 3 && start <= name.size(); ++i) {
            size_t bar = name.find('|', start);
            fields[i] = name.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
            if (bar == std::string::npos)
                break;
            start = bar + 1;
        }
        static const char* const kEmpty[] = {"Empty GUID", "Empty RealPath", "Empty VTag"};
        for (int i = 0; i < 3; ++i) {
            if (fields[i].empty()) {
                FSR_LOG(-1, "Invalid preHdr recieved for Skiff Sync restore '%s'", kEmpty[i]);
                return;
            }
        }
        m_unix->SetSkiffSyncObjects(fields[0], fields[1], fields[2], (wire.flags & FSR_PREHDR_SYNC_LAST) != 0);
        return;
    }

    // A proxy client links the paths of a group itself: the record stays zero.
    if (proxyPreHeader(wire))
        return;

    std::string renamed;
    if (refCopyName(wire.name, renamed) == 0) {
        // Built whole in its own buffer; a name the record cannot hold
        // fails the item instead of naming another one.
        if (renamed.size() > FSR_PREHDR_WIRE_NAME_MAX) {
            FSR_LOG(-1, "Reference-copy name [%s] does not fit a pre-header; its item fails", renamed.c_str());
            m_badPreHeader = true;
            return;
        }
        std::memset(wire.name, 0, sizeof wire.name);
        std::memcpy(wire.name, renamed.data(), renamed.size());
    }

    FSR_LOG(2, "link name [%s]", wire.name);
    std::memcpy(record->name, wire.name, sizeof record->name);
    record->value = wire.value;
    record->flags = wire.flags;

    if (m_factory && (m_factory->getOptions() & FSR_OPT_SYNTH_FULL))
        return;

    if (handleIphotoPreHeader(*record))
        return;

    if (record->flags & FSR_PREHDR_STUB_NO_DATA) {
        g_bStubWithNoData = true;
        FSR_LOG(5, "Found a stub with no data");
        return;
    }
    if (record->flags & FSR_PREHDR_INDEX_EXTENTS) {
        m_extentsByIndex = true;
        FSR_LOG(5, "This file has extents created by index.");
        return;
    }
    m_extentsByIndex = false;
    FSR_LOG(3, "Received link name in preheader %s flag:0x%x", record->name, record->flags);

    // The hard-link steps see the name without one trailing "/"; the record keeps it.
    std::string linkName = record->name;
    if (!linkName.empty() && linkName.back() == '/')
        linkName.pop_back();
    hardLinkPreHeaderSteps(linkName, record->flags);
}
