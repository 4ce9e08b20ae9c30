/*
 * Parses a text of "key=value" pieces once, at construction, in a single left-to-right scan that
 * fills two results: a map of the options and a list of byte ranges covering their values. Lookups
 * read the map, and the number getters convert the stored string at the time of the call, so a bad
 * number surfaces there as 0 and does not disturb parsing. Masking works from the ranges and the
 * untouched text instead. That is why a malformed value that never reaches the map still gets a
 * range.
 */
#include "platform/records/CExtendedOptions.h"

#include "common/FdText.h"

#include <cstdint>
#include <limits>

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string TrimBlanks(const std::string& s)
{
    size_t b = 0;
    size_t e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// Digits of s from pos to the end in base 10 or 16, without wrapping: false
// when there is no digit, a non-digit, or the value exceeds limit.
bool AccumulateDigits(const std::string& s, size_t pos, unsigned base, uint64_t limit, uint64_t& out)
{
    if (pos >= s.size())
        return false;
    uint64_t value = 0;
    for (size_t i = pos; i < s.size(); ++i) {
        const int d = base == 16 ? FsrHexDigit(s[i]) : ((s[i] >= '0' && s[i] <= '9') ? s[i] - '0' : -1);
        if (d < 0)
            return false;
        // Rearranged from value * base + d <= limit so that nothing can wrap before the test. With
        // limit 2147483647 and base 10, value 214748364 accepts a following 7, but for an 8 the
        // quotient drops to 214748363 and the number is refused.
        if (value > (limit - static_cast<uint64_t>(d)) / base)
            return false;
        value = value * base + static_cast<uint64_t>(d);
    }
    // Written on success alone, so a refused text leaves the caller's value as it was.
    out = value;
    return true;
}

bool HasHexPrefix(const std::string& s)
{
    return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

} // namespace

CExtendedOptions::CExtendedOptions(const std::string& text) : m_text(text)
{
    parse();
}

CExtendedOptions::CExtendedOptions(const char* text) : m_text(text ? text : "")
{
    parse();
}

void CExtendedOptions::parse()
{
    const std::string& t = m_text;
    const size_t n = t.size();
    size_t i = 0;
    while (i < n) {
        size_t eq = i;
        while (eq < n && t[eq] != '=' && t[eq] != ';')
            ++eq;
        if (eq >= n)
            break; // last piece without "="
        if (t[eq] == ';') {
            i = eq + 1; // empty piece or one without "="
            continue;
        }
        const std::string key = TrimBlanks(t.substr(i, eq - i));

        size_t v = eq + 1;
        while (v < n && IsBlank(t[v]))
            ++v;

        // v now stands on the opening quote, and the ranges below start there, so masking hides
        // the quotes as well as the value.
        if (v < n && t[v] == '"') {
            std::string value;
            size_t k = v + 1;
            bool closed = false;
            while (k < n) {
                const char c = t[k];
                // A backslash is consumed only before a quote or another backslash: "a\"b" yields
                // a"b, while "C:\dir" keeps its backslash. The k + 1 < n test guards the
                // look-ahead at the end of the text.
                if (c == '\\' && k + 1 < n && (t[k + 1] == '"' || t[k + 1] == '\\')) {
                    value += t[k + 1];
                    k += 2;
                    continue;
                }
                if (c == '"') {
                    closed = true;
                    break;
                }
                value += c;
                ++k;
            }
            if (!closed) {
                // The quote swallows the rest; keep it masked all the same.
                m_spans.push_back({key, v, n});
                break;
            }
            size_t m = k + 1;
            while (m < n && IsBlank(t[m]))
                ++m;
            // In k="a"x;b=2 the stray x voids the piece: k gets a range up to the ";" but no map
            // entry, and the scan resumes at b. The search starts behind the closing quote, so a
            // ";" inside the quotes cannot end the piece.
            if (m < n && t[m] != ';') {
                const size_t semi = t.find(';', m);
                const size_t end = semi == std::string::npos ? n : semi;
                m_spans.push_back({key, v, end});
                i = end == n ? n : end + 1;
                continue;
            }
            m_spans.push_back({key, v, k + 1});
            if (!key.empty())
                m_options[key] = value;
            // m is at a ";" or at n, so i may become n + 1; the loop condition ends the scan in
            // that case too.
            i = m + 1;
            continue;
        }

        const size_t semi = t.find(';', eq + 1);
        const size_t end = semi == std::string::npos ? n : semi;
        // Unlike a quoted value, this range starts right after the "=" and includes the blanks
        // around the value. "k=;" stores an empty string, so hasOption is true for it.
        m_spans.push_back({key, eq + 1, end});
        if (!key.empty())
            m_options[key] = TrimBlanks(t.substr(eq + 1, end - eq - 1));
        i = end == n ? n : end + 1;
    }
}

bool CExtendedOptions::hasOption(const std::string& key) const
{
    return m_options.find(key) != m_options.end();
}

// A missing key and an empty value look the same here; hasOption tells them apart.
std::string CExtendedOptions::getOption(const std::string& key) const
{
    const auto it = m_options.find(key);
    return it != m_options.end() ? it->second : std::string();
}

int32_t CExtendedOptions::getOptionAsInt(const std::string& key) const
{
    int32_t value = 0;
    const auto it = m_options.find(key);
    if (it == m_options.end() || !parseInt32(it->second, value))
        return 0;
    return value;
}

uint64_t CExtendedOptions::getOptionAsUInt(const std::string& key) const
{
    uint64_t value = 0;
    const auto it = m_options.find(key);
    if (it == m_options.end() || !parseUInt64(it->second, value))
        return 0;
    return value;
}

std::vector<std::string> CExtendedOptions::keys() const
{
    std::vector<std::string> out;
    out.reserve(m_options.size());
    for (const auto& entry : m_options)
        out.push_back(entry.first);
    return out;
}

std::string CExtendedOptions::maskedText(const std::function<bool(const std::string& key)>& isSecret) const
{
    if (!isSecret)
        return m_text;
    std::string out;
    out.reserve(m_text.size());
    size_t copied = 0;
    // parse appends ranges as it moves forward, so they are ascending and do not overlap, and one
    // pass with a copy position is enough. With pw secret, "a=1;pw=xy;b=2" becomes
    // "a=1;pw=*****;b=2".
    for (const ValueSpan& span : m_spans) {
        if (!isSecret(span.key))
            continue;
        out.append(m_text, copied, span.begin - copied);
        out += "*****";
        copied = span.end;
    }
    out.append(m_text, copied, std::string::npos);
    return out;
}

bool CExtendedOptions::parseInt32(const std::string& text, int32_t& out)
{
    const std::string s = TrimBlanks(text);
    uint64_t magnitude = 0;
    // Hexadecimal takes no sign and stops at the largest int32_t: "0xFFFFFFFF" is refused, not
    // read as -1, and "-0x10" goes to the decimal branch and fails at the "x".
    if (HasHexPrefix(s)) {
        if (!AccumulateDigits(s, 2, 16, static_cast<uint64_t>(std::numeric_limits<int32_t>::max()), magnitude))
            return false;
        out = static_cast<int32_t>(magnitude);
        return true;
    }
    size_t pos = 0;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        pos = 1;
    }
    // The negative side reaches one further, to 2147483648, so that "-2147483648" is accepted.
    const uint64_t limit = negative ? static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) + 1
                                    : static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    if (!AccumulateDigits(s, pos, 10, limit, magnitude))
        return false;
    // Negated in 64 bits, because 2147483648 does not fit an int32_t before the sign is applied.
    out = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
    return true;
}

bool CExtendedOptions::parseUInt64(const std::string& text, uint64_t& out)
{
    const std::string s = TrimBlanks(text);
    const uint64_t limit = std::numeric_limits<uint64_t>::max();
    if (HasHexPrefix(s))
        return AccumulateDigits(s, 2, 16, limit, out);
    // A "-" is not skipped here, so it fails as a non-digit and "-5" is refused instead of
    // wrapping to a huge value.
    const size_t pos = (!s.empty() && s[0] == '+') ? 1 : 0;
    return AccumulateDigits(s, pos, 10, limit, out);
}
