/*
 * Swaps process-wide services for test doubles and puts back what was there before. Each scoped
 * constructor keeps the value it displaces and its destructor reinstalls it, so nested objects
 * have to end in reverse order of construction, as block scope ensures. The recording sink is
 * shared by its scoped owner and the installed slot, so a test reads the same object that the code
 * under test writes to. The functions beside them give tests one way to ask about or change the
 * platform they run on.
 */
#include "host/testing/HostTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

#include "host/DataDirectory.h"

namespace ri1100::testing {

std::string CommunicationsFailureOf(const std::function<void()>& call, int code) {
    try {
        call();
    } catch (CCommunicationsException* e) {
        // Copied into a string of its own before the delete below, so the returned text does not
        // depend on the exception object. The catcher owns that object, since it is thrown as a
        // pointer.
        std::string text = e->GetErrorMessage();
        EXPECT_EQ(e->GetCode(), code) << text;
        delete e;
        return text;
    }
    ADD_FAILURE() << "no communications failure";
    return "";
}

ScopedSettingsStore::ScopedSettingsStore() : ScopedSettingsStore(SettingsStore::InMemory()) {}

// store_ is declared before previous_ and so is initialised first; the parameter has been moved
// from by then, which is why SetSettingsStore takes the member.
ScopedSettingsStore::ScopedSettingsStore(std::shared_ptr<SettingsStore> store)
    : store_(std::move(store)), previous_(SetSettingsStore(store_)) {}

ScopedSettingsStore::~ScopedSettingsStore() { SetSettingsStore(previous_); }

int RecordingOperatorSink::MessageBox(const std::string& text, UINT style) {
    boxes.push_back({text, style});
    allText_ += text + "\n";
    return answer;
}

void RecordingOperatorSink::ProgressOpen(const std::string& title) {
    progressTitles.push_back(title);
    allText_ += title + "\n";
}

void RecordingOperatorSink::ProgressUpdate(int percent, const std::string& text) {
    progressUpdates.push_back({percent, text});
    allText_ += text + "\n";
}

void RecordingOperatorSink::ProgressClose() { ++progressCloses; }

std::string RecordingOperatorSink::AllText() const { return allText_; }

ScopedOperatorSink::ScopedOperatorSink()
    : sink_(std::make_shared<RecordingOperatorSink>()), previous_(SetOperatorSink(sink_)) {}

ScopedOperatorSink::~ScopedOperatorSink() { SetOperatorSink(previous_); }

ScopedDataDirectory::ScopedDataDirectory(const std::string& prefix) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937 random(seed());
    // The bounds are inclusive and sizeof counts the terminating NUL: 37 bytes give indices 0 to
    // 35, the 36 letters and digits.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
    const std::filesystem::path temporary = std::filesystem::temp_directory_path();
    std::error_code error;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        std::string name = prefix + "-";
        for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
        const std::filesystem::path candidate = temporary / name;
        // Returns false for a name that already exists, so a collision only costs one of the 100
        // attempts, and a directory made by someone else is never adopted.
        if (std::filesystem::create_directory(candidate, error)) path_ = candidate.string();
    }
    if (path_.empty())
        throw std::runtime_error("cannot make a temporary directory in " + temporary.string() + ": " + error.message());
    // Reached only once the directory exists: a constructor that throws leaves the data directory
    // setting as it was.
    previous_ = DataDirectoryOverride();
    SetDataDirectory(path_);
}

ScopedDataDirectory::~ScopedDataDirectory() {
    // Restored before the removal, so the setting does not name a directory that is being deleted.
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    SetDataDirectory(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string ScopedDataDirectory::File(const std::string& relative) const { return path_ + "/" + relative; }

const std::string& ValidMethodText() {
    static const std::string text = std::string(kValidPumpSection) + kValidMethodRest;
    return text;
}

bool RunningUnderWine() {
#if defined(_WIN32)
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    // Wine's ntdll exports this function and the one in Windows does not. The module handle is not
    // counted, so there is nothing to free.
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

bool TransactionsCoverRegistryCalls() {
#if defined(_WIN32)
    return false;
#else
    return true;
#endif
}

void SetEnvironment(const std::string& name, const std::string& value) {
#if defined(_WIN32)
    ::_putenv_s(name.c_str(), value.c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

void UnsetEnvironment(const std::string& name) {
#if defined(_WIN32)
    ::_putenv_s(name.c_str(), "");  // an empty value removes the variable
#else
    ::unsetenv(name.c_str());
#endif
}

}  // namespace ri1100::testing
