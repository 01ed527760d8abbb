// Operator texts for a module's not-ready word and its error reports. The tables are chosen by the module
// name the driver passes: "PUMP", "AUTOSAMPLER", "OVEN", "UVDETECTOR" or "PDADETECTOR" (case-sensitive);
// any other name gives the empty text.
#pragma once

#include <cstdint>
#include <string>

#include "host/Platform.h"

// Module prefix followed by the texts of the set bits in rising order; a trailing comma of a module text
// is dropped, the ", " of a common text is kept. Empty for a word of 0.
RI1100_EXPORT std::string ModuleNotReadyText(const std::string& moduleName, std::int32_t notReadyWord);

// Module header followed by the decoded report: "HP1100 System Time :- <local time>.\n" and the error's
// detail, or "Error Unknowm" for a number outside the common and the module's range. The report is the
// module's error line: the number in characters 3 to 6, the time stamp (seconds since 1970) between the
// first and the last comma, and for some errors a value after the last comma. Empty for an empty report.
RI1100_EXPORT std::string ModuleErrorText(const std::string& moduleName, const std::string& report);

// Pieces of the two decoders, for the drivers that need them alone.
RI1100_EXPORT std::string CommonNotReadyText(std::int32_t notReadyWord);           // bits 0 to 7
RI1100_EXPORT std::string CommonErrorText(int number, const std::string& report);  // numbers 1 to 999
