/*
 * Drives raw data files from the acquisition's commands to the bytes on disk and back. Acquisition
 * queues opens, scans and closes with a CInletRawDataManager, which writes them behind the
 * caller's back, so a test waits with WaitForFlush, or lets the manager go out of scope, before it
 * judges the file. The bytes are then checked by ReadPlain and by the library's ReadRawFile, and
 * in places by pymzml, so a mistake shared by writer and reader still shows. Other tests cut,
 * damage or hand-build mzML text and feed it to the reader and to RecoverRawFile. The fixture
 * gives each test its own settings store and directory.
 */
#include <gtest/gtest.h>
#include <zlib.h>
#if defined(_WIN32)
#include <windows.h>
// after <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>
#else
#include <openssl/evp.h>
#include <sys/resource.h>
#endif

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/Registry.h"
#include "host/rawdata/RawDataManager.h"
#include "host/rawdata/RawFile.h"
#include "host/testing/HostTestSupport.h"

namespace {

namespace fs = std::filesystem;
#if defined(_WIN32)
// These are looked for as substrings of the reported error, so they need to be only part of the
// system's message.
constexpr const char* kNoSuchPath = "Path not found";  // the system's texts for missing folders and files
constexpr const char* kNoSuchFile = "File not found";
#else
constexpr const char* kNoSuchPath = "No such file or directory";
// The beginning of the text above: POSIX has one message for both cases, while Windows words a
// missing folder and a missing file differently.
constexpr const char* kNoSuchFile = "No such file";
#endif
using ri1100::RawChecksumState;
using ri1100::RawFileRecovery;
using Outcome = ri1100::RawFileRecovery::Outcome;

// Binary mode matters because index offsets and the checksum count exact bytes; a text-mode read
// on Windows would change line ends. A file that cannot be opened gives an empty string.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Replaces what the file held. The stream closes on return, so a reader called next sees all the
// bytes.
void WriteBytes(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// ------------------------------------------------------------------------------------------------
// A reader written from the file format's description alone (OpenSSL for base64 and SHA-1, zlib's
// one-call inflate), so that the library's writer and reader do not check each other.

struct PlainScan {
    // The id attribute as written, such as "scan=1"; the index entries refer to spectra by it.
    std::string id;
    double timeMin = 0;
    std::vector<float> wavelengths;
    std::vector<float> intensities;
};

struct PlainFile {
    std::vector<PlainScan> scans;
    std::vector<std::string> problems;  // empty for a valid indexed file
};

// The files are read back with another library's base64 and SHA-1: OpenSSL's, on Windows the system's own
// called directly.
#if defined(_WIN32)
std::string Sha1Hex(std::string_view bytes) {
    // The system's hash called directly (CNG needs no registry, which a test's scratch settings stand in for).
    unsigned char digest[20] = {};
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // Status 0 is success. If a provider or hash cannot be had, the digest is left as initialized
    // and the checksum comparison in ReadPlain reports the mismatch.
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA1_ALGORITHM, nullptr, 0) == 0) {
        if (BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
            BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                           static_cast<ULONG>(bytes.size()), 0);
            BCryptFinishHash(hash, digest, sizeof digest, 0);
            BCryptDestroyHash(hash);
        }
        BCryptCloseAlgorithmProvider(algorithm, 0);
    }
    std::string hex;
    // Two hex digits and the terminating null.
    char pair[3];
    for (const unsigned char byte : digest) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    return hex;
}

// The bytes of base64 text; false when it does not decode.
bool DecodeBase64Text(const std::string& base64, std::string& raw) {
    // The first call has no buffer and only reports the decoded length; the second fills a buffer
    // of that size.
    DWORD length = 0;
    if (!CryptStringToBinaryA(base64.data(), static_cast<DWORD>(base64.size()), CRYPT_STRING_BASE64, nullptr, &length,
                              nullptr, nullptr))
        return false;
    raw.assign(length, '\0');
    return CryptStringToBinaryA(base64.data(), static_cast<DWORD>(base64.size()), CRYPT_STRING_BASE64,
                                reinterpret_cast<BYTE*>(raw.data()), &length, nullptr, nullptr) != 0;
}

