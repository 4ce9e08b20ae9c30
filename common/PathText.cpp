/*
 * Splits, joins and inspects paths purely as text, with "/" as the one separator.
 */
#include "common/PathText.h"

std::vector<std::string> FsrSplitPath(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = path.find('/', start);
        if (at == std::string::npos) {
            // The rest is added even when empty, so "" gives one empty piece and "a/" gives "a"
            // and "".
            parts.push_back(path.substr(start));
            return parts;
        }
        parts.push_back(path.substr(start, at - start));
        start = at + 1;
    }
}

std::string FsrParentPath(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return std::string();
    // For "/a" the slash is at 0, and cutting there would give "" instead of the root.
    return slash == 0 ? std::string(1, '/') : path.substr(0, slash);
}

std::string FsrBaseName(const std::string& path)
{
    size_t at = path.find_last_of('/');
    return at == std::string::npos ? path : path.substr(at + 1);
}

std::string FsrAppendPath(const std::string& a, const std::string& b)
{
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    // "a/" and "/b" would double the slash, so b's is dropped.
    if (a.back() == '/')
        return b.front() == '/' ? a + b.substr(1) : a + b;
    return b.front() == '/' ? a + b : a + "/" + b;
}

bool FsrHasDotDot(const std::string& path)
{
    for (const std::string& c : FsrSplitPath(path)) {
        // Whole pieces are compared, so "a..b" does not match.
        if (c == "..")
            return true;
    }
    return false;
}
