// Turns one file header into the restore object that writes it.
#include "factory/ExtentCreation.h"
#include "factory/FactoryPathUtil.h"
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "factory/SiloPaths.h"

#include "common/YbError.h"
#include "control/FqnRestoreUNIX.h"
#include "objects/FsRestoreDirectory.h"
#include "objects/FsRestoreFile.h"
#include "objects/FsRestoreUnixCacheFile.h"
#include "objects/OracleRestoreHandler.h"
#include "objects/ProxyClientRestoreWrapper.h"
#include "objects/ProxyRestoreFile.h"
#include "objects/FsRestoreSpecial.h"
#include "objects/FsRestoreSymlink.h"
#include "objects/FsRestoreUnixObject.h"
#include "objects/FsRestoreValidateOnlyObject.h"
#include "platform/proxy/ClClientFileRecord.h"
#include "objects/FsRestoreWindowsFile.h"
#include "platform/records/LogWriter.h"
#include "session/FqnRestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int kMaxLinksFollowed = 10;

// The contents of a link, whole: the buffer grows until the link fits.
bool readLinkWhole(const std::string& path, std::string& out)
{
    size_t size = 1024;
    while (size <= 64 * 1024) {
        std::vector<char> buffer(size);
        const ssize_t n = readlink(path.c_str(), buffer.data(), size);
        if (n < 0)
            return false;
        // readlink cuts a long link without an error, so a completely filled buffer may hold only
        // part of it. A link of exactly 1024 bytes fails this test at size 1024 and is read again
        // with 2048. The result has no terminating zero, hence the explicit length.
        if (static_cast<size_t>(n) < size) {
            out.assign(buffer.data(), static_cast<size_t>(n));
            return true;
        }
        size *= 2;
    }
    // The last buffer tried has 64 KiB; a link that fills even that one is reported as unreadable,
    // and out is left as it was.
    return false;
}

// Seconds decide first, nanoseconds only on a tie. Equal times count as "not before", so a link
// changed at the very moment of _createdAt is treated as the job's own.
bool timespecNotBefore(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

} // namespace

// The change time is used because, unlike the modification time, it cannot be set through the
// usual time calls. An older link whose owner or mode changed during the job also counts as new,
// which errs on the strict side. The stat data must come from lstat; stat would describe the
// target and S_ISLNK would not hold.
bool FsRestoreUnixObjectsFactory::isLinkFromThisJob(const struct stat& st) const
{
    return S_ISLNK(st.st_mode) && timespecNotBefore(st.st_ctim, _createdAt);
}

// Tests each prefix in turn: for "/a/b/c" these are "/a", "/a/b" and "/a/b/c". A prefix that does
// not exist is passed over, since it is no link.
bool FsRestoreUnixObjectsFactory::pathHasNewLink(const std::string& path) const
{
    std::string prefix;
    for (const std::string& c : FsrPath::Components(path)) {
        prefix += "/" + c;
        struct stat st;
        if (lstat(prefix.c_str(), &st) == 0 && isLinkFromThisJob(st))
            return true;
    }
    return false;
}

// Used both for ordinary regular files and for device contents that go into a regular file, so a
// change here affects both. The caller owns the result.
FsRestoreObject* FsRestoreUnixObjectsFactory::createPlainRegularFile(KJFileHeader* header)
{
    return new FsRestoreFile(header, this);
}

