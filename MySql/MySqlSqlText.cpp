#include "MySql/MySqlSqlText.h"

#include "MySql/GetMySqlInfo.h"

namespace MySqlSqlText {

bool quoteIdentifier(const std::string& name, std::string& quoted)
{
    if (name.empty() || name.size() > 256 || name.find('\0') != std::string::npos)
        return false;
    quoted = "`";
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
    std::string out = "'";
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '\0': out += "\\0"; break;
        default: out += c;
        }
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
