/*
 * Builds an indexed mzML document as text in a memory buffer and passes it to the file in appended
 * pieces. Creating a writer emits the header up to the open spectrum list, adding a scan appends
 * one spectrum and remembers where it starts, and finishing closes the lists, adds the
 * chromatogram and index, patches the spectrum count and reads the file back for its checksum. The
 * bytes already written plus the bytes still buffered give the file offset of the next byte, and
 * the index rests on that sum. The first failure is kept as text, and from then on nothing more is
 * written.
 */
#include "host/rawdata/MzmlWriter.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "host/StringF.h"
#include "host/rawdata/RawFileAccess.h"

namespace ri1100::rawdata {

namespace {

// Room for the spectrum count in the spectrumList start tag: ten digits, the closing quote and blanks,
// written as "0" while the run lasts and patched by Finish.
constexpr std::size_t kCountRoom = 11;

// The ids MS and UO declared here are what the cvRef and unitCvRef attributes in the other
// fragments refer to. The count attribute must match the number of cv elements.
constexpr std::string_view kCvList =
    "    <cvList count=\"2\">\n"
    "      <cv id=\"MS\" fullName=\"Proteomics Standards Initiative Mass Spectrometry Ontology\" version=\"4.1.33\" "
    "URI=\"https://raw.githubusercontent.com/HUPO-PSI/psi-ms-CV/master/psi-ms.obo\"/>\n"
    "      <cv id=\"UO\" fullName=\"Unit Ontology\" version=\"09:04:2014\" "
    "URI=\"https://raw.githubusercontent.com/bio-ontology-research-group/unit-ontology/master/unit.obo\"/>\n"
    "    </cvList>\n";

// Ids set here are referred to elsewhere: "ri1100" by softwareRef, "IC1" by the run element, and
// "acquisition" by the spectrum and chromatogram lists. Renaming one means changing its references
// in Create and Finish too.
constexpr std::string_view kDescriptions =
    "    <fileDescription>\n"
    "      <fileContent>\n"
    "        <cvParam cvRef=\"MS\" accession=\"MS:1000804\" name=\"electromagnetic radiation spectrum\" value=\"\"/>\n"
    "      </fileContent>\n"
    "    </fileDescription>\n"
    "    <softwareList count=\"1\">\n"
    "      <software id=\"ri1100\" version=\"0.1.0\">\n"
    "        <cvParam cvRef=\"MS\" accession=\"MS:1000799\" name=\"custom unreleased software tool\" "
    "value=\"ri1100 raw data manager\"/>\n"
    "      </software>\n"
    "    </softwareList>\n"
    "    <instrumentConfigurationList count=\"1\">\n"
    "      <instrumentConfiguration id=\"IC1\">\n"
    "        <cvParam cvRef=\"MS\" accession=\"MS:1000031\" name=\"instrument model\" value=\"\"/>\n"
    "        <userParam name=\"instrument model\" value=\"HP 1100 diode array detector\"/>\n"
    "        <userParam name=\"detector type\" value=\"photodiode array detector\"/>\n"
    "      </instrumentConfiguration>\n"
    "    </instrumentConfigurationList>\n"
    "    <dataProcessingList count=\"1\">\n"
    "      <dataProcessing id=\"acquisition\">\n"
    "        <processingMethod order=\"0\" softwareRef=\"ri1100\">\n"
    "          <cvParam cvRef=\"MS\" accession=\"MS:1000544\" name=\"Conversion to mzML\" value=\"\"/>\n"
    "        </processingMethod>\n"
    "      </dataProcessing>\n"
    "    </dataProcessingList>\n";

// Bare attributes without surrounding blanks: the caller closes the value's quote, adds a blank
// before them and ends the element after them.
constexpr std::string_view kNanometer = "unitCvRef=\"UO\" unitAccession=\"UO:0000018\" unitName=\"nanometer\"";

// A complete element with its indentation and line break, because AppendArray inserts it unchanged
// between the compression parameter and the binary text.
constexpr std::string_view kWavelengthArray =
    "            <cvParam cvRef=\"MS\" accession=\"MS:1000617\" name=\"wavelength array\" value=\"\" "
    "unitCvRef=\"UO\" unitAccession=\"UO:0000018\" unitName=\"nanometer\"/>\n";
constexpr std::string_view kTimeArray =
    "            <cvParam cvRef=\"MS\" accession=\"MS:1000595\" name=\"time array\" value=\"\" "
    "unitCvRef=\"UO\" unitAccession=\"UO:0000031\" unitName=\"minute\"/>\n";
// The ontology has no milli-absorbance unit, and a semantic check wants a unit here: absorbance units.
constexpr std::string_view kAbsorbanceArray =
    "            <cvParam cvRef=\"MS\" accession=\"MS:1000515\" name=\"intensity array\" value=\"\" "
    "unitCvRef=\"UO\" unitAccession=\"UO:0000269\" unitName=\"absorbance unit\"/>\n";

void AppendNumber(std::string& text, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error
    // code needs no check. It writes no terminator, hence the append by end pointer.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text.append(digits, end);
}

// The shortest text that reads back as the same float.
void AppendFloat(std::string& text, float value) {
    // The shortest form of a float, sign and exponent included, stays well below 32 characters.
    // Unlike printf, to_chars ignores the locale, so the decimal separator stays a point as XML
    // numbers need.
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text.append(digits, end);
}

std::string UtcNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const std::tm utc = file_access::UtcTime(now);
    // With a four-digit year the text takes 20 characters and a terminator.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace

std::string EscapeXml(std::string_view text) {
    // Control characters other than tab, line feed and carriage return cannot stand in an XML 1.0 document,
    // not even as character references: they become spaces.
    std::string cleaned(text);
    for (char& c : cleaned) {
        // The cast matters where char is signed: the bytes of a multi-byte UTF-8 character would
        // be negative, compare below 0x20 and be blanked.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') c = ' ';
    }
    // The qualified name is needed: a plain EscapeXml would find this function again and recurse
    // without end.
    return ri1100::EscapeXml(cleaned);
}

std::unique_ptr<MzmlFileWriter> MzmlFileWriter::Create(const std::string& path, RunDescription run,
                                                       std::string& error) {
    if (path.empty()) {
        error = "no file name given";
        return nullptr;
    }
    auto file = file_access::OutputFile::CreateNew(path, error);
    if (!file) return nullptr;
    // The constructor is private, so make_unique cannot call it.
    std::unique_ptr<MzmlFileWriter> writer(new MzmlFileWriter(path, std::move(file)));
    // For example, "runs/blank7.mzML" gives the id "blank7".
    if (run.name.empty()) run.name = std::filesystem::path(path).stem().string();
    if (run.startTimeStamp.empty()) run.startTimeStamp = UtcNow();

    std::string& out = writer->buffer_;
    out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    out +=
        "<indexedmzML xmlns=\"http://psi.hupo.org/ms/mzml\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xsi:schemaLocation=\"http://psi.hupo.org/ms/mzml http://psidev.info/files/ms/mzML/xsd/mzML1.1.2_idx.xsd\">\n";
    out +=
        "  <mzML xmlns=\"http://psi.hupo.org/ms/mzml\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xsi:schemaLocation=\"http://psi.hupo.org/ms/mzml http://psidev.info/files/ms/mzML/xsd/mzML1.1.0.xsd\" id=\"";
    out += EscapeXml(run.name);
    out += "\" version=\"1.1.0\">\n";
    out += kCvList;
    out += kDescriptions;
    out += "    <run id=\"run\" defaultInstrumentConfigurationRef=\"IC1\" startTimeStamp=\"";
    out += EscapeXml(run.startTimeStamp);
    out += "\">\n";
    if (run.windowStartNm != 0 || run.windowEndNm != 0) {
        out += "      <userParam name=\"wavelength window start\" type=\"xsd:int\" value=\"";
        out += std::to_string(run.windowStartNm);
        out += "\" ";
        out += kNanometer;
        out += "/>\n      <userParam name=\"wavelength window end\" type=\"xsd:int\" value=\"";
        out += std::to_string(run.windowEndNm);
        out += "\" ";
        out += kNanometer;
        out += "/>\n";
    }
    out += "      <spectrumList count=\"";
    // Nothing has been written yet, so the position in the buffer is also the position in the
    // file. It points at the digit after the opening quote, where Finish overwrites kCountRoom
    // bytes.
    writer->countOffset_ = out.size();
    out += "0\"";
    // The digit and the closing quote take 2 of the 11 reserved bytes, which leaves 9 blanks.
    out.append(kCountRoom - 2, ' ');
    out += " defaultDataProcessingRef=\"acquisition\">\n";
    // The header goes out at once, so a bad disk or path shows up here and not at the first scan.
    if (!writer->WriteOut()) {
        error = writer->error_;
        // The descriptor is closed before the removal because some platforms refuse to delete an
        // open file. The destructor that follows finds no file and writes nothing.
        writer->CloseDescriptor();
        file_access::RemoveFile(path);
        return nullptr;
    }
    return writer;
}

MzmlFileWriter::MzmlFileWriter(std::string path, std::unique_ptr<file_access::OutputFile> file)
    : path_(std::move(path)), file_(std::move(file)) {}

MzmlFileWriter::~MzmlFileWriter() {
    // Once Finish has run, even without success, nothing is added. Otherwise the buffered spectra
    // go out without the closing elements.
    if (!finished_) WriteOut();
    CloseDescriptor();
}

void MzmlFileWriter::CloseDescriptor() { file_.reset(); }

bool MzmlFileWriter::Fail(const std::string& what) {
    // Keeps the first failure and ignores later ones. It has to be called right after the failing
    // operation, because it asks for the most recent system failure. The constant false lets
    // callers return it directly.
    if (error_.empty()) error_ = what + ": " + file_access::LastFailure();
    return false;
}

// Hands the whole buffer to the file. On failure the buffer and the counters stay as they were, so
// scansInFile_ still tells how many spectra were handed over.
bool MzmlFileWriter::WriteOut() {
    if (Failed() || !file_) return false;
    if (buffer_.empty()) return true;
    if (!file_->Append(buffer_.data(), buffer_.size())) return Fail("writing " + path_);
    // Adding to written_ and clearing the buffer together leave Position() unchanged, so offsets
    // recorded earlier stay right.
    written_ += buffer_.size();
    buffer_.clear();
    unflushedScans_ = 0;
    // Correct because the buffer is handed over between spectra and not in the middle of one: each
    // remembered offset then belongs to a spectrum whose text is complete.
    scansInFile_ = offsets_.size();
    return true;
}

bool MzmlFileWriter::Flush(bool sync) {
    if (!WriteOut()) return false;
    // Runs even when the buffer was empty, since bytes from an earlier hand-over may not be on the
    // disk yet.
    if (sync && !file_->SyncData()) return Fail("syncing " + path_);
    return true;
}

// Encodes one array as little-endian floats, then zlib, then base64, and appends its element. A
// non-null cachedText turns on the reuse of the previous wavelength text; intensities and times
// pass null. There is no return value: callers learn of a failure through Failed().
void MzmlFileWriter::AppendArray(std::string_view cvParams, std::span<const float> values, ZlibCompressor& compressor,
                                 std::string* cachedText) {
    FloatsToLittleEndian(values, bytes_);
    std::string& encoded = encoded_;
    encoded.clear();
    const std::string* text = nullptr;
    if (values.empty()) {
        text = &encoded;  // an empty array is written as empty text, as mzML readers expect
    } else if (cachedText && !lastWavelengthText_.empty() && bytes_ == lastWavelengthBytes_) {
        // The raw bytes are compared, so a NaN matches itself. The kept text may come from the
        // other compression level, which does no harm: both are zlib streams that unpack to the
        // same bytes.
        text = &lastWavelengthText_;
    } else {
        if (!compressor.Compress(bytes_.data(), bytes_.size(), compressed_)) {
            // Leaves a half-built element in the buffer. It does not reach the file, because
            // WriteOut refuses once error_ is set.
            error_ = "zlib failed on " + path_;
            return;
        }
        AppendBase64(encoded, compressed_.data(), compressed_.size());
        if (cachedText) {
            lastWavelengthBytes_ = bytes_;
            // The swap gives the cache the new text without copying it and leaves the old text's
            // storage to the scratch string. From here the text must be taken from cachedText, as
            // encoded holds the outdated one.
            cachedText->swap(encoded);
            text = cachedText;
        } else {
            text = &encoded;
        }
    }
    std::string& out = buffer_;
    out += "          <binaryDataArray encodedLength=\"";
    // The length counts base64 characters, not bytes: a 30-byte zlib stream gives 40.
    AppendNumber(out, text->size());
    out += "\">\n";
    out += "            <cvParam cvRef=\"MS\" accession=\"MS:1000521\" name=\"32-bit float\" value=\"\"/>\n";
    out += "            <cvParam cvRef=\"MS\" accession=\"MS:1000574\" name=\"zlib compression\" value=\"\"/>\n";
    out += cvParams;
    out += "            <binary>";
    out += *text;
    out += "</binary>\n          </binaryDataArray>\n";
}

bool MzmlFileWriter::AddScan(const ScanView& scan, Compression compression) {
    if (Failed() || finished_) return false;
    // Checked before anything is appended, so a refused scan leaves the buffer, the offsets and
    // Error() untouched.
    if (scan.wavelengthsNm.size() != scan.intensities.size() || scan.wavelengthsNm.size() > kMaxScanPoints)
        return false;
    const std::size_t index = offsets_.size();
    std::string& out = buffer_;
    out += "        ";
    // Taken after the indentation so that it points at the "<" of the element. With 5,000 bytes
    // written and 300 buffered before the 8 blanks, the offset is 5,308.
    offsets_.push_back(Position());
    out += "<spectrum index=\"";
    AppendNumber(out, index);
    out += "\" id=\"scan=";
    // The index counts from 0 and the id from 1. Finish rebuilds the same ids for the index, so
    // both places must change together.
    AppendNumber(out, index + 1);
    out += "\" defaultArrayLength=\"";
    AppendNumber(out, scan.wavelengthsNm.size());
    out += "\">\n";
    out += "          <cvParam cvRef=\"MS\" accession=\"MS:1000804\" name=\"electromagnetic radiation spectrum\" ";
    out += "value=\"\"/>\n";
    out += "          <cvParam cvRef=\"MS\" accession=\"MS:1000128\" name=\"profile spectrum\" value=\"\"/>\n";
    // Starting from the infinities, an array without finite values leaves lowest above highest,
    // and the two range parameters are then left out. The values NaN, 210, 190 give 190 and 210.
    float lowest = INFINITY;
    float highest = -INFINITY;
    for (const float nm : scan.wavelengthsNm) {
        if (!std::isfinite(nm)) continue;
        lowest = std::min(lowest, nm);
        highest = std::max(highest, nm);
    }
    double total = 0;
    for (const float absorbance : scan.intensities) {
        // One NaN would otherwise turn the whole sum into NaN. The sum is kept in double to limit
        // rounding over many points.
        if (std::isfinite(absorbance)) total += absorbance;
    }
    // Pushed together with the offset of the same spectrum, so the chromatogram has as many points
    // as there are spectra.
    times_.push_back(scan.timeMin);
    totals_.push_back(static_cast<float>(total));
    if (lowest <= highest) {
        out += "          <cvParam cvRef=\"MS\" accession=\"MS:1000619\" name=\"lowest observed wavelength\" value=\"";
        AppendFloat(out, lowest);
        out += "\" ";
        out += kNanometer;
        out += "/>\n";
        out += "          <cvParam cvRef=\"MS\" accession=\"MS:1000618\" name=\"highest observed wavelength\" value=\"";
        AppendFloat(out, highest);
        out += "\" ";
        out += kNanometer;
        out += "/>\n";
    }
    out += "          <scanList count=\"1\">\n";
    out += "            <cvParam cvRef=\"MS\" accession=\"MS:1000795\" name=\"no combination\" value=\"\"/>\n";
    out += "            <scan>\n";
    out += "              <cvParam cvRef=\"MS\" accession=\"MS:1000016\" name=\"scan start time\" value=\"";
    AppendFloat(out, scan.timeMin);
    out += "\" unitCvRef=\"UO\" unitAccession=\"UO:0000031\" unitName=\"minute\"/>\n";
    out += "            </scan>\n          </scanList>\n";
    out += "          <binaryDataArrayList count=\"2\">\n";
    // The level can change from scan to scan, since each array is a zlib stream of its own.
    ZlibCompressor& compressor = compression == Compression::Fast ? fast_ : compact_;
    AppendArray(kWavelengthArray, scan.wavelengthsNm, compressor, &lastWavelengthText_);
    AppendArray(kAbsorbanceArray, scan.intensities, compressor, nullptr);
    out += "          </binaryDataArrayList>\n        </spectrum>\n";
    ++unflushedScans_;
    if (Failed()) return false;
    // The hand-over happens after the spectrum is complete. A false from here on means that the
    // file failed, while the scan is already part of ScanCount().
    if (buffer_.size() > (1u << 20)) return WriteOut();
    return true;
}

bool MzmlFileWriter::Finish() {
    // A second call writes nothing and repeats the first outcome.
    if (finished_) return !Failed();
    finished_ = true;
    std::string& out = buffer_;
    out += "      </spectrumList>\n";
    // The run's total absorbance against time, from the sums kept while the spectra were written. It also
    // gives a file without spectra the one index entry that the index needs.
    out += "      <chromatogramList count=\"1\" defaultDataProcessingRef=\"acquisition\">\n        ";
    // The 8 blanks before the element are already in the buffer, so this offset also points at its
    // "<".
    const std::uint64_t chromatogramOffset = Position();
    out += "<chromatogram index=\"0\" id=\"TAC\" defaultArrayLength=\"";
    AppendNumber(out, times_.size());
    out += "\">\n";
    out += "          <cvParam cvRef=\"MS\" accession=\"MS:1000812\" name=\"absorption chromatogram\" value=\"\"/>\n";
    out += "          <userParam name=\"trace\" value=\"total absorbance: the sum over each spectrum's points\"/>\n";
    out += "          <binaryDataArrayList count=\"2\">\n";
    AppendArray(kTimeArray, times_, compact_, nullptr);
    AppendArray(kAbsorbanceArray, totals_, compact_, nullptr);
    out += "          </binaryDataArrayList>\n        </chromatogram>\n      </chromatogramList>\n";
    out += "    </run>\n  </mzML>\n  ";
    const std::uint64_t indexListOffset = Position();
    // The spectrum index is left out when it would have no entries, and the count follows.
    out += offsets_.empty() ? "<indexList count=\"1\">\n" : "<indexList count=\"2\">\n";
    if (!offsets_.empty()) {
        out += "    <index name=\"spectrum\">\n";
        for (std::size_t i = 0; i < offsets_.size(); ++i) {
            out += "      <offset idRef=\"scan=";
            AppendNumber(out, i + 1);
            out += "\">";
            AppendNumber(out, offsets_[i]);
            out += "</offset>\n";
        }
        out += "    </index>\n";
    }
    out += "    <index name=\"chromatogram\">\n      <offset idRef=\"TAC\">";
    AppendNumber(out, chromatogramOffset);
    out += "</offset>\n    </index>\n  </indexList>\n  <indexListOffset>";
    AppendNumber(out, indexListOffset);
    out += "</indexListOffset>\n  <fileChecksum>";
    // The text through the fileChecksum start tag has to be in the file now, because the checksum
    // covers that tag and is computed from the file itself.
    bool ok = WriteOut();

    // The count goes into its reserved room; then the checksum covers every byte up to here.
    std::string count = std::to_string(offsets_.size()) + "\"";
    // For 250 spectra this gives the three digits, the quote and 7 blanks: exactly the 11 reserved
    // bytes, so nothing after them is overwritten.
    count.resize(kCountRoom, ' ');
    if (ok && !file_->WriteAt(count.data(), count.size(), countOffset_)) ok = Fail("writing " + path_);
    Sha1 sha1;
    // Read back in pieces of up to 1 MiB; a small file needs no more room than it has bytes.
    std::vector<char> chunk(static_cast<std::size_t>(std::clamp<std::uint64_t>(written_, 1, 1u << 20)));
    // Short reads are fine, as the position moves by what arrived. Getting nothing before written_
    // is reached counts as a failure, which also keeps the loop from spinning.
    for (std::uint64_t at = 0; ok && at < written_;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), written_ - at));
        const long long got = file_->ReadAt(chunk.data(), want, at);
        if (got <= 0) {
            ok = Fail("reading back " + path_);
            break;
        }
        sha1.Update(chunk.data(), static_cast<std::size_t>(got));
        at += static_cast<std::uint64_t>(got);
    }
    if (ok) {
        // The buffer was emptied by WriteOut above, so this tail is outside the checksum.
        out += sha1.Hex();
        out += "</fileChecksum>\n</indexedmzML>\n";
        ok = Flush(true);
    }
    // The close is attempted even after an earlier failure; its own failure is recorded just when
    // all went well before.
    if (file_ && !file_->Close() && ok) ok = Fail("closing " + path_);
    file_.reset();
    return ok && !Failed();
}

}  // namespace ri1100::rawdata
