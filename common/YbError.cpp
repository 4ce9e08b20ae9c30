/*
 * Makes failed results, tests their kind and turns them into text. The makers that take a format
 * build their message with FormatV; Make then puts text, kind, original value and first location
 * into a heap detail and derives the negative code from the value. Copies of a result point at the
 * same detail and no lock guards it, so callers that share copies between threads must keep Push
 * apart from readers.
 */
#include "common/YbError.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

std::string FormatV(const char* format, va_list args)
{
    if (format == nullptr)
        return std::string();
    char small[256];
    va_list copy;
    va_copy(copy, args);
    // The first pass runs on a copy because vsnprintf uses up its va_list, and args is needed
    // again for a long text. The count leaves out the NUL, so 255 characters still fit the small
    // buffer while 256 take the second pass.
    const int needed = vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    // When formatting fails, the raw format string is returned so that the message is not lost.
    if (needed < 0)
        return std::string(format);
    if (static_cast<size_t>(needed) < sizeof(small))
        return std::string(small, static_cast<size_t>(needed));
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(needed));
    return text;
}

const char* BaseName(const char* path)
{
    if (path == nullptr)
        return "?";
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

std::string DescribeValue(FXErrorKind kind, int32_t value)
{
    char buf[160];
    switch (kind) {
    case FXErrorKind::ErrNo: {
        char msg[128];
        // The GNU strerror_r may return a static text instead of filling msg.
        const char* text = strerror_r(value, msg, sizeof(msg));
        snprintf(buf, sizeof(buf), "ErrNo %d (%s)", static_cast<int>(value), text);
        break;
    }
    case FXErrorKind::EventMessage:
        snprintf(buf, sizeof(buf), "EventMessage 0x%08x", static_cast<unsigned>(value));
        break;
    default:
        snprintf(buf, sizeof(buf), "%s %d", FXErrorKindName(kind), static_cast<int>(value));
        break;
    }
    return buf;
}

// The getters return references, so a result without a detail needs objects that outlive the call.
const std::string kEmptyText;
const std::vector<FXCodeLocation> kNoLocations;

} // namespace

const char* FXErrorKindName(FXErrorKind kind)
{
    switch (kind) {
    case FXErrorKind::None: return "None";
    case FXErrorKind::Win32: return "Win32";
    case FXErrorKind::ErrNo: return "ErrNo";
    case FXErrorKind::Int: return "Int";
    case FXErrorKind::EventMessage: return "EventMessage";
    }
    return "Unknown";
}

CYbError& CYbError::Push(const FXCodeLocation& location)
{
    // A plain success carries no detail, so its first push makes one; copies taken before that do
    // not see it.
    if (!m_detail)
        m_detail.reset(new FXErrorPrivate());
    m_detail->locations.push_back(location);
    return *this;
}

const std::string& CYbError::GetText() const
{
    return m_detail ? m_detail->text : kEmptyText;
}

FXErrorKind CYbError::GetKind() const
{
    return m_detail ? m_detail->kind : FXErrorKind::None;
}

int32_t CYbError::GetValue() const
{
    return m_detail ? m_detail->value : m_code;
}

const std::vector<FXCodeLocation>& CYbError::GetLocations() const
{
    return m_detail ? m_detail->locations : kNoLocations;
}

std::string CYbError::AsString(EErrorOutputFormat format) const
{
    std::string out;
    if (!IsError() && (!m_detail || m_detail->kind == FXErrorKind::None)) {
        out = "Success";
        if (m_code != 0)
            out += " (" + std::to_string(m_code) + ")";
    } else {
        // The derived code comes first and the original value follows in brackets: an Int error of
        // 5 with the text "open" gives "Error -5 [Int 5]: open".
        out = "Error " + std::to_string(m_code);
        if (m_detail && m_detail->kind != FXErrorKind::None)
            out += " [" + DescribeValue(m_detail->kind, m_detail->value) + "]";
        if (m_detail && !m_detail->text.empty())
            out += ": " + m_detail->text;
    }
    if (format == eErrorOutputNoLocation || !m_detail)
        return out;

    // On one line " at " leads the first location and " <- " joins the later ones, as in " at
    // a.cpp:10 (f) <- b.cpp:20 (g)"; in the multi-line layout each location gets the separator.
    // Locations appear in push order, starting where the error was made.
    const char* separator = format == eErrorOutputOneLine ? " <- " : "\n    at ";
    if (format == eErrorOutputOneLine && !m_detail->locations.empty())
        out += " at ";
    bool first = true;
    for (const FXCodeLocation& loc : m_detail->locations) {
        if (!first || format != eErrorOutputOneLine)
            out += separator;
        first = false;
        out += BaseName(loc.File());
        out += ':';
        out += std::to_string(loc.Line());
        out += " (";
        out += loc.Function() ? loc.Function() : "?";
        out += ')';
    }
    return out;
}

CYbError FXErrorUtil::Make(const FXCodeLocation& location, FXErrorKind kind, int32_t value,
                           std::string text)
{
    boost::shared_ptr<FXErrorPrivate> detail(new FXErrorPrivate());
    detail->text = std::move(text);
    detail->kind = kind;
    detail->value = value;
    detail->locations.push_back(location);
    // CodeFor turns 0 into -1, so even a maker called with value 0 returns a result for which
    // IsError is true.
    return CYbError(CodeFor(value), std::move(detail));
}

CYbError FXErrorUtil::ErrorWin32(const FXCodeLocation& location, int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    return Make(location, FXErrorKind::Win32, code, std::move(text));
}

CYbError FXErrorUtil::ErrorErrNo(const FXCodeLocation& location, int errnoValue, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    return Make(location, FXErrorKind::ErrNo, errnoValue, std::move(text));
}

CYbError FXErrorUtil::ErrorInt(const FXCodeLocation& location, int value, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    return Make(location, FXErrorKind::Int, value, std::move(text));
}

CYbError FXErrorUtil::ErrorEventMessage(const FXCodeLocation& location, uint32_t eventCode)
{
    char text[48];
    snprintf(text, sizeof(text), "Event message 0x%08x", eventCode);
    // Event codes with the top bit set turn negative here and become the result's code unchanged:
    // 0x80000001 gives -2147483647, while 0x10 gives -16. DescribeValue casts back to unsigned to
    // print the original digits.
    return Make(location, FXErrorKind::EventMessage, static_cast<int32_t>(eventCode), text);
}

CYbError FXErrorUtil::ErrorEventMessage(const FXCodeLocation& location, uint32_t eventCode, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    return Make(location, FXErrorKind::EventMessage, static_cast<int32_t>(eventCode), std::move(text));
}

bool FXErrorUtil::IsWin32(const CYbError& error, int code)
{
    // The code alone cannot tell kinds apart: Win32 5 and errno 5 both give -5, so the kind and
    // the original value are compared.
    return error.GetKind() == FXErrorKind::Win32 && error.GetValue() == code;
}

bool FXErrorUtil::IsErrNo(const CYbError& error, int errnoValue)
{
    return error.GetKind() == FXErrorKind::ErrNo && error.GetValue() == errnoValue;
}

bool FXErrorUtil::IsTypeEventMessage(const CYbError& error)
{
    return error.GetKind() == FXErrorKind::EventMessage;
}