// The order of the steps matters: the Oracle name is decoded before the destination name is built
// from the header, and the destination name is needed by everything after it. The caller owns the
// returned object. Null means that the Solr header failed or that the extent decision said no; an
// item without a usable name or with an unsupported type ends in a ClExceptError.
FsRestoreObject* FsRestoreUnixObjectsFactory::createRestoreObject(KJFileHeader* header, unsigned long version)
{
    setErrCode(0);
    _openSpecialFileFlag = 0;

    // Validation returns before any naming, so no destination path is worked out for the item.
    if (getValidateOnlyOption()) {
        if (IsValidationSkippedForFile(header))
            return new FsRestoreSkipValidateObject(header, this);
        return new FsRestoreValidateOnlyObject(header, this);
    }

    // The handler of the previous item goes first and the pointer is cleared at once, so an
    // exception further down cannot leave it pointing at freed memory.
    delete _oracleHandler;
    _oracleHandler = nullptr;
    if (header->h_platform_flags & KJ_PF_ORACLE_ITEM)
        nameOracleItem(header);
    else
        FSR_LOG(2, "Not Creating OracleRestoreHandler object");

    setVersion(version);
    // The top four mode bits hold the file type as in st_mode: 0x81A4, a regular file with mode
    // 0644, gives 0x8000.
    int fileType = static_cast<int>(header->h_mode & 0xF000);
    _openSpecialFileFlag = 0;

    // A silo item is reached through its mount path's scope, set by naming.
    FsrSiloClearItemScope();
    // Dropped before naming, so that an item whose naming fails does not keep the scope of the
    // item before it.
    _currentItemScope.reset();
    if (!preapreFileName(header->h_filename, _filename, _filenameA, header)) {
        // An item without a name is never written under an empty or an
        // earlier item's name.
        const bool silo = _session != nullptr && _session->GetSiloJobFlag();
        FSR_LOG(-1, "No destination name for [%s]", header->h_filename);
        throw ClExceptError(silo ? FSR_ERR_NO_DESTINATION : FSR_ERR_INVALID_PATH);
    }
    _currentItemScope = FsrSiloTakeItemScope();
    FSR_LOG(3, "F00 Filename is [%s][%s]", _filename.c_str(), _filenameA.c_str());

    if (_session != nullptr && _session->isDBRestoreFromMultiplexedBackup())
        fileType = static_cast<int>(header->h_mode & 0xF000);

    const bool solr = _session != nullptr && (_session->IsSolrDBRestore() || _session->IsSolrCloudRestore());
    // Must run after naming. A failure ends the item with null and an error code, so nothing is
    // written for it.
    if (solr) {
        const CYbError err = processSolrDBFileHeader(*header);
        if (err.IsError()) {
            FSR_LOG(-1, " processSolrDBFileHeader Failed. Error : %s", err.AsString(eErrorOutputOneLine).c_str());
            // Its own code: a path nobody could resolve is no memory shortage.
            _errCode = FSR_ERR_NO_DESTINATION;
            return nullptr;
        }
        FSR_LOG(0, " Hdr File Name : %s, Solr File Name : %s", header->h_filename, _filenameA.c_str());
    }

    FsrExtentSettings extent;
    // The decision is made here, before an object exists, and its result waits in extent until
    // FsrApplyExtentSettings hands it to the finished object. Items from a Windows client are
    // judged by their Unix form of the name.
    if (header->h_flags & KJ_FLAG_EXTENT) {
        std::string name = header->h_filename;
        if (isWindowsCrossRestore(static_cast<int>(header->h_clientOSId)))
            convertWindowsPathToUnixPath(header->h_filename, name);
        if (!FsrDecideExtentItem(*this, _session, *header, name, version, extent))
            return nullptr;
    }

    if (_session != nullptr && _session->IsProxyRestoreMode()) {
        // Proxy mode takes regular files, directories and any item with client id 118; other types
        // throw. It returns here, so neither the type switch nor the client record wrapper applies
        // to these items.
        if (header->h_clientOSId == 118 || fileType == 0x8000 || fileType == 0x4000) {
            FSR_LOG(4, "proxy=%p, fileHdr=%p, targetName=%s _filename=%s",
                    static_cast<void*>(_session->GetProxyRestore()), static_cast<void*>(header), header->h_filename,
                    _filename.c_str());
            return new ProxyRestoreFile(header, this, _session);
        }
        FSR_LOG(-1, "unexpected file mode %X for [%s] platformID %d", fileType, header->h_filename,
                static_cast<int>(header->h_clientOSId));
        throw ClExceptError(FSR_ERR_INVALID_FILE_TYPE);
    }

    // Such an item carries no type bits and would end in the default case as invalid. Only the
    // local type changes; h_mode in the header stays 0.
    if (header->h_clientOSId == 118 && fileType == 0) {
        FSR_LOG(2, "iSeries file [%s] with mode==0 h_mode:%llx", header->h_filename,
                static_cast<unsigned long long>(header->h_mode));
        fileType = 0x8000;
    }

    const bool cacheDb = _session != nullptr && _session->IsCacheDBRestore();
    // Holds the object until the end, so that an exception in a later step frees it.
    std::unique_ptr<FsRestoreObject> object;
    switch (fileType) {
    case 0xC000:
    case 0x1000:
        object.reset(new FsRestoreSpecial(header, this));
        break;
    case 0xA000:
        // A nonzero verdict replaces the destination name with the archive path before the link
        // object is built. linkRuleVerdict has by then checked that this path lies inside the
        // destination, and throws if it does not.
        if (linkRuleVerdict(header) != 0) {
            _filename = header->h_filename;
            _filenameA = header->h_filename;
        }
        object.reset(new FsRestoreSymlink(header, this));
        break;
    case 0x8000:
        // The order is a ranking: a Windows client's file gets the Windows object even in a cache
        // database or Solr restore.
        if (isWindowsCrossRestore(static_cast<int>(header->h_clientOSId)))
            object.reset(new FsRestoreWindowsFile(header, this));
        else if (cacheDb)
            object.reset(new FsRestoreUnixCacheFile(header, this));
        else if (solr)
            object.reset(CreateSolrDBRestoreFileObject(header));
        else
            object.reset(createPlainRegularFile(header));
        // Both setters are static, so they act on the class and not on this object. They stay in
        // force for later items until another call changes them, as createDeviceObject does with
        // createHoles(0).
        if (_session != nullptr && _session->GetMinHoleSize() > 0) {
            FsRestoreUnixObject::createHoles(1);
            FsRestoreUnixObject::setMinHoleSize(_session->GetMinHoleSize());
        }
        break;
    case 0x6000:
    case 0x2000:
        // What comes back need not be a device object; the contents may be sent to a regular file
        // instead.
        object.reset(createDeviceObject(header, fileType));
        break;
    case 0x4000:
        if (cacheDb)
            object.reset(new FsRestoreUnixCacheDirectory(header, this));
        else
            object.reset(new FsRestoreDirectory(header, this));
        break;
    default:
        FSR_LOG(0, "Invalid mode [%d] for file [%s]", fileType, header->h_filename);
        throw ClExceptError(FSR_ERR_INVALID_FILE_TYPE);
    }

    // A container item without the extent flag arrives here with extent still at its initial
    // values.
    if (header->h_flags & (KJ_FLAG_CONTAINER | KJ_FLAG_EXTENT))
        FsrApplyExtentSettings(_session, *header, object.get(), extent);

    FSR_LOG(4, "h_clientOSId:%d h_platform_flags:%llX", static_cast<int>(header->h_clientOSId),
            static_cast<unsigned long long>(header->h_platform_flags));
    if (header->h_clientOSId == 49) {
        // Wrapped only if both bits are clear: flags 0x2 lead to the wrapper, while 0x8, 0x1000 or
        // 0x1008 fall through to the plain object. The object is released first because
        // wrapClientFileRecords takes a raw pointer.
        if (!(header->h_platform_flags & 0x8) && !(header->h_platform_flags & 0x1000))
            return wrapClientFileRecords(header, object.release());
    } else if (header->h_clientOSId == 118) {
        FSR_LOG(4, "Using normal writer to restore data for '%s'.", object->getTranslatedPathname().c_str());
    } else {
        FSR_LOG(4, "Unknown platform. Using normal writer to restore data for '%s'.",
                object->getTranslatedPathname().c_str());
    }
    return object.release();
}

