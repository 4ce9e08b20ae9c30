// The index header of an item: metadata its file header could not carry.
// For an item whose name did not fit the file header it brings the real
// path, and the object that the file header created but left closed is
// renamed and opened here. It may also bring the destination of a
// content-indexing restore, the extent geometry of a container file and the
// owner names of a Hadoop file.
//
// The metadata is one message (platform/messaging/CNMessageBase.h), possibly spread
// over several PL_FS_INDEX_HDR buffers; only the buffer that completes it is
// acted on. Keyed entries travel as text fields numbered by their key.
#include "common/PathText.h"
#include "control/ContainerConfigInfo.h"
#include "factory/FactoryPathUtil.h"
#include "objects/ProxyClientRestoreWrapper.h"
#include "platform/records/FileExtentRestoreHandler.h"
#include "common/PipelineBuffer.h"
#include "common/YbString.h"
#include "control/FqnRestoreUNIX.h"
#include "factory/FsRestoreObjectsFactory.h"
#include "objects/FsRestoreUnixObject.h"
#include "platform/messaging/CNMessageBase.h"
#include "platform/records/LogWriter.h"
#include "session/FqnRestore.h"
#include "stream/FileResult.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

// One entry of the index metadata, named by its key.
struct IndexMetaDataStruct {
    int32_t key = 0;
};

// Input and output of one parse: the piece delivered, then the keyed
// entries of the completed message (values at the same index).
struct ParseBufferParams {
    const unsigned char* data = nullptr;
    int32_t length = 0;
    std::vector<IndexMetaDataStruct> entries;
    std::vector<std::string> values;
};

namespace {

constexpr int32_t kKeyContentIndexPath = static_cast<int32_t>(0x85ED33A1u);
constexpr int32_t kKeyExtentCount = static_cast<int32_t>(0x2089DE11u);
constexpr int32_t kKeyExtentSize = static_cast<int32_t>(0x5919F12Eu);
constexpr int32_t kEntryKeys[] = {kKeyContentIndexPath, kKeyExtentCount, kKeyExtentSize};

// Owner names of a Hadoop file: field 10, in it field 1, with the user in
// text 2 and the group in text 3.
constexpr int kOwnerField = 10;
constexpr int kOwnerNamesField = 1;

uint32_t get32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

const std::string* findEntry(const ParseBufferParams& params, int32_t key)
{
    for (size_t i = 0; i < params.entries.size() && i < params.values.size(); ++i)
        if (params.entries[i].key == key)
            return &params.values[i];
    return nullptr;
}

}  // namespace

void FqnRestore::resetIndexMetadata()
{
    if (m_indexCollator)
        m_indexCollator->reset();
}

int FqnRestore::CollateIdxMetadataIfRequired(void* buffer, ParseBufferParams& params, CNMessageBase& message)
{
    const unsigned char* header = static_cast<const unsigned char*>(buffer);
    params.data = header + PL_BUFFER_HEADER_SIZE;
    const uint32_t announced = get32(header + PL_HDR_OFF_ACTUAL_BLOCK_SIZE);
    // The piece is read only as far as the bytes that were delivered.
    if (m_lastBufferLength < 0 || announced > static_cast<uint32_t>(m_lastBufferLength)) {
        FSR_LOG(-1, "PL_FS_INDEX_HDR announces %u payload bytes but %d were delivered", announced,
                m_lastBufferLength);
        FSR_LOG(-1, "Failed to parse IndexHeader buffer");
        resetIndexMetadata();
        return -1;
    }
    params.length = static_cast<int32_t>(announced);

    int collated = -1;
    try {
        if (!m_indexCollator)
            m_indexCollator = std::make_shared<FsrIndexHeaderCollator>();
        collated = m_indexCollator->add(params.data, static_cast<size_t>(params.length));
    } catch (const std::bad_alloc&) {
        FSR_LOG(-1, "No memory to collect the index metadata");
        resetIndexMetadata();
    }
    if (collated < 0) {
        FSR_LOG(-1, "Failed to parse IndexHeader buffer");
        return -1;
    }
    if (collated > 0) {
        FSR_LOG(3, "Awaiting more data in indexMetadata...");
        return 1;
    }

    const std::vector<unsigned char>& bytes = m_indexCollator->message();
    bool parsed = false;
    try {
        parsed = message.unserializeBinary(bytes.data(), bytes.size()) && message.family() == FSR_IDXMETA_FAMILY &&
                 message.type() == FSR_IDXMETA_TYPE;
    } catch (const std::bad_alloc&) {
        FSR_LOG(-1, "No memory to read the index metadata");
    }
    m_indexCollator->reset();
    if (!parsed) {
        FSR_LOG(-1, "Failed to parse IndexHeader buffer");
        return -1;
    }
    for (int32_t key : kEntryKeys) {
        if (!message.isSet(key))
            continue;
        params.entries.push_back(IndexMetaDataStruct{key});
        params.values.push_back(message.getstring(key));
    }
    return 0;
}

