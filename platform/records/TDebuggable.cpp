#include "platform/records/TDebuggable.h"

#include <cstdarg>

void TDebuggable::debug(int level, const char* format, ...)
{
    CLogWriterInterface* writer = CLogWriterInterface::instance();
    // The arguments are not even formatted for a line that would be dropped.
    if (!writer->isEnabled(level))
        return;
    va_list args;
    va_start(args, format);
    writer->vwrite(level, m_prefix.c_str(), 0, format, args);
    va_end(args);
}
