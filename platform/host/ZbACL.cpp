/*
 * Converts POSIX ACLs between libacl's form and a line-based text, and applies them to open files.
 * A load parses the text into an access ACL and an optional default ACL, which the helper owns
 * until the next load or its destruction; the set calls then write them through the descriptor's
 * /proc name. Reading works the other way and needs no helper. Failures are kept as an errno, with
 * a text added for payloads that do not parse. The support flag and option bits are shared by the
 * whole process.
 */
#include "platform/host/ZbACL.h"
#include "platform/host/ZbDirHandle.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace ZbACL {

namespace {
std::atomic<bool> g_supported{true};
// Read when a default ACL is about to be applied, so a change also affects helpers that are
// already loaded.
std::atomic<unsigned> g_options{0};

const char kMagic[] = "FSRACL1\n";

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string aclText(acl_t acl)
{
    // Numeric ids keep the text independent of the user and group names known to this system.
    char* text = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
    if (text == nullptr)
        return std::string();
    std::string out(text);
    acl_free(text);
    return out;
}
}  // namespace

Helper::~Helper() { release(); }

void Helper::release()
{
    if (m_access)
        acl_free(static_cast<acl_t>(m_access));
    if (m_default)
        acl_free(static_cast<acl_t>(m_default));
    // Cleared so that a second release, from a reload or the destructor, frees nothing twice.
    m_access = nullptr;
    m_default = nullptr;
}

std::shared_ptr<Helper> Helper::getInstance(int type) { return std::shared_ptr<Helper>(new Helper(type)); }
bool Helper::isAclSupported() { return g_supported.load(); }
void Helper::setAclSupportedForTesting(bool supported) { g_supported = supported; }
unsigned Helper::GetOptions() { return g_options.load(); }
void Helper::SetOptions(unsigned options) { g_options = options; }

std::string Helper::getLastError() const
{
    // The parse reason wins over the errno, which would only say EINVAL.
    if (!m_lastText.empty())
        return m_lastText;
    return m_lastErrno ? std::strerror(m_lastErrno) : "";
}

// Parses line by line into the two slots. Any failure drops what was already loaded, so a helper
// never keeps half a payload.
int Helper::fromNetworkBuffer(const void* data, size_t length, uint64_t)
{
    release();
    m_lastText.clear();
    const char* p = static_cast<const char*>(data);
    auto fail = [this](const char* why) {
        release();
        m_lastErrno = EINVAL;
        m_lastText = why;
        return EINVAL;
    };
    // The array's terminator is not part of the format, so 8 bytes are compared, not 9. A payload
    // of just those 8 bytes passes here but fails below for want of an access line.
    if (p == nullptr || length < sizeof kMagic - 1 || std::memcmp(p, kMagic, sizeof kMagic - 1) != 0)
        return fail("not a portable ACL");
    std::string text(p + sizeof kMagic - 1, length - (sizeof kMagic - 1));
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            return fail("unterminated ACL line");
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        void** slot = nullptr;
        std::string entries;
        if (line.compare(0, 7, "access=") == 0) {
            slot = &m_access;
            entries = line.substr(7);
        } else if (line.compare(0, 8, "default=") == 0) {
            slot = &m_default;
            entries = line.substr(8);
        } else {
            return fail("unknown ACL line");
        }
        if (*slot != nullptr)
            return fail("repeated ACL line");
        acl_t acl = acl_from_text(entries.c_str());
        if (acl == nullptr)
            return fail("ACL entries do not parse");
        *slot = acl;
        // Checked after the slot has taken ownership, so that the release on failure frees this
        // ACL too.
        if (acl_valid(acl) != 0)
            return fail("ACL is not valid");
    }
    if (m_access == nullptr)
        return fail("no access ACL");
    m_lastErrno = 0;
    return 0;
}

std::string Helper::toNetworkText(int fd, bool isDirectory)
{
    acl_t access = acl_get_fd(fd);
    if (access == nullptr)
        return std::string();
    std::string out;
    // 1 means entries beyond the mode bits; a plain ACL is left out, as the mode already says it
    // all.
    if (acl_equiv_mode(access, nullptr) == 1) {
        out = std::string(kMagic) + "access=" + aclText(access) + "\n";
    }
    acl_free(access);
    if (isDirectory) {
        acl_t def = acl_get_file(procPath(fd).c_str(), ACL_TYPE_DEFAULT);
        if (def != nullptr) {
            if (acl_entries(def) > 0) {
                // A directory can have a plain access ACL and still a default one. The access line
                // is written even then, because loading refuses a text without it.
                if (out.empty()) {
                    acl_t again = acl_get_fd(fd);
                    out = std::string(kMagic) + "access=" + aclText(again) + "\n";
                    acl_free(again);
                }
                out += "default=" + aclText(def) + "\n";
            }
            acl_free(def);
        }
    }
    return out;
}

int Helper::setByDescriptor(int fd, bool isDirectory, bool withDefault)
{
    m_lastText.clear();
    m_lastErrno = 0;
    if (m_access == nullptr) {
        m_lastErrno = EINVAL;
        return -1;
    }
    // The /proc name works for every descriptor, also one opened without
    // access to the data (devices, FIFOs), and never follows a link.
    if (acl_set_file(procPath(fd).c_str(), ACL_TYPE_ACCESS, static_cast<acl_t>(m_access)) != 0) {
        m_lastErrno = errno;
        return -1;
    }
    // The access ACL is already in place here, so -1 from the default step does not mean the file
    // is unchanged.
    return isDirectory && withDefault ? setDefaultByDescriptor(fd) : 0;
}

int Helper::setDefaultByDescriptor(int fd)
{
    m_lastText.clear();
    m_lastErrno = 0;
    if (!setsDefault())
        return 0;
    // Writers that made files here without looking at them learn that
    // what they assumed of the directory may no longer hold.
    const std::string name = procPath(fd);
    const int rc = ZbDirHandle::whileChangingDirectory(
        [&] { return acl_set_file(name.c_str(), ACL_TYPE_DEFAULT, static_cast<acl_t>(m_default)); });
    if (rc != 0) {
        // Still the errno of acl_set_file: the wrapper restores it after raising the generation.
        m_lastErrno = errno;
        return -1;
    }
    return 0;
}

int Helper::isFailureAnError() const
{
    return (m_lastErrno == EOPNOTSUPP || m_lastErrno == ENOTSUP) ? 0 : 1;
}

int Helper::isExtended() const
{
    if (m_access == nullptr)
        return 0;
    // An error from libacl (-1) counts as not extended.
    return acl_equiv_mode(static_cast<acl_t>(m_access), nullptr) == 1 ? 1 : 0;
}

long Helper::getXattr(int fd, const std::string& path, const char* name, void* buffer, size_t size)
{
    // With a size of 0 the calls return the value's length and leave the buffer alone.
    ssize_t n = fd >= 0 ? ::fgetxattr(fd, name, buffer, size) : ::lgetxattr(path.c_str(), name, buffer, size);
    if (n < 0)
        m_lastErrno = errno;
    return static_cast<long>(n);
}

}  // namespace ZbACL