// The item cannot be restored: an object never opened is dropped as it
// is, an open one is closed first; its end of file records the code.
void FqnRestore::failIndexedItem(unsigned long code)
{
    if (m_curObject) {
        if (!m_openDelayed) {
            m_curObject->abandonItem();
            m_curObject->closeObject();
        }
        if (m_curObject == m_HLRO)
            m_HLRO = nullptr;
        delete m_curObject;
        m_curObject = nullptr;
    }
    m_openDelayed = false;
    m_savedOptHeader.clear();
    m_savedOptHeaderLength = 0;
    setItemErrCode(code);
}

// Renames the delayed object to its real path and opens it; false when
// the item lost its object.
bool FqnRestore::openIndexedItem(const std::string& path)
{
    try {
        m_curObject->resetFilePath(path, m_hardLinkHeader, m_savedItemVersion);
    } catch (const ClExceptError& e) {
        FSR_LOG(-1, "Cannot name the long path item [%s] (error 0x%x); the item fails", path.c_str(),
                static_cast<unsigned>(e.getErrCode()));
        failIndexedItem(static_cast<unsigned long>(static_cast<uint32_t>(e.getErrCode())));
        return false;
    } catch (const std::exception& e) {
        FSR_LOG(-1, "Cannot name the long path item [%s] (%s); the item fails", path.c_str(), e.what());
        failIndexedItem(FSR_ITEM_FAILED);
        return false;
    }
    m_unix->setEBLongRealPath(path);

    if (m_hardLinkHeader.h_flags & KJ_FLAG_EXTENT) {
        // The extent goes into its container's file at its own offset.
        if (auto* extent = FsrUnixObjectOf(m_curObject)) {
            std::string container;
            uint64_t number = 0;
            if (ExtentNameConverter::GetFileNameAndExtentNumber(extent->getTranslatedPathname(), container, number) ==
                0) {
                FSR_LOG(-1, "Extent item=%s does not name its container; the item fails", path.c_str());
                failIndexedItem(FSR_ITEM_FAILED);
                return false;
            }
            extent->setTranslatedPathForExtentRestore(FsrPath::TrimRight(container, '/'));
            extent->setExtentId(number);
            uint64_t size = 0;
            if (m_unix->GetContainerFileSizeForExtentPath(path, size))
                extent->setExtentLimit(size);
        }
    } else if (m_hardLinkHeader.h_flags & KJ_FLAG_CONTAINER) {
        // Its extents find it under its real name.
        m_unix->AddContainerItem(m_hardLinkHeader, m_curObject->getTranslatedPathname());
        CContainerConfig record;
        if (!m_unix->GetFileExtentContainerConfigs()->Query(m_hardLinkHeader.h_filename, record).IsError()) {
            std::string mapped;
            record.GetMappedPath(mapped);
            m_unix->AddContainerItem(CContainerConfig(path, mapped, m_hardLinkHeader.h_ctime, m_hardLinkHeader.h_atime,
                                                      m_hardLinkHeader.h_mtime, 0, 0, m_hardLinkHeader.h_size));
        }
    }
    return openDelayedItem();
}

bool FqnRestore::openDelayedItem()
{
    m_openDelayed = false;
    if (m_curObject->openObject() == 0) {
        FSR_LOG(-1, "openObject() failed for '%s'", m_curObject->getTranslatedPathname().c_str());
        const unsigned long code = itemErrCode();
        if (code == FSR_DISK_FULL)
            processDiskFullError();
        // A failed open is never recorded as a success.
        if (code == 0)
            setItemErrCode(FSR_ITEM_FAILED);
        delete m_curObject;
        m_curObject = nullptr;
        m_savedOptHeader.clear();
        m_savedOptHeaderLength = 0;
        return false;
    }

    if (m_factory && itemErrCode() == 0) {
        if (m_savedOptHeaderLength == 0)
            FSR_LOG(-1, "No saved info found for OptHeader.");
        else
            m_curObject->writeOptHeader(m_savedOptHeader.data(), m_savedOptHeaderLength);
    }
    m_savedOptHeader.clear();
    m_savedOptHeaderLength = 0;
    return true;
}

