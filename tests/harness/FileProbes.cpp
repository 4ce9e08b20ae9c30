/*
 * Reads ACLs, data extents and path depth so that tests can compare them, and makes repeatable
 * test bytes. PlantedTmpOverrides creates files in /tmp and remembers in m_ours which ones it
 * made, so its destructor removes just those.
 */
#include "harness/FileProbes.h"

#include <fcntl.h>
#include <unistd.h>

#include <acl/libacl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <random>

namespace fsrtest {

std::string AclText(const std::string& path, acl_type_t type)
{
    acl_t acl = acl_get_file(path.c_str(), type);
    if (acl == nullptr)
        return "";
    // For mode 0644 without further entries the access ACL reads
    // "user::rw-,group::r--,other::r--".
    char* text = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
    std::string out = text ? text : "";
    acl_free(text);
    acl_free(acl);
    return out;
}

bool SetAclFromText(const std::string& path, acl_type_t type, const std::string& text)
{
    acl_t acl = acl_from_text(text.c_str());
    if (acl == nullptr)
        return false;
    const int rc = acl_set_file(path.c_str(), type, acl);
    // Saved because acl_free may change errno, which the caller reads after false.
    const int err = errno;
    acl_free(acl);
    errno = err;
    return rc == 0;
}

std::vector<std::pair<uint64_t, uint64_t>> DataRanges(const std::string& path)
{
    std::vector<std::pair<uint64_t, uint64_t>> out;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return out;
    off_t end = ::lseek(fd, 0, SEEK_END);
    off_t pos = 0;
    while (pos < end) {
        off_t d = ::lseek(fd, pos, SEEK_DATA);
        // SEEK_DATA fails when only a hole is left up to the end, which finishes the list.
        if (d < 0)
            break;
        off_t h = ::lseek(fd, d, SEEK_HOLE);
        if (h < 0)
            h = end;
        // With 4 KiB blocks, a 12 KiB file whose first 8 KiB are a hole gives the single pair
        // (8192, 12288).
        out.emplace_back(static_cast<uint64_t>(d), static_cast<uint64_t>(h));
        pos = h;
    }
    ::close(fd);
    return out;
}

int PathComponents(const std::string& path)
{
    int n = 0;
    // A component is counted at its first character, so "/a//b/" gives 2 and "/" gives 0.
    for (size_t i = 0; i < path.size(); ++i)
        if (path[i] != '/' && (i == 0 || path[i - 1] == '/'))
            ++n;
    return n;
}

std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

PlantedTmpOverrides::PlantedTmpOverrides()
{
    for (const char* name : {"MBRFlag", "ObjectDiffFlag", "TargetASP"}) {
        const std::string p = std::string("/tmp/") + name;
        // O_EXCL refuses a name that exists, even as a symbolic link.
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            continue;  // one stood before: not ours to remove
        static const char text[] = "FROM-TMP\n";
        const bool written = ::write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
        ::close(fd);
        // Noted before the write is judged, so a half-written file is removed too.
        m_ours.push_back(p);
        if (!written)
            ADD_FAILURE() << "could not plant " << p;
    }
}

PlantedTmpOverrides::~PlantedTmpOverrides()
{
    for (const std::string& p : m_ours)
        ::unlink(p.c_str());
}

}  // namespace fsrtest
