// printf-style formatting into a std::string, so that bytes sent to a module match the C formats exactly.
#pragma once

#include <string>

#include "host/Platform.h"

class RI1100_EXPORT CStringF {
public:
    // Formats like the C library's printf ("%.2f", "%i", "%li", "%s" ...). Any length.
    static std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
};

namespace ri1100 {

// Text for XML content or attribute values: & < > " ' become entities, everything else is unchanged.
std::string EscapeXml(const std::string& text);

// Local time as "YYYYmmdd-HHMMSS", for file names.
std::string FileTimestamp();

}  // namespace ri1100
