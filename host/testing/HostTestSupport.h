// Test doubles for the platform layer, each installed for the lifetime of an object and the previous one
// restored at its end (as ScopedVirtualClock in host/Clock.h does for the clock): a settings store, a
// recording operator sink and a temporary data directory; and a complete valid method text.
//
// Built only with the tests (target ri1100_host_testing), never into the shared library.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/Exceptions.h"
#include "host/Operator.h"
#include "host/Registry.h"
#include "host/testing/MethodText.h"

namespace ri1100::testing {

// Runs call and expects it to raise a communications failure with the given code (a transport's is
// kTransportFailure); returns the failure's text, or "" (and a test failure) when none came.
std::string CommunicationsFailureOf(const std::function<void()>& call, int code);

// Installs a settings store as the process-wide one (a fresh in-memory store unless one is given).
class ScopedSettingsStore {
public:
    ScopedSettingsStore();
    explicit ScopedSettingsStore(std::shared_ptr<SettingsStore> store);
    ~ScopedSettingsStore();
    ScopedSettingsStore(const ScopedSettingsStore&) = delete;
    ScopedSettingsStore& operator=(const ScopedSettingsStore&) = delete;

    SettingsStore& store() { return *store_; }
    const std::shared_ptr<SettingsStore>& shared() const { return store_; }

private:
    std::shared_ptr<SettingsStore> store_;
    std::shared_ptr<SettingsStore> previous_;
};

struct ProgressUpdateEvent {
    int percent;
    std::string text;
};

// Records everything the operator would see and answers every message box with `answer`. Not
// synchronised: read the records once the code under test has returned.
class RecordingOperatorSink : public OperatorSink {
public:
    int MessageBox(const std::string& text, UINT style) override;
    void ProgressOpen(const std::string& title) override;
    void ProgressUpdate(int percent, const std::string& text) override;
    void ProgressClose() override;

    // Every message box text, progress title and progress text in the order they came, one per line.
    std::string AllText() const;

    int answer = IDOK;
    std::vector<MessageBoxEvent> boxes;
    std::vector<std::string> progressTitles;
    std::vector<ProgressUpdateEvent> progressUpdates;
    int progressCloses = 0;

private:
    std::string allText_;
};

// Installs a RecordingOperatorSink as the process-wide operator sink.
class ScopedOperatorSink {
public:
    ScopedOperatorSink();
    ~ScopedOperatorSink();
    ScopedOperatorSink(const ScopedOperatorSink&) = delete;
    ScopedOperatorSink& operator=(const ScopedOperatorSink&) = delete;

    RecordingOperatorSink& sink() { return *sink_; }

private:
    std::shared_ptr<RecordingOperatorSink> sink_;
    std::shared_ptr<OperatorSink> previous_;
};

// A fresh directory under the system's temporary directory ("<prefix>-" and six random letters and digits),
// made the data directory;
// at the end it is removed with everything in it and the previous data directory returns. Throws
// std::runtime_error when the directory cannot be made.
class ScopedDataDirectory {
public:
    explicit ScopedDataDirectory(const std::string& prefix = "ri1100-test");
    ~ScopedDataDirectory();
    ScopedDataDirectory(const ScopedDataDirectory&) = delete;
    ScopedDataDirectory& operator=(const ScopedDataDirectory&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative.
    std::string File(const std::string& relative) const;

private:
    std::string path_;
    std::string previous_;
};

// A complete valid method: kValidPumpSection followed by kValidMethodRest (host/testing/MethodText.h).
const std::string& ValidMethodText();

// True when the test runs under Wine, whose Windows API differs from Windows in places the tests name.
bool RunningUnderWine();
// Whether a settings store transaction also takes back what was written with the registry functions
// directly: yes where the store serves them (POSIX systems); not on Windows, where they are the system's
// and the registry has no transactions that they join.
bool TransactionsCoverRegistryCalls();

// Sets or removes an environment variable of this process.
void SetEnvironment(const std::string& name, const std::string& value);
void UnsetEnvironment(const std::string& name);

}  // namespace ri1100::testing
