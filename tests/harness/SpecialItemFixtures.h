#pragma once
// Fixtures of the special item forms, written independently of the engine's
// own code: client-file record framing and a stand-in Oracle name decoder.
#include "platform/apps/OraDBInfo.h"

#include <string>
#include <vector>

namespace fsrtest {

// Records framed as an OpenVMS item's data carries them: a 16-bit
// big-endian length, then the bytes.
inline std::string FrameClientRecords(const std::vector<std::string>& records)
{
    std::string out;
    for (const std::string& r : records) {
        out.push_back(static_cast<char>(r.size() >> 8));
        out.push_back(static_cast<char>(r.size() & 0xff));
        out += r;
    }
    return out;
}

// Decodes "ENC:<name>" to <name> and "LONG:" to a name of 1,101 bytes;
// anything else does not decode.
class PrefixOraDecoder : public OraDBInfo {
public:
    OraElement createOraElement(const std::string& name, int, int, int) override
    {
        OraElement e;
        if (name.rfind("ENC:", 0) == 0)
            e.name = name.substr(4);
        else if (name == "LONG:")
            e.name = "/" + std::string(1100, 'n');
        return e;
    }
};

}  // namespace fsrtest
