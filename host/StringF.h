// printf-style formatting into a std::string, so that bytes sent to a module match the C formats exactly.
#pragma once

#include "host/Platform.h"

#include <string>

class RI1100_EXPORT CStringF {
public:
    // Formats like the C library's printf ("%.2f", "%i", "%li", "%s" ...). Any length.
    static std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
};
