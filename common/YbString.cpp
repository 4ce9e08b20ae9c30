/*
 * Implements an owned, NUL-terminated string on top of CAutoMemory, plus comparison, trimming,
 * bounded copying and number parsing for plain and standard strings. Text is copied into a
 * CYbString through Append, which grows the buffer, writes the terminator and keeps m_length and
 * the inherited size in step; moves hand over the buffer instead. A null buffer stays distinct
 * from an empty text when copied and compared, though c_str hides the difference.
 */
#include "common/YbString.h"

#include <pthread.h>
#include <strings.h>

#include <cstring>

namespace {
const char kEmpty[] = "";
}

CYbString::CYbString(const char* text)
{
    if (text != nullptr)
        Append(text, strlen(text));
}

CYbString::CYbString(const char* text, unsigned long length)
{
    if (text != nullptr)
        Append(text, length);
}

CYbString::CYbString(const std::string& text)
{
    Append(text.data(), text.size());
}

CYbString::CYbString(const CYbString& other) : CAutoMemory<char>()
{
    if (other.Ptr_const() != nullptr)
        Append(other.Ptr_const(), other.m_length);
}

// The length must be zeroed along with the buffer the base takes: c_str would otherwise return the
// null pointer of the emptied string.
CYbString::CYbString(CYbString&& other) noexcept
    : CAutoMemory<char>(std::move(other)), m_length(std::exchange(other.m_length, 0))
{
}

CYbString& CYbString::operator=(const CYbString& other)
{
    if (this != &other) {
        CYbString copy(other);
        *this = std::move(copy);
    }
    return *this;
}

CYbString& CYbString::operator=(CYbString&& other) noexcept
{
    if (this != &other) {
        CAutoMemory<char>::operator=(std::move(other));
        m_length = std::exchange(other.m_length, 0);
    }
    return *this;
}

CYbString& CYbString::operator=(const char* text)
{
    // Copying before the old buffer is released lets text point into this very string, as in s =
    // s.c_str() + 1.
    CYbString copy(text);
    *this = std::move(copy);
    return *this;
}

void CYbString::Reserve(uint64_t needed)
{
    if (needed <= AllocatedSize())
        return;
    // Doubling from at least 16 keeps repeated appends cheap: a new string that needs 40 bytes
    // goes 16, 32, 64.
    uint64_t capacity = AllocatedSize() < 16 ? 16 : AllocatedSize();
    while (capacity < needed)
        capacity *= 2;
    // Resize copies the old text before freeing it, so appending a piece of
    // this very string stays valid: the caller copies from the new buffer.
    Resize(capacity);
}

CYbString& CYbString::Append(const char* text, unsigned long length)
{
    if (text == nullptr)
        return *this;
    // Growing may free the buffer that text points into, so its position is kept as an offset and
    // applied to the new buffer.
    const char* oldBuffer = Ptr_const();
    const bool fromSelf = oldBuffer != nullptr && text >= oldBuffer && text < oldBuffer + AllocatedSize();
    const uint64_t selfOffset = fromSelf ? static_cast<uint64_t>(text - oldBuffer) : 0;
    // The extra byte is for the terminator; appending "" to a string without a buffer therefore
    // gives it one.
    Reserve(m_length + length + 1);
    char* buffer = Ptr();
    if (fromSelf)
        text = buffer + selfOffset;
    memmove(buffer + m_length, text, length);
    m_length += length;
    buffer[m_length] = '\0';
    SetSize(m_length + 1);
    return *this;
}

int CYbString::Safe_strcmp(const char* a, const char* b)
{
    if (a == nullptr)
        return b == nullptr ? 0 : -1;
    if (b == nullptr)
        return 1;
    return strcmp(a, b);
}

const char* CYbString::c_str() const
{
    return m_length == 0 ? kEmpty : Ptr_const();
}

CYbString& CYbString::operator+=(const char* text)
{
    if (text != nullptr)
        Append(text, strlen(text));
    return *this;
}

