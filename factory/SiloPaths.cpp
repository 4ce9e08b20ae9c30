// Silo restores: files that belong below a disk library's mount path go
// back into this client's copy of that mount path, which the media manager
// names.
#include "factory/SiloPaths.h"

#include "factory/FactoryPathUtil.h"
#include "factory/FsRestoreUnixObjectsFactory.h"

#include "common/FsrRecords.h"
#include "common/ThreadScratch.h"
#include "common/YbString.h"
#include "platform/records/LogWriter.h"
#include "platform/store/MediaManagerClient.h"
#include "platform/apps/ZBClient.h"
#include "platform/host/ZbPathScope.h"
#include "platform/host/ZbTrustedFile.h"
#include "session/FqnRestore.h"

#include <dlfcn.h>
#include <limits.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace {

// Asked for (and cleared) twice an item whatever the job.
std::shared_ptr<ZbPathScope>& siloItemScope()
{
    // Returned by reference, so that clearing, taking and setting the scope in this file all act
    // on the same slot of the calling thread.
    return FsrThreadScratch<struct SiloItemScopeTag, std::shared_ptr<ZbPathScope>>();
}

// The text between the end of the marker and the next "/" (or the end), for
// the first component that begins with the marker; false without one. A
// marker inside a component ("CV_1" for "V_") marks nothing.
bool markedField(const char* path, const char* marker, const char*& start, size_t& length, bool& slashFollows)
{
    if (path == nullptr)
        return false;
    // A hit counts only at the start of the path or right after a slash. In "CV_1/V_7" the first
    // hit for "V_" follows a "C", so the search resumes one character later and stops at "V_7".
    const char* found = std::strstr(path, marker);
    while (found != nullptr && found != path && found[-1] != '/')
        found = std::strstr(found + 1, marker);
    if (found == nullptr)
        return false;
    // The field is returned as a pointer into path plus a length, without a copy, so it is valid
    // only as long as path is. For "a/V_12/x" start points at "12/x", length is 2 and slashFollows
    // is true; for "a/V_12" the length is again 2 but slashFollows is false.
    start = found + std::strlen(marker);
    const char* slash = std::strchr(start, '/');
    slashFollows = slash != nullptr;
    length = slash ? static_cast<size_t>(slash - start) : std::strlen(start);
    return true;
}

void toSlashes(std::string& text) { std::replace(text.begin(), text.end(), '\\', '/'); }

} // namespace

void AllocAndSet(char** out, const char* source, size_t length)
{
    // One extra byte for the NUL. The buffer comes from malloc, so it must be released with free,
    // not delete.
    char* buffer = static_cast<char*>(std::malloc(length + 1));
    if (buffer == nullptr) {
        *out = nullptr;
        return;
    }
    std::memcpy(buffer, source, length);
    buffer[length] = '\0';
    *out = buffer;
}

