#pragma once
// The client directory: what the job needs to know of other clients (the
// machine a backup came from, the client of a GUID). It is one JSON file,
// named by the setting "Base"/"sClientDirectory" (default
// <base>/clients.json):
//
//   { "clients": [ { "id": 12, "name": "host1", "guid": "5c1f...-...",
//                    "shortName": "h1", "osId": 29, "nas": false,
//                    "referenceCopy": false, "celerraCifsPath": "",
//                    "networkHostName": "host1.example",
//                    "personalWorkstation": false } ] }
//
// Only "id" is required; a missing text is empty, a missing flag false, a
// missing "osId" 0. The file decides where restored data goes, so it is
// trusted only when it is a regular file owned by root that others cannot
// write; it is opened without following a link. A file that breaks these
// rules, or an entry of the wrong shape, makes every lookup fail.
#include "common/YbError.h"

#include <cstdint>
#include <string>
#include <vector>

struct ZbClientRecord {
    int64_t id = 0;
    std::string name;
    std::string guid;
    std::string shortName;
    int32_t osId = 0;
    bool nas = false;
    bool referenceCopy = false;
    std::string celerraCifsPath;
    std::string networkHostName;
    // A laptop or desktop of one person: restored directories from
    // Windows sources are opened to everyone there.
    bool personalWorkstation = false;
};

class ZbClientDirectory {
public:
    // The file the setting names.
    static std::string path();
    // Reads and checks the whole directory.
    static CYbError load(std::vector<ZbClientRecord>& out);
};

// Result codes of the client records: 0 success.
enum : int {
    ZBCLIENT_OK = 0,
    ZBCLIENT_NO_DIRECTORY = -1, // the directory cannot be read or is not trusted
    ZBCLIENT_NOT_FOUND = -2,    // no client of that name, GUID or id
};

class ZBClient {
public:
    // Name types of the GUID constructor.
    static constexpr int kByGuid = 3;

    // The client of a name.
    ZBClient(const std::string& clientName, bool, int);
    // The client of a GUID (name type 3); any other name type looks the text
    // up as a client name.
    ZBClient(const std::string& key, int nameType, int, void*);
    // The client of an id.
    explicit ZBClient(int64_t clientId);

    // ZBCLIENT_OK when the client was found, otherwise why not.
    int status() const { return m_status; }

    // Also answers (false) where there is no directory at all.
    int isReferenceCopyClient(bool& isRefCopy, void* = nullptr) const;
    int getShortName(std::string& name, void* = nullptr) const;
    int getOperatingSystemId(int32_t& osId) const;
    int isNASClient(bool& nas) const;
    int isPersonalWorkstationEnabled(bool& on) const { return answer(on, m_record.personalWorkstation); }
    int getNetworkHostName(std::string& host) const;
    // The network host name in its mangled form (DemangleHostName.h): the
    // recorded network host name (the client name when none is recorded)
    // and the client name, both numbers 0.
    int getNetworkHostnameMangled(std::string& mangled, void* = nullptr) const;
    // The id of the client. For this machine's own client name the setting
    // "Base"/"nClientId" answers first, since the directory lists other
    // clients; -1 when neither knows the id.
    int getClientId(uint64_t& id, void* = nullptr) const;
    // The whole record; meaningful only when status() is ZBCLIENT_OK.
    const ZbClientRecord& record() const { return m_record; }

private:
    friend class ApplicationTypeFS;
    // Hands a field out when the client was found; the output is left as
    // it was otherwise.
    template <typename T>
    int answer(T& out, const T& field) const
    {
        if (m_status == ZBCLIENT_OK)
            out = field;
        return m_status;
    }
    void find(bool (*match)(const ZbClientRecord&, const std::string&, int64_t), const std::string& text,
              int64_t id);
    ZbClientRecord m_record;
    int m_status = ZBCLIENT_NOT_FOUND;
    // There is no directory at all: an installation without other clients.
    bool m_noDirectory = false;
    std::string m_key;  // the client name asked for; empty for a GUID or an id
};

// The file-system application of a client.
class ApplicationTypeFS {
public:
    ApplicationTypeFS(int64_t clientId, int appType);
    int status() const { return m_client.status(); }
    // The Celerra CIFS path of the client; empty when it has none.
    int getCeleraCIFSpath(std::string& path) const;

private:
    ZBClient m_client;
};
