/*
 * Looks up other clients in a JSON directory file. Each ZBClient constructor reads and checks the
 * whole file through find, copies out the first matching record and sets a status. The getters
 * then answer from that record without opening the file again, so an object does not notice later
 * changes to the directory. A missing file is told apart from an unusable one, since
 * isReferenceCopyClient still answers in the first case. getClientId may also answer from this
 * machine's own settings.
 */
#include "platform/apps/ZBClient.h"

#include "platform/messaging/DemangleHostName.h"
#include "platform/records/LogWriter.h"
#include "platform/records/OwnJson.h"
#include "platform/records/ZBPlatformInfo.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

using json = nlohmann::json;

namespace {

// Far more than any installation's client list; a larger file is refused
// rather than read into memory.
constexpr off_t kMaxDirectoryBytes = 16 << 20;

// Reads the file into `text` once it passes the checks. They are made on the open descriptor and
// not on the path, so the file examined is the one read even if the name is replaced meanwhile. A
// failed read can leave part of the file in `text`, so callers must go by the returned error.
CYbError readTrustedFile(const std::string& path, std::string& text)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO; the
    // regular-file check below then refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Cannot open the client directory [%s]", path.c_str());
    struct stat st;
    CYbError err;
    if (::fstat(fd, &st) != 0)
        err = FXErrorUtil::ErrorErrNo(FXLOC, errno, "Cannot examine the client directory [%s]", path.c_str());
    else if (!S_ISREG(st.st_mode))
        err = FXErrorUtil::ErrorInt(FXLOC, EINVAL, "The client directory [%s] is not a regular file", path.c_str());
    else if (st.st_uid != 0)
        err = FXErrorUtil::ErrorInt(FXLOC, EPERM, "The client directory [%s] is not owned by root", path.c_str());
    else if (st.st_mode & S_IWOTH)
        err = FXErrorUtil::ErrorInt(FXLOC, EPERM, "The client directory [%s] is writable by others", path.c_str());
    else if (st.st_size > kMaxDirectoryBytes)
        err = FXErrorUtil::ErrorInt(FXLOC, EFBIG, "The client directory [%s] is too large", path.c_str());
    if (err.IsError()) {
        ::close(fd);
        return err;
    }
    text.clear();
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = FXErrorUtil::ErrorErrNo(FXLOC, errno, "Cannot read the client directory [%s]", path.c_str());
            break;
        }
        if (n == 0)
            break;
        text.append(block, static_cast<size_t>(n));
        // The size is checked again because the file may have grown since fstat. The limit is 16
        // << 20, or 16777216 bytes; a file of exactly that size is still accepted.
        if (text.size() > static_cast<size_t>(kMaxDirectoryBytes)) {
            err = FXErrorUtil::ErrorInt(FXLOC, EFBIG, "The client directory [%s] is too large", path.c_str());
            break;
        }
    }
    ::close(fd);
    return err;
}

// Returns false only when the field is present with the wrong type, a JSON null included. An
// absent field counts as fine and leaves `out` at the record's default. `contains` must come
// first, because indexing a const json object with a missing key is undefined.
bool textField(const json& entry, const char* key, std::string& out)
{
    if (!entry.contains(key))
        return true;
    if (!entry[key].is_string())
        return false;
    out = entry[key].get<std::string>();
    return true;
}

// Follows the same rule as textField; a number such as 1 is not taken for true.
bool flagField(const json& entry, const char* key, bool& out)
{
    if (!entry.contains(key))
        return true;
    if (!entry[key].is_boolean())
        return false;
    out = entry[key].get<bool>();
    return true;
}

bool matchName(const ZbClientRecord& r, const std::string& text, int64_t) { return r.name == text; }
// A record without a GUID has an empty one, which must not match an empty search text.
bool matchGuid(const ZbClientRecord& r, const std::string& text, int64_t) { return !r.guid.empty() && r.guid == text; }
bool matchId(const ZbClientRecord& r, const std::string&, int64_t id) { return r.id == id; }

}  // namespace

// The setting wins when it is present and not empty. For the default, a base directory of "/" is
// dropped to an empty text, giving "/clients.json" and not "//clients.json".
std::string ZbClientDirectory::path()
{
    std::string file;
    if (ZBPlatformInfo::getString("Base", "sClientDirectory", file) && !file.empty())
        return file;
    const std::string base = ZBPI_Base::getBaseDirectory();
    return (base == "/" ? std::string() : base) + "/clients.json";
}

