#pragma once
// Name helpers of the application-type rewrites of file headers.
#include "common/PathText.h"

#include <functional>
#include <string>
#include <vector>

// True when the process runs inside a Linux container.
bool FsrIsLinuxContainer();
// Replaces the container probe (tests); an empty function restores the real one.
void FsrSetLinuxContainerProbe(std::function<bool()> probe);

// Copies name into a header name field of 1,028 bytes; false (field
// untouched) when it does not fit with its terminating NUL.
bool FsrCopyHeaderName(char* field, const std::string& name);
