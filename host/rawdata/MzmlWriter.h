// Indexed mzML 1.1 written as the scans of a diode-array run arrive: one "electromagnetic radiation
// spectrum" per scan with a wavelength array (nm) and an intensity array, 32-bit floats, zlib, base64.
// Only the spectrum offsets and a time and a total absorbance per spectrum stay in memory. The file is
// usable at every flush: what reached the file is a header and whole spectra, and recovery (RawFile.h)
// turns it into a complete file. Finish writes the total absorbance chromatogram, the spectrum count into
// the room reserved for it, the index, the index offset and the SHA-1 checksum.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/rawdata/MzmlCoding.h"
#include "host/rawdata/RawFileAccess.h"

namespace ri1100::rawdata {

// zlib levels of the binary arrays. Compact (level 1, the fastest that compresses) halves a diode-array
// spectrum's intensity array but costs about 80 us for 1,024 points on one core; Fast (level 0: stored
// blocks, still a zlib stream) costs a few us and keeps one core above 20,000 spectra a second
// (bench/RawDataBench.cpp). The raw data manager writes Compact while it keeps up and Fast while its queue
// backs up.
enum class Compression { Compact, Fast };
inline constexpr int kCompactZlibLevel = 1;
inline constexpr int kFastZlibLevel = 0;

// What the file records about its run besides the spectra.
struct RunDescription {
    std::string name;            // the mzML id: by default the file name without folder and extension
    std::string startTimeStamp;  // xs:dateTime in UTC; empty: the time the file is created
    int windowStartNm = 0;       // the acquisition's wavelength window; both 0: not recorded
    int windowEndNm = 0;
};

// One diode-array scan. Non-finite values are stored as they are; the observed wavelength range leaves
// them out.
struct ScanView {
    float timeMin = 0;
    std::span<const float> wavelengthsNm;
    std::span<const float> intensities;  // absorbance units (AU), as many as wavelengthsNm
};

class MzmlFileWriter {
public:
    // Creates a new file at path and writes its header. An existing file is never replaced: the result
    // is null and error says why.
    static std::unique_ptr<MzmlFileWriter> Create(const std::string& path, RunDescription run, std::string& error);

    // Without Finish the buffered bytes still reach the file, which stays unfinished.
    ~MzmlFileWriter();
    MzmlFileWriter(const MzmlFileWriter&) = delete;
    MzmlFileWriter& operator=(const MzmlFileWriter&) = delete;

    // Appends one spectrum to the write buffer (the buffer goes to the file when it grows past 1 MiB).
    // False when the file has failed, or the arrays differ in length or hold more than kMaxScanPoints
    // points (such a scan is left out and the file goes on).
    bool AddScan(const ScanView& scan, Compression compression = Compression::Compact);
    // Hands the buffered bytes to the operating system; sync also waits until they are on the disk.
    bool Flush(bool sync);
    // Completes the file (count, index, checksum), syncs and closes it. False when any write failed.
    bool Finish();

    const std::string& Path() const { return path_; }
    const std::string& Error() const { return error_; }  // the first failure
    bool Failed() const { return !error_.empty(); }
    std::size_t ScanCount() const { return offsets_.size(); }
    std::size_t UnflushedScans() const { return unflushedScans_; }
    // Scans whose bytes were handed to the operating system.
    std::size_t ScansInFile() const { return scansInFile_; }

private:
    MzmlFileWriter(std::string path, std::unique_ptr<file_access::OutputFile> file);
    std::uint64_t Position() const { return written_ + buffer_.size(); }
    bool WriteOut();
    bool Fail(const std::string& what);
    void AppendArray(std::string_view cvParams, std::span<const float> values, ZlibCompressor& compressor,
                     std::string* cachedText);
    void CloseDescriptor();

    std::string path_;
    std::unique_ptr<file_access::OutputFile> file_;
    std::string error_;
    std::string buffer_;             // bytes not yet handed to the operating system
    std::uint64_t written_ = 0;      // bytes already in the file
    std::uint64_t countOffset_ = 0;  // where the spectrum count's reserved room starts
    std::vector<std::uint64_t> offsets_;
    std::vector<float> times_;  // each spectrum's time and total absorbance, for the chromatogram
    std::vector<float> totals_;
    std::size_t unflushedScans_ = 0;
    std::size_t scansInFile_ = 0;
    ZlibCompressor compact_{kCompactZlibLevel};
    ZlibCompressor fast_{kFastZlibLevel};
    std::string bytes_;       // scratch: one array's little-endian floats
    std::string compressed_;  // scratch: their zlib stream
    std::string encoded_;     // scratch: its base64 text
    // Diode-array scans of a run share their wavelengths: the last wavelength array's bytes and base64
    // text are kept and reused while they repeat.
    std::string lastWavelengthBytes_;
    std::string lastWavelengthText_;
    bool finished_ = false;
};

// Text for an XML attribute value: escaped as everywhere else, with the control characters that XML does not
// allow turned into spaces.
std::string EscapeXml(std::string_view text);

}  // namespace ri1100::rawdata