// All or nothing: one bad entry empties `out` and fails the load, so a caller does not work with
// part of the list. An empty "clients" array is valid and gives an empty result.
CYbError ZbClientDirectory::load(std::vector<ZbClientRecord>& out)
{
    out.clear();
    const std::string file = path();
    std::string text;
    CYbError err = readTrustedFile(file, text);
    if (err.IsError())
        return err;
    json doc;
    std::string problem;
    if (!FsrParseOwnJson(text, doc, problem))
        return FXErrorUtil::ErrorInt(FXLOC, EINVAL, "The client directory [%s] %s", file.c_str(), problem.c_str());
    if (!doc.is_object() || !doc.contains("clients") || !doc["clients"].is_array())
        return FXErrorUtil::ErrorInt(FXLOC, EINVAL, "The client directory [%s] has no \"clients\" list",
                                     file.c_str());
    const json& clients = doc["clients"];
    for (size_t i = 0; i < clients.size(); ++i) {
        const json& c = clients[i];
        ZbClientRecord r;
        std::string problem;
        const std::string where = "clients[" + std::to_string(i) + "].";
        // Integers are taken first because their errors can name the exact field, such as
        // "clients[2].id". An entry that is not an object skips this step and is refused by the
        // shape check below.
        if (c.is_object() && (!c.contains("id") || !FsrTakeJsonInteger(c, "id", r.id, problem, where) ||
                              !FsrTakeJsonInteger(c, "osId", r.osId, problem, where))) {
            out.clear();
            // When "id" is absent no integer was parsed and `problem` is still empty, so the text
            // is made here.
            if (problem.empty())
                problem = "field \"" + where + "id\" is missing";
            return FXErrorUtil::ErrorInt(FXLOC, EINVAL, "The client directory [%s]: %s", file.c_str(),
                                         problem.c_str());
        }
        // is_object comes first and stops the chain, since the field helpers index the entry by
        // key.
        bool ok = c.is_object() && textField(c, "name", r.name) && textField(c, "guid", r.guid) &&
             textField(c, "shortName", r.shortName) && textField(c, "celerraCifsPath", r.celerraCifsPath) &&
             textField(c, "networkHostName", r.networkHostName) && flagField(c, "nas", r.nas) &&
             flagField(c, "referenceCopy", r.referenceCopy) &&
             flagField(c, "personalWorkstation", r.personalWorkstation);
        if (!ok) {
            out.clear();
            return FXErrorUtil::ErrorInt(FXLOC, EINVAL, "The client directory [%s]: entry clients[%zu] is malformed",
                                         file.c_str(), i);
        }
        out.push_back(std::move(r));
    }
    return CYbError::Success();
}

// The two unnamed parameters have no effect on the lookup.
ZBClient::ZBClient(const std::string& clientName, bool, int) : m_key(clientName) { find(matchName, clientName, 0); }

// For a GUID m_key stays empty, so getClientId does not compare the GUID with this machine's
// client name.
ZBClient::ZBClient(const std::string& key, int nameType, int, void*)
    : m_key(nameType == kByGuid ? std::string() : key)
{
    find(nameType == kByGuid ? matchGuid : matchName, key, 0);
}

// m_key stays empty here too, so getClientId answers only from the record found.
ZBClient::ZBClient(int64_t clientId) { find(matchId, std::string(), clientId); }

// Runs once, from the constructor, and sets m_status on every path. `match` sees both `text` and
// `id` and uses the one it needs; when several records match, the first in the file wins.
void ZBClient::find(bool (*match)(const ZbClientRecord&, const std::string&, int64_t), const std::string& text,
                    int64_t id)
{
    std::vector<ZbClientRecord> clients;
    CYbError err = ZbClientDirectory::load(clients);
    if (err.IsError()) {
        // An installation without other clients has no directory at all;
        // one that is there but cannot be used is an error.
        m_noDirectory = FXErrorUtil::IsErrNo(err, ENOENT);
        FSR_LOG(m_noDirectory ? 2 : -1, "%s", err.AsString(eErrorOutputOneLine).c_str());
        // Both cases get the same status; only m_noDirectory keeps them apart.
        m_status = ZBCLIENT_NO_DIRECTORY;
        return;
    }
    for (ZbClientRecord& r : clients) {
        if (match(r, text, id)) {
            // The list is local to this call, so the record can be moved out of it.
            m_record = std::move(r);
            m_status = ZBCLIENT_OK;
            return;
        }
    }
    m_status = ZBCLIENT_NOT_FOUND;
}

int ZBClient::isReferenceCopyClient(bool& isRefCopy, void*) const
{
    // Without other clients none is a reference-copy source.
    if (m_noDirectory) {
        isRefCopy = false;
        return 0;
    }
    return answer(isRefCopy, m_record.referenceCopy);
}
int ZBClient::getShortName(std::string& name, void*) const { return answer(name, m_record.shortName); }
int ZBClient::getOperatingSystemId(int32_t& osId) const { return answer(osId, m_record.osId); }
int ZBClient::isNASClient(bool& nas) const { return answer(nas, m_record.nas); }
int ZBClient::getNetworkHostName(std::string& host) const { return answer(host, m_record.networkHostName); }
// Falls back to the client name when no network host name is recorded. `mangled` is left as it was
// when the client was not found.
int ZBClient::getNetworkHostnameMangled(std::string& mangled, void*) const
{
    if (m_status != ZBCLIENT_OK)
        return m_status;
    const std::string& address = m_record.networkHostName.empty() ? m_record.name : m_record.networkHostName;
    mangled = MangleHostName(address, m_record.name, 0, 0);
    return ZBCLIENT_OK;
}

// The own name is tried before m_status is looked at, so this machine gets its id even when the
// directory is missing or does not list it. Every failure gives -1, also where status() is
// ZBCLIENT_NOT_FOUND (-2), so the result does not tell the reason.
int ZBClient::getClientId(uint64_t& id, void*) const
{
    const char* self = ZBPI_Focus::getFocusClientName();
    unsigned long own = 0;
    if (self != nullptr && !m_key.empty() && m_key == self && ZBPlatformInfo::getNumber("Base", "nClientId", own)) {
        id = own;
        return 0;
    }
    // A negative id must be refused before the cast, which would turn -1 into the largest unsigned
    // value.
    if (m_status != ZBCLIENT_OK || m_record.id < 0)
        return -1;
    id = static_cast<uint64_t>(m_record.id);
    return 0;
}

ApplicationTypeFS::ApplicationTypeFS(int64_t clientId, int) : m_client(clientId) {}

// Uses ZBClient's private answer, which is why that class names this one a friend; `path` changes
// only when the client was found.
int ApplicationTypeFS::getCeleraCIFSpath(std::string& path) const
{
    return m_client.answer(path, m_client.record().celerraCifsPath);
}
