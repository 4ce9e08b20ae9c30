#pragma once
// Names the files of an Oracle backup: the name in their header is encoded,
// and the Oracle name decoder (platform/apps/OraDBInfo.h) gives the real one.
#include "objects/DakRestoreHandler.h"
#include "platform/apps/OraDBInfo.h"

class EvEvent;

class OracleRestoreHandler : public DakRestoreHandler {
public:
    explicit OracleRestoreHandler(EvEvent* event);
    ~OracleRestoreHandler() override;

    bool fromString(const KJFileHeader& header) override;
    long long& writeToDataHandler(const int& handle, void** buffer, long long& length) override;
    int finalizeData(const int& handle, void** buffer, long long& length) override;
    const std::string& getActualFileName() override { return _element.name; }
    int getType() override { return 2; }

private:
    OraElement _element;
    EvEvent* _event = nullptr;
};
