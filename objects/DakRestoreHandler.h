#pragma once
// The restore hook of a database agent: the factory keeps one per item of
// that agent's backup, to name the item and to hear of its end.
#include "common/KJFileHeader.h"

#include <string>

class DakRestoreHandler {
public:
    // The factory deletes handlers through this interface.
    virtual ~DakRestoreHandler() = default;

    // Reads the item's header; false when the item cannot be named.
    virtual bool fromString(const KJFileHeader& header) = 0;
    // The length of the buffer the caller is to write itself.
    virtual long long& writeToDataHandler(const int& handle, void** buffer, long long& length) = 0;
    // Negative for a failure.
    virtual int finalizeData(const int& handle, void** buffer, long long& length) = 0;
    virtual bool finalize(bool success) { return success; }
    virtual const std::string& getActualFileName() = 0;
    virtual int getType() = 0;
};