// Replaces the encoded name in the header by the decoded one, so that the later steps can treat
// the item like any other. It throws rather than leave a name that is wrong or cut short.
void FsRestoreUnixObjectsFactory::nameOracleItem(KJFileHeader* header)
{
    FSR_LOG(2, "Creating OracleRestoreHandler object");
    auto* handler = new OracleRestoreHandler(_event);
    // Stored in the member before decoding, so that if decoding throws, the next
    // createRestoreObject call still finds the handler and deletes it.
    _oracleHandler = handler;
    if (!handler->fromString(*header)) {
        // An item without its real name is never written under "" or under
        // its encoded name.
        FSR_LOG(-1, "The name of Oracle item [%s] does not decode", header->h_filename);
        throw ClExceptError(FSR_ERR_INVALID_PATH);
    }
    const std::string& actual = handler->getActualFileName();
    // The name must be shorter than the field, because the last byte is needed for the terminating
    // zero. An embedded zero is refused, since readers of the C string would see only the part
    // before it.
    if (actual.size() >= sizeof header->h_filename || actual.find('\0') != std::string::npos) {
        FSR_LOG(-1, "The decoded name of Oracle item [%s] does not fit its header (%zu bytes)", header->h_filename,
                actual.size());
        throw ClExceptError(FSR_ERR_INVALID_PATH);
    }
    // Clearing the whole field removes the rest of a longer encoded name and supplies the
    // terminator that memcpy does not write.
    std::memset(header->h_filename, 0, sizeof header->h_filename);
    std::memcpy(header->h_filename, actual.data(), actual.size());
    FSR_LOG(2, "Actual Filename is %s", header->h_filename);
}

