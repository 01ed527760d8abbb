// Base types of the host platform: the window library's object base and window base, handles and the
// integer types that the instrument code shares with the Windows API it was written against.
#pragma once

#include <cstdint>
#include <string>

#if defined(_WIN32)
// On Windows the integer and handle types are the system's own.
#include <windows.h>
#if defined(RI1100_BUILDING)
#define RI1100_EXPORT __declspec(dllexport)
#else
#define RI1100_EXPORT __declspec(dllimport)
#endif
#else
#define RI1100_EXPORT __attribute__((visibility("default")))

using DWORD = std::uint32_t;
using LONG = std::int32_t;
using UINT = unsigned int;
using BYTE = unsigned char;
using BOOL = int;

struct HWND__;
using HWND = HWND__*;  // an editor view or user interface window; null means none
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
#endif

// The window library's object base: runtime class, serialisation, validity check and dump.
class RI1100_EXPORT CObject {
public:
    virtual ~CObject() = default;
    virtual const char* GetRuntimeClassName() const { return "CObject"; }
    virtual void Serialize() {}
    virtual void AssertValid() const {}
    virtual void Dump() const {}
};

// The window library's window base. None of the instrument classes creates a real window.
class RI1100_EXPORT CWnd : public CObject {
public:
    const char* GetRuntimeClassName() const override { return "CWnd"; }
    HWND GetSafeHwnd() const { return hwnd_; }

protected:
    HWND hwnd_ = nullptr;
};
