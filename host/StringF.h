// printf-style formatting into a std::string, so that bytes sent to a module match the C formats exactly.
#pragma once

#include <string>

#include "host/Platform.h"

// MinGW's C runtime formats as C99 says (%zu, %lld), which its compiler checks only as "gnu_printf".
#if defined(__MINGW32__)
#define RI1100_PRINTF_CHECK(formatIndex, firstArgument) __attribute__((format(gnu_printf, formatIndex, firstArgument)))
#else
#define RI1100_PRINTF_CHECK(formatIndex, firstArgument) __attribute__((format(printf, formatIndex, firstArgument)))
#endif

class RI1100_EXPORT CStringF {
public:
    // Formats like the C library's printf ("%.2f", "%i", "%li", "%s" ...). Any length.
    static std::string Format(const char* format, ...) RI1100_PRINTF_CHECK(1, 2);
};

namespace ri1100 {

// Text for XML content or attribute values: & < > " ' become entities, everything else is unchanged.
std::string EscapeXml(const std::string& text);

// Local time as "YYYYmmdd-HHMMSS", for file names.
std::string FileTimestamp();

}  // namespace ri1100
