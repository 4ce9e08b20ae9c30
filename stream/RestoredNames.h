#pragma once
// Recognition of the photo-library smart-content names that pre-headers carry.
#include <string>

// True for "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/SmartContent/<e1>/%Photo%/...":
// restPath gets the elements other than "%Photo%" joined as "/e1/e3/...",
// isLibraryItem whether there are at least five elements. Other paths leave
// both outputs alone.
bool FsrIsIphotoSmartContent(const std::string& path, std::string& restPath, bool& isLibraryItem);
