#pragma once
// The Oracle agent's name decoding as the engine sees it, and our own
// encoding of those names.
//
// Files of an Oracle backup carry an encoded name in their header; the
// decoder turns it into the element the file restores to, whose first field
// is the name. The decoder installed by default reads the encoding below,
// which `fsarchive create --oracle-names` writes; another one can be
// installed with SetOraDBInfoMaker (tests install doubles).
//
// The encoding, one text of at most 1,027 bytes (a header's name field and
// its NUL), five fields after a fixed prefix:
//
//     ORA1:<database>:<file number>:<block size>:<name length>:<name>
//
//   database      1 to 30 characters of A-Z a-z 0-9 _ $ #
//   file number   decimal, 1 to 2147483647
//   block size    decimal, a power of two from 512 to 65536
//   name length   decimal, the number of bytes of <name>, which are all that
//                 follows the fifth ':' (so a name may hold ':')
//   name          the name to restore to: absolute, no byte below 0x20 and
//                 no 0x7f, no empty, "." or ".." component, no "/" at the end
//
// Numbers are plain digits without sign or leading zero. Anything else does
// not decode: the element's name is then empty and the item fails, never
// written under its encoded name. A decoded name is still only a name from
// the stream: it goes through the ordinary naming rules of the restore
// (containment below the destination out of place, no writing through links).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// One element of an Oracle backup: the name to restore to, then the
// library's numbers.
struct OraElement {
    std::string name;
    int32_t fileNumber = 0;
    int32_t blockSize = 0;
    int32_t diskGroup = -1;
    int32_t disk = -1;
    int64_t size = 0;
    int64_t offset = 0;
    int32_t kind = 0;
    int32_t version = 2;
    std::string database;
};

class OraDBInfo {
public:
    virtual ~OraDBInfo() = default;
    // The element a backed-up name stands for; an empty name when the
    // backed-up name cannot be decoded. The three numbers select the agent's
    // reading of the name; our encoding has one reading and ignores them.
    virtual OraElement createOraElement(const std::string& backedUpName, int a, int b, int c) = 0;
};

// The decoder of our encoding, installed by default.
class FsrOraNameDecoder : public OraDBInfo {
public:
    OraElement createOraElement(const std::string& backedUpName, int a, int b, int c) override;
};

// Longest encoded name: a header's name field less its NUL.
constexpr size_t FSR_ORA_NAME_MAX = 1027;
constexpr int32_t FSR_ORA_MIN_BLOCK = 512;
constexpr int32_t FSR_ORA_MAX_BLOCK = 65536;
constexpr size_t FSR_ORA_DATABASE_MAX = 30;

// Decodes an encoded name into element (name, database, file number and
// block size; the rest as constructed). False, with the element's name
// empty and why saying what is wrong, when it does not decode.
bool FsrDecodeOraName(const std::string& encoded, OraElement& element, std::string& why);
// The encoded name of an element's name, database, file number and block
// size; false, with why, when one of them cannot be encoded (the result
// would not decode to the same element, or would not fit a header).
bool FsrEncodeOraName(const OraElement& element, std::string& encoded, std::string& why);
// Whether a database name is one the encoding carries.
bool FsrIsOraDatabaseName(const std::string& database);

using OraDBInfoMaker = std::function<std::unique_ptr<OraDBInfo>()>;

// A fresh decoder: the installed maker's, else ours.
std::unique_ptr<OraDBInfo> CreateOraDBInfo();
// Installs the maker of decoders; an empty one puts ours back.
void SetOraDBInfoMaker(OraDBInfoMaker maker);
