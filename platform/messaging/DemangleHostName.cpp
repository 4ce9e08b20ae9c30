/*
 * Splits a host name joined with '*' into its four parts and builds such a name from them.
 */
#include "platform/messaging/DemangleHostName.h"

#include <charconv>
#include <vector>

namespace {

// The number must fill the whole text: "12" passes, "12x" and values too large for int fail.
bool parseInt(const std::string& text, int& out)
{
    if (text.empty())
        return false;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

} // namespace

bool DemangleHostName(const std::string& mangled, std::string& address, std::string& hostName, int& first,
                      int& second)
{
    address = mangled;
    hostName = mangled;
    first = 0;
    second = 0;
    if (mangled.find('*') == std::string::npos)
        return true;

    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t star = mangled.find('*', start);
        // For the last field star is npos, and substr() cuts the huge count down to the rest of
        // the text.
        fields.push_back(mangled.substr(start, star - start));
        if (star == std::string::npos)
            break;
        start = star + 1;
    }
    int a = 0;
    int b = 0;
    // Numbers are parsed into locals, so a failure leaves the plain-name outputs set above.
    if (fields.size() != 4 || fields[0].empty() || !parseInt(fields[2], a) || !parseInt(fields[3], b))
        return false;
    address = fields[0];
    // An empty host field falls back to the address: "a**1*2" gives "a" for both.
    hostName = fields[1].empty() ? fields[0] : fields[1];
    first = a;
    second = b;
    return true;
}

std::string MangleHostName(const std::string& address, const std::string& hostName, int first, int second)
{
    return address + "*" + hostName + "*" + std::to_string(first) + "*" + std::to_string(second);
}
