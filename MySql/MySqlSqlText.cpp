#include "MySql/MySqlSqlText.h"

#include "MySql/GetMySqlInfo.h"

namespace MySqlSqlText {

bool quoteIdentifier(const std::string& name, std::string& quoted)
{
    if (name.empty() || name.size() > 256 || name.find('\0') != std::string::npos)
        return false;
    quoted.assign(1, '`');
    for (char c : name) {
        if (c == '`')
            quoted += '`';
        quoted += c;
    }
    quoted += '`';
    return true;
}

std::string quoteLiteral(const std::string& value)
{
    // A quote written twice reads the same whether or not the server takes
    // a backslash as an escape (NO_BACKSLASH_ESCAPES). A backslash cannot be
    // written so that both modes read it alike, so a value holding one, or
    // a NUL, goes as a hexadecimal literal, which has no escapes at all.
    if (value.find_first_of(std::string("\\\0", 2)) != std::string::npos) {
        static const char kDigits[] = "0123456789abcdef";
        std::string out = "X'";
        for (unsigned char c : value) {
            out += kDigits[c >> 4];
            out += kDigits[c & 0xf];
        }
        out += '\'';
        return out;
    }
    std::string out = "'";
    for (char c : value) {
        if (c == '\'')
            out += '\'';
        out += c;
    }
    out += '\'';
    return out;
}

std::string likeLiteral(const std::string& name)
{
    std::string pattern;
    for (char c : name) {
        if (c == '\\')
            pattern += '\\';
        pattern += c;
    }
    return quoteLiteral(GetMySqlInfo::SpecialCharactersCheck(pattern));
}

std::string optionFileValue(const std::string& value)
{
    std::string out = "'";
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        default: out += c;
        }
    }
    out += '\'';
    return out;
}

}  // namespace MySqlSqlText
