// Lustre and NFS destinations: the system's mount table, read once per job,
// and the cached verdicts over the job's top-level destination paths.
#include "factory/FactoryPathUtil.h"
#include "factory/FsRestoreUnixObjectsFactory.h"

#include "platform/records/LogWriter.h"
#include "session/FqnRestore.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// The kernel writes blanks, tabs, newlines and backslashes of mount fields
// as three-digit octal escapes.
std::string unescapeMountField(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Three more characters must follow the backslash and form an octal number up to 377, so
        // that the value fits one byte. "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank. Anything
        // else is copied as it stands, backslash included.
        if (text[i] == '\\' && i + 3 < text.size()) {
            const char a = text[i + 1], b = text[i + 2], c = text[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Splitting on whitespace works only on raw lines, where blanks inside a field are still escaped.
// Both parsers therefore split first and unescape each field afterwards.
std::vector<std::string> splitFields(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string f;
    while (in >> f)
        fields.push_back(f);
    return fields;
}

// Copies the stream to its end without asking for a size, because files under /proc report a size
// of zero. If the file does not open, out stays untouched.
bool readFile(const char* path, std::string& out)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

} // namespace

// Descending byte order puts a nested mount before the one it lies in: "/data/x" comes before
// "/data". The comparison must stay strict, as std::sort requires.
bool SortMntListInDescending::operator()(const ZbMntTab::Entry& a, const ZbMntTab::Entry& b) const
{
    return std::strcmp(a.mountPoint.c_str(), b.mountPoint.c_str()) > 0;
}

std::vector<ZbMntTab::Entry> ZbMntTab::parseMountInfo(const std::string& text)
{
    std::vector<Entry> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional...] - fstype source super-options
        const std::vector<std::string> f = splitFields(line);
        // The number of optional fields varies, so type and source have no fixed position; they
        // are found from the lone "-" that ends those fields.
        const auto dash = std::find(f.begin(), f.end(), "-");
        // Six fields must stand before the dash and two after it. "36 35 98:0 / /mnt rw - nfs
        // srv:/x rw" has its dash at index 6 and passes; a shorter line is skipped and the next
        // one is tried.
        if (f.size() < 6 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3)
            continue;
        Entry e;
        e.mountPoint = unescapeMountField(f[4]);
        e.options = unescapeMountField(f[5]);
        e.fsType = unescapeMountField(*(dash + 1));
        e.device = unescapeMountField(*(dash + 2));
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<ZbMntTab::Entry> ZbMntTab::parseMounts(const std::string& text)
{
    std::vector<Entry> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> f = splitFields(line);
        if (f.size() < 4)
            continue;
        Entry e;
        e.device = unescapeMountField(f[0]);
        e.mountPoint = unescapeMountField(f[1]);
        e.fsType = unescapeMountField(f[2]);
        e.options = unescapeMountField(f[3]);
        out.push_back(std::move(e));
    }
    return out;
}

// The first file that opens settles the answer, even if it yields no entries. On failure out keeps
// what it held.
bool ZbMntTab::readSystemTable(std::vector<Entry>& out)
{
    std::string text;
    if (readFile("/proc/self/mountinfo", text)) {
        out = parseMountInfo(text);
        return true;
    }
    if (readFile("/proc/mounts", text)) {
        out = parseMounts(text);
        return true;
    }
    return false;
}

void FsRestoreUnixObjectsFactory::getLogicalVolumeList()
{
    if (_mountEntriesLoaded)
        return;
    std::vector<ZbMntTab::Entry> entries;
    const bool ok = _mountTableReader ? _mountTableReader(entries) : ZbMntTab::readSystemTable(entries);
    if (!ok)
        FSR_LOG(1, "The mount table could not be read");
    std::sort(entries.begin(), entries.end(), SortMntListInDescending());
    _mountEntries = std::move(entries);
    // Set after a failed read too, so the table is not read again; mounts that appear later in the
    // job are not seen either.
    _mountEntriesLoaded = true;
}

namespace {

// The texts of one file-system kind; both questions run the same steps.
struct MountQuestionTexts {
    // These are printf formats whose arguments answerMountQuestion fixes: mappedMatch takes the
    // path, outOfPlace the path and then "" or "does not ", perIndex and contains an int index
    // before those two.
    const char* mappedMatch;
    const char* outOfPlace;
    const char* perIndex;
    const char* all;
    const char* some;
    const char* none;
    const char* contains;
    const char* containsFound; // may be null
};

// Filled by position, so the strings must keep the order of the struct's fields.
const MountQuestionTexts kLustreTexts = {
    "The Destination path %s belongs to the Lustre Filesystem",
    "The Destination Path %s %sbelongs to Lustre Filesystem",
    "srcIdx : %d destPath : %s %sbelongs to Lustre Filesystem",
    "All Destination Paths are in Lustre Filesystem",
    "Some destination paths are in Lustre Filesystem",
    "All Destination paths are not in Lustre Filesystem",
    "srcIdx : %d destPath : %s %scontain Lustre Filesystem mount point",
    nullptr,
};

const MountQuestionTexts kNfsTexts = {
    "The Destination path %s belongs to NFS Filesystem",
    "The Destination Path %s %sbelongs to NFS Filesystem",
    "srcIdx : %d destPath : %s %sbelongs to NFS Filesystem",
    "All Destination Paths are NFS Filesystem",
    "Some destination paths are in NFS Filesystem, need to check each file",
    "All Destination paths are not in NFS Filesystem",
    "srcIdx : %d destPath : %s %scontain NFS Filesystem mount point",
    "Source path is ancestor of NFS, need to check each file",
};

} // namespace

// Shared steps 2 to 6 of the two questions.
static bool answerMountQuestion(FsRestoreUnixObjectsFactory& f, const std::vector<ZbMntTab::Entry>& mounts,
                                const std::string& path, bool& destChecked, bool& destIn, bool& verdictDone,
                                int& verdict, const MountQuestionTexts& texts, FqnRestore* session,
                                const std::vector<std::string>& tops,
                                bool (*onMount)(const std::vector<ZbMntTab::Entry>&, const std::string&))
{
    if (mounts.empty())
        return false;
    // With file mapping each item is judged by its own path, and no verdict is cached.
    if (f.isFileMappingEnabled()) {
        for (const ZbMntTab::Entry& m : mounts) {
            if (FsrPath::IsAncestorOf(m.mountPoint, path) || FsrPath::IsSamePathAs(m.mountPoint, path)) {
                FSR_LOG(6, texts.mappedMatch, path.c_str());
                return true;
            }
        }
        return false;
    }
    // Out of place, the one destination directory answers for all items: path is not looked at and
    // the first result is reused.
    if (f.getOptions() & FSR_OPT_OUT_OF_PLACE) {
        if (!destChecked && session != nullptr) {
            // The returned buffer is owned here and freed once copied; a null becomes an empty
            // path.
            char* dest = session->getDestPath();
            const std::string destPath = dest ? dest : "";
            std::free(dest);
            destIn = onMount(mounts, destPath);
            FSR_LOG(0, texts.outOfPlace, destPath.c_str(), destIn ? "" : "does not ");
            destChecked = true;
        }
        return destIn;
    }
    // The verdict is formed once and then kept, so calculateMkdirLevel must have filled the
    // top-level paths before the first question.
    if (!verdictDone) {
        size_t in = 0;
        for (size_t i = 0; i < tops.size(); ++i) {
            const bool on = onMount(mounts, tops[i]);
            if (on)
                ++in;
            FSR_LOG(0, texts.perIndex, static_cast<int>(i), tops[i].c_str(), on ? "" : "does not ");
        }
        // With three top-level paths, three on a mount give 1 (all), one or two give 2 (ask for
        // each item), none gives 0. The empty test keeps 0 == 0 from counting as all.
        if (!tops.empty() && in == tops.size()) {
            verdict = 1;
            FSR_LOG(0, "%s", texts.all);
        } else if (in > 0) {
            verdict = 2;
            FSR_LOG(0, "%s", texts.some);
        } else {
            verdict = 0;
            FSR_LOG(0, "%s", texts.none);
            // Even when no top-level path lies on such a mount, one may be mounted below it:
            // "/data" is local while "/data/scratch" is not. One such find is enough to turn the
            // verdict into 2.
            for (size_t i = 0; i < tops.size(); ++i) {
                const std::string p = tops[i].empty() ? std::string("/") : tops[i];
                bool found = false;
                for (const ZbMntTab::Entry& m : mounts)
                    if (FsrPath::IsAncestorOf(p, m.mountPoint) || FsrPath::IsSamePathAs(p, m.mountPoint))
                        found = true;
                FSR_LOG(0, texts.contains, static_cast<int>(i), p.c_str(), found ? "" : "does not ");
                if (found) {
                    if (texts.containsFound)
                        FSR_LOG(0, "%s", texts.containsFound);
                    verdict = 2;
                    break;
                }
            }
        }
        verdictDone = true;
    }
    if (verdict == 1)
        return true;
    if (verdict == 0)
        return false;
    // Verdict 2 is the mixed case, where only the item's own path can decide.
    return onMount(mounts, path);
}

static bool pathOnMount(const std::vector<ZbMntTab::Entry>& mounts, const std::string& path)
{
    for (const ZbMntTab::Entry& m : mounts)
        if (FsrPath::IsAncestorOf(m.mountPoint, path) || FsrPath::IsSamePathAs(m.mountPoint, path))
            return true;
    return false;
}

bool FsRestoreUnixObjectsFactory::CheckIfDestinationPathIsInLustre(const std::string& path)
{
    // The filtered list is built once from the shared table; only the exact type "lustre" is
    // taken.
    if (!_lustreMountsListed) {
        getLogicalVolumeList();
        _lustreMounts.clear();
        for (const ZbMntTab::Entry& e : _mountEntries)
            if (e.fsType == "lustre")
                _lustreMounts.push_back(e);
        _lustreMountsListed = true;
    }
    return answerMountQuestion(*this, _lustreMounts, path, _destDirLustreChecked, _destDirInLustre,
                               _lustreVerdictDone, _lustreVerdict, kLustreTexts, _session, _topLevelDestPaths,
                               pathOnMount);
}

bool FsRestoreUnixObjectsFactory::CheckIfDestinationPathIsNFS(const std::string& path)
{
    // _autoMountedDest is -1 until the session has been asked, then 0 or 1 for the rest of the
    // job.
    if (_autoMountedDest == -1) {
        if (_session != nullptr && _session->ShouldAutoMountAnyShare()) {
            FSR_LOG(0, "ignoreChownErrors because restoring to automounted NFS directories");
            _autoMountedDest = 1;
        } else {
            _autoMountedDest = 0;
        }
    }
    // For automounted shares every path counts as NFS, before the mount table or file mapping is
    // considered.
    if (_autoMountedDest == 1)
        return true;
    if (!_nfsMountsListed) {
        getLogicalVolumeList();
        _nfsMounts.clear();
        for (const ZbMntTab::Entry& e : _mountEntries) {
            // Matching the first three letters takes "nfs4" as well as "nfs".
            if (e.fsType.size() >= 3 && e.fsType.compare(0, 3, "nfs") == 0) {
                FSR_LOG(3, "NFS mount: device [%s] dir [%s] fstype [%s]", e.device.c_str(), e.mountPoint.c_str(),
                        e.fsType.c_str());
                _nfsMounts.push_back(e);
            }
        }
        _nfsMountsListed = true;
    }
    return answerMountQuestion(*this, _nfsMounts, path, _destDirNfsChecked, _destDirInNfs, _nfsVerdictDone,
                               _nfsVerdict, kNfsTexts, _session, _topLevelDestPaths, pathOnMount);
}
