#pragma once
// Names and values put into SQL statements.
#include <string>

namespace MySqlSqlText {
// `name` with any backquote doubled. False for a name the server cannot
// hold: empty, holding a NUL, or longer than 256 bytes.
bool quoteIdentifier(const std::string& name, std::string& quoted);
// 'value' with backslash, quote and NUL escaped.
std::string quoteLiteral(const std::string& value);
// A literal that LIKE matches against the name itself only: backslash, "_"
// and "%" are escaped for the pattern, then the text for the literal.
std::string likeLiteral(const std::string& name);
// The option-file form of a value: single-quoted, with backslash, quote and
// the control characters the option-file reader knows escaped.
std::string optionFileValue(const std::string& value);
}  // namespace MySqlSqlText
