/*
 * Reads the system clock into ticks counted from 1601 and prints stamps in local time.
 */
#include "common/TimeTypes.h"

#include <ctime>

CTimeStamp CTimeStamp::Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Nanoseconds divided by 100 are ticks: 1.5 s after the 1970 epoch gives 15000000 plus
    // kUnixEpochTicks.
    return CTimeStamp(static_cast<long long>(ts.tv_sec) * CTimeInterval::kTicksPerSecond + ts.tv_nsec / 100 +
                      kUnixEpochTicks);
}

std::string CTimeStamp::AsLocalDateTimeString() const
{
    if (IsClear())
        return std::string();
    const time_t seconds = static_cast<time_t>(AsUnixTime());
    struct tm local;
    if (localtime_r(&seconds, &local) == nullptr)
        return std::string();
    char buf[64];
    const size_t n = strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buf, n);
}
