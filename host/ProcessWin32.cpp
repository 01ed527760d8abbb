// Child processes on Windows: CreateProcessW with a command line quoted as the C runtime splits it.
#include <windows.h>

#include "host/Process.h"
#include "host/WindowsText.h"

namespace ri1100 {

namespace {

// One argument as CommandLineToArgvW and the C runtime read it back: quoted when it has blanks or quotes,
// backslashes doubled only where they come before a quote.
std::wstring Quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') backslashes = backslashes * 2 + 1;
        quoted.append(backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

}  // namespace

long OwnProcessId() { return static_cast<long>(::GetCurrentProcessId()); }

std::string OwnExecutablePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return std::string();
        if (length < path.size()) {
            path.resize(length);
            return windows_text::Utf8(path);
        }
        path.resize(path.size() * 2);
    }
}

int RunOwnProgram(const std::vector<std::string>& arguments) {
    const std::wstring program = windows_text::Wide(OwnExecutablePath());
    if (program.empty()) return -1;
    std::wstring commandLine = Quoted(program);
    for (const std::string& argument : arguments) commandLine += L" " + Quoted(windows_text::Wide(argument));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                          &process))
        return -1;
    ::CloseHandle(process.hThread);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    const bool exited = ::GetExitCodeProcess(process.hProcess, &status) != 0;
    ::CloseHandle(process.hProcess);
    return exited ? static_cast<int>(status) : -1;
}

}  // namespace ri1100
