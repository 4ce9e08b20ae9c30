/*
 * Writes a pair of paths as one XML element and reads such an element back. Writing escapes each
 * path on its way into a quoted attribute. Reading is a single left-to-right scan with one index,
 * in which the helpers skip white space and names while attribute values are cut out and
 * unescaped. Both values are gathered in a local map and reach the members only after the whole
 * text has passed.
 */
#include "platform/messaging/TMMsg.h"

#include <cstdlib>
#include <map>

namespace {

const char* const kElement = "MapFilePath";
const char* const kSourceAttr = "sourcePath";
const char* const kDestAttr = "destinationPath";

// Escapes both kinds of quote, so the value would fit either quoting. The loop variable must be
// unsigned: with a signed char the bytes of UTF-8 sequences would be negative, pass the test for
// less than 0x20 and be written as references instead of being copied.
void appendEscaped(std::string& out, const std::string& value)
{
    for (unsigned char c : value) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // Line ends and other control characters survive attribute
            // normalisation only as references.
            if (c < 0x20) {
                out += "&#" + std::to_string(static_cast<int>(c)) + ";";
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
}

// Picks the sequence length by range and spreads the bits in groups of six. U+20AC takes the
// three-byte branch and gives E2 82 AC. The caller has already refused 0, surrogates and values
// above 0x10FFFF.
void appendUtf8(std::string& out, unsigned long cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// On false, out may hold the part converted so far, so the caller has to discard it.
bool unescape(const std::string& raw, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // No path holds a NUL; toXml writes one as "&#0;", which is refused
        // below like the raw byte here.
        if (c == '<' || c == '\0')
            return false;
        if (c != '&') {
            out.push_back(c);
            continue;
        }
        const size_t semi = raw.find(';', i);
        if (semi == std::string::npos || semi == i + 1)
            return false;
        const std::string name = raw.substr(i + 1, semi - i - 1);
        if (name == "amp") out.push_back('&');
        else if (name == "lt") out.push_back('<');
        else if (name == "gt") out.push_back('>');
        else if (name == "quot") out.push_back('"');
        else if (name == "apos") out.push_back('\'');
        else if (name[0] == '#') {
            const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
            const std::string digits = name.substr(hex ? 2 : 1);
            // Eight digits reach at most FFFFFFFF, which unsigned long holds, so the range test
            // below sees the real value and not a clamped one.
            if (digits.empty() || digits.size() > 8)
                return false;
            char* end = nullptr;
            const unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
            if (end == nullptr || *end != '\0' || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                return false;
            appendUtf8(out, cp);
        } else {
            return false;
        }
        // The loop's own increment then steps past the semicolon.
        i = semi;
    }
    return true;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void skipSpace(const std::string& t, size_t& i)
{
    while (i < t.size() && isSpace(t[i]))
        ++i;
}

bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':';
}

}  // namespace

namespace TMMsg {

std::string MapFilePath::toXml() const
{
    std::string out = "<";
    out += kElement;
    out += " ";
    out += kSourceAttr;
    out += "=\"";
    appendEscaped(out, m_source);
    out += "\" ";
    out += kDestAttr;
    out += "=\"";
    appendEscaped(out, m_destination);
    out += "\"/>";
    return out;
}

int MapFilePath::fromXml(const std::string& text)
{
    size_t i = 0;
    skipSpace(text, i);
    if (text.compare(i, 5, "<?xml") == 0) {
        const size_t end = text.find("?>", i);
        if (end == std::string::npos)
            return -1;
        // The declaration is skipped without reading its version or encoding.
        i = end + 2;
        skipSpace(text, i);
    }
    if (i >= text.size() || text[i] != '<')
        return -1;
    ++i;
    const size_t nameStart = i;
    while (i < text.size() && isNameChar(text[i]))
        ++i;
    if (text.compare(nameStart, i - nameStart, kElement) != 0 || i - nameStart != std::char_traits<char>::length(kElement))
        return -1;
    std::map<std::string, std::string> attrs;
    for (;;) {
        const size_t before = i;
        skipSpace(text, i);
        if (i >= text.size())
            return -1;
        if (text[i] == '/') {
            if (i + 1 >= text.size() || text[i + 1] != '>')
                return -1;
            i += 2;
            break;
        }
        // Two attributes that touch, as in a="1"b="2", stop here. The test follows the one for the
        // closing slash, so "/>" may come directly after a quote.
        if (i == before)
            return -1; // attributes are separated by white space
        const size_t aStart = i;
        while (i < text.size() && isNameChar(text[i]))
            ++i;
        if (i == aStart)
            return -1;
        const std::string name = text.substr(aStart, i - aStart);
        skipSpace(text, i);
        if (i >= text.size() || text[i] != '=')
            return -1;
        ++i;
        skipSpace(text, i);
        if (i >= text.size() || (text[i] != '"' && text[i] != '\''))
            return -1;
        const char quote = text[i++];
        // Only the opening kind of quote ends the value, so the other kind may stand inside it
        // unescaped.
        const size_t close = text.find(quote, i);
        if (close == std::string::npos)
            return -1;
        std::string value;
        if (!unescape(text.substr(i, close - i), value))
            return -1;
        i = close + 1;
        if ((name != kSourceAttr && name != kDestAttr) || !attrs.emplace(name, value).second)
            return -1;
    }
    skipSpace(text, i);
    // Other names and duplicates were refused in the loop, so a count of two means that both paths
    // are present.
    if (i != text.size() || attrs.size() != 2)
        return -1;
    m_source = attrs[kSourceAttr];
    m_destination = attrs[kDestAttr];
    return 0;
}

}  // namespace TMMsg
