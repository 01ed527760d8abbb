#include <gtest/gtest.h>

#include <cstdio>

#include "host/Terminal.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace ri1100 {
namespace {

// Standard output on the null device for the lifetime of the object.
class OutputToNullDevice {
public:
    OutputToNullDevice() {
        std::fflush(stdout);
#if defined(_WIN32)
        saved_ = ::GetStdHandle(STD_OUTPUT_HANDLE);
        null_ = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
        ::SetStdHandle(STD_OUTPUT_HANDLE, null_);
#else
        saved_ = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
#endif
    }
    ~OutputToNullDevice() {
#if defined(_WIN32)
        ::SetStdHandle(STD_OUTPUT_HANDLE, saved_);
        ::CloseHandle(null_);
#else
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
#endif
    }
    OutputToNullDevice(const OutputToNullDevice&) = delete;
    OutputToNullDevice& operator=(const OutputToNullDevice&) = delete;

private:
#if defined(_WIN32)
    HANDLE saved_ = nullptr;
    HANDLE null_ = nullptr;
#else
    int saved_ = -1;
#endif
};

// The null device is a character device like a terminal, and no progress bar is drawn into it.
TEST(TerminalTest, OutputToTheNullDeviceIsNotATerminal) {
    const OutputToNullDevice null;
    EXPECT_FALSE(StandardOutputIsTerminal());
}

}  // namespace
}  // namespace ri1100
