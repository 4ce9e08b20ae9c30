// Destination-path operations of hard-link groups, all through the job's
// destination scope: a name from the stream never reaches a file outside the
// destination nor passes through a link the job restored.
#include "stream/HardLinkPaths.h"

#include "common/ErrnoText.h"
#include "common/PathText.h"
#include "common/YbError.h"
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "objects/FsrObjectsJobState.h"
#include "objects/StaticUtils.h"
#include "platform/records/LogWriter.h"
#include "platform/host/ZbPathScope.h"
#include "session/SessionGlobals.h"
#include "stream/FileResult.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Compared with the converted path after any leading slash was added: a result of exactly 1,024
// characters passes, while an input of 1,024 without a leading slash becomes 1,025 and is refused.
constexpr size_t kMaxConvertedPath = 1024;

// Accepts a null factory, so the failure branches that call it need no check of their own. The
// code it stores tells the caller of CreateHLDirTree what a plain true or false can't.
void setErr(FsRestoreObjectsFactory* factory, unsigned long code)
{
    if (factory)
        factory->setErrCode(code);
}

}  // namespace

// A null factory gives null as well, since dynamic_cast of a null pointer yields null. The scope
// belongs to the job's state, so callers use the pointer but must not delete it.
ZbPathScope* FsrHardLinkScope(FsRestoreObjectsFactory* factory)
{
    auto* unixFactory = dynamic_cast<FsRestoreUnixObjectsFactory*>(factory);
    if (unixFactory == nullptr)
        return nullptr;
    return &FsrObjectsJobState::forFactory(unixFactory)->scope(unixFactory);
}

// The rules are tried in a fixed order: missing path, keep-existing option, modification time,
// unconditional overwrite. The first that applies decides, so moving one changes which option
// wins. Without a scope the initial rc of -1 and EINVAL stand, which takes the "not found" branch
// and answers true.
bool IfHLToBeOverWritten(std::string& path, uint64_t archiveMtime, FsRestoreObjectsFactory* factory, EvEvent*,
                         bool& baseFileFlag, bool isPrimary)
{
    ZbPathScope* scope = FsrHardLinkScope(factory);
    struct stat st;
    int rc = -1;
    int err = EINVAL;
    if (scope) {
        // lstat judges the name itself: for a symbolic link the time compared below is the link's
        // own, not its target's.
        rc = scope->lstat(path, &st);
        err = errno;
    }
    FSR_LOG(2, "arvhive destLink time [%llu] ondisk destLink time [%llu] path [%s] ",
            static_cast<unsigned long long>(archiveMtime),
            rc == 0 ? static_cast<unsigned long long>(st.st_mtime) : 0ULL, path.c_str());
    if (rc != 0) {
        // Only ENOENT counts as missing for this option. Any other lstat failure answers true and
        // leaves the error to the later attempt to write.
        if (err == ENOENT && factory && factory->getRestoreOnlyIfExistsOption()) {
            // The flag lets firstJobGroupPath tell this false from an ordinary one: with it set,
            // the path still gets its restore object instead of being recorded as skipped.
            if (isPrimary)
                baseFileFlag = true;
            FSR_LOG(2, "RestoreOnlyIfExistsOption is set");
            return false;
        }
        return true;
    }
    // A job that keeps existing files keeps them from links as well.
    if (factory && factory->getDoNotOverwriteOption()) {
        FSR_LOG(2, "[%s] exists and the job does not overwrite existing files", path.c_str());
        return false;
    }
    // The comparison is strict. With an archive time of 100, a file of time 99 may be replaced,
    // but one of time 100 falls through to the unconditional option.
    if (static_cast<uint64_t>(st.st_mtime) < archiveMtime)
        return true;
    FSR_LOG(2, "arvhive time is older than or equal to ondisk time");
    if (factory && (factory->getOptions() & FSR_OPT_UNCONDITIONAL_OVERWRITE))
        return true;
    FSR_LOG(2, "UncondOverwrite flag not set");
    return false;
}

