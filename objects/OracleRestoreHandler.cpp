/*
 * Turns the encoded name in an item's header into its real name through the Oracle decoder. Data
 * passes through untouched: the write step hands back the length it was given.
 */
#include "objects/OracleRestoreHandler.h"

#include <cstring>

OracleRestoreHandler::OracleRestoreHandler(EvEvent* event) : _event(event) {}

OracleRestoreHandler::~OracleRestoreHandler() = default;

bool OracleRestoreHandler::fromString(const KJFileHeader& header)
{
    _element = OraElement();
    std::unique_ptr<OraDBInfo> info = CreateOraDBInfo();
    if (info == nullptr)
        return false;
    // The field may be full without a closing NUL.
    const std::string name(header.h_filename, strnlen(header.h_filename, sizeof header.h_filename));
    _element = info->createOraElement(name, 0, 1, 0);
    return !_element.name.empty();
}

long long& OracleRestoreHandler::writeToDataHandler(const int&, void**, long long& length)
{
    return length;
}

int OracleRestoreHandler::finalizeData(const int&, void**, long long&)
{
    return 0;
}
