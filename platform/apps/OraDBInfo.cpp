/*
 * Converts between a colon-separated text and the database, file number, block size and name of an
 * OraElement, and supplies the object that decodes such names. Decoding cuts the text into fields
 * from left to right, checks each one, and fills the element only when all pass. Encoding builds
 * the text and then runs it through the decoder, so the limits are checked in one place. The
 * installed maker is the only shared state, and both functions that touch it hold the same mutex.
 */
#include "platform/apps/OraDBInfo.h"

#include "platform/records/LogWriter.h"

#include <mutex>

namespace {

constexpr const char kPrefix[] = "ORA1:";
// The array's size counts its closing NUL, so 6 - 1 = 5, the offset at which the database field
// starts.
constexpr size_t kPrefixSize = sizeof kPrefix - 1;

std::mutex g_makerLock;
// Returns a reference to the single stored maker, so a caller must hold g_makerLock for as long as
// it uses the reference.
OraDBInfoMaker& maker()
{
    static OraDBInfoMaker m;
    return m;
}

// ':' is not in this set, so a database name that passes cannot shift the fields after it.
bool databaseChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '#';
}

// The field that starts at pos and ends before the next ':'; pos moves past
// that ':'. False when no ':' follows.
bool field(const std::string& text, size_t& pos, std::string& out)
{
    const size_t colon = text.find(':', pos);
    if (colon == std::string::npos)
        return false;
    out = text.substr(pos, colon - pos);
    pos = colon + 1;
    return true;
}

// Plain digits without sign or leading zero, from 1 to max.
bool number(const std::string& text, uint64_t max, uint64_t& out)
{
    // Ten digits are enough for 2147483647 and cannot overflow the 64-bit sum. Refusing a leading
    // '0' also excludes zero itself, and leaves one spelling for each value.
    if (text.empty() || text.size() > 10 || text[0] == '0')
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max)
        return false;
    out = v;
    return true;
}

// An absolute name of components that are neither empty nor "." nor "..",
// free of control bytes; "" when sound, else what is wrong.
std::string nameProblem(const std::string& name)
{
    if (name.empty() || name[0] != '/')
        return "the name to restore to is not absolute";
    // Read as unsigned so that bytes from 0x80 up, as in UTF-8 names, do not turn negative and
    // count as control characters.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f)
            return "the name to restore to holds a control character";
    }
    // Starts after the leading '/'. For "/" or "/a/" the last start equals the name's length,
    // where substr gives an empty component, so both are refused.
    size_t at = 1;
    for (;;) {
        const size_t slash = name.find('/', at);
        const std::string component = name.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (component.empty())
            return "the name to restore to has an empty component";
        if (component == "." || component == "..")
            return "the name to restore to has a \"" + component + "\" component";
        if (slash == std::string::npos)
            return std::string();
        at = slash + 1;
    }
}

// Resets the element on every refusal, so a caller can rely on an empty name; returning false lets
// the decoder refuse in one statement.
bool fail(OraElement& element, std::string& why, const std::string& text)
{
    element = OraElement();
    why = text;
    return false;
}

}  // namespace

bool FsrIsOraDatabaseName(const std::string& database)
{
    if (database.empty() || database.size() > FSR_ORA_DATABASE_MAX)
        return false;
    for (char c : database) {
        if (!databaseChar(c))
            return false;
    }
    return true;
}

bool FsrDecodeOraName(const std::string& encoded, OraElement& element, std::string& why)
{
    element = OraElement();
    if (encoded.size() > FSR_ORA_NAME_MAX)
        return fail(element, why, "longer than " + std::to_string(FSR_ORA_NAME_MAX) + " bytes");
    if (encoded.compare(0, kPrefixSize, kPrefix) != 0)
        return fail(element, why, "it does not begin with \"ORA1:\"");
    size_t pos = kPrefixSize;
    std::string database, fileNumber, blockSize, nameLength;
    // pos carries over from one call to the next. With "ORA1:ORCL:4:8192:9:/u01/a.db" it goes 5,
    // 10, 12, 17, 19, and the 9 bytes from 19 on are the name.
    if (!field(encoded, pos, database) || !field(encoded, pos, fileNumber) || !field(encoded, pos, blockSize) ||
        !field(encoded, pos, nameLength))
        return fail(element, why, "a field is missing");
    if (!FsrIsOraDatabaseName(database))
        return fail(element, why, "the database name is not 1 to 30 characters of A-Z a-z 0-9 _ $ #");
    uint64_t file = 0, block = 0, length = 0;
    if (!number(fileNumber, INT32_MAX, file))
        return fail(element, why, "the file number is not a number from 1 to 2147483647");
    // A power of two shares no bit with the number below it: 8192 & 8191 is 0, while 6000 & 5999
    // is not.
    if (!number(blockSize, FSR_ORA_MAX_BLOCK, block) || block < FSR_ORA_MIN_BLOCK || (block & (block - 1)) != 0)
        return fail(element, why, "the block size is not a power of two from 512 to 65536");
    if (!number(nameLength, FSR_ORA_NAME_MAX, length))
        return fail(element, why, "the name length is not a number from 1 to 1027");
    const std::string name = encoded.substr(pos);
    if (name.size() != length)
        return fail(element, why, "the name to restore to has " + std::to_string(name.size()) +
                                      " bytes where its length says " + std::to_string(length));
    const std::string problem = nameProblem(name);
    if (!problem.empty())
        return fail(element, why, problem);
    // Reached only after every check; the limits above keep both casts within int32_t.
    element.name = name;
    element.database = database;
    element.fileNumber = static_cast<int32_t>(file);
    element.blockSize = static_cast<int32_t>(block);
    why.clear();
    return true;
}

bool FsrEncodeOraName(const OraElement& element, std::string& encoded, std::string& why)
{
    // Whatever is written must read back as the same element: the decoder
    // is the one statement of the rules.
    const std::string text = kPrefix + element.database + ":" + std::to_string(element.fileNumber) + ":" +
                             std::to_string(element.blockSize) + ":" + std::to_string(element.name.size()) + ":" +
                             element.name;
    OraElement back;
    if (!FsrDecodeOraName(text, back, why))
        return false;
    // Decoding alone does not prove a match. Database "A:1:512:13:/x" with file 4, block 512 and
    // name "/y" gives a text that decodes as database "A" and name "/x:4:512:2:/y". encoded is set
    // only past this test.
    if (back.name != element.name || back.database != element.database ||
        back.fileNumber != element.fileNumber || back.blockSize != element.blockSize) {
        why = "it would not read back as written";
        return false;
    }
    encoded = text;
    return true;
}

OraElement FsrOraNameDecoder::createOraElement(const std::string& backedUpName, int, int, int)
{
    OraElement element;
    std::string why;
    // A failure is only logged here; the caller learns of it from the empty name.
    if (!FsrDecodeOraName(backedUpName, element, why))
        FSR_LOG(1, "Oracle name [%s] does not decode: %s", backedUpName.c_str(), why.c_str());
    return element;
}

std::unique_ptr<OraDBInfo> CreateOraDBInfo()
{
    std::lock_guard<std::mutex> lock(g_makerLock);
    // The maker runs with the lock held, so it must not call this function or SetOraDBInfoMaker.
    // Its result is passed on as it is, even when null.
    if (maker())
        return maker()();
    return std::make_unique<FsrOraNameDecoder>();
}

void SetOraDBInfoMaker(OraDBInfoMaker m)
{
    std::lock_guard<std::mutex> lock(g_makerLock);
    maker() = std::move(m);
}
