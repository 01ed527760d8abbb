// Feeds arbitrary bytes to the raw file reader and to recovery: nothing may crash, and whatever recovery
// reports as recovered must read back as a complete file with the scans it kept.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/rawdata/RawFile.h"
#include "host/testing/FuzzSupport.h"

namespace {

const std::string& FuzzFile() {
    static const std::string path = ri1100::fuzzing::ScratchDirectory("ri1100-raw-fuzz") + "/fuzz.mzML";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    long seen = 0;
    const ri1100::RawFileSummary summary = ri1100::ReadRawBytes(bytes, [&](const ri1100::RawScan& scan) {
        if (scan.wavelengthsNm.size() != scan.intensities.size()) std::abort();
        ++seen;
    });
    if (seen != summary.scans) std::abort();

    const std::string& path = FuzzFile();
    ::unlink(path.c_str());
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    }
    const ri1100::RawFileRecovery recovery = ri1100::RecoverRawFile(path);
    if (recovery.outcome == ri1100::RawFileRecovery::Outcome::Failed) return 0;
    if (recovery.scansKept != summary.scans) std::abort();
    const ri1100::RawFileSummary after = ri1100::ReadRawFile(path);
    if (!after.Complete() || after.scans != recovery.scansKept) std::abort();
    if (recovery.outcome == ri1100::RawFileRecovery::Outcome::Recovered &&
        ri1100::RecoverRawFile(path).outcome != ri1100::RawFileRecovery::Outcome::AlreadyComplete)
        std::abort();
    return 0;
}
