// Items restored through a proxy client: the engine writes nothing itself.
// The link names of pre-headers and the paths of link-path headers go to the
// client, which links the paths of a group on its side, and the client's
// report of each item it finished is the item's results line.
#include "common/PipelineBuffer.h"
#include "control/FqnRestoreUNIX.h"
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "objects/FsRestoreObject.h"
#include "platform/records/EvEvent.h"
#include "platform/records/JobClient.h"
#include "platform/records/LogWriter.h"
#include "platform/proxy/ProxyRestore.h"
#include "session/FqnRestore.h"
#include "session/FsRestoreStatistics.h"
#include "stream/AppTypeRewrites.h"
#include "stream/FileResult.h"
#include "stream/HardLinkPaths.h"

#include <cstring>
#include <new>

namespace {

std::string trimmed(const std::string& s)
{
    const char* blanks = " \t\r\n\v\f";
    const size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos)
        return std::string();
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

uint32_t bigEndian32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

} // namespace

// A link name of a pre-header: registered with the client under its own
// name and under its destination. True when the pre-header ends here.
bool FqnRestore::proxyPreHeader(const FSRPreHeader& wire)
{
    if (!isProxyClientDestination() || m_proxyRestore == nullptr)
        return false;
    const std::string name(wire.name, ::strnlen(wire.name, sizeof wire.name));
    FSR_LOG(2, "PROXYDEBUG Received link name in preheader %s flag:0x%x", name.c_str(), wire.flags);
    const bool first = (wire.flags & FSR_PREHDR_NEW_LINK_GROUP) != 0;
    if (first)
        m_KJHeaderCount = 0;
    if (!(wire.flags & FSR_PREHDR_HARDLINK_NAME))
        return false;

    std::string link = trimmed(name);
    std::string suffix;
    const size_t question = link.rfind('?');
    if (question != std::string::npos) {
        suffix = link.substr(question);
        link.erase(question);
    }
    m_previousName = link;
    m_proxyRestore->registerUnmodifiedPreHeader(link);

    std::string source = link;
    int failCode = 0;
    std::string dest = HLTranslatePathNameUsingRestoreObjFacotry(source, &m_hardLinkHeader, m_factory, m_event, &failCode);
    if (dest.empty()) {
        auto* unixFactory = dynamic_cast<FsRestoreUnixObjectsFactory*>(m_factory);
        if (failCode != 0) {
            // A name refused for anything but the mapping (one that would
            // leave the destination) is never handed on.
            FSR_LOG(1, "Link name [%s] has no destination (error 0x%x); it is not restored", link.c_str(),
                    static_cast<unsigned>(failCode));
            HandleRestoreFileUpdate(link.c_str(), failCode, nullptr, " DATA");
            return true;
        }
        if (unixFactory == nullptr || !unixFactory->isRestoreUnmappedDataSet()) {
            FSR_LOG(3, "Mapping failed for %s and user selected not to restore unmapped files.", link.c_str());
            HandleRestoreFileUpdate(link.c_str(), 0x1700005b, nullptr, " DATA");
            return true;
        }
        dest = link;
    }
    dest += suffix;
    CYbError r = m_proxyRestore->registerPreHeader(first, dest);
    if (!r.IsError())
        return true;
    const std::string why = r.AsString(eErrorOutputOneLine);
    FSR_LOG(-1, "PreHeader error:%s", why.c_str());
    setItemErrCode(0x17000022);
    if (m_event)
        m_event->MajorEvent(0x17000022, 0, 0);
    std::string sentence = "PreHeader error:" + why;
    if (sentence.size() > 1023)
        sentence.resize(1023);
    setFailureReason(sentence.c_str());
    if (m_jobClientReady && m_jobClient)
        m_jobClient->setPendingCause(0x17000022);
    // A further path that never reached the client gets no report from it:
    // its line is recorded here. A first path's item follows and has its own.
    if (!first)
        HandleRestoreFileUpdate(dest.c_str(), 0x17000022, why, nullptr, std::string());
    return true;
}

