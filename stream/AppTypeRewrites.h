#pragma once
// Name helpers of the application-type rewrites of file headers.
#include <functional>
#include <string>
#include <vector>

// True when the process runs inside a Linux container.
bool FsrIsLinuxContainer();
// Replaces the container probe (tests); an empty function restores the real one.
void FsrSetLinuxContainerProbe(std::function<bool()> probe);

// The text split at every "/", empty pieces included: "/a/b" gives "", "a", "b".
std::vector<std::string> FsrSplitPath(const std::string& path);
// The last component ("" for a name ending in "/").
std::string FsrBaseName(const std::string& path);
// a and b joined by exactly one "/"; an empty side gives the other.
std::string FsrAppendPath(const std::string& a, const std::string& b);
// True when some component of the path is "..".
bool FsrHasDotDot(const std::string& path);
// Copies name into a header name field of 1,028 bytes; false (field
// untouched) when it does not fit with its terminating NUL.
bool FsrCopyHeaderName(char* field, const std::string& name);
