// Child processes on Windows: CreateProcessW with a command line quoted as the C runtime splits it.
// Another process's program and command line: its image name, and the command line in its process
// parameters, read from its memory as the system keeps it.
#include <windows.h>
// After windows.h, which they need:
#include <shellapi.h>
#include <winternl.h>

#include <filesystem>
#include <memory>

#include "host/Process.h"
#include "host/WindowsText.h"

namespace ri1100 {

namespace {

// One argument as CommandLineToArgvW and the C runtime read it back: quoted when it has blanks or quotes,
// backslashes doubled only where they come before a quote.
std::wstring Quoted(const std::wstring& argument) {
    // An empty argument needs its quotes, or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and one more escapes the quote itself: a\"b has
        // one backslash, so 1 * 2 + 1 = 3 are written, giving a\\\"b inside the quotes. Before
        // other characters the count stays as it is.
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

std::string ProcessProgramName(long pid) {
    if (pid <= 0) return {};
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return {};
    std::wstring path(32768, L'\0');
    // Goes in as the buffer size and comes back as the path's length without the terminator, to
    // which the buffer is then cut.
    DWORD length = static_cast<DWORD>(path.size());
    const bool named = ::QueryFullProcessImageNameW(process, 0, path.data(), &length) != 0;
    ::CloseHandle(process);
    if (!named) return {};
    path.resize(length);
    return windows_text::Utf8(std::filesystem::path(path).stem().wstring());
}

std::vector<std::string> ProcessArguments(long pid) {
    std::vector<std::string> words;
    if (pid <= 0) return words;
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return words;
    PROCESS_BASIC_INFORMATION basic{};
    PEB peb{};
    RTL_USER_PROCESS_PARAMETERS parameters{};
    std::wstring commandLine;
    // Each step yields the address for the next: the basic information locates the process's PEB,
    // and the PEB its parameters. These addresses belong to the other process, so they must be
    // read with ReadProcessMemory and not dereferenced here. The chain stops at the first failure.
    bool read = ::NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) >= 0 &&
                ::ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, nullptr) &&
                ::ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters, nullptr);
    if (read) {
        // Length counts bytes, not characters: 24 bytes make 12 wide characters.
        commandLine.resize(parameters.CommandLine.Length / sizeof(wchar_t));
        read = ::ReadProcessMemory(process, parameters.CommandLine.Buffer, commandLine.data(),
                                   commandLine.size() * sizeof(wchar_t), nullptr);
    }
    ::CloseHandle(process);
    // An empty string must not reach CommandLineToArgvW, which would answer with the path of this
    // program instead.
    if (!read || commandLine.empty()) return words;
    int count = 0;
    // The pointer array and its strings are one block, which a single LocalFree releases.
    const std::unique_ptr<LPWSTR, decltype(&::LocalFree)> split(::CommandLineToArgvW(commandLine.c_str(), &count),
                                                                &::LocalFree);
    if (!split) return words;
    for (int i = 0; i < count; ++i) words.push_back(windows_text::Utf8(split.get()[i]));
    return words;
}

std::string OwnExecutablePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return std::string();
        // A length equal to the buffer size means the path was cut off, so the buffer doubles,
        // from 260 to 520 and so on, until the path fits with its terminator.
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
    // The program's path comes first on the command line as well, because the child takes the
    // first word as its own name.
    std::wstring commandLine = Quoted(program);
    for (const std::string& argument : arguments) commandLine += L" " + Quoted(windows_text::Wide(argument));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line, hence the mutable buffer. TRUE lets the
    // child inherit handles, and the null environment gives it this process's own.
    if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                          &process))
        return -1;
    ::CloseHandle(process.hThread);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    const bool exited = ::GetExitCodeProcess(process.hProcess, &status) != 0;
    ::CloseHandle(process.hProcess);
    // The unsigned status is converted to int, so a child ended by an access violation,
    // 0xC0000005, comes back as a negative number.
    return exited ? static_cast<int>(status) : -1;
}

}  // namespace ri1100