// A path of a group of hard links by job: the client receives it with the
// group's data and restores the group under every such path.
void FqnRestore::proxyLinkPath(const void* buffer, int length)
{
    const unsigned char* header = static_cast<const unsigned char*>(buffer);
    const char* text = reinterpret_cast<const char*>(header + PL_BUFFER_HEADER_SIZE);
    size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    while (n > 0 && text[n - 1] == '\0')
        --n;
    FSR_LOG(3, "OPTHDR2 len:%d stringSize:%d actual_block_size:%d", length, static_cast<int>(n),
            static_cast<int>(bigEndian32(header + PL_HDR_OFF_ACTUAL_BLOCK_SIZE)));
    if (getIsProxyHeaderEntry())
        setIsProxyHeaderEntry(false);
    // A NUL inside the path would make the client restore another name.
    if (n == 0 || std::memchr(text, '\0', n) != nullptr) {
        FSR_LOG(-1, "Link path of %d bytes is empty or holds a NUL; it is not restored", length);
        HandleRestoreFileUpdate(std::string(text, ::strnlen(text, n)).c_str(), static_cast<int>(FSR_ITEM_FAILED),
                                m_curObject, std::string());
        return;
    }
    const std::string path(text, n);
    // A group by job that no pre-header named gets its object with its
    // first link path that has a destination: the client learns of the
    // group through it, and it is the group's object as a local group's is.
    if (m_bDelayOpenObject && m_HLRO == nullptr) {
        unsigned long code = 0;
        FsRestoreObject* object = nullptr;
        if (m_currentFileBytes != 0) {
            // Data that came before any path had an object is lost to the group.
            FSR_LOG(-1, "Link path [%s] comes after %llu bytes of its group's data; it is not restored", path.c_str(),
                    static_cast<unsigned long long>(m_currentFileBytes));
            code = FSR_ITEM_FAILED;
        } else if (!FsrCopyHeaderName(m_hardLinkHeader.h_filename, path)) {
            code = FSR_ITEM_NAME_TOO_LONG;
        } else {
            m_hardLinkHeader.h_namelen = static_cast<uint32_t>(path.size() + 1);
            const unsigned long version = (m_hardLinkPreHeader.flags & FSR_PREHDR_VERSION)
                                              ? static_cast<unsigned long>(m_hardLinkPreHeader.value)
                                              : 0;
            setItemErrCode(0);
            try {
                object = m_factory ? m_factory->createRestoreObject(&m_hardLinkHeader, version) : nullptr;
            } catch (const ClExceptError& e) {
                code = static_cast<unsigned long>(static_cast<uint32_t>(e.getErrCode()));
            } catch (const std::bad_alloc&) {
                FSR_LOG(-1, "Operator new could not alloc memory for FsRestoreObject object");
                code = 0x1700000b;
            }
            if (object) {
                object->setArchFileAppType(m_archFileAppType);
                object->setDocRestore(m_docRestore);
                if (object->openObject() == 0) {
                    FSR_LOG(1, "openObject() failed for '%s'", object->getTranslatedPathname().c_str());
                    delete object;
                    object = nullptr;
                }
            }
            if (object == nullptr && code == 0)
                code = itemErrCode() != 0 ? itemErrCode() : static_cast<unsigned long>(FSR_ITEM_FAILED);
        }
        if (object == nullptr) {
            FSR_LOG(1, "Link path [%s] of a group for the proxy client is not restored (error 0x%lx)", path.c_str(), code);
            HandleRestoreFileUpdate(path.c_str(), static_cast<int>(code), nullptr, std::string());
            setItemErrCode(0);
            return;
        }
        m_HLRO = object;
        m_curObject = object;
    }
    m_proxyRestore->registerArchiveContentEntry(path);
}

// The client's reports replace the item's own result: every report queued
// by now, the item's own among them once the client has finished it. False
// when the client made no report of the item (it never knew it, or is gone):
// the item's own result is then its line.
bool FqnRestore::takeProxyItemReports(const std::string& name)
{
    uint32_t itemReports = 0;
    CYbError waited = m_proxyRestore->waitForItemReports(itemReports);
    if (waited.IsError())
        FSR_LOG(-1, "No report of [%s] from the proxy client: %s", name.c_str(),
                waited.AsString(eErrorOutputOneLine).c_str());
    std::string reported;
    std::string reason;
    int32_t status = 0;
    uint64_t size = 0;
    while (!m_proxyRestore->getFileRestoreStatusInfo(reported, status, reason, size).IsError()) {
        FSR_LOG(3, "Reporting status=%d reason(%s) for %s", status, reason.c_str(), name.c_str());
        m_accountCurrentFile = true;
        if (m_stats && size != 0)
            m_stats->setCurrFileSize(size);
        HandleRestoreFileUpdate(reported.c_str(), status, reason, m_curObject, std::string());
    }
    return !waited.IsError() && itemReports != 0;
}