FsRestoreObject* FsRestoreUnixObjectsFactory::wrapClientFileRecords(KJFileHeader* header, FsRestoreObject* object)
{
    FSR_LOG(4, "Using ProxyClientRestoreWrapper to restore data for '%s'.", object->getTranslatedPathname().c_str());
    const VMSClientFileRecord record(header->h_platform_flags);
    auto* wrapper = new ProxyClientRestoreWrapper(object, &record, this);
    // The size is passed separately because the wrapper is built from the object and the flags,
    // not from the header.
    wrapper->setItemBytes(header->h_size);
    return wrapper;
}

// ---- raw devices ----

FsRestoreObject* FsRestoreUnixObjectsFactory::createDeviceObject(KJFileHeader* header, int fileType)
{
    // In place, or with rawDev 0, the device node itself is restored. With 1 an existing device is
    // looked for at the destination, and a regular file is the fallback if asFile is set. With
    // other values, including -1 for no session, asFile chooses between a regular file and the
    // node.
    const bool outOfPlace = (getOptions() & FSR_OPT_OUT_OF_PLACE) != 0;
    const int rawDev = _session != nullptr ? _session->getRestoreDataInRawDev() : -1;
    const bool asFile = _session != nullptr && _session->m_rawDeviceAsFile != 0;
    bool refused = false;

    if (!outOfPlace || rawDev == 0) {
        FSR_LOG(2, "INFO: Raw Device File [%s] is being restored. mode=%hd", _filename.c_str(),
                static_cast<short>(fileType));
        FsRestoreObject* object = new FsRestoreSpecial(header, this);
        // Holes are turned off for devices: a block of zeros that is skipped rather than written
        // would leave the old data on the device.
        FsRestoreUnixObject::createHoles(0);
        return object;
    }
    if (rawDev == 1) {
        // Null has three meanings here: no device was found, the walk was stopped, or the device
        // is to be treated as a file. Only refused and asFile tell how to go on.
        if (FsRestoreObject* object = walkToRawDevice(header, refused))
            return object;
        if (!asFile) {
            FSR_LOG(0, "INFO: Destination Raw Device does not exist. [%s]",
                    FsrPath::TrimRightSegment(_filename).c_str());
            throw ClExceptError(FSR_ERR_RAW_DEVICE);
        }
    } else if (!asFile) {
        FSR_LOG(2, "INFO:-> Raw Device File=[%s] is being Restored. mode=%hd", _filename.c_str(),
                static_cast<short>(fileType));
        FsRestoreObject* object = new FsRestoreSpecial(header, this);
        FsRestoreUnixObject::createHoles(0);
        return object;
    }

    // The device's contents go into a regular file.
    if (refused)
        throw ClExceptError(FSR_ERR_RAW_DEVICE);
    FSR_LOG(2, "INFO: Contents of a Raw Device restored to a Regular File [%s]; mode=%hd", _filename.c_str(),
            static_cast<short>(fileType));
    // The item is written as a regular file: its type is replaced, not
    // combined with the device type.
    header->h_mode = (header->h_mode & ~static_cast<uint64_t>(0xF000)) | 0x8000;
    if (isWindowsCrossRestore(static_cast<int>(header->h_clientOSId)))
        return new FsRestoreWindowsFile(header, this);
    return createPlainRegularFile(header);
}

