#pragma once
// Helpers on path texts: they look at the characters only, never at the file system.
#include <string>
#include <vector>

// The text split at every "/", empty pieces included: "/a/b" gives "", "a", "b".
std::vector<std::string> FsrSplitPath(const std::string& path);
// Everything before the last "/": "/" for a name right below the root, ""
// for a name without any "/".
std::string FsrParentPath(const std::string& path);
// The last component ("" for a name ending in "/").
std::string FsrBaseName(const std::string& path);
// a and b joined by exactly one "/"; an empty side gives the other.
std::string FsrAppendPath(const std::string& a, const std::string& b);
// True when some component of the path is "..".
bool FsrHasDotDot(const std::string& path);