std::string Base64(std::string_view bytes) {
    // Line breaks would otherwise be put into the text, and it has to stand in a binary element as
    // one run of characters.
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD length = 0;
    const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
    CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, nullptr, &length);
    std::string text(length, '\0');
    CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, text.data(), &length);
    // The first call counted the terminating null and the second does not, so the string is cut to
    // the second length.
    text.resize(length);
    while (!text.empty() && (text.back() == '\0' || text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return text;
}
#else
std::string Sha1Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
    std::string hex;
    char pair[3];
    // SHA-1 gives 20 bytes, hence 40 lower-case digits, the width ReadPlain cuts out of the file.
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

bool DecodeBase64Text(const std::string& base64, std::string& raw) {
    raw.assign(base64.size(), '\0');
    int length =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                        reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
    if (length < 0) return false;
    // EVP_DecodeBlock returns three bytes for every four characters, padding included. For "TQ=="
    // it returns 3, the last character that is not '=' is at 1, so 4 - 1 - 1 = 2 is taken off and
    // one byte remains.
    length -= static_cast<int>(base64.size() - base64.find_last_not_of('=') - 1);  // EVP keeps the padding
    raw.resize(static_cast<std::size_t>(length));
    return true;
}

std::string Base64(std::string_view bytes) {
    // Four characters for every three bytes begun, and one for the null that EVP_EncodeBlock adds:
    // 5 bytes need 8 + 1.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}
#endif

// Inflates one array and checks it against the count declared in the spectrum's start tag. On
// failure it returns no values and sets problem; on success problem is left untouched, so the
// caller passes an empty string and tests that afterwards.
std::vector<float> DecodeFloats(const std::string& base64, std::size_t count, std::string& problem) {
    // A spectrum without points may have an empty binary element, which is no zlib stream and must
    // not reach uncompress.
    if (count == 0 && base64.empty()) return {};
    std::string raw;
    if (!DecodeBase64Text(base64, raw)) {
        problem = "base64 does not decode";
        return {};
    }
    const auto length = raw.size();
    std::vector<float> values(count);
    uLongf size = static_cast<uLongf>(count * sizeof(float));
    // One byte more than expected, so that a stream which is too long is noticed. For 206 floats
    // the buffer holds 825 bytes: a longer stream either yields 825 instead of 824 or does not
    // fit, and both fail the test below.
    std::vector<unsigned char> plain(size + 1);
    uLongf produced = static_cast<uLongf>(plain.size());
    if (uncompress(plain.data(), &produced, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(length)) !=
            Z_OK ||
        produced != size) {
        problem = "zlib stream does not inflate to the array length";
        return {};
    }
    // With a count of 0 the vector's data pointer may be null, which memcpy must not be given.
    if (size) std::memcpy(values.data(), plain.data(), size);  // little-endian, as the test machine
    return values;
}

// Checks the whole structure first (index, checksum, count, end tag) and then decodes each
// spectrum. It notes a problem and goes on rather than stopping, so a failing test prints all that
// was found together.
PlainFile ReadPlain(const std::string& path) {
    PlainFile file;
    const std::string bytes = ReadBytes(path);
    const auto problem = [&](const std::string& text) { file.problems.push_back(text); };

    // Every "<spectrum " start tag, and what the index says about each.
    std::vector<std::size_t> tags;
    // The space after the name keeps "<spectrumList" from matching.
    for (auto at = bytes.find("<spectrum "); at != std::string::npos; at = bytes.find("<spectrum ", at + 1))
        tags.push_back(at);
    // Offsets of one index of the index list, by name.
    const auto indexOffsets = [&](const std::string& name) {
        // Empty when the file has no index of that name; the size checks of the callers then turn
        // this into a problem.
        std::vector<std::pair<std::string, std::size_t>> offsets;
        const std::size_t from = bytes.find("<index name=\"" + name + "\">");
        if (from == std::string::npos) return offsets;
        const std::string index = bytes.substr(from, bytes.find("</index>", from) - from);
        const std::regex offsetPattern(R"re(<offset idRef="([^"]+)">(\d+)</offset>)re");
        for (std::sregex_iterator it(index.begin(), index.end(), offsetPattern), end; it != end; ++it)
            offsets.emplace_back((*it)[1].str(), std::stoull((*it)[2].str()));
        return offsets;
    };
    // True when the element starts exactly at offset and the id stands inside its start tag. The
    // search ends at the first '>', so an id further on in the file does not count.
    const auto pointsAt = [&](std::size_t offset, const std::string& element, const std::string& id) {
        return offset < bytes.size() && bytes.compare(offset, element.size(), element) == 0 &&
               bytes.substr(offset, bytes.find('>', offset) - offset).find("id=\"" + id + "\"") != std::string::npos;
    };
    const auto offsets = indexOffsets("spectrum");
    if (offsets.size() != tags.size()) problem("index lists " + std::to_string(offsets.size()) + " spectra");
    // With unequal counts the pairs that exist on both sides are still compared, and neither list
    // is read past its end.
    for (std::size_t i = 0; i < std::min(offsets.size(), tags.size()); ++i) {
        // The offset must hit the tag found by the search, and the entry's idRef must name that
        // tag, so entries with right offsets but swapped ids fail too.
        if (offsets[i].second != tags[i] || !pointsAt(tags[i], "<spectrum ", offsets[i].first))
            problem("index offset " + std::to_string(i) + " is wrong");
    }
    const auto chromatograms = indexOffsets("chromatogram");
    // The size is tested first because the second half reads element 0.
    if (chromatograms.size() != 1 || !pointsAt(chromatograms[0].second, "<chromatogram ", "TAC"))
        problem("the chromatogram index does not point at the chromatogram");
    std::smatch match;
    if (std::regex_search(bytes, match, std::regex(R"(<indexListOffset>(\d+)</indexListOffset>)"))) {
        if (bytes.compare(std::stoull(match[1].str()), 10, "<indexList") != 0) problem("indexListOffset is wrong");
    } else {
        problem("no indexListOffset");
    }
    const std::size_t checksum = bytes.find("<fileChecksum>");
    if (checksum == std::string::npos) {
        problem("no fileChecksum");
    } else {
        // The checksum covers everything up to and including its own start tag, so the hash is
        // taken over the bytes before the 40 digits.
        const std::size_t covered = checksum + std::strlen("<fileChecksum>");
        if (bytes.substr(covered, 40) != Sha1Hex(std::string_view(bytes).substr(0, covered)))
            problem("fileChecksum does not match");
    }
    if (!std::regex_search(bytes, match, std::regex(R"re(<spectrumList count="(\d+)")re")) ||
        std::stoull(match[1].str()) != tags.size())
        problem("spectrumList count is not the number of spectra");
    // "</indexedmzML>" is 14 characters and the line feed makes 15. Bytes left after the end tag
    // fail here as well.
    if (bytes.size() < 15 || bytes.substr(bytes.size() - 15) != "</indexedmzML>\n") problem("no </indexedmzML> end");

    // The two attributes have to stand next to each other in this order, as the library writes
    // them.
    const std::regex idPattern(R"re(id="([^"]+)" defaultArrayLength="(\d+)")re");
    const std::regex timePattern(R"re(accession="MS:1000016" name="scan start time" value="([^"]+)")re");
    // [\s\S] is used because '.' does not match a line break in this regex dialect. The lazy
    // repeat stops at the first binary element, so the parameters of one array do not run into the
    // next.
    const std::regex arrayPattern(R"re(<binaryDataArray encodedLength="(\d+)">([\s\S]*?)<binary>([^<]*)</binary>)re");
    for (std::size_t i = 0; i < tags.size(); ++i) {
        const std::size_t end = bytes.find("</spectrum>", tags[i]);
        const std::string element = bytes.substr(tags[i], end - tags[i]);
        PlainScan scan;
        if (!std::regex_search(element, match, idPattern)) {
            problem("spectrum without id and length");
            // No scan is added in this case, so file.scans can be shorter than the number of tags.
            continue;
        }
        scan.id = match[1].str();
        const std::size_t count = std::stoull(match[2].str());
        if (std::regex_search(element, match, timePattern))
            scan.timeMin = std::stod(match[1].str());
        else
            problem(scan.id + " has no scan start time");
        for (std::sregex_iterator it(element.begin(), element.end(), arrayPattern), stop; it != stop; ++it) {
            const std::string params = (*it)[2].str();
            const std::string text = (*it)[3].str();
            // encodedLength counts base64 characters, not the bytes they decode to.
            if (std::stoull((*it)[1].str()) != text.size()) problem(scan.id + ": encodedLength is wrong");
            // The two terms for 32-bit floats and zlib compression. DecodeFloats assumes both, so
            // an array without them is reported before its values are judged.
            if (params.find("MS:1000521") == std::string::npos || params.find("MS:1000574") == std::string::npos)
                problem(scan.id + ": not 32-bit zlib");
            std::string why;
            auto values = DecodeFloats(text, count, why);
            if (!why.empty()) problem(scan.id + ": " + why);
            // The term decides which array this is, not its place in the list; the unit has to
            // agree with it. An array with neither term is decoded but not kept.
            if (params.find("MS:1000617") != std::string::npos) {
                if (params.find("UO:0000018") == std::string::npos) problem(scan.id + ": wavelengths not in nm");
                scan.wavelengths = std::move(values);
            } else if (params.find("MS:1000515") != std::string::npos) {
                if (params.find("UO:0000269") == std::string::npos) problem(scan.id + ": intensities not in AU");
                scan.intensities = std::move(values);
            }
        }
        file.scans.push_back(std::move(scan));
    }
    return file;
}

// The same format as the Python script's '%.3f', so expected lines can be compared as text.
std::string Fixed3(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(value));
    return text;
}

// True when both hold the same floats bit for bit (NaN included).
bool SameFloats(const std::vector<float>& a, const std::vector<float>& b) {
    // Comparing bytes is stricter than ==, which says NaN differs from itself and 0.0 equals -0.0.
    // Empty vectors are handled first because their data pointers may be null.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// ------------------------------------------------------------------------------------------------
// The acquisition's side: a file handle and a scan handle driven in the order the diode-array driver
// drives them.

struct Spectrum {
    float timeMin;
    std::vector<float> wavelengths;
    std::vector<float> intensities;  // mAU, as the diode-array driver gives them
};

// What the file holds for intensities given in mAU: absorbance units.
std::vector<float> InAbsorbanceUnits(std::vector<float> milli) {
    // Works on its own copy, so the caller's spectrum stays in mAU. The division is done in float
    // because the result is compared bit for bit with the file: 250 mAU becomes 0.25.
    for (float& value : milli) value /= 1000.0f;
    return milli;
}

// The defaults run from 190 to 190 + 205 * 2 = 600 nm. Scans are a sixtieth of a minute apart from
// 0.5 on, so scan 5 is at about 0.583333. The scan number also shifts the sine, so two scans that
// changed places would not compare equal.
Spectrum MakeSpectrum(int scan, int points = 206, float firstNm = 190, float stepNm = 2) {
    Spectrum spectrum{0.5f + 0.0166666675f * static_cast<float>(scan), {}, {}};
    for (int i = 0; i < points; ++i) {
        spectrum.wavelengths.push_back(firstNm + static_cast<float>(i) * stepNm);
        spectrum.intensities.push_back(100.0f * std::sin(0.05f * static_cast<float>(i + scan)) - 3.25f);
    }
    return spectrum;
}

// Stands in for the driver with its two handles: file for the open file and scan for the run that
// writes into it. A test opens the file, joins the scan handle to it, writes, and closes either
// handle. The manager is held by reference and must outlive this object, so tests declare it
// first.
class Acquisition {
public:
    explicit Acquisition(CInletRawDataManager& manager) : manager_(manager) {}

    int Open(const std::string& path, int startNm = 190, int endNm = 600) {
        manager_.AddOpenCommand(RawCommandOpenData{{&file}, path, startNm, endNm});
        // Opening happens through the queue, so m_Open tells the outcome only after the flush: 1
        // when the file was created, 0 when it was not.
        manager_.WaitForFlush(30000);
        return file.m_Open;
    }
    int Join() { return scan.JoinFile(&file); }
    // Writes from one reused buffer, changed after every call, as the driver reuses its point arrays.
    int Write(const Spectrum& spectrum, int unit = 1) {
        wavelengths_ = spectrum.wavelengths;
        intensities_ = spectrum.intensities;
        // The result says whether the scan was accepted into the queue, not whether it was
        // written. Unit 1 stands for mAU, which the file stores divided by 1000, and unit 0 for
        // absorbance units, which are stored as they are.
        const int queued = manager_.AddWriteScanCommand(RawCommandWriteScanData{{&scan},
                                                                                spectrum.timeMin,
                                                                                static_cast<int>(wavelengths_.size()),
                                                                                wavelengths_.data(),
                                                                                intensities_.data(),
                                                                                unit});
        // Had the queue kept these pointers instead of the points, the file would hold -1 values
        // and the comparisons with the written spectra would fail.
        std::fill(wavelengths_.begin(), wavelengths_.end(), -1.0f);
        std::fill(intensities_.begin(), intensities_.end(), -1.0f);
        return queued;
    }
    // Closes the scan handle alone; the file stays open and can be joined again for the next run.
    void End() { manager_.AddCloseCommand(RawCommandCloseData{{&scan}, 0}); }
    void Reset() {
        // The file goes first, so the close of the scan handle that follows reaches a handle whose
        // file has already been closed.
        manager_.AddCloseCommand(RawCommandCloseData{{&file}, 0});
        End();
    }

    // Public because tests read m_Open to see what the writer did and set m_BufferSize on the scan
    // handle.
    CRawHandle file;
    CRawHandle scan;

private:
    CInletRawDataManager& manager_;
    std::vector<float> wavelengths_;
    std::vector<float> intensities_;
};

class RawData : public ::testing::Test {
protected:
    std::string Path(const std::string& name) { return dir_.File(name); }

    // Python's mzML reader (Debian's python3-pymzml), when it is installed: one line per spectrum,
    // "scan-number time points first-wavelength last-intensity".
    static bool HavePymzml() {
        // A static, so Python is started once for the whole test program and not for every file.
        static const bool have = std::system("/usr/bin/python3 -c 'import pymzml' >/dev/null 2>&1") == 0;
        return have;
    }
    std::vector<std::string> PymzmlLines(const std::string& path) {
        const std::string script = Path("read.py");
        WriteBytes(script,
                   "import contextlib, io, sys, pymzml\n"
                   "def array(s, name):\n"  // pymzml prints a note and gives None for an empty array
                   "    with contextlib.redirect_stdout(io.StringIO()):\n"
                   "        a = s.get_array(name)\n"
                   "    return [] if a is None else a\n"
                   "for s in pymzml.run.Reader(sys.argv[1]):\n"
                   "    w = array(s, 'wavelength array'); i = array(s, 'intensity array')\n"
                   "    print(s.ID, '%.6f' % s.scan_time_in_minutes(), len(w), '%.3f' % w[0] if len(w) else '-',\n"
                   "          '%.3f' % i[-1] if len(i) else '-')\n");
        const std::string out = Path("pymzml.txt");
        // Python's error output goes into the same file, so a traceback is printed when the exit
        // status is not 0.
        const std::string command = "/usr/bin/python3 " + script + " " + path + " >" + out + " 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << ReadBytes(out);
        std::vector<std::string> lines;
        std::istringstream text(ReadBytes(out));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

    // Managers read their flush interval from the settings store, so a scratch store keeps a
    // machine's own setting from changing the results.
    ri1100::testing::ScopedSettingsStore settings_;
    ri1100::testing::ScopedDataDirectory dir_{"ri1100-rawdata"};
};

// ------------------------------------------------------------------------------------------------
// Writing.

TEST_F(RawData, ScansWrittenThroughTheHandlesReadBackIndependentlyWithIndexAndChecksum) {
    const std::string path = Path("run.mzML");
    std::vector<Spectrum> written;
    {
        CInletRawDataManager manager;
        Acquisition acquisition(manager);
        // The declared window of 200 to 400 nm differs on purpose from the 190 to 600 nm of the
        // points, so the checks below can tell the two ranges apart.
        ASSERT_EQ(acquisition.Open(path, 200, 400), 1);
        ASSERT_EQ(acquisition.Join(), 1);
        for (int i = 0; i < 5; ++i) written.push_back(MakeSpectrum(i));
        written.push_back(MakeSpectrum(5, 101, 200, 2));  // a new window: other wavelengths
        written.push_back(MakeSpectrum(6));
        for (const auto& spectrum : written) ASSERT_EQ(acquisition.Write(spectrum), 1);
        acquisition.End();
        // Reset closes the scan handle a second time, which has to do no harm.
        acquisition.Reset();
        // Index, count and checksum are in place only after the file's close has run, so the file
        // is read after this wait.
        ASSERT_EQ(manager.WaitForFlush(30000), 1);
        EXPECT_EQ(acquisition.file.m_Open, 0);
        EXPECT_EQ(acquisition.scan.m_Open, 0);
        EXPECT_EQ(manager.ScansWritten(), 7);
        EXPECT_EQ(manager.ScansLost(), 0);
    }

    const PlainFile plain = ReadPlain(path);
    EXPECT_TRUE(plain.problems.empty()) << ::testing::PrintToString(plain.problems);
    ASSERT_EQ(plain.scans.size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        SCOPED_TRACE(i);
        // Ids count from 1 while the vector counts from 0.
        EXPECT_EQ(plain.scans[i].id, "scan=" + std::to_string(i + 1));
        // The text was parsed as a double; narrowed back to float it must give the original value
        // exactly, so the file has to keep enough digits.
        EXPECT_EQ(static_cast<float>(plain.scans[i].timeMin), written[i].timeMin);
        EXPECT_TRUE(SameFloats(plain.scans[i].wavelengths, written[i].wavelengths));
        EXPECT_TRUE(SameFloats(plain.scans[i].intensities, InAbsorbanceUnits(written[i].intensities)));
    }
    const std::string bytes = ReadBytes(path);
    EXPECT_NE(bytes.find("name=\"wavelength window start\" type=\"xsd:int\" value=\"200\""), std::string::npos);
    // The lowest wavelength comes from the points, 190, and not from the window start of 200.
    EXPECT_NE(bytes.find("accession=\"MS:1000619\" name=\"lowest observed wavelength\" value=\"190\""),
              std::string::npos);

    const ri1100::RawFileSummary summary = ri1100::ReadRawFile(path);
    EXPECT_TRUE(summary.Complete());
    EXPECT_EQ(summary.scans, 7);
    EXPECT_EQ(summary.firstTimeMin, written.front().timeMin);
    EXPECT_EQ(summary.lastTimeMin, written.back().timeMin);
    EXPECT_EQ(summary.lowestWavelengthNm, 190.0f);
    EXPECT_EQ(summary.highestWavelengthNm, 600.0f);
    EXPECT_EQ(summary.run.windowStartNm, 200);
    EXPECT_EQ(summary.run.name, "run");

    // This comes after the other checks, so a machine without pymzml still runs all of them and
    // reports only the last part as skipped.
    if (!HavePymzml()) GTEST_SKIP() << "python3-pymzml is not installed: the file was not read with pymzml";
    const auto lines = PymzmlLines(path);
    ASSERT_EQ(lines.size(), written.size()) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "1 0.500000 206 190.000 " + Fixed3(written[0].intensities.back() / 1000.0f));
    // The sixth line is the scan with the other window: 101 points from 200 nm, at 0.5 + 5/60
    // minutes.
    EXPECT_EQ(lines[5], "6 0.583333 101 200.000 " + Fixed3(written[5].intensities.back() / 1000.0f));
}

// Sorts odd input into two groups: missing points and non-finite values are data and are stored,
// whereas a non-finite time, a negative count or null pointers make a command that is refused at
// once and counted as lost.
TEST_F(RawData, ScansWithoutPointsAndNonFiniteValuesAreWrittenAndAScanAtNoTimeIsRefused) {
    const std::string path = Path("edges.mzML");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    CInletRawDataManager manager;
    Acquisition acquisition(manager);
    ASSERT_EQ(acquisition.Open(path), 1);
    ASSERT_EQ(acquisition.Join(), 1);
    const Spectrum empty{1.0f, {}, {}};
    // Only 250 and 300 are finite here, so the reported wavelength range must be exactly these two
    // although NaN and infinity stand between them.
    const Spectrum odd{1.5f, {nan, 250.0f, inf, 300.0f}, {nan, -inf, inf, 0.0f}};
    EXPECT_EQ(acquisition.Write(empty), 1);
    // Unit 0 stores the intensities undivided, so they can be compared directly with odd below.
    EXPECT_EQ(acquisition.Write(odd, 0), 1);
    EXPECT_EQ(acquisition.Write(Spectrum{nan, {200.0f}, {1.0f}}), 0);
    EXPECT_EQ(acquisition.Write(Spectrum{inf, {200.0f}, {1.0f}}), 0);
    EXPECT_EQ(manager.AddWriteScanCommand(RawCommandWriteScanData{{&acquisition.scan}, 2.0f, -1, nullptr, nullptr, 1}),
              0);
    // Three points are announced without arrays to take them from; the call above has a negative
    // count and the one below has no handle.
    EXPECT_EQ(manager.AddWriteScanCommand(RawCommandWriteScanData{{&acquisition.scan}, 2.0f, 3, nullptr, nullptr, 1}),
              0);
    EXPECT_EQ(manager.AddWriteScanCommand(RawCommandWriteScanData{{nullptr}, 2.0f, 0, nullptr, nullptr, 1}), 0);
    // The refusal is known to the caller at once, so LastError can be read without a flush.
    EXPECT_NE(manager.LastError().find("refused"), std::string::npos);
    acquisition.Reset();
    ASSERT_EQ(manager.WaitForFlush(30000), 1);
    EXPECT_EQ(manager.ScansWritten(), 2);
    // Two scans with a bad time and three malformed commands.
    EXPECT_EQ(manager.ScansLost(), 5);

    const PlainFile plain = ReadPlain(path);
    EXPECT_TRUE(plain.problems.empty()) << ::testing::PrintToString(plain.problems);
    ASSERT_EQ(plain.scans.size(), 2u);
    EXPECT_TRUE(plain.scans[0].wavelengths.empty());
    EXPECT_TRUE(SameFloats(plain.scans[1].wavelengths, odd.wavelengths));
    EXPECT_TRUE(SameFloats(plain.scans[1].intensities, odd.intensities));  // given in AU
    const std::string bytes = ReadBytes(path);
    EXPECT_NE(bytes.find("name=\"lowest observed wavelength\" value=\"250\""), std::string::npos);
    EXPECT_NE(bytes.find("name=\"highest observed wavelength\" value=\"300\""), std::string::npos);

    const ri1100::RawFileSummary summary = ri1100::ReadRawFile(path);
    EXPECT_TRUE(summary.Complete());
    EXPECT_EQ(summary.lowestWavelengthNm, 250.0f);
    EXPECT_EQ(summary.highestWavelengthNm, 300.0f);
    if (HavePymzml()) {
        const auto lines = PymzmlLines(path);
        // The second line shows NaN as the first wavelength and 0 as the last intensity.
        EXPECT_EQ(lines, (std::vector<std::string>{"1 1.000000 0 - -", "2 1.500000 4 nan 0.000"}));
    }
}

TEST_F(RawData, AScanLargerThanTheReaderAcceptsIsRefusedAndTheFileStaysComplete) {
    constexpr int kMax = 1 << 20;  // the most points a scan may have
    const std::string path = Path("large.mzML");
    {
        CInletRawDataManager manager;
        Acquisition acquisition(manager);
        ASSERT_EQ(acquisition.Open(path), 1);
        ASSERT_EQ(acquisition.Join(), 1);
        // Exactly 1048576 points are still accepted; the next call has one more and must be
        // refused.
        EXPECT_EQ(acquisition.Write(MakeSpectrum(0, kMax, 190, 0.0001f)), 1);
        EXPECT_EQ(acquisition.Write(MakeSpectrum(1, kMax + 1, 190, 0.0001f)), 0);
        EXPECT_NE(manager.LastError().find("1048577 points"), std::string::npos) << manager.LastError();
        // An ordinary scan after the refusal shows that the handles stay open and usable.
        EXPECT_EQ(acquisition.Write(MakeSpectrum(2)), 1);
        acquisition.Reset();
        ASSERT_EQ(manager.WaitForFlush(30000), 1);
        EXPECT_EQ(manager.ScansWritten(), 2);
        EXPECT_EQ(manager.ScansLost(), 1);
    }
    std::vector<std::size_t> points;
    const auto summary =
        ri1100::ReadRawFile(path, [&](const ri1100::RawScan& scan) { points.push_back(scan.intensities.size()); });
    EXPECT_TRUE(summary.Complete());
    // The refused scan has left no trace between its neighbours, and the largest allowed one can
    // be read back.
    EXPECT_EQ(points, (std::vector<std::size_t>{kMax, 206}));
    EXPECT_EQ(ri1100::RecoverRawFile(path).outcome, Outcome::AlreadyComplete);

    // The writer itself leaves such a scan out and goes on.
    std::string error;
    const std::string direct = Path("direct.mzML");
    auto writer = ri1100::rawdata::MzmlFileWriter::Create(direct, {}, error);
    ASSERT_TRUE(writer) << error;
    const std::vector<float> values(kMax + 1, 1.0f);
    // AddScan returns false for a scan that was left out as well as for a broken file; Failed
    // tells the two apart and must stay false here.
    EXPECT_FALSE(writer->AddScan({1.0f, values, values}));
    EXPECT_FALSE(writer->Failed());
    // The same values with one point less are accepted by the same writer.
    EXPECT_TRUE(writer->AddScan({1.0f, std::span(values).first(kMax), std::span(values).first(kMax)}));
    EXPECT_TRUE(writer->Finish());
    EXPECT_TRUE(ri1100::ReadRawFile(direct).Complete());
}

// Each case ends with file.m_Open at 0, so the join fails too, and LastError must name the cause.
// Existing paths must be refused rather than overwritten, which the last line checks on the file's
// bytes.
TEST_F(RawData, AFileThatCannotBeOpenedLeavesTheHandlesClosedAndSaysWhy) {
    WriteBytes(Path("taken.mzML"), "someone else's data");
    struct Case {
        const char* what;
        std::string path;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"missing folder", Path("no/such/folder/run.mzML"), kNoSuchPath},
        {"existing file", Path("taken.mzML"), "exists already"},
        {"no name", "", "no file name"},
        {"a folder", dir_.path(), "exists already"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CInletRawDataManager manager;
        Acquisition acquisition(manager);
        EXPECT_EQ(acquisition.Open(c.path), 0);
        EXPECT_EQ(acquisition.Join(), 0);
        EXPECT_NE(manager.LastError().find(c.reason), std::string::npos) << manager.LastError();
        // Scans that came anyway are counted as lost, never reported as written.
        EXPECT_EQ(acquisition.Write(MakeSpectrum(1)), 1);
        EXPECT_EQ(manager.WaitForFlush(30000), 1);
        EXPECT_EQ(manager.ScansWritten(), 0);
        EXPECT_EQ(manager.ScansLost(), 1);
    }
    EXPECT_EQ(ReadBytes(Path("taken.mzML")), "someone else's data");
}

// Writes scans until the file-size limit makes the disk "full" after about 40 kB; 0 when the failure
// closed the handles, every scan is counted as written or lost, and the error says what to do.
#if !defined(_WIN32)
int WriteUntilTheDiskIsFull(const std::string& path) {
    // Going past the limit raises SIGXFSZ, which would end the process. With the signal ignored
    // the write fails with an error instead, as it does on a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{40000, 40000};
    // The limit holds for the whole process, and an ordinary process cannot raise its hard limit
    // again, so this function is meant for the child process of a death test.
    setrlimit(RLIMIT_FSIZE, &limit);
    CInletRawDataManager manager;
    Acquisition acquisition(manager);
    if (acquisition.Open(path) != 1 || acquisition.Join() != 1) return 1;
    int queued = 0;
    // The writer closes the scan handle when it fails, which ends the loop. The bound of 200 stops
    // a run in which the failure is not noticed.
    for (; queued < 200 && acquisition.scan.m_Open; ++queued) {
        acquisition.Write(MakeSpectrum(queued, 1024));
        // Waiting after each scan lets a failure show before the next one is queued, so the
        // counters below can be compared with queued exactly.
        manager.WaitForFlush(30000);
    }
    const bool ok = queued < 200 && acquisition.file.m_Open == 0 && manager.ScansLost() >= 1 &&
                    manager.ScansWritten() + manager.ScansLost() == queued &&
                    manager.LastError().find("can be recovered") != std::string::npos;
    // 1 means the file could not be opened or joined and 2 that the failure was handled wrongly;
    // the caller expects 0.
    return ok ? 0 : 2;
}
#endif

TEST_F(RawData, AWriteThatFailsClosesTheHandlesAndLeavesARecoverableFile) {
#if defined(_WIN32)
    GTEST_SKIP() << "the full disk is a file-size limit (setrlimit), which Windows does not have";
#else
    const std::string path = Path("full.mzML");
    // The statement runs in a child process, so the limit and the ignored signal do not reach the
    // other tests. The file it leaves is recovered here without the limit.
    EXPECT_EXIT(std::exit(WriteUntilTheDiskIsFull(path)), ::testing::ExitedWithCode(0), "");
    const RawFileRecovery recovery = ri1100::RecoverRawFile(path);
    ASSERT_EQ(recovery.outcome, Outcome::Recovered) << recovery.error;
    EXPECT_GT(recovery.scansKept, 0);
    EXPECT_TRUE(ReadPlain(path).problems.empty());
#endif
}

// A file handle can serve several runs: each one joins the scan handle anew and ends by closing
// that handle alone.
TEST_F(RawData, TheFileStaysOpenAcrossRunsAndClosingItClosesTheScanHandle) {
    const std::string path = Path("two-runs.mzML");
    CInletRawDataManager manager;
    Acquisition acquisition(manager);
    ASSERT_EQ(acquisition.Open(path), 1);
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(acquisition.Join(), 1);
        // The scan numbers are 0 to 2 and then 10 to 12, so time goes on rising from one run to
        // the next.
        for (int i = 0; i < 3; ++i) acquisition.Write(MakeSpectrum(10 * run + i));
        acquisition.End();  // the run's end: the file stays open
        ASSERT_EQ(manager.WaitForFlush(30000), 1);
        EXPECT_EQ(acquisition.scan.m_Open, 0);
        EXPECT_EQ(acquisition.file.m_Open, 1);
    }
    // Joined, then the file is closed first (as a reset does): the scan handle follows it.
    ASSERT_EQ(acquisition.Join(), 1);
    manager.AddCloseCommand(RawCommandCloseData{{&acquisition.file}, 0});
    ASSERT_EQ(manager.WaitForFlush(30000), 1);
    // Only the file was closed, yet the scan handle must read as closed as well.
    EXPECT_EQ(acquisition.scan.m_Open, 0);
    // Two runs of three scans; the third join wrote nothing.
    EXPECT_EQ(ri1100::ReadRawFile(path).scans, 6);
    EXPECT_TRUE(ReadPlain(path).problems.empty());
}

// A close waits in the queue while a join takes effect for the caller right away. The close of the
// last run may therefore be carried out after the join of the next, and must not close the handle
// again.
TEST_F(RawData, AJoinAfterAQueuedCloseOfTheScanHandleIsNotUndoneByThatClose) {
    const std::string path = Path("rejoin.mzML");
    CInletRawDataManager manager;
    Acquisition acquisition(manager);
    ASSERT_EQ(acquisition.Open(path), 1);
    ASSERT_EQ(acquisition.Join(), 1);
    acquisition.Write(MakeSpectrum(0, 1 << 20));  // keeps the writer busy while the next run starts
    acquisition.End();
    ASSERT_EQ(acquisition.Join(), 1);  // the next run's first spectrum
    acquisition.Write(MakeSpectrum(1));
    ASSERT_EQ(manager.WaitForFlush(60000), 1);
    // The handle belongs to the second run, so it is still open after every queued command has
    // been carried out.
    EXPECT_EQ(acquisition.scan.m_Open, 1);
    EXPECT_EQ(manager.ScansWritten(), 2);
}

TEST_F(RawData, TheManagerFinishesFilesStillOpenWhenItEnds) {
    const std::string path = Path("left-open.mzML");
    {
        // No close is queued in this block. At its end the acquisition is destroyed first and the
        // manager after it, and the manager has to write what is queued and finish the file.
        CInletRawDataManager manager;
        Acquisition acquisition(manager);
        ASSERT_EQ(acquisition.Open(path), 1);
        acquisition.Join();
        for (int i = 0; i < 4; ++i) acquisition.Write(MakeSpectrum(i));
    }
    EXPECT_TRUE(ReadPlain(path).problems.empty());
    EXPECT_EQ(ri1100::ReadRawFile(path).scans, 4);
}

// ------------------------------------------------------------------------------------------------
// The queue and WaitForFlush.

TEST_F(RawData, AFullQueueMakesTheCallerWaitAndLosesNoScan) {
    const std::string path = Path("bounded.mzML");
    constexpr std::size_t kCapacity = 2;
    constexpr int kScans = 40;
    // Room for two scans, so that the third unwritten one is already in the writer's hands and a
    // further call has to wait.
    CInletRawDataManager manager(kCapacity);
    Acquisition acquisition(manager);
    ASSERT_EQ(acquisition.Open(path), 1);
    acquisition.Join();
    acquisition.scan.m_BufferSize = 1;  // every scan reaches the file (and counts as written) at once
    // Large spectra take the writer far longer than the caller needs to queue them, so the caller runs
    // into the bound: when a call returns, at most the queue and the one scan in hand are unwritten.
    long most = 0;
    Spectrum spectrum = MakeSpectrum(0, 100000);
    for (int i = 0; i < kScans; ++i) {
        // The large arrays are built once and only the time changes, which is enough to recognize
        // each scan later. A spectrum of 0 points is a cheap way to get the time.
        spectrum.timeMin = MakeSpectrum(i, 0).timeMin;
        ASSERT_EQ(acquisition.Write(spectrum), 1);
        // Counted after the call has returned: i + 1 scans handed over less those written. The
        // limit is 2 in the queue and 1 being written, so 3.
        const long unwritten = (i + 1) - manager.ScansWritten();
        most = std::max(most, unwritten);
        ASSERT_LE(unwritten, static_cast<long>(kCapacity) + 1) << "after scan " << i;
    }
    acquisition.Reset();
    ASSERT_EQ(manager.WaitForFlush(120000), 1);
    EXPECT_GE(most, 2) << "the writer never fell behind: the bound was not exercised";
    std::vector<float> times;
    const auto summary = ri1100::ReadRawFile(path, [&](const ri1100::RawScan& scan) { times.push_back(scan.timeMin); });
    EXPECT_TRUE(summary.Complete());
    ASSERT_EQ(times.size(), static_cast<std::size_t>(kScans));
    // The times must come back in the order of the calls, so waiting at the full queue has not
    // reordered scans.
    for (int i = 0; i < kScans; ++i) EXPECT_EQ(times[i], MakeSpectrum(i, 0).timeMin);
}

TEST_F(RawData, WaitForFlushTimesOutWhileTheWriterIsBusyAndReturnsOnceAllIsWritten) {
    CInletRawDataManager manager;
    EXPECT_EQ(manager.WaitForFlush(0), 1);  // nothing queued
    Acquisition acquisition(manager);
    ASSERT_EQ(acquisition.Open(Path("busy.mzML")), 1);
    acquisition.Join();
    acquisition.Write(MakeSpectrum(0, 1 << 20));
    // A limit of 0 asks without waiting. The scan is large enough that the writer is still busy
    // with it when the question comes.
    EXPECT_EQ(manager.WaitForFlush(0), 0);
    // A negative limit waits until the queue is empty, however long that takes.
    EXPECT_EQ(manager.WaitForFlush(-1), 1);
    EXPECT_EQ(manager.ScansWritten(), 1);
}

// ------------------------------------------------------------------------------------------------
// Crash safety and recovery.

TEST_F(RawData, AFileCopiedMidRunRecoversWithEveryFlushedScan) {
    const std::string path = Path("killed.mzML");
    CInletRawDataManager manager;
    Acquisition acquisition(manager);
    ASSERT_EQ(acquisition.Open(path), 1);
    acquisition.Join();
    std::vector<Spectrum> written;
    for (int i = 0; i < 8; ++i) {
        written.push_back(MakeSpectrum(i));
        acquisition.Write(written.back());
    }
    // The file is flushed but not closed, so its scans are on disk while the index and the
    // checksum are missing.
    ASSERT_EQ(manager.WaitForFlush(30000), 1);
    // What a killed process leaves: the file as the flush left it.
    const std::string flushed = ReadBytes(path);
    // The last spectrum's start is where the cuts below are made, so the seven before it stay
    // whole.
    const std::size_t lastSpectrum = flushed.rfind("<spectrum ");
    ASSERT_NE(lastSpectrum, std::string::npos);
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t kept;
    };
    // The cuts fall after all eight spectra, inside the last element, after "<sp" of its start
    // tag, 12 characters into its last array, and before the first spectrum. A spectrum counts as
    // kept only when it is whole, hence 8, 7, 7, 7 and 0.
    const std::vector<Case> cases = {
        {"as flushed", flushed, 8},
        {"last spectrum cut short", flushed.substr(0, lastSpectrum + 200), 7},
        {"cut in its start tag", flushed.substr(0, lastSpectrum + 3), 7},
        {"cut inside a base64 array", flushed.substr(0, flushed.rfind("<binary>") + 20), 7},
        {"no spectrum yet", flushed.substr(0, flushed.find("<spectrum ")), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string copy = Path("copy.mzML");
        WriteBytes(copy, c.bytes);
        EXPECT_EQ(ri1100::ReadRawFile(copy).checksum, RawChecksumState::Unfinished);

        const RawFileRecovery recovery = ri1100::RecoverRawFile(copy);
        ASSERT_EQ(recovery.outcome, Outcome::Recovered) << recovery.error;
        EXPECT_EQ(recovery.scansKept, static_cast<long>(c.kept));
        // Uncut, or cut before the first spectrum, the file has no partial one to drop; the other
        // cuts leave exactly one.
        EXPECT_EQ(recovery.scansDropped, c.kept == 8 || c.kept == 0 ? 0 : 1);
        // The new file was renamed over the copy, so its temporary name must be gone.
        EXPECT_FALSE(fs::exists(copy + ".recovering"));
        const PlainFile plain = ReadPlain(copy);
        EXPECT_TRUE(plain.problems.empty()) << ::testing::PrintToString(plain.problems);
        ASSERT_EQ(plain.scans.size(), c.kept);
        for (std::size_t i = 0; i < c.kept; ++i) {
            EXPECT_EQ(static_cast<float>(plain.scans[i].timeMin), written[i].timeMin);
            EXPECT_TRUE(SameFloats(plain.scans[i].intensities, InAbsorbanceUnits(written[i].intensities)));
        }
        // A second recovery finds a finished file and leaves it alone, which shows that the first
        // one also wrote a matching index and checksum.
        EXPECT_EQ(ri1100::RecoverRawFile(copy).outcome, Outcome::AlreadyComplete);
        if (HavePymzml() && c.kept > 0) {
            EXPECT_EQ(PymzmlLines(copy).size(), c.kept);
        }
    }
    // The run goes on after the copy was taken and its file closes normally.
    acquisition.Write(MakeSpectrum(8));
    acquisition.Reset();
    ASSERT_EQ(manager.WaitForFlush(30000), 1);
    // The eight scans from before the copy and the one written after it.
    EXPECT_EQ(ri1100::ReadRawFile(path).scans, 9);
    EXPECT_EQ(ri1100::RecoverRawFile(path).outcome, Outcome::AlreadyComplete);
}

TEST_F(RawData, AFinishedFileDamagedLaterIsReportedAndNotRecovered) {
    const std::string path = Path("finished.mzML");
    {
        CInletRawDataManager manager;
        Acquisition acquisition(manager);
        ASSERT_EQ(acquisition.Open(path), 1);
        acquisition.Join();
        for (int i = 0; i < 3; ++i) acquisition.Write(MakeSpectrum(i));
        // The close is only queued here; the manager's destructor at the end of the block carries
        // it out.
        acquisition.Reset();
    }
    const std::string good = ReadBytes(path);
    struct Case {
        const char* what;
        std::string bytes;
        RawChecksumState checksum;
        long kept;
    };
    std::string changedTime = good;
    // 0.5 is the first scan's time. The replacement has the same 11 characters, so the index
    // offsets stay right and only the checksum can show the change.
    changedTime.replace(changedTime.find("value=\"0.5\""), 11, "value=\"0.6\"");
    std::string brokenArray = good;
    // '!' is no base64 character, so the first spectrum no longer decodes and 2 of 3 remain.
    brokenArray[brokenArray.find("<binary>") + 30] = '!';
    std::string shiftedIndex = good;
    // One extra space before the first spectrum moves all of them by a byte. They still decode,
    // but the index offsets are off by one.
    shiftedIndex.insert(shiftedIndex.find("<spectrum "), " ");
    const std::vector<Case> cases = {
        {"a changed value", changedTime, RawChecksumState::Invalid, 3},
        {"a damaged array", brokenArray, RawChecksumState::Invalid, 2},
        {"offsets that no longer point at the spectra", shiftedIndex, RawChecksumState::Invalid, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(path, c.bytes);
        const auto before = ri1100::ReadRawFile(path);
        EXPECT_EQ(before.checksum, c.checksum);
        EXPECT_FALSE(before.Complete());
        EXPECT_EQ(before.scans, c.kept);
        const RawFileRecovery recovery = ri1100::RecoverRawFile(path);
        EXPECT_EQ(recovery.outcome, Outcome::Failed);
        // The count of readable scans is reported even though recovery was refused and nothing was
        // written.
        EXPECT_EQ(recovery.scansKept, c.kept);
        EXPECT_NE(recovery.error.find("checksum does not match"), std::string::npos) << recovery.error;
        EXPECT_EQ(ReadBytes(path), c.bytes);
        EXPECT_FALSE(fs::exists(path + ".recovering"));
    }
}

// Guards the reader's running time: a search for a missing part has to stop at the end of its own
// spectrum or index. Were it to run on to the end of the file, the work would grow with the square
// of the number of elements. There is no time limit in the code; a slow reader shows as a test
// that does not end.
TEST_F(RawData, SpectraMissingTheirPartsAreReadInOnePassOverTheFile) {
    // Enough spectra that a reader going over the rest of the file for each of them takes many minutes.
    constexpr long kSpectra = 120000;
    struct Case {
        const char* what;
        std::string spectrum;  // repeated kSpectra times
        std::string after;
        long damaged;
    };
    // In the first two cases every element has its end tag and is damaged by itself. In the third,
    // one end tag follows all the starts, so the reader must see a single damaged element and not
    // a truncated one.
    const std::vector<Case> cases = {
        {"no parameters and no arrays", "<spectrum id=\"s\" defaultArrayLength=\"0\"></spectrum>", "", kSpectra},
        {"an array that is not closed",
         "<spectrum id=\"s\" defaultArrayLength=\"0\"><binaryDataArray><binary></spectrum>", "", kSpectra},
        {"starts without ends", "<spectrum id=\"s\" ", "</spectrum>", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = "<mzML><run><spectrumList count=\"0\">";
        for (long i = 0; i < kSpectra; ++i) bytes += c.spectrum;
        bytes += c.after + "</spectrumList></run></mzML>";
        const auto summary = ri1100::ReadRawBytes(bytes);
        EXPECT_TRUE(summary.readable);
        EXPECT_EQ(summary.scans, 0);
        EXPECT_EQ(summary.damagedScans, c.damaged);
        EXPECT_FALSE(summary.truncatedScan);
    }
    // An index list of indexes that never end.
    std::string bytes = "<mzML><run><spectrumList count=\"0\"></spectrumList></run></mzML>";
    // Remembered before the list is added, so indexListOffset is right and the reader does go into
    // the malformed indexes.
    const std::size_t indexList = bytes.size();
    bytes += "<indexList count=\"1\">";
    for (long i = 0; i < kSpectra; ++i) bytes += "<index name=\"chromatogram\">";
    bytes += "</index></indexList><indexListOffset>" + std::to_string(indexList) + "</indexListOffset>";
    const auto summary = ri1100::ReadRawBytes(bytes);
    EXPECT_TRUE(summary.readable);
    EXPECT_FALSE(summary.indexMatches);
}

// The zlib stream (level 9) of `zeros` zero bytes followed by `tail`, built in pieces.
std::string ZlibStream(std::size_t zeros, std::string_view tail = {}) {
    z_stream stream{};
    deflateInit(&stream, 9);
    // The zeros are fed from one block of 1 MiB, so a stream that inflates to 64 MiB can be made
    // without holding that much.
    const std::string chunk(1 << 20, '\0');
    std::string out;
    char buffer[1 << 16];
    const auto feed = [&](std::string_view in, int flush) {
        // next_in is not a pointer to const by default, though deflate does not change its input.
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        stream.avail_in = static_cast<uInt>(in.size());
        // A completely filled buffer means that deflate may have more to give, so it is called
        // again until it leaves some room.
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            deflate(&stream, flush);
            out.append(buffer, sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0);
    };
    for (std::size_t left = zeros; left > 0;) {
        const std::size_t n = std::min(left, chunk.size());
        feed(std::string_view(chunk).substr(0, n), Z_NO_FLUSH);
        left -= n;
    }
    // Also needed when tail is empty: Z_FINISH writes the last block and the check value that end
    // the stream.
    feed(tail, Z_FINISH);
    deflateEnd(&stream);
    return out;
}

// The declared point count and the real inflated size are varied separately. A spectrum is
// accepted only when both agree and the count is at most 2^20, so a small stream cannot make the
// reader hand out a huge array.
TEST_F(RawData, ArraysDeclaredOrInflatingBeyondTheLargestScanAreDamaged) {
    constexpr std::size_t kMax = std::size_t{1} << 20;  // the most points a scan may have
    // 123.25 is exact as a float and as a double, so it survives the narrowing to float and can be
    // compared with ==.
    double last = 123.25;
    std::string lastBytes(sizeof last, '\0');
    std::memcpy(lastBytes.data(), &last, sizeof last);
    struct Case {
        const char* what;
        std::size_t points;
        bool wide;
        std::string stream;
        long scans;
    };
    // The first stream has 2^20 * 8 - 8 zero bytes and the 8 bytes of the last value, exactly 2^20
    // doubles. The 2^23 doubles of the third are 64 MiB. The fourth declares 1024 floats, 4096
    // bytes, but inflates to 4 MiB, and the fifth keeps just the first 12 bytes of a right-sized
    // stream.
    const std::vector<Case> cases = {
        {"as many 64-bit points as a scan may have", kMax, true, ZlibStream(kMax * 8 - 8, lastBytes), 1},
        {"one point more than a scan may have", kMax + 1, false, ZlibStream((kMax + 1) * 4), 0},
        {"a bomb: 2^23 64-bit points from 64 KB", std::size_t{1} << 23, true, ZlibStream(std::size_t{8} << 23), 0},
        {"a stream inflating beyond its length", 1024, false, ZlibStream(kMax * 4), 0},
        {"a stream cut short", 1024, false, ZlibStream(4096).substr(0, 12), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = Base64(c.stream);
        std::string bytes = "<mzML><run><spectrumList count=\"1\"><spectrum id=\"scan=1\" defaultArrayLength=\"" +
                            std::to_string(c.points) +
                            "\"><cvParam accession=\"MS:1000016\" value=\"1.5\"/><binaryDataArrayList count=\"2\">";
        // Wavelengths and intensities carry the same text, so one stream per case is enough.
        for (const char* accession : {"MS:1000617", "MS:1000515"}) {
            bytes += std::string("<binaryDataArray><cvParam accession=\"") + (c.wide ? "MS:1000523" : "MS:1000521") +
                     "\"/><cvParam accession=\"MS:1000574\"/><cvParam accession=\"" + accession + "\"/><binary>" +
                     text + "</binary></binaryDataArray>";
        }
        bytes += "</binaryDataArrayList></spectrum></spectrumList></run></mzML>";
        std::vector<float> intensities;
        const auto summary =
            ri1100::ReadRawBytes(bytes, [&](const ri1100::RawScan& scan) { intensities = scan.intensities; });
        EXPECT_EQ(summary.scans, c.scans);
        // The file holds one spectrum, so it is either read or damaged.
        EXPECT_EQ(summary.damagedScans, 1 - c.scans);
        if (c.scans == 1) {
            ASSERT_EQ(intensities.size(), c.points);
            EXPECT_EQ(intensities.front(), 0.0f);
            // The last value can be right only if the whole stream was inflated and read as 64-bit
            // numbers.
            EXPECT_EQ(intensities.back(), 123.25f);
        }
    }
}

TEST_F(RawData, WhatIsNotARawFileIsReportedAndLeftAsItWas) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* reason;
    };
    // The third case gives its length, 9, because the text begins with a null character that would
    // otherwise end it at once. It contains "<mzML", so it passes the first test and fails at the
    // spectrum list, as the cut header does.
    const std::vector<Case> cases = {
        {"empty", "", "not an mzML file"},
        {"text", "hello\n", "not an mzML file"},
        {"binary", std::string("\0\x01\x02<mzML\xff", 9), "no spectrum list"},
        {"header cut short",
         "<?xml version=\"1.0\"?>\n<indexedmzML>\n  <mzML id=\"x\">\n    <run id=", "no spectrum list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Path("not-raw.mzML");
        WriteBytes(path, c.bytes);
        const auto summary = ri1100::ReadRawFile(path);
        EXPECT_FALSE(summary.readable);
        EXPECT_NE(summary.error.find(c.reason), std::string::npos) << summary.error;
        const RawFileRecovery recovery = ri1100::RecoverRawFile(path);
        EXPECT_EQ(recovery.outcome, Outcome::Failed);
        EXPECT_NE(recovery.error.find(c.reason), std::string::npos) << recovery.error;
        // Refusing to recover must leave the bytes alone, since the path may name a file of
        // another kind.
        EXPECT_EQ(ReadBytes(path), c.bytes);
    }
    const auto missing = ri1100::RecoverRawFile(Path("missing.mzML"));
    EXPECT_EQ(missing.outcome, Outcome::Failed);
    EXPECT_NE(missing.error.find(kNoSuchFile), std::string::npos) << missing.error;
    // A directory exists but is no regular file; the reader reports it as unreadable.
    EXPECT_FALSE(ri1100::ReadRawFile(dir_.path()).readable);
}

// ------------------------------------------------------------------------------------------------
// The flush interval setting.

TEST_F(RawData, TheFlushIntervalComesFromTheSettingsStoreAndAFirstStartStoresTheDefault) {
    const std::string setting = CInletRawDataManager::kFlushIntervalSetting;
    {
        CInletRawDataManager manager;
        // Nothing is stored yet, so the default of 1000 ms is used and, as the next lines check,
        // written to the store.
        EXPECT_EQ(manager.FlushIntervalMs(), 1000);
        int stored = -1;
        ASSERT_TRUE(ReadRegistryPath(setting, stored));
        EXPECT_EQ(stored, 1000);
    }
    struct Case {
        int stored;
        int used;
    };
    // 0 is a valid interval, while a negative value or one above the accepted range falls back to
    // 1000.
    for (const Case c : {Case{0, 0}, Case{250, 250}, Case{-5, 1000}, Case{3600001, 1000}}) {
        SCOPED_TRACE(c.stored);
        WriteRegistryPath(setting, c.stored);
        // A new manager for each value, created after the value is stored, because the setting has
        // to be in place when the manager starts.
        CInletRawDataManager manager;
        EXPECT_EQ(manager.FlushIntervalMs(), c.used);
    }
    // Syncing after every scan still writes a complete file.
    WriteRegistryPath(setting, 0);
    const std::string path = Path("sync-each.mzML");
    {
        CInletRawDataManager manager;
        Acquisition acquisition(manager);
        ASSERT_EQ(acquisition.Open(path), 1);
        acquisition.Join();
        for (int i = 0; i < 3; ++i) acquisition.Write(MakeSpectrum(i));
        acquisition.Reset();
    }
    EXPECT_TRUE(ReadPlain(path).problems.empty());
}

// Run names and paths end up in XML attributes, where quotes, angle brackets and ampersands would
// break the markup and most control characters are not allowed at all.
TEST(RawDataText, AttributeTextIsEscapedAndControlCharactersThatXmlForbidsBecomeSpaces) {
    EXPECT_EQ(ri1100::rawdata::EscapeXml("run \"1\" <a&b>"), "run &quot;1&quot; &lt;a&amp;b&gt;");
    // The text is split after \x01 because a following b would be read as another hex digit. Each
    // forbidden character turns into one space, while the tab, which XML allows, stays a tab.
    EXPECT_EQ(ri1100::rawdata::EscapeXml(std::string("a\x01"
                                                     "b\x1f") +
                                         "\tc"),
              "a b \tc");
}

}  // namespace
