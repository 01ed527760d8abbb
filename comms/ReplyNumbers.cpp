/*
 * Parses the number at the start of a reply with the C library, then clamps it.
 */
#include "comms/ReplyNumbers.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace ri1100 {

double ReadReplyNumber(const std::string& text) {
    const double value = std::strtod(text.c_str(), nullptr);
    // Tested before clamping: "1e999" overflows to infinity and gives 0, while "1e300" becomes
    // FLT_MAX.
    if (!std::isfinite(value)) return 0.0;
    return std::clamp(value, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX));
}

int ReadReplyInteger(const std::string& text) {
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

}  // namespace ri1100
