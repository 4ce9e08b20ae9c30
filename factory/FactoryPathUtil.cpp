/*
 * Splits, compares and joins paths purely as text, without asking the file system, so links are
 * not followed and "." or ".." are not folded. The comparisons work on components, which makes
 * repeated and trailing separators irrelevant. Splitting loses the leading '/', so they compare it
 * separately to keep "/a" and "a" apart.
 */
#include "factory/FactoryPathUtil.h"

namespace FsrPath {

std::string TrimRight(const std::string& text, char ch)
{
    size_t n = text.size();
    while (n > 0 && text[n - 1] == ch)
        --n;
    return text.substr(0, n);
}

std::string TrimRightSegment(const std::string& text, char ch)
{
    const size_t pos = text.rfind(ch);
    if (pos == std::string::npos)
        return text;
    return text.substr(0, pos);
}

std::vector<std::string> Components(const std::string& path, char sep)
{
    std::vector<std::string_view> views;
    ComponentViews(path, views, sep);
    return std::vector<std::string>(views.begin(), views.end());
}

// The views point into the caller's characters and must not outlive them.
void ComponentViews(std::string_view path, std::vector<std::string_view>& out, char sep)
{
    out.clear();
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find(sep, i);
        if (j == std::string_view::npos)
            j = path.size();
        // Neighbouring separators give j == i and no component, so "/a//b/" yields "a" and "b".
        if (j > i)
            out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
}

bool HasDotDot(const std::string& path, char sep)
{
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find(sep, i);
        if (j == std::string::npos)
            j = path.size();
        // The length is tested first, which keeps path[i + 1] in range and lets names such as
        // "..." or "a..b" pass.
        if (j - i == 2 && path[i] == '.' && path[i + 1] == '.')
            return true;
        i = j + 1;
    }
    return false;
}

bool SplitParentPath(const std::string& path, std::string& parent, std::string& name)
{
    const std::string p = TrimRight(path, '/');
    const size_t pos = p.rfind('/');
    if (pos == std::string::npos || pos + 1 >= p.size())
        return false;
    name = p.substr(pos + 1);
    // For "/a/b/" the trimmed text is "/a/b" and the parent "/a". For "/a" the separator is at 0,
    // and the root is returned instead of an empty parent.
    parent = pos == 0 ? std::string("/") : p.substr(0, pos);
    return true;
}

bool IsAncestorOf(const std::string& ancestor, const std::string& path)
{
    if (ancestor.empty() || path.empty() || (ancestor[0] == '/') != (path[0] == '/'))
        return false;
    const std::vector<std::string> a = Components(ancestor);
    const std::vector<std::string> p = Components(path);
    // Equal counts are refused because a path is not its own ancestor. "/" has no components, so
    // against "/x" the loop below does nothing and the answer is true.
    if (a.size() >= p.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != p[i])
            return false;
    return true;
}

bool IsSamePathAs(const std::string& a, const std::string& b)
{
    if (a.empty() || b.empty())
        return a == b;
    if ((a[0] == '/') != (b[0] == '/'))
        return false;
    return Components(a) == Components(b);
}

std::string Append(const std::string& a, const std::string& b)
{
    // Empty sides are returned early because no separator is wanted then, and because back() and
    // front() need a non-empty string.
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    const bool aSlash = a.back() == '/';
    const bool bSlash = b.front() == '/';
    if (aSlash && bSlash)
        return a + b.substr(1);
    if (aSlash || bSlash)
        return a + b;
    return a + "/" + b;
}

} // namespace FsrPath
