// Raw data figures: spectra a second for 1,024-point diode-array spectra (32-bit floats, zlib streams made
// by libdeflate where the build found it and by zlib otherwise, base64) written as indexed mzML —
//   the file writer alone on one core, compact (zlib level 1) and fast (level 0), with the wavelengths
//   repeating from scan to scan (as a diode array delivers them) and with new wavelengths in every scan;
//   the raw data manager end to end: the caller queues a burst, the writer thread writes (fast while the
//   queue backs up), WaitForFlush waits;
//   reading a file back and recovering an unfinished one.
// The target is at least 20,000 spectra a second from the writer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/Registry.h"
#include "host/rawdata/MzmlWriter.h"
#include "host/rawdata/RawDataManager.h"
#include "host/rawdata/RawFile.h"

namespace {

namespace fs = std::filesystem;
using ri1100::rawdata::MzmlFileWriter;

constexpr int kPoints = 1024;
constexpr int kSpectraPerFile = 20000;

// A folder of its own under the temporary directory, removed at the end.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "ri1100-raw-bench-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A run of absorbance spectra as the diode array delivers them: detector counts of two bands that rise
// and fall with the run's peaks, over a baseline and a few counts of noise, scaled as the driver scales
// them (0.476837 mAU a count at magnify 1000) and stored in absorbance units.
class SpectrumSource {
public:
    SpectrumSource() : wavelengths_(kPoints), bandsMilli_(kPoints), baselineMilli_(kPoints), intensities_(kPoints) {
        for (int i = 0; i < kPoints; ++i) {
            const double nm = 190.0 + 0.4 * i;
            wavelengths_[i] = static_cast<float>(nm);
            bandsMilli_[i] = 800.0 * std::exp(-std::pow((nm - 254.0) / 12.0, 2.0)) +
                             300.0 * std::exp(-std::pow((nm - 280.0) / 20.0, 2.0));
            baselineMilli_[i] = 50.0 * std::exp(-(nm - 190.0) / 15.0);
        }
    }
    const std::vector<float>& wavelengths() const { return wavelengths_; }
    const std::vector<float>& Next(int scan) {
        const double peak = std::exp(-std::pow((scan % 600 - 300) / 40.0, 2.0));
        for (int i = 0; i < kPoints; ++i) {
            state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
            const long counts = std::lround((peak * bandsMilli_[i] + baselineMilli_[i]) / kMilliPerCount) +
                                static_cast<long>((state_ >> 40) % 21) - 10;
            intensities_[i] = static_cast<float>(static_cast<double>(counts) * kMilliPerCount) / 1000.0f;
        }
        return intensities_;
    }

private:
    static constexpr double kMilliPerCount = 0.000476837158203125 * 1000;
    std::vector<float> wavelengths_;
    std::vector<double> bandsMilli_;
    std::vector<double> baselineMilli_;
    std::vector<float> intensities_;
    std::uint64_t state_ = 88172645463325252ull;
};

// A ring of spectra made before the timing starts, so that the figures are the writer's alone.
class SpectrumRing {
public:
    SpectrumRing() {
        SpectrumSource source;
        wavelengths_ = source.wavelengths();
        for (int scan = 0; scan < kRing; ++scan) spectra_.push_back(source.Next(scan * 7));
    }
    const std::vector<float>& wavelengths() const { return wavelengths_; }
    const std::vector<float>& operator[](int scan) const { return spectra_[scan % kRing]; }

private:
    static constexpr int kRing = 256;
    std::vector<float> wavelengths_;
    std::vector<std::vector<float>> spectra_;
};

// Arguments: compression (0 compact, 1 fast); wavelengths (0 repeating, 1 new in every scan).
void BM_Writer(benchmark::State& state) {
    const auto compression =
        state.range(0) ? ri1100::rawdata::Compression::Fast : ri1100::rawdata::Compression::Compact;
    const bool newWavelengths = state.range(1) != 0;
    ScratchFolder folder;
    const SpectrumRing ring;
    std::vector<float> wavelengths = ring.wavelengths();
    std::unique_ptr<MzmlFileWriter> writer;
    int file = 0;
    int scan = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        if (!writer || writer->ScanCount() == kSpectraPerFile) {
            if (writer) writer->Finish();
            std::string error;
            writer = MzmlFileWriter::Create(folder.File("run" + std::to_string(file++) + ".mzML"), {}, error);
            if (!writer) {
                state.SkipWithError(error.c_str());
                return;
            }
        }
        if (newWavelengths) wavelengths[0] = 190.0f + static_cast<float>(scan % 2) * 0.1f;
        writer->AddScan({0.001f * static_cast<float>(scan), wavelengths, ring[scan]}, compression);
        if (++scan % 5 == 0) writer->Flush(false);  // a handle's default buffer size
    }
    writer->Finish();  // the index and the checksum are part of the work
    for (int i = 0; i < file; ++i) bytes += fs::file_size(folder.File("run" + std::to_string(i) + ".mzML"));
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes_per_spectrum"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Writer)
    ->ArgNames({"fast", "new_wavelengths"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);

// Through the handles and the queue, as the acquisition drives it: one file of range(0) spectra each time.
void BM_ManagerEndToEnd(benchmark::State& state) {
    ri1100::SetSettingsStore(ri1100::SettingsStore::InMemory());
    ScratchFolder folder;
    const SpectrumRing ring;
    CInletRawDataManager manager;
    const int spectra = static_cast<int>(state.range(0));
    int file = 0;
    for (auto _ : state) {
        CRawHandle fileHandle;
        CRawHandle scanHandle;
        const std::string path = folder.File("run" + std::to_string(file++) + ".mzML");
        manager.AddOpenCommand(RawCommandOpenData{{&fileHandle}, path, 190, 600});
        manager.WaitForFlush(30000);
        scanHandle.JoinFile(&fileHandle);
        for (int scan = 0; scan < spectra; ++scan) {
            manager.AddWriteScanCommand(RawCommandWriteScanData{{&scanHandle},
                                                                0.001f * static_cast<float>(scan),
                                                                kPoints,
                                                                ring.wavelengths().data(),
                                                                ring[scan].data(),
                                                                0});
        }
        manager.AddCloseCommand(RawCommandCloseData{{&scanHandle}, 0});
        manager.AddCloseCommand(RawCommandCloseData{{&fileHandle}, 0});
        manager.WaitForFlush(-1);
    }
    if (manager.ScansLost() != 0) state.SkipWithError("scans were lost");
    state.SetItemsProcessed(state.iterations() * spectra);
}
BENCHMARK(BM_ManagerEndToEnd)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reading back and recovering a file of 10,000 spectra left unfinished.
class UnfinishedFile {
public:
    UnfinishedFile() {
        SpectrumSource source;
        std::string error;
        auto writer = MzmlFileWriter::Create(folder_.File("source.mzML"), {}, error);
        for (int scan = 0; scan < 10000; ++scan)
            writer->AddScan({0.001f * static_cast<float>(scan), source.wavelengths(), source.Next(scan)});
        writer.reset();  // flushed, never finished
    }
    std::string Copy() {
        const std::string copy = folder_.File("copy.mzML");
        fs::copy_file(folder_.File("source.mzML"), copy, fs::copy_options::overwrite_existing);
        return copy;
    }

private:
    ScratchFolder folder_;
};

void BM_ReadUnfinishedFile(benchmark::State& state) {
    UnfinishedFile file;
    const std::string path = file.Copy();
    long scans = 0;
    for (auto _ : state) scans += ri1100::ReadRawFile(path).scans;
    state.SetItemsProcessed(scans);
}
BENCHMARK(BM_ReadUnfinishedFile)->Unit(benchmark::kMillisecond);

void BM_RecoverUnfinishedFile(benchmark::State& state) {
    UnfinishedFile file;
    long scans = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = file.Copy();
        state.ResumeTiming();
        scans += ri1100::RecoverRawFile(path).scansKept;
    }
    state.SetItemsProcessed(scans);
}
BENCHMARK(BM_RecoverUnfinishedFile)->Unit(benchmark::kMillisecond);

}  // namespace
