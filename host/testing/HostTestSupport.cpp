#include "host/testing/HostTestSupport.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "host/DataDirectory.h"

namespace ri1100::testing {

ScopedSettingsStore::ScopedSettingsStore() : ScopedSettingsStore(SettingsStore::InMemory()) {}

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
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary directory " + pattern + ": " + std::strerror(errno));
    path_ = pattern;
    previous_ = DataDirectoryOverride();
    SetDataDirectory(path_);
}

ScopedDataDirectory::~ScopedDataDirectory() {
    SetDataDirectory(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string ScopedDataDirectory::File(const std::string& relative) const { return path_ + "/" + relative; }

const std::string& ValidMethodText() {
    static const std::string text = std::string(kValidPumpSection) + kValidMethodRest;
    return text;
}

}  // namespace ri1100::testing
