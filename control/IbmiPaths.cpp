// IBM i library-system paths: /QSYS.LIB holds libraries (*.LIB) and
// objects, libraries hold objects, file objects hold members; an
// independent storage pool has its own library system at /<pool>/QSYS.LIB.
#include "control/FqnRestoreUNIX.h"
#include "session/FqnRestore.h"

#include "common/YbString.h"
#include "platform/records/LogWriter.h"

#include <string>
#include <vector>

namespace {

constexpr char kLibrarySystem[] = "QSYS.LIB";

// Every "/"-separated element, empty ones included: "/a" is "" and "a".
std::vector<std::string> splitElements(const std::string& path)
{
    std::vector<std::string> elements;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        elements.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            return elements;
        start = slash + 1;
    }
}

bool isLibrary(const std::string& element) { return FXString::MatchRightNoCase(element, ".LIB"); }

}  // namespace

bool FqnRestoreUNIX::isValidIASPPath(std::string path)
{
    const std::vector<std::string> e = splitElements(path);
    const bool valid = e.size() > 2 && e[2] == kLibrarySystem;
    FSR_LOG(3, "%s %s", "::isValidIASPPath()", valid ? "true" : "false");
    return valid;
}

bool FqnRestoreUNIX::isValidQSYSPath(std::string path)
{
    const std::vector<std::string> e = splitElements(path);
    const size_t n = e.size();
    FSR_LOG(3, "strPath [%s] elements.size()[%zu]", path.c_str(), n);
    size_t q = 0;
    if (n >= 2 && e[1] == kLibrarySystem) {
        q = 1;
    } else if (n >= 3 && e[2] == kLibrarySystem) {
        q = 2;
    } else {
        FSR_LOG(3, "Not a library path");
        return false;
    }
    FSR_LOG(3, "iQSYSIdx[%d]", static_cast<int>(q));
    if ((n > q + 1 && e[q + 1] == kLibrarySystem) || (n > q + 2 && e[q + 2] == kLibrarySystem)) {
        FSR_LOG(3, "/QSYS.LIB/QSYS.LIB or /IASP/QSYS.LIB/QSYS.LIB or /QSYS.LIB/IASP/QSYS.LIB");
        return false;
    }
    if (n - 1 == q) {
        FSR_LOG(3, "/QSYS.LIB or /IASP/QSYS.LIB");
        return true;
    }
    if (n >= q + 3 && isLibrary(e[q + 1]) && isLibrary(e[q + 2])) {
        FSR_LOG(3, "/QSYS.LIB/ABC.LIB/ABC.LIB or /IASP/QSYS.LIB/ABC.LIB/ABC.LIB");
        return false;
    }
    if (!isLibrary(e[q + 1])) {
        // An object and one member level below it.
        FSR_LOG(3, "QSYS.LIB object ok if %zu <= %d+3", n, static_cast<int>(q));
        return n <= q + 3;
    }
    // A library, an object in it and a member.
    FSR_LOG(3, "*.LIB object ok if %zu <= %d+4", n, static_cast<int>(q));
    return n <= q + 4;
}

std::string FqnRestoreUNIX::stripPathLevlel(std::string path, int level)
{
    const std::vector<std::string> e = splitElements(path);
    std::string result;
    // A negative level compares as a huge one and strips everything.
    if (static_cast<uint64_t>(static_cast<int64_t>(level)) < e.size()) {
        for (size_t i = static_cast<size_t>(level) + 1; i < e.size(); ++i) {
            if (e[i].empty())
                continue;
            if (!result.empty())
                result += '/';
            result += e[i];
        }
    }
    FSR_LOG(3, "%s strResultPath [%s]", "::stripPathLevlel()", result.c_str());
    return result;
}

bool FqnRestore::isValidIASPPath(std::string path) { return m_unix && m_unix->isValidIASPPath(path); }
bool FqnRestore::isValidQSYSPath(std::string path) { return m_unix && m_unix->isValidQSYSPath(path); }
std::string FqnRestore::stripPathLevlel(std::string path, int level)
{
    return m_unix ? m_unix->stripPathLevlel(path, level) : std::string();
}
