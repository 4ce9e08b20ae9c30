/*
 * Gathers an index item for each root that is a symbolic link to a directory and hands these, with
 * the named files, to the index store. Other roots, including dangling links and ones that cannot
 * be examined, are passed over without an error.
 */
#include "tools/fsarchive/IndexFileForm.h"

#include "platform/store/IndexFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

namespace {

// The whole target of a link, however long.
bool readLinkWhole(const std::string& path, std::string& target)
{
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0)
            return false;
        // readlink cuts a long target without saying so, so a full buffer may hold only part of
        // it. A target of exactly 256 bytes is therefore read again with 512.
        if (static_cast<size_t>(n) < buf.size()) {
            target.assign(buf.data(), static_cast<size_t>(n));
            return true;
        }
        buf.resize(buf.size() * 2);
    }
}

}  // namespace

CYbError FsrKeepArchiveIndex(const IndexFileOptions& opt, uint64_t& kept)
{
    kept = 0;
    FsrIndexFileSet set;
    set.archiveId = opt.archiveId;
    set.jobId = opt.archiveId;
    set.applicationNumber = opt.applicationNumber;
    set.backupTime = static_cast<uint64_t>(std::time(nullptr));
    for (const std::string& root : opt.roots) {
        struct stat lst {}, st {};
        if (::lstat(root.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode) || ::stat(root.c_str(), &st) != 0 ||
            !S_ISDIR(st.st_mode))
            continue;
        std::string target;
        if (!readLinkWhole(root, target))
            return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot read the link [%s]", root.c_str());
        _IndexArchFileInfo item;
        // The leading slash is dropped before the prefix goes on, so "/home/a" adds "home/a".
        item.path = std::string(FSR_INDEX_SYMLINK2DIR_PREFIX) + (root[0] == '/' ? root.substr(1) : root);
        item.archiveId = opt.archiveId;
        item.metadata.push_back({kFsrIndexLinkTarget, target});
        set.items.push_back(std::move(item));
    }
    if (opt.files.empty() && set.items.empty())
        return CYbError::Success();
    // Counted before set is moved away; the count stays set even if keeping the files fails.
    kept = opt.files.size() + set.items.size();
    return FsrKeepIndexFiles(opt.store, std::move(set), opt.files);
}
