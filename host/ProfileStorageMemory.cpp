// The profile files in memory, and the one place that sends each storage call either to them or to the
// disk's implementation: one atomic load per call.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/ProfileStorage.h"

namespace ri1100::profile_storage {

// Files by path: each version's bytes are shared with the readers that opened it, so a replacement never
// changes what an open file reads. Locks by path, as the "<path>.lock" files' locks would be.
class MemoryStore {
public:
    explicit MemoryStore(std::vector<std::string> onDisk) : onDisk_(std::move(onDisk)) {}

    bool Holds(const std::string& path) const {
        for (const std::string& directory : onDisk_) {
            if (path.compare(0, directory.size(), directory) == 0) return false;
        }
        return true;
    }

    bool Find(const std::string& path, std::shared_ptr<const std::string>& text, FileIdentity& identity) const {
        std::lock_guard lock(filesMutex_);
        const auto found = files_.find(path);
        if (found == files_.end()) return false;
        text = found->second.text;
        identity = found->second.identity;
        return true;
    }

    // Each replacement is a new file, as the rename of a new temporary file is: a new file number, whatever
    // the size.
    void Replace(const std::string& path, const std::string& text) {
        auto version = std::make_shared<const std::string>(text);
        std::lock_guard lock(filesMutex_);
        ++replacements_;
        files_[path] =
            Version{std::move(version), FileIdentity{kVolume, replacements_, static_cast<std::int64_t>(text.size()),
                                                     static_cast<std::int64_t>(replacements_)}};
    }

    bool Remove(const std::string& path) {
        std::lock_guard lock(filesMutex_);
        return files_.erase(path) == 1;
    }

    void Lock(const std::string& path) {
        std::unique_lock lock(locksMutex_);
        unlocked_.wait(lock, [&] { return locked_.count(path) == 0; });
        locked_.insert(path);
    }

    void Unlock(const std::string& path) {
        {
            std::lock_guard lock(locksMutex_);
            locked_.erase(path);
        }
        unlocked_.notify_all();
    }

private:
    static constexpr std::uint64_t kVolume = 0x6d656d6f7279;  // no disk's volume number

    const std::vector<std::string> onDisk_;  // set before the store is installed, then only read

    struct Version {
        std::shared_ptr<const std::string> text;
        FileIdentity identity;
    };

    mutable std::mutex filesMutex_;
    std::unordered_map<std::string, Version> files_;
    std::uint64_t replacements_ = 0;

    std::mutex locksMutex_;
    std::condition_variable unlocked_;
    std::unordered_set<std::string> locked_;
};

namespace {

std::atomic<MemoryStore*> installed{nullptr};

// Whether this thread's last call went to memory files, and how it failed there.
thread_local bool lastInMemory = false;
thread_local const char* memoryFailure = "no failure";
constexpr const char* kNoSuchFile = "No such file or directory";

// The memory files that hold path; null when the call goes to the disk.
MemoryStore* Memory(const std::string& path) {
    MemoryStore* memory = installed.load(std::memory_order_acquire);
    if (memory && !memory->Holds(path)) memory = nullptr;
    lastInMemory = memory != nullptr;
    return memory;
}

}  // namespace

MemoryFiles::MemoryFiles(std::vector<std::string> onDisk) : store_(std::make_unique<MemoryStore>(std::move(onDisk))) {
    MemoryStore* none = nullptr;
    if (!installed.compare_exchange_strong(none, store_.get(), std::memory_order_acq_rel))
        throw std::logic_error("memory profile files are installed already");
}

MemoryFiles::~MemoryFiles() {
    MemoryStore* mine = store_.get();
    installed.compare_exchange_strong(mine, nullptr, std::memory_order_acq_rel);
}

InputFile::InputFile(const std::string& path) {
    if (const MemoryStore* memory = Memory(path)) {
        if (memory->Find(path, content_, identity_)) {
            status_ = OpenStatus::Ok;
            return;
        }
        memoryFailure = kNoSuchFile;
        status_ = OpenStatus::Missing;
        return;
    }
    status_ = disk::Open(path, handle_, identity_);
}

InputFile::~InputFile() {
    if (handle_ != -1) disk::Close(handle_);
}

bool InputFile::ReadAll(std::int64_t maxBytes, std::string& text) {
    text.clear();
    if (status_ != OpenStatus::Ok) return false;
    if (!content_) return disk::ReadAll(handle_, identity_.size, maxBytes, text);
    // What the disk's reader returns for a file beyond the bound: failure, with some of it read.
    if (static_cast<std::int64_t>(content_->size()) > maxBytes) return false;
    text = *content_;
    return true;
}

bool IdentityOf(const std::string& path, FileIdentity& identity) {
    const MemoryStore* memory = Memory(path);
    if (!memory) return disk::IdentityOf(path, identity);
    std::shared_ptr<const std::string> text;
    if (memory->Find(path, text, identity)) return true;
    memoryFailure = kNoSuchFile;
    return false;
}

ExclusiveLock::ExclusiveLock(const std::string& path) {
    if (MemoryStore* memory = Memory(path)) {
        memory->Lock(path);
        memory_ = memory;
        path_ = path;
        return;
    }
    handle_ = disk::Lock(path);
}

ExclusiveLock::~ExclusiveLock() {
    if (memory_) memory_->Unlock(path_);
    if (handle_ != -1) disk::Unlock(handle_);
}

bool ReplaceWhole(const std::string& path, const std::string& text) {
    MemoryStore* memory = Memory(path);
    if (!memory) return disk::ReplaceWhole(path, text);
    memory->Replace(path, text);
    return true;
}

bool RemoveFile(const std::string& path) {
    MemoryStore* memory = Memory(path);
    if (!memory) return disk::RemoveFile(path);
    if (memory->Remove(path)) return true;
    memoryFailure = kNoSuchFile;
    return false;
}

std::string LastFailure() { return lastInMemory ? std::string(memoryFailure) : disk::LastFailure(); }

}  // namespace ri1100::profile_storage