CYbString CYbString::operator+(const char* text) const
{
    CYbString result(*this);
    result += text;
    return result;
}

CYbString CYbString::operator+(const CYbString& other) const
{
    CYbString result(*this);
    result.Append(other.Ptr_const(), other.m_length);
    return result;
}

bool CYbString::operator<(const CYbString& other) const
{
    return Safe_strcmp(Ptr_const(), other.Ptr_const()) < 0;
}

bool CYbString::operator==(const CYbString& other) const
{
    return Safe_strcmp(Ptr_const(), other.Ptr_const()) == 0;
}

bool CYbString::operator==(const char* text) const
{
    // A string without a buffer equals a null text but not "".
    return Safe_strcmp(Ptr_const(), text) == 0;
}

int FXString::Compare(const std::string& a, const std::string& b)
{
    return strcmp(a.c_str(), b.c_str());
}

int FXString::CompareLeft(const std::string& a, const std::string& b)
{
    // The compared range is clipped to the end of a, so an a shorter than b never matches: "ab"
    // against "abc" is negative.
    return a.compare(0, b.length(), b);
}

int FXString::CompareLeft(const std::string& a, const std::string& b, size_t n)
{
    return a.compare(0, b.length() < n ? b.length() : n, b);
}

int FXString::CompareLeftNoCase(const std::string& a, const std::string& b)
{
    return strncasecmp(a.c_str(), b.c_str(), b.length());
}

bool FXString::MatchRightNoCase(const std::string& a, const std::string& b)
{
    // A longer b would make the subtraction below wrap. For "file.TXT" and ".txt" the comparison
    // starts at 8 - 4 = 4.
    if (b.length() > a.length())
        return false;
    return strncasecmp(a.c_str() + (a.length() - b.length()), b.c_str(), b.length()) == 0;
}

std::string& FXString::Trim(std::string& s, const char* chars)
{
    if (chars == nullptr || *chars == '\0')
        return s;
    const size_t last = s.find_last_not_of(chars);
    if (last == std::string::npos) {
        s.clear();
        return s;
    }
    s.erase(last + 1);
    // At least one kept character remains here, so the search finds a position: "  ab " trimmed of
    // blanks becomes "  ab", then "ab".
    s.erase(0, s.find_first_not_of(chars));
    return s;
}

std::string operator+(const std::string& s, const char* text)
{
    std::string result;
    const size_t extra = strlen(text);
    result.reserve(s.size() + extra);
    result.append(s);
    result.append(text, extra);
    return result;
}

int _strnicmp(const char* a, const char* b, size_t n)
{
    return strncasecmp(a, b, n);
}

uint32_t GetCurrentThreadId()
{
    return (uint32_t)(uintptr_t)pthread_self();
}

FXHRESULT StringCbCopyA(char* dest, size_t size, const char* src)
{
    if (size == 0 || size > STRSAFE_MAX_CCH || dest == nullptr)
        return STRSAFE_E_INVALID_PARAMETER;
    if (src == nullptr)
        src = kEmpty;

    size_t room = size;
    size_t taken = 0;
    // With size 4, "abc" leaves one byte of room for the NUL; "abcd" uses all four, and the last
    // is then overwritten to leave "abc".
    while (room != 0 && taken < STRSAFE_MAX_CCH - 1 && *src != '\0') {
        *dest++ = *src++;
        --room;
        ++taken;
    }
    if (room == 0) {
        // The source did not fit: keep the first size - 1 characters.
        dest[-1] = '\0';
        return STRSAFE_E_INSUFFICIENT_BUFFER;
    }
    *dest = '\0';
    return FX_S_OK;
}

bool FsrParseDecimal(const char* text, size_t length, uint64_t& out)
{
    if (length == 0)
        return false;
    uint64_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Testing before the multiplication keeps value from wrapping: after 1844674407370955161 a
        // final 5 reaches UINT64_MAX and passes, while a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}
