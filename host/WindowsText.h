// Text at the Win32 boundary: the library's strings are UTF-8, the system's wide calls take UTF-16.
// Internal to the platform layer's Windows files.
#pragma once

#include <windows.h>

#include <string>

namespace ri1100::windows_text {

std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);
// The system's message for an error code ("Access is denied."), without the line end.
std::string ErrorText(DWORD code);

}  // namespace ri1100::windows_text