// Looks for the device node at or above the item's destination: missing
// levels, directories and files are climbed over, links are followed. Links
// this job may have made are never followed, and a node reached through one
// is never written: a stream could otherwise point its raw data anywhere.
FsRestoreObject* FsRestoreUnixObjectsFactory::walkToRawDevice(KJFileHeader* header, bool& refused)
{
    const bool asFile = _session != nullptr && _session->m_rawDeviceAsFile != 0;
    // The added slash makes the first trim yield the item's own path: "/r/dsk/a/" becomes
    // "/r/dsk/a". Without it the walk would begin at the parent and miss a node at the destination
    // itself.
    std::string path = FsrPath::TrimRight(_filename) + "/";
    int links = 0;
    for (;;) {
        if (path.find('/') == std::string::npos)
            return nullptr;
        path = FsrPath::TrimRightSegment(path);
        if (path == "/" || path.empty())
            return nullptr;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
            // The node itself is no link, but a directory on the way to it may be one.
            if (pathHasNewLink(path)) {
                FSR_LOG(0, "INFO: Raw Device File [%s] is reached through a link made by this job; not written",
                        path.c_str());
                return nullptr;
            }
            // From here on the node's path is the destination, also for the regular file that
            // createDeviceObject builds when asFile is set and overwriting is allowed.
            _filename = path;
            if (asFile) {
                if (getOptions() & FSR_OPT_UNCONDITIONAL_OVERWRITE) {
                    FSR_LOG(2, "INFO: Raw Device File [%s] is being restored as a Regular file; destRdev=%d srcRdev=%d",
                            _filename.c_str(), static_cast<int>(st.st_rdev), static_cast<int>(header->h_rdev));
                } else {
                    FSR_LOG(0,
                            "INFO: Raw Device File [%s] cannot be restored as a Regular file; destRdev=%d srcRdev=%d",
                            _filename.c_str(), static_cast<int>(st.st_rdev), static_cast<int>(header->h_rdev));
                    // Separates "a device is there but must not be overwritten" from "no device
                    // found", as both return null.
                    refused = true;
                }
                return nullptr;
            }
            FSR_LOG(2, "INFO: Raw Device File [%s] is being restored; destRdev=%d srcRdev=%d", _filename.c_str(),
                    static_cast<int>(st.st_rdev), static_cast<int>(header->h_rdev));
            // The number of the node found here replaces the one from the source machine before
            // the object is built from the header.
            header->h_rdev = static_cast<uint32_t>(st.st_rdev);
            if (_session != nullptr)
                _session->m_rawDeviceFound = 1;
            FsRestoreObject* object = new FsRestoreSpecial(header, this);
            FsRestoreUnixObject::createHoles(0);
            return object;
        }
        if (S_ISLNK(st.st_mode)) {
            FSR_LOG(2, "INFO: Link=[%s] to a Raw Device found.", path.c_str());
            if (isLinkFromThisJob(st) || pathHasNewLink(path)) {
                FSR_LOG(0, "INFO: Link=[%s] may have been made by this job; not followed", path.c_str());
                return nullptr;
            }
            // Ends the walk for links that lead back to each other, which would otherwise loop
            // forever.
            if (links > kMaxLinksFollowed) {
                FSR_LOG(0, "INFO: Link=[%s] May be a circular link", path.c_str());
                return nullptr;
            }
            ++links;
            std::string contents;
            if (!readLinkWhole(path, contents))
                return nullptr;
            // The slash serves the next trim as it did at the start. Link "/a/b/l" with contents
            // "../dev/r0" gives dir "/a" and contents "dev/r0/", joined to "/a/dev/r0/" and
            // trimmed to "/a/dev/r0".
            contents += "/";
            FSR_LOG(3, "INFO: Link=[%s] Contents=[%s]", path.c_str(), contents.c_str());
            std::string dir = FsrPath::TrimRightSegment(path);
            for (;;) {
                // Each leading "../" moves dir one level up and "./" is dropped; the loop stops at
                // the first segment that is neither.
                if (contents.compare(0, 3, "../") == 0) {
                    contents.erase(0, 3);
                    dir = FsrPath::TrimRightSegment(dir);
                } else if (contents.compare(0, 2, "./") == 0) {
                    contents.erase(0, 2);
                } else {
                    break;
                }
            }
            if (!contents.empty() && contents[0] == '/') {
                path = contents;
            } else {
                path = dir + "/" + contents;
                FSR_LOG(3, "INFO: Link Absolute Contents=[%s]", path.c_str());
            }
            continue;
        }
        // A directory or a file: one level up.
    }
}