// The link is tried first and the disk is examined only when that fails, with errno choosing the
// remedy. Missing parents are created and the link retried; an occupied name is settled within the
// first pass. A true answer also covers a file that was deliberately left in place.
bool CreateHLDirTree(std::string& existing, std::string& link, uint64_t archiveMtime,
                     FsRestoreObjectsFactory* factory, EvEvent* event)
{
    ZbPathScope* scope = FsrHardLinkScope(factory);
    bool answer = false;
    if (scope == nullptr) {
        FSR_LOG(-1, "No destination scope to link [%s] to [%s]", link.c_str(), existing.c_str());
        setErr(factory, FSR_ITEM_CREATE_FAILED);
    }
    for (int call = 0; scope && call < 2; ++call) {
        if (scope->link(existing, link) == 0) {
            setErr(factory, 0);
            answer = true;
            break;
        }
        // Copied at once because the logging and disk calls that follow can overwrite errno.
        const int err = errno;
        // On the second pass every error is final, even EEXIST for a name that appeared in the
        // meantime, so the loop can't keep repairing and retrying.
        if (call == 1) {
            FSR_LOG(-1, "Error [%d] after creating ancestors of link [%s] to [%s] (%s)", err, link.c_str(),
                    existing.c_str(), FsrErrnoText(err));
            setErr(factory, FSR_ITEM_CREATE_FAILED);
            FSR_LOG(-1, "Failed to create hard link %s pointing to %s:%s %d ", link.c_str(), existing.c_str(),
                    std::strerror(err), err);
            break;
        }
        if (err == ENOENT) {
            // Without a slash there is no parent directory to create, so a retry would meet the
            // same error.
            if (link.find('/') == std::string::npos) {
                FSR_LOG(-1, "Bad link path [%s] to [%s]", link.c_str(), existing.c_str());
                setErr(factory, FSR_ITEM_CREATE_FAILED);
                break;
            }
            // Directories are made only for a file that is there to link to.
            struct stat st;
            // link reports ENOENT both for a missing source and for a missing parent of the new
            // name; this lstat tells the two apart.
            if (scope->lstat(existing, &st) != 0) {
                FSR_LOG(-1, "Error [%d]: [%s] is not there to link [%s] to (%s)", errno, existing.c_str(),
                        link.c_str(), FsrErrnoText(errno));
                setErr(factory, FSR_ITEM_CREATE_FAILED);
                break;
            }
            if (!StaticUtils::createDirsIteratively(*scope, FsrParentPath(link).c_str())) {
                FSR_LOG(-1, "Error [%d] while creating ancestors of link [%s] to [%s] (%s)", errno, link.c_str(),
                        existing.c_str(), FsrErrnoText(errno));
                setErr(factory, FSR_ITEM_CREATE_FAILED);
                break;
            }
            // This is the only way into the second pass; every other branch leaves the loop.
            continue;
        }
        if (err == EEXIST) {
            // Compares the text only. The factory's code is left untouched here, so whatever the
            // path's earlier handling stored still stands.
            if (link == existing) {
                FSR_LOG(-1, "Failed to create hard link %s pointing to %s:%s %d ", link.c_str(), existing.c_str(),
                        std::strerror(err), err);
                FSR_LOG(-1, "Not Deleting Same Path %s pointing to %s", link.c_str(), existing.c_str());
                answer = true;
                break;
            }
            // The group's own file under another spelling is linked already:
            // removing it would lose the data every name shares.
            struct stat have, want;
            // lstat keeps a symbolic link that points to existing from passing as a hard link of
            // it, because it has an inode of its own. Device and inode must both match, since
            // inode numbers repeat across file systems. linkSeen guards have, which is unset when
            // the call fails.
            const bool linkSeen = scope->lstat(link, &have) == 0;
            if (linkSeen && scope->lstat(existing, &want) == 0 && have.st_dev == want.st_dev &&
                have.st_ino == want.st_ino) {
                FSR_LOG(2, "[%s] is already a link of [%s]", link.c_str(), existing.c_str());
                setErr(factory, 0);
                answer = true;
                break;
            }
            // Must come before the overwrite test, which looks at time and options but not at file
            // type and could approve replacing an old directory.
            if (linkSeen && S_ISDIR(have.st_mode)) {
                FSR_LOG(-1, "A directory stands at [%s]; no link to [%s] is made there", link.c_str(),
                        existing.c_str());
                setErr(factory, FSR_ITEM_CREATE_FAILED);
                break;
            }
            // The answer is asked for again here although linkLaterJobGroupPaths has already
            // asked, so the rule holds for whatever occupies the name now. With isPrimary false
            // the dummy flag is never set.
            if (IfHLToBeOverWritten(link, archiveMtime, factory, event, dummyHlinkVar, false)) {
                FSR_LOG(2, "deleting ondisk file [%s] ", link.c_str());
                // The link takes the name in one step: should it fail, what
                // stood there is kept.
                if (scope->linkOver(existing, link) == 0) {
                    setErr(factory, 0);
                    answer = true;
                    break;
                }
                FSR_LOG(-1, "Error [%d] while cleaning [%s] to create link to [%s] (%s)", errno, link.c_str(),
                        existing.c_str(), FsrErrnoText(errno));
                setErr(factory, FSR_ITEM_CREATE_FAILED);
                break;
            }
            FSR_LOG(2, "++++++++++++++Link [%s] to [%s] already exists so not creating ", link.c_str(),
                    existing.c_str());
            // For example, with an archive time of 100 and a disk time of 200 the file stays and
            // the answer is true; only this code shows that no link was made.
            setErr(factory, FSR_ITEM_SKIPPED);
            answer = true;
            break;
        }
        FSR_LOG(-1, "link(%s, %s) failed with errno %d. (%s)", existing.c_str(), link.c_str(), err, FsrErrnoText(err));
        break;
    }
    if (answer)
        FSR_LOG(2, "++++++++++++++created hard link [%s] to [%s] ", link.c_str(), existing.c_str());
    else
        FSR_LOG(2, "++++++++++++++Due to error Skipped creating hard Link [%s] to [%s] ", link.c_str(),
                existing.c_str());
    return answer;
}

