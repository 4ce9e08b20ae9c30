#pragma once

// Reader of the reserved string of a job: a text of named options.
//
// Syntax
//   options  := piece { ";" piece }
//   piece    := key "=" value
//   - Keys are case-sensitive and trimmed of blanks (spaces and tabs); an
//     empty key makes the piece malformed.
//   - An unquoted value runs up to the next ";" (or the end) and is trimmed
//     of blanks; it cannot contain ";".
//   - A value whose first non-blank character is '"' is quoted: it runs to
//     the next unescaped '"', may contain ";" and "=", and takes the escapes
//     \" (a quote) and \\ (a backslash); any other backslash is kept as is.
//     Only blanks may follow the closing quote before the next ";".
//   - A key given again later wins over its earlier values.
//   - Malformed pieces are ignored: no "=", an empty key, an unterminated
//     quote (which swallows the rest of the text), or text after a closing
//     quote. Empty pieces (";;") are simply skipped.
//
// Numbers (getOptionAsInt, getOptionAsUInt): the whole value, blanks aside,
// must be a decimal number (an optional sign; "-" only for the signed form)
// or a hexadecimal one with a "0x"/"0X" prefix. A missing key, anything
// else, or a number outside the result's range reads as 0.
//
// Any text is accepted; nothing in it can make the reader fail.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class CExtendedOptions {
public:
    CExtendedOptions() = default;
    explicit CExtendedOptions(const std::string& text);
    // A null text is treated as an empty one.
    explicit CExtendedOptions(const char* text);

    bool hasOption(const std::string& key) const;
    // "" when missing.
    std::string getOption(const std::string& key) const;
    int32_t getOptionAsInt(const std::string& key) const;
    uint64_t getOptionAsUInt(const std::string& key) const;
    // The keys present, in sorted order.
    std::vector<std::string> keys() const;

    // The original text with the value of every piece whose key satisfies
    // isSecret (repeats and malformed quoted values included) replaced by
    // "*****"; everything else is kept byte for byte. For logging.
    std::string maskedText(const std::function<bool(const std::string& key)>& isSecret) const;

    // The number conversions, exposed for callers that hold a text already.
    // False (out untouched) when text is not a number in range.
    static bool parseInt32(const std::string& text, int32_t& out);
    static bool parseUInt64(const std::string& text, uint64_t& out);

private:
    struct ValueSpan {
        std::string key;
        size_t begin; // offset of the value's first byte (quote included)
        size_t end;   // one past its last byte
    };

    void parse();

    std::string m_text;
    std::map<std::string, std::string> m_options;
    std::vector<ValueSpan> m_spans;
};
