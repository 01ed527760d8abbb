// The guard that keeps deeply nested keys away from the TOML parser. Internal to the method library.
#pragma once

#include <string>

namespace method_file {

// Dotted keys nest tables, and the TOML library walks nested tables recursively, so a key of a few
// hundred thousand parts would exhaust the stack. A method needs three levels; longer dotted keys (or
// table headers) are refused before parsing. Strings and comments are skipped so that their dots do not
// count. Returns "" or the message.
std::string CheckKeyDepth(const std::string& text, const std::string& sourceName);

}  // namespace method_file