uint64_t atoul2(const char* text)
{
    uint64_t value = 0;
    // Null text, or text that does not begin with a digit, gives 0.
    for (const char* c = text; c != nullptr && *c >= '0' && *c <= '9'; ++c) {
        const uint64_t digit = static_cast<uint64_t>(*c - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. With value
        // 1844674407370955161 a next digit 5 still fits and gives UINT64_MAX; a 6 does not, so
        // reading stops and the shorter value is returned.
        if (value > (UINT64_MAX - digit) / 10)
            break;
        value = value * 10 + digit;
    }
    return value;
}

std::string getFenwoldGUID(const char* path)
{
    const char* start = nullptr;
    size_t length = 0;
    bool slash = false;
    if (!markedField(path, "FENWOLD_", start, length, slash))
        return std::string();
    char* guid = nullptr;
    AllocAndSet(&guid, start, length);
    // A failed allocation gives the same empty result as a path without the marker.
    std::string out = guid ? guid : "";
    std::free(guid);
    return out;
}

uint64_t getVolumeId(const char* path)
{
    const char* start = nullptr;
    size_t length = 0;
    bool slash = false;
    uint64_t id = 0;
    // Only the first component beginning with the marker is tried; if its number is invalid, later
    // ones are not looked at. A result of 0 therefore covers a missing marker, a bad number and a
    // literal "V_0".
    if (!markedField(path, "V_", start, length, slash) || !FsrParseDecimal(start, length, id))
        return 0;
    return id;
}

uint64_t getMountPathId(const char* path, char** rest)
{
    const char* start = nullptr;
    size_t length = 0;
    bool slash = false;
    uint64_t id = 0;
    if (!markedField(path, "MPATHID_", start, length, slash) || !slash || !FsrParseDecimal(start, length, id))
        return 0;
    // Skips the number and its slash: for "x/MPATHID_12/V_3/f" start is at "12", length is 2 and
    // the copied rest is "V_3/f". A path ending in that slash gives an empty rest, not a null one.
    const char* after = start + length + 1;
    // If this allocation fails, the id is still returned but rest is null, so a caller has to test
    // both.
    AllocAndSet(rest, after, std::strlen(after));
    return id;
}

bool FsrSiloRestAcceptable(const std::string& rest)
{
    if (rest.empty() || rest[0] == '/')
        return false;
    // A rest made up only of "." components would name the mount path itself, so at least one
    // other component is required: "./f" passes, "./." does not.
    bool named = false;
    for (const std::string& c : FsrPath::Components(rest)) {
        if (c == "..")
            return false;
        named = named || c != ".";
    }
    return named;
}

bool FsrSiloMountPathAcceptable(const std::string& mountPath)
{
    return !mountPath.empty() && mountPath[0] == '/' && mountPath.size() < PATH_MAX &&
           !FsrPath::HasDotDot(mountPath);
}

void FsrSiloClearItemScope() { siloItemScope().reset(); }

// Moving out of the slot leaves it null, which is how taking the scope also clears it.
std::shared_ptr<ZbPathScope> FsrSiloTakeItemScope() { return std::move(siloItemScope()); }

// Splits the recorded path into mount path id and rest, finds the mount path in the cache or
// through the media manager library, and joins the two. On failure neither the output path nor the
// thread's item scope is written, so a scope left by an earlier item would survive unless it was
// cleared first.
bool FsRestoreUnixObjectsFactory::translateSiloPathname(std::string& to, const std::string& from)
{
    const FSRInitData* init = _session != nullptr ? _session->getInitData() : nullptr;
    const ZBClient client(init && init->destMachine ? init->destMachine : "", true, 0);
    uint64_t clientId = 0;
    // Resolved before the cache is consulted, so a client id failure also fails items whose mount
    // path is already cached.
    if (client.getClientId(clientId) != 0) {
        FSR_LOG(-1, "Error in getting the client id");
        return false;
    }

    std::string p = from;
    toSlashes(p);
    // Must start as null: getMountPathId leaves it untouched when it finds no valid id, and both
    // the owner below and the later null test rely on that.
    char* restText = nullptr;
    const uint64_t mountPathId = getMountPathId(p.c_str(), &restText);
    const std::unique_ptr<char, decltype(&std::free)> restOwner(restText, &std::free);
    const std::string rest = restText ? restText : "";
    FSR_LOG(0, "Silo restore: fileHdr path [%s], mountPathId = %ld,vol = [%s]", p.c_str(),
            static_cast<long>(mountPathId), rest.c_str());
    // The media manager is never asked about a path that names no mount
    // path: id 0 would be a guess.
    if (mountPathId == 0 || restText == nullptr) {
        FSR_LOG(-1, "Silo restore: no mount path id in path [%s]", p.c_str());
        return false;
    }
    // Checked before the lookup, so a refused path neither loads the library nor adds a cache
    // entry.
    if (!FsrSiloRestAcceptable(rest)) {
        FSR_LOG(-1, "Silo restore: refusing path [%s]: it would not lie below its mount path", p.c_str());
        return false;
    }

    CpMMSMountpathInfo record;
    std::shared_ptr<ZbPathScope> scope;
    {
        // Held across the cache search, the library load, the lookup and the insertion, so two
        // threads that miss the same id do not both ask the media manager. Record and scope are
        // copied out, so the code after this block needs no lock.
        std::lock_guard<std::mutex> guard(_siloLock);
        if (_siloMountPaths == nullptr) {
            FSR_LOG(-1, "Silo restore: no mount path cache for path [%s]", p.c_str());
            return false;
        }
        const auto cached = _siloMountPaths->find(mountPathId);
        if (cached != _siloMountPaths->end()) {
            record = cached->second;
            // The branch for uncached ids stores record and scope under the same id, so both are
            // read back together here.
            scope = _siloScopes[mountPathId];
            FSR_LOG(0, "Silo restore: cached mountPathId %lu", static_cast<unsigned long>(mountPathId));
        } else {
            // Loaded on the first miss and kept for later ones. A failed load leaves the pointer
            // null, so the next uncached item tries again.
            if (_mmClientLib == nullptr) {
                const std::string libraryPath = ZbMMClientLibraryPath();
                std::string why;
                if (!libraryPath.empty())
                    _mmClientLib = ZbTrustedFile::load(libraryPath, RTLD_LAZY, why);
                if (_mmClientLib == nullptr) {
                    if (!why.empty())
                        FSR_LOG(-1, "Silo restore: %s", why.c_str());
                    FSR_LOG(-1, "Silo restore: Unable to load the library libZBMMclientAPI.so");
                    return false;
                }
            }
            const auto lookup = reinterpret_cast<ZbMMMountPathInfoFn>(dlsym(_mmClientLib, kMMMountPathInfoEntry));
            if (lookup == nullptr) {
                FSR_LOG(-1, "Silo restore: Unable to get address for the function getMMClientApiMountPathInfo22");
                return false;
            }
            const uint64_t volumeId = getVolumeId(p.c_str());
            const std::string guid = getFenwoldGUID(p.c_str());
            FSR_LOG(0, "Silo restore: getFenwoldGUID [%s]", guid.c_str());
            char* answer = nullptr;
            const int rc = lookup(mountPathId, clientId, volumeId, guid.c_str(), &answer);
            // The length is bounded, so an answer without a NUL is not read past PATH_MAX bytes. A
            // result equal to PATH_MAX means no end was found, and it is refused below.
            const size_t answerLength = answer ? strnlen(answer, PATH_MAX) : 0;
            // A return code other than 1 is not enough for success; there must also be text in the
            // answer.
            if (rc == 1 || answer == nullptr || answerLength == 0) {
                FSR_LOG(-1, "Silo restore: getMMClientApiMountPathInfo22 failed for path [%s]", p.c_str());
                return false;
            }
            std::string mountPath(answer, answerLength);
            // Converted before the check, because a ".." between backslashes would not stand out
            // as a component of its own.
            toSlashes(mountPath);
            if (answerLength == PATH_MAX || !FsrSiloMountPathAcceptable(mountPath)) {
                FSR_LOG(-1, "Silo restore: refusing mount path [%s] of the media manager for path [%s]",
                        mountPath.c_str(), p.c_str());
                return false;
            }
            record.mountPathId = static_cast<uint32_t>(mountPathId);
            record.path = FsrPath::TrimRight(mountPath) + "/" + "ZB_MAGNETIC";
            // Nothing of the item is reached through a link below the
            // mount path, nor above the folder that holds its copies.
            scope = std::make_shared<ZbPathScope>(record.path, true);
            // Reached only after every check has passed, so failures are not cached and the next
            // item with this id asks again.
            _siloMountPaths->emplace(mountPathId, record);
            _siloScopes[mountPathId] = scope;
        }
    }

    // For example, "/mnt/lib/ZB_MAGNETIC" and the rest "V_3/f" give "/mnt/lib/ZB_MAGNETIC/V_3/f".
    const std::string result = record.path + "/" + rest;
    to = result;
    toSlashes(to);
    FSR_LOG(2, "Silo restore: cpminfo.path [%s] translated to path [%s]", result.c_str(), to.c_str());
    siloItemScope() = scope;
    return true;
}
