#pragma once

// Owned buffers, the engine's small string type and the string helpers with
// Windows names that shared code calls.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

// An owned array allocated with new[]. Only an owning object deletes its
// buffer; a borrowed buffer is merely forgotten.
template <typename T>
class CAutoMemory {
public:
    CAutoMemory() = default;
    explicit CAutoMemory(uint64_t count) { Allocate(count); }
    CAutoMemory(const CAutoMemory&) = delete;
    CAutoMemory& operator=(const CAutoMemory&) = delete;
    CAutoMemory(CAutoMemory&& other) noexcept { Take(other); }
    CAutoMemory& operator=(CAutoMemory&& other) noexcept
    {
        if (this != &other) {
            Release();
            Take(other);
        }
        return *this;
    }
    ~CAutoMemory()
    {
        if (m_owns)
            Release();
    }

    // Replaces the current buffer with a new default-initialised one.
    T* Allocate(uint64_t count)
    {
        Release();
        if (count != 0) {
            m_buffer = new T[count]();
            m_size = count;
            m_allocSize = count;
            m_owns = true;
        }
        return m_buffer;
    }

    // Grows or shrinks to count elements, keeping the leading ones.
    T* Resize(uint64_t count)
    {
        if (count == 0) {
            Release();
            return nullptr;
        }
        T* fresh = new T[count]();
        const uint64_t keep = count < m_allocSize ? count : m_allocSize;
        for (uint64_t i = 0; i < keep; ++i)
            fresh[i] = std::move(m_buffer[i]);
        Release();
        m_buffer = fresh;
        m_size = count;
        m_allocSize = count;
        m_owns = true;
        return m_buffer;
    }

    // Uses a buffer allocated elsewhere with new[]; owns decides who deletes it.
    void Attach(T* buffer, uint64_t count, bool owns)
    {
        Release();
        if (buffer != nullptr) {
            m_buffer = buffer;
            m_size = count;
            m_allocSize = count;
            m_owns = owns;
        }
    }

    // Hands the buffer to the caller, who then deletes it with delete[].
    T* Detach()
    {
        T* buffer = m_buffer;
        m_buffer = nullptr;
        m_size = 0;
        m_allocSize = 0;
        m_owns = true;
        return buffer;
    }

    // Safe to call repeatedly: a cleared object has nothing left to delete.
    void Release()
    {
        if (m_buffer != nullptr) {
            if (m_owns)
                delete[] m_buffer;
            m_buffer = nullptr;
            m_size = 0;
            m_allocSize = 0;
            m_owns = true;
        }
    }

    const T* Ptr_const() const { return m_allocSize != 0 ? m_buffer : nullptr; }
    T* Ptr() { return m_allocSize != 0 ? m_buffer : nullptr; }
    uint64_t Size() const { return m_size; }
    uint64_t AllocatedSize() const { return m_allocSize; }
    bool Owns() const { return m_owns; }

protected:
    void SetSize(uint64_t size) { m_size = size <= m_allocSize ? size : m_allocSize; }

private:
    void Take(CAutoMemory& other) noexcept
    {
        m_size = std::exchange(other.m_size, 0);
        m_buffer = std::exchange(other.m_buffer, nullptr);
        m_allocSize = std::exchange(other.m_allocSize, 0);
        m_owns = std::exchange(other.m_owns, true);
    }

    uint64_t m_size = 0;
    T* m_buffer = nullptr;
    uint64_t m_allocSize = 0;
    bool m_owns = true;
};

// A NUL-terminated owned text with its length. A string made from a null
// pointer has no buffer; one made from "" has an (empty) buffer, and the two
// order differently (see Safe_strcmp).
class CYbString : public CAutoMemory<char> {
public:
    CYbString() = default;
    CYbString(const char* text);
    CYbString(const char* text, unsigned long length);
    explicit CYbString(const std::string& text);
    CYbString(const CYbString& other);
    CYbString(CYbString&& other) noexcept;
    CYbString& operator=(const CYbString& other);
    CYbString& operator=(CYbString&& other) noexcept;
    CYbString& operator=(const char* text);
    ~CYbString() = default;

    // Appends length bytes of text (a null text appends nothing).
    CYbString& Append(const char* text, unsigned long length);

    // strcmp that accepts nulls: null sorts before any text, two nulls are equal.
    static int Safe_strcmp(const char* a, const char* b);

    // Never null: an empty string gives a static "".
    const char* c_str() const;
    operator const char*() const { return c_str(); }
    uint64_t Length() const { return m_length; }

    CYbString& operator+=(const char* text);
    CYbString operator+(const char* text) const;
    CYbString operator+(const CYbString& other) const;
    bool operator<(const CYbString& other) const;
    // Defined so that == compares texts, not the converted pointers.
    bool operator==(const CYbString& other) const;
    bool operator==(const char* text) const;

private:
    void Reserve(uint64_t needed);

    uint64_t m_length = 0;
};

// Helpers on standard strings.
class FXString {
public:
    static int Compare(const std::string& a, const std::string& b);
    // 0 when a begins with b (case-sensitive).
    static int CompareLeft(const std::string& a, const std::string& b);
    // Compares the first min(|b|, n) characters of a with the whole of b.
    static int CompareLeft(const std::string& a, const std::string& b, size_t n);
    // 0 when a begins with b, ignoring case.
    static int CompareLeftNoCase(const std::string& a, const std::string& b);
    // True when a ends with b, ignoring case; an empty b always matches.
    static bool MatchRightNoCase(const std::string& a, const std::string& b);
    // Removes every leading and trailing character found in chars.
    static std::string& Trim(std::string& s, const char* chars);
    static std::string& TrimWhiteSpace(std::string& s) { return Trim(s, " \t"); }
};

// text must not be null.
std::string operator+(const std::string& s, const char* text);

int _strnicmp(const char* a, const char* b, size_t n);

// pthread_self() cut to 32 bits: the id that lock owners are recorded with.
uint32_t GetCurrentThreadId();

// Result codes of the bounded copy, with their Windows values.
typedef int32_t FXHRESULT;
constexpr FXHRESULT FX_S_OK = 0;
constexpr FXHRESULT STRSAFE_E_INVALID_PARAMETER = static_cast<FXHRESULT>(0x80070057u);
constexpr FXHRESULT STRSAFE_E_INSUFFICIENT_BUFFER = static_cast<FXHRESULT>(0x8007007Au);
constexpr size_t STRSAFE_MAX_CCH = 0x7fffffff;

// Copies src into dest of size bytes, always NUL-terminating when size is
// valid. Truncation gives STRSAFE_E_INSUFFICIENT_BUFFER with the first
// size - 1 characters copied; size 0 or above STRSAFE_MAX_CCH gives
// STRSAFE_E_INVALID_PARAMETER and writes nothing.
FXHRESULT StringCbCopyA(char* dest, size_t size, const char* src);

// A whole decimal number of `length` bytes: digits only, at least one, within
// 64 bits. False (out untouched) for a sign, a blank, anything else or overflow.
bool FsrParseDecimal(const char* text, size_t length, uint64_t& out);
inline bool FsrParseDecimal(const std::string& text, uint64_t& out)
{
    return FsrParseDecimal(text.data(), text.size(), out);
}