void FqnRestore::OnBufferPlFsIndexHdr(void* buffer, int)
{
    if (buffer == nullptr || m_curObject == nullptr)
        return;

    CNMessageBase message(FSR_IDXMETA_FAMILY, FSR_IDXMETA_TYPE);
    ParseBufferParams params;
    const int collated = CollateIdxMetadataIfRequired(buffer, params, message);
    if (collated == 1)
        return;
    if (collated != 0) {
        FSR_LOG(-1, "The index metadata of [%s] is damaged; the item fails",
                m_curObject->getTranslatedPathname().c_str());
        failIndexedItem(FSR_ITEM_FAILED);
        return;
    }

    if (m_unix->IsContentIndexingRestore()) {
        // The item goes where the index says, below the destination, and is
        // opened there; without that entry it opens under its own name.
        if (const std::string* relative = findEntry(params, kKeyContentIndexPath)) {
            const char* destDir = m_factory ? m_factory->getDestDir() : nullptr;
            const std::string path = FsrAppendPath(destDir ? destDir : "", *relative);
            try {
                m_curObject->resetFilePath(path, m_hardLinkHeader, m_savedItemVersion);
            } catch (const ClExceptError& e) {
                FSR_LOG(-1, "Cannot name [%s] from the index (error 0x%x); the item fails", path.c_str(),
                        static_cast<unsigned>(e.getErrCode()));
                failIndexedItem(static_cast<unsigned long>(static_cast<uint32_t>(e.getErrCode())));
                return;
            }
        }
        if (m_openDelayed && !openDelayedItem())
            return;
    } else if (m_openDelayed && message.isSet(FSR_IDXMETA_LONG_PATH_FIELD, 0x65f4850c, 0xef352)) {
        CNMessageBase* longPath =
            message.getObjectAccessor(true, false, FSR_IDXMETA_LONG_PATH_FIELD, FSR_IDXMETA_LONG_PATH_FIELD,
                                      0x65f4850c, 0xef352, FSR_IDXMETA_FAMILY, FSR_IDXMETA_LONG_PATH_TYPE);
        const std::string path =
            longPath ? longPath->getstring(FSR_IDXMETA_LONG_PATH_TEXT_FIELD, 1, 0x65fef27d, 0xb932e3) : std::string();
        // A name cut short at an embedded NUL would be another file.
        if (path.empty() || path.find('\0') != std::string::npos) {
            FSR_LOG(-1, "The index metadata of [%s] holds no usable long path; the item fails",
                    m_curObject->getTranslatedPathname().c_str());
            failIndexedItem(FSR_ITEM_FAILED);
            return;
        }
        FSR_LOG(4, "Long path of %zu bytes from the index: [%s]", path.size(), path.c_str());
        std::string renamed;
        if (refCopyName(path.c_str(), renamed) == 0) {
            FSR_LOG(4, "Long path mapped to filepath '%s' [%ld] long.", path.c_str(), static_cast<long>(path.size()));
            openIndexedItem(renamed);
        } else {
            openIndexedItem(path);
        }
    }

    // Container geometry; the stale header of an earlier container cannot
    // apply, since the object must be a container item itself.
    if (m_curObject && (m_hardLinkHeader.h_flags & KJ_FLAG_CONTAINER)) {
        FsRestoreUnixObject* container = FsrUnixObjectOf(m_curObject);
        if (container && container->IsItemContainerFile()) {
            const std::string* countText = findEntry(params, kKeyExtentCount);
            const std::string* sizeText = findEntry(params, kKeyExtentSize);
            uint64_t count = 0, size = 0;
            if ((countText && !FsrParseDecimal(*countText, count)) || (sizeText && !FsrParseDecimal(*sizeText, size))) {
                FSR_LOG(-1, "Extent geometry of container [%s] is not a number; the item fails",
                        m_curObject->getTranslatedPathname().c_str());
                // The object stays to its end of file, which reports the
                // container failed and so removes a file its open made.
                setItemErrCode(FSR_ITEM_FAILED);
                return;
            }
            if (sizeText)
                container->setExtentSize(size);
            if (countText || sizeText) {
                if (m_extentsByIndex)
                    count = 1;
                container->setNumExtents(count);
                m_unix->SetContainerFileLastExtent(true);
            }
        }
    }

    // Owner names of a Hadoop file.
    if (message.isSet(kOwnerField, 0x65f4850c, 0x157ab8) && IsHadoopRestore()) {
        CNMessageBase* owner = message.getObjectAccessor(true, false, kOwnerField, kOwnerField, 0x65f4850c, 0x157ab8,
                                                         FSR_IDXMETA_FAMILY, 0x1c);
        CNMessageBase* names = owner ? owner->getObjectAccessor(true, false, kOwnerNamesField, kOwnerNamesField,
                                                                0x65f00e98, 0x82c9f7, FSR_IDXMETA_FAMILY, 0x1a)
                                     : nullptr;
        FsRestoreUnixObject* unixObject = FsrUnixObjectOf(m_curObject);
        if (names && unixObject) {
            const std::string user = names->getstring(2, 2, 0x65b56d65, 0x1afcf6);
            const std::string group = names->getstring(3, 6, 0x65b56d65, 0x988daa);
            const std::string path = unixObject->getTranslatedPathname();
            FSR_LOG(4, "Chown(%s, %s, %s)", path.c_str(), user.c_str(), group.c_str());
            if (unixObject->ChownFile(path, user, group) < 0)
                FSR_LOG(-1, "chwon(%s, %s, %s) failed, error='%s'", path.c_str(), user.c_str(), group.c_str(),
                        std::strerror(errno));
        }
    }
}