// Returns 0 to restore the link at its normal destination, 1 if a device was found above it, 2 if
// a link above it may lead to one. The rule applies only out of place, with raw device restore set
// to 1 and not as a file. The climb starts at the link's parent, not at the link.
int FsRestoreUnixObjectsFactory::linkRuleVerdict(KJFileHeader* header)
{
    if (!(getOptions() & FSR_OPT_OUT_OF_PLACE) || _session == nullptr || _session->getRestoreDataInRawDev() != 1 ||
        _session->m_rawDeviceAsFile != 0)
        return 0;
    int verdict = 0; // 1 device, 2 maybe
    std::string path = _filename;
    for (;;) {
        if (path.find('/') == std::string::npos)
            break;
        path = FsrPath::TrimRightSegment(path);
        if (path == "/" || path.empty())
            break;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
            verdict = 1;
            break;
        }
        if (S_ISLNK(st.st_mode)) {
            if (isLinkFromThisJob(st))
                continue; // never written through
            const std::string probe = path + "/.tempfile0";
            // Creating a file below the link tells whether it leads to a directory. O_EXCL makes
            // the call fail on an existing file, so the unlink below removes only what was created
            // here. Any error but EEXIST leaves the question open and gives verdict 2.
            const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) {
                if (errno == EEXIST)
                    continue; // someone's file: left as it is, the link leads to a directory
                verdict = 2;
                break;
            }
            close(fd);
            unlink(probe.c_str());
        }
    }
    if (verdict == 1)
        FSR_LOG(2, "INFO: Link=[%s] to Raw Device File is being restored in place.", header->h_filename);
    else if (verdict == 2)
        FSR_LOG(0, "INFO: Link=[%s] possibly leading to a Raw Device File is being restored in place.",
                header->h_filename);
    if (verdict != 0) {
        // In place means at the archive path, which must still lie in the
        // destination of this out-of-place restore.
        const std::string root = FsrPath::TrimRight(getDestDir());
        const std::string name = header->h_filename;
        // With root "/restore", "/restore/dev/l" passes and "/etc/l" is refused. A ".." is refused
        // as well, because "/restore/../etc/l" would pass a plain comparison of leading parts.
        if (root.empty() || FsrPath::HasDotDot(name) || !FsrPath::IsAncestorOf(root, name)) {
            FSR_LOG(-1, "Refusing link [%s] at its archive path: it lies outside the destination [%s]",
                    name.c_str(), root.c_str());
            throw ClExceptError(FSR_ERR_INVALID_PATH);
        }
    }
    return verdict;
}