// Runs the factory's own name mapping on a copy of the header and returns the destination. An
// empty result has two meanings, separated by failCode: zero means the mapping left the path out,
// nonzero is a failure that the callers record.
std::string HLTranslatePathNameUsingRestoreObjFacotry(std::string& path, KJFileHeader* header,
                                                      FsRestoreObjectsFactory* factory, EvEvent*, int* failCode)
{
    if (failCode)
        *failCode = 0;
    FSR_LOG(2, "++++++++++++++in cross restore from %s ", path.c_str());
    auto* unixFactory = dynamic_cast<FsRestoreUnixObjectsFactory*>(factory);
    if (unixFactory == nullptr || header == nullptr) {
        FSR_LOG(-1, "No Unix restore-object factory to name hard-link path [%s]", path.c_str());
        if (failCode)
            *failCode = static_cast<int>(FSR_ITEM_CREATE_FAILED);
        return std::string();
    }
    // Naming another path must not change the current item's byte range or
    // its header.
    const fileRange_t itemRange = fileRange;
    KJFileHeader scratch = *header;
    std::string dest;
    try {
        std::string second;
        unixFactory->preapreFileName(path.c_str(), dest, second, &scratch);
        FSR_LOG(2, "++++++++++++++ restore dest %s from %s ", dest.c_str(), path.c_str());
    } catch (const ClExceptError& e) {
        fileRange = itemRange;
        // failCode stays 0 here, so an unmapped path is passed over without being recorded as
        // failed.
        if (static_cast<uint32_t>(e.getErrCode()) == FSR_ERR_NOT_MAPPED) {
            FSR_LOG(3, "Mapping for [%s] is not provided and 'Restore unmapped' is not checked", path.c_str());
        } else {
            FSR_LOG(2, "Mapping for hard-link file '%s' is not provided. The hard-link group might not be recovered.",
                    path.c_str());
            if (failCode)
                *failCode = e.getErrCode();
        }
        return std::string();
    }
    fileRange = itemRange;
    // Strips every trailing slash: "/r/a//" becomes "/r/a". A destination of "/" alone becomes
    // empty, which callers treat as not to be restored.
    while (!dest.empty() && dest.back() == '/')
        dest.pop_back();
    return dest;
}

// "C:\dir\f" becomes "/C:/dir/f" and "\dir\f" becomes "/dir/f"; a null or empty path becomes "/".
// Under the synthetic-full option the text is taken unchanged, so null adds nothing.
void HLConvertWindowsPathToUnixPath(const char* path, std::string& out, FsRestoreObjectsFactory* factory, EvEvent*)
{
    const std::string in = path ? path : "";
    std::string converted;
    const bool asIs = factory && (factory->getOptions() & FSR_OPT_SYNTH_FULL);
    if (asIs) {
        converted = in;
    } else {
        if (in.empty() || (in[0] != '/' && in[0] != '\\'))
            converted = "/";
        converted += in;
        std::replace(converted.begin(), converted.end(), '\\', '/');
    }
    // Only the new piece is measured, not what out already holds. The throw comes before the
    // append, so out is unchanged on failure.
    if (converted.size() > kMaxConvertedPath) {
        FSR_LOG(0, "path too long at %d bytes", static_cast<int>(in.size()));
        throw ClExceptError(static_cast<int>(FSR_ITEM_NAME_TOO_LONG));
    }
    if (asIs)
        FSR_LOG(2, "path '%s'", in.c_str());
    // Appends rather than assigns, so a caller that wants only this path must pass an empty
    // string.
    out += converted;
}
