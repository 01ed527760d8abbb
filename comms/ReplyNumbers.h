// Numbers in module replies, read as the C library's atof and atoi read them (leading blanks skipped,
// trailing text ignored, nothing readable gives 0) but bounded, so odd or huge input is never undefined.
#pragma once

#include <string>

namespace ri1100 {

// Within float range (every value ends up in a float field of the status record); NaN and infinity give 0.
double ReadReplyNumber(const std::string& text);
// Within int range.
int ReadReplyInteger(const std::string& text);

}  // namespace ri1100
