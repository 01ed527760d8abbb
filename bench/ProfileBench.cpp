// Profile file figures: one key written, one section replaced whole, and one key read after another program
// changed the file, in a file of 10, 100, 1,000 and 10,000 key lines (a comment before every tenth key).
// Every write is the real one: lock, read, edit, temporary file, flush, rename. The files sit on /dev/shm when
// it is there, so that the figures show the work of the code rather than the disk's flush.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host/Profile.h"

namespace {

namespace fs = std::filesystem;

std::string ScratchDirectory() {
    std::string parent = "/dev/shm";
    struct stat info {};
    if (::stat(parent.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || ::access(parent.c_str(), W_OK) != 0)
        parent = fs::temp_directory_path().string();
    std::string pattern = parent + "/ri1100-profile-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return fs::temp_directory_path().string();
    return pattern;
}

// A file "[Parameters]" of `keys` key lines, then a second section, written as another program would.
class ProfileFixture {
public:
    explicit ProfileFixture(int keys) : dir_(ScratchDirectory()), path_(dir_ + "/bench.ini") {
        std::ofstream out(path_, std::ios::binary);
        out << "; bed layout\n[Parameters]\n";
        for (int i = 0; i < keys; ++i) {
            if (i % 10 == 0) out << "; group " << i / 10 << "\n";
            out << "Key " << i << "=" << i * 7 << ",0,0\n";
        }
        out << "\n[Other]\nName=value\n";
        ri1100::ClearIniCache();
    }
    ~ProfileFixture() {
        ri1100::ClearIniCache();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

void KeyCounts(benchmark::internal::Benchmark* bench) {
    for (const int keys : {10, 100, 1000, 10000}) bench->Arg(keys);
}

// One key of the middle of the section, its value changing at every write.
void BM_WriteKey(benchmark::State& state) {
    ProfileFixture fixture(static_cast<int>(state.range(0)));
    const std::string key = "Key " + std::to_string(state.range(0) / 2);
    int value = 0;
    for (auto _ : state) {
        if (WriteIniFileFullPath("Parameters", key, ++value, fixture.path()) != 1) state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteKey)->Apply(KeyCounts);

// A rack save: the section replaced by the same keys, one of them changed.
void BM_ReplaceSection(benchmark::State& state) {
    const int keys = static_cast<int>(state.range(0));
    ProfileFixture fixture(keys);
    std::string text;
    for (int i = 1; i < keys; ++i) text += "Key " + std::to_string(i) + "=" + std::to_string(i * 7) + ",0,0\n";
    int value = 0;
    for (auto _ : state) {
        const std::string section = "Key 0=" + std::to_string(++value) + "\n" + text;
        if (ReplaceIniSection("Parameters", section, fixture.path()) != 1) state.SkipWithError("replace failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplaceSection)->Apply(KeyCounts);

// A read that finds the file changed since it was cached: the whole file is parsed again.
void BM_ReadAfterChange(benchmark::State& state) {
    ProfileFixture fixture(static_cast<int>(state.range(0)));
    std::string value;
    for (auto _ : state) {
        ri1100::ForgetIniFile(fixture.path());
        if (ReadIniFileFullPath("Other", "Name", value, fixture.path()) != 1) state.SkipWithError("read failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadAfterChange)->Apply(KeyCounts);

}  // namespace
