#pragma once

// Time values in 100-ns ticks, as the backup catalogue stores them.

#include <compare>
#include <cstdint>
#include <string>

class CTimeInterval {
public:
    static constexpr long long kTicksPerMillisecond = 10000LL;
    static constexpr long long kTicksPerSecond = 10000000LL;

    constexpr CTimeInterval() : m_ticks(0) {}
    constexpr CTimeInterval(long long ticks) : m_ticks(ticks) {}

    static constexpr CTimeInterval FromSeconds(long long seconds) { return CTimeInterval(seconds * kTicksPerSecond); }
    static constexpr CTimeInterval FromMilliseconds(long long ms) { return CTimeInterval(ms * kTicksPerMillisecond); }

    constexpr bool IsClear() const { return m_ticks == 0; }
    constexpr long long Ticks() const { return m_ticks; }
    // Integer division rounds toward zero, also for negative intervals.
    constexpr long long AsMilliseconds() const { return m_ticks / kTicksPerMillisecond; }
    constexpr double AsSeconds() const { return static_cast<double>(m_ticks) / 10000000.0; }

    constexpr CTimeInterval operator+(const CTimeInterval& other) const { return CTimeInterval(m_ticks + other.m_ticks); }
    constexpr CTimeInterval operator-(const CTimeInterval& other) const { return CTimeInterval(m_ticks - other.m_ticks); }

    constexpr auto operator<=>(const CTimeInterval&) const = default;
    constexpr bool operator==(const CTimeInterval&) const = default;

private:
    int64_t m_ticks;
};

class CTimeStamp {
public:
    // Ticks between 1601-01-01 and 1970-01-01, both UTC.
    static constexpr long long kUnixEpochTicks = 116444736000000000LL;
    // The "filled" stamp stands for the end of time.
    static constexpr long long kFilledTicks = 0x7fffffffffffffffLL;

    constexpr CTimeStamp() : m_ticks(0) {}
    constexpr explicit CTimeStamp(long long ticks) : m_ticks(ticks) {}

    // 0 is kept as the unset stamp rather than mapped to 1970.
    static constexpr CTimeStamp FromUnixTime(long long seconds)
    {
        return seconds == 0 ? CTimeStamp() : CTimeStamp(seconds * CTimeInterval::kTicksPerSecond + kUnixEpochTicks);
    }
    static CTimeStamp Now();

    constexpr bool IsClear() const { return m_ticks == 0; }
    constexpr bool IsFilled() const { return m_ticks == kFilledTicks; }
    constexpr long long Ticks() const { return m_ticks; }

    // Whole Unix seconds, truncated toward zero; clear gives 0 and filled
    // stays the largest value, so both sentinels survive the conversion.
    constexpr long long AsUnixTime() const
    {
        if (IsClear())
            return 0;
        if (IsFilled())
            return kFilledTicks;
        return (m_ticks - kUnixEpochTicks) / CTimeInterval::kTicksPerSecond;
    }
    constexpr long long ToUnixTime() const { return AsUnixTime(); }

    // "YYYY-MM-DD HH:MM:SS" in local time; "" for a clear stamp.
    std::string AsLocalDateTimeString() const;

    constexpr CTimeStamp operator+(const CTimeInterval& interval) const { return CTimeStamp(m_ticks + interval.Ticks()); }
    constexpr CTimeStamp operator-(const CTimeInterval& interval) const { return CTimeStamp(m_ticks - interval.Ticks()); }
    constexpr CTimeInterval operator-(const CTimeStamp& other) const { return CTimeInterval(m_ticks - other.m_ticks); }

    constexpr auto operator<=>(const CTimeStamp&) const = default;
    constexpr bool operator==(const CTimeStamp&) const = default;

private:
    int64_t m_ticks;
};
