#pragma once
// The Oracle agent's name decoding as the engine sees it.
//
// Files of an Oracle backup carry an encoded name; the agent's library turns
// it into the element the file restores to, whose first field is the name.
// That library belongs to the Oracle agent, which this client does not
// have: no decoder is installed by default, so Oracle items fail one by
// one. Another decoder is installed with SetOraDBInfoMaker (tests install
// one).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// One element of an Oracle backup: the name to restore to, then the
// library's numbers.
struct OraElement {
    std::string name;
    int32_t fileNumber = 0;
    int32_t blockSize = 0;
    int32_t diskGroup = -1;
    int32_t disk = -1;
    int64_t size = 0;
    int64_t offset = 0;
    int32_t kind = 0;
    int32_t version = 2;
};

class OraDBInfo {
public:
    virtual ~OraDBInfo() = default;
    // The element a backed-up name stands for; an empty name when the
    // backed-up name cannot be decoded.
    virtual OraElement createOraElement(const std::string& backedUpName, int a, int b, int c) = 0;
};

using OraDBInfoMaker = std::function<std::unique_ptr<OraDBInfo>()>;

// A fresh decoder, or null when none is installed.
std::unique_ptr<OraDBInfo> CreateOraDBInfo();
// Installs the maker of decoders; an empty one removes it.
void SetOraDBInfoMaker(OraDBInfoMaker maker);
