#pragma once

// Result and exception types shared by every layer of the engine.

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// One place in the source: the three pointers are string literals (or the
// compiler's function-name constants) and are never owned.
class FXCodeLocation {
public:
    FXCodeLocation(const char* file, const char* function, int line)
        : m_file(file), m_function(function), m_line(line) {}
    ~FXCodeLocation() {}

    const char* File() const { return m_file; }
    const char* Function() const { return m_function; }
    int Line() const { return m_line; }

private:
    const char* m_file;
    const char* m_function;
    int m_line;
};

#define FX_CODE_LOCATION FXCodeLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__)
#define FXLOC FX_CODE_LOCATION

// Where the value held by a failed result came from.
enum class FXErrorKind { None, Win32, ErrNo, Int, EventMessage };

const char* FXErrorKindName(FXErrorKind kind);

// Layouts of CYbError::AsString.
enum EErrorOutputFormat {
    eErrorOutputMultiLine = 0,  // kind, value, text, then one location per line
    eErrorOutputNoLocation = 1, // kind, value and text only
    eErrorOutputOneLine = 2,    // everything on a single line (what the logs use)
};

// Detail of a failed result, shared by all copies of that result.
struct FXErrorPrivate {
    std::string text;
    FXErrorKind kind = FXErrorKind::None;
    int32_t value = 0; // the original Win32 code, errno, integer or event code
    std::vector<FXCodeLocation> locations;
};

class CYbError {
public:
    CYbError() : m_code(0) {}
    CYbError(const CYbError&) = default;
    CYbError& operator=(const CYbError&) = default;
    ~CYbError() = default;

    static CYbError Success() { return CYbError(); }

    bool IsError() const { return m_code < 0; }
    int32_t GetCode() const { return m_code; }

    // Adds a location to the shared detail, so every copy sees it; returns
    // this result so a caller can push and pass it on in one expression.
    CYbError& Push(const FXCodeLocation& location);

    // The printf text the error was made with ("" for a plain success).
    const std::string& GetText() const;
    FXErrorKind GetKind() const;
    int32_t GetValue() const;
    const std::vector<FXCodeLocation>& GetLocations() const;

    std::string AsString() const { return AsString(eErrorOutputMultiLine); }
    std::string AsString(EErrorOutputFormat format) const;

private:
    friend class FXErrorUtil;
    CYbError(int32_t code, boost::shared_ptr<FXErrorPrivate> detail)
        : m_code(code), m_detail(std::move(detail)) {}

    int32_t m_code;
    boost::shared_ptr<FXErrorPrivate> m_detail;
};

// Makers of failed results. The code of every result is negative:
//   value < 0  -> code = value
//   value > 0  -> code = -value
//   value == 0 -> code = -1
// The original value and the kind stay readable through GetValue/GetKind.
class FXErrorUtil {
public:
    static CYbError ErrorWin32(const FXCodeLocation& location, int code, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    static CYbError ErrorErrNo(const FXCodeLocation& location, int errnoValue, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    static CYbError ErrorInt(const FXCodeLocation& location, int value, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    static CYbError ErrorEventMessage(const FXCodeLocation& location, uint32_t eventCode);
    // An event-message error with a text of its own.
    static CYbError ErrorEventMessage(const FXCodeLocation& location, uint32_t eventCode, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

    static bool IsWin32(const CYbError& error, int code);
    static bool IsErrNo(const CYbError& error, int errnoValue);
    static bool IsTypeEventMessage(const CYbError& error);
    static int32_t GetValue(const CYbError& error) { return error.GetValue(); }
    static FXErrorKind GetKind(const CYbError& error) { return error.GetKind(); }

    static int32_t CodeFor(int32_t value) { return value < 0 ? value : (value > 0 ? -value : -1); }

private:
    static CYbError Make(const FXCodeLocation& location, FXErrorKind kind, int32_t value, std::string text);
};

// Aborts the restore of one item; thrown by value and caught by the handlers.
class ClExceptError {
public:
    explicit ClExceptError(int code) : m_errCode(code), m_errSubcode(0) {}
    ClExceptError(int code, int subcode) : m_errCode(code), m_errSubcode(subcode) {}

    int getErrCode() const { return m_errCode; }
    int getErrSubcode() const { return m_errSubcode; }

private:
    int32_t m_errCode;
    int32_t m_errSubcode;
};

// Thrown by constructors that cannot create what they need.
class ZbException : public std::runtime_error {
public:
    explicit ZbException(const std::string& text)
        : std::runtime_error(text), m_code(-1) {}
    ZbException(const char* className, const char* text, const char* sourceFile, int code)
        : std::runtime_error(text ? text : ""),
          m_className(className ? className : ""),
          m_sourceFile(sourceFile ? sourceFile : ""),
          m_code(code) {}

    const std::string& className() const { return m_className; }
    const std::string& sourceFile() const { return m_sourceFile; }
    int code() const { return m_code; }

private:
    std::string m_className;
    std::string m_sourceFile;
    int m_code;
};
