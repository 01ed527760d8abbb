// The diode array detector's command lines, the reading of its status reply and the decoding of the
// records its raw data unit ("RD") delivers, as plain functions with no I/O; the driver (HP1100DAD.cpp)
// sequences them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ri1100::detectors::dad {

// The module name of the diode array detector: its link, its failure heading and its decoding tables go
// by it.
inline constexpr const char* kModuleName = "PDADETECTOR";

// --- Lamp, run control and status --------------------------------------------------------------------------

// "LAMP 1" for on (1); "LAMP 0" for any other value.
const char* LampCommand(int state);

inline constexpr const char* kResetRawStoreCommand = "RAWD:RSET";
inline constexpr const char* kStopCommand = "STOP;RAWD:STOP;RAWD:RSET!";
// Starts a run on the detector; sent when the run is started by a make of sampler or pump that does not
// start the detector itself.
inline constexpr const char* kStartRunCommand = "RUNL";
inline constexpr const char* kStatusQuery = "RAWD:STAT?;ACT:LAMP?;STAT?;ACT:NRDY?!";

// The run state a status reply names. PRERUN and POSTRUN contain "RUN" and ERRORRUN does too, so they
// are looked for first.
enum class RunState {
    Unchanged,  // none of the words: the driver keeps what it had
    Prerun,
    Postrun,
    Errorrun,
    Running,
};

// "Prerun", "Postrun", "Errorrun", "Running"; "" for Unchanged.
const char* RunStateText(RunState state);

// What one reply to kStatusQuery says. The words are found anywhere in the reply, not by position.
struct StatusReply {
    // Off only when the reply carries "ACT:LAMP 0".
    bool lampOn = true;
    // The raw data store holds a run to be read: "RAWD:STAT 3", "RAWD:STAT 4" or "RAWD:STAT 5".
    bool rawDataPending = false;
    bool notReady = false;  // "NOT_READY"
    bool noError = false;   // "NO_ERROR"
    RunState runState = RunState::Unchanged;
    // The decimal number after "ACT:NRDY " (comms/ReplyNumbers.h); 0 without the keyword.
    int notReadyWord = 0;
};

// nullopt for an empty reply: the module did not answer.
std::optional<StatusReply> ParseStatusReply(std::string_view reply);

// --- Method ------------------------------------------------------------------------------------------------

// Peak width (minutes) and the response code the detector takes for it: widths from 0.01 up to and
// including upToMin get code; the comparisons are in single precision.
struct PeakWidthBand {
    float upToMin;
    int code;
};

// Below this the code is kNarrowestPeakWidthCode; 0.01 itself belongs to the first band.
inline constexpr float kNarrowestPeakWidthMin = 0.01f;
inline constexpr int kNarrowestPeakWidthCode = 0;
inline constexpr PeakWidthBand kPeakWidthBands[] = {
    {0.02f, 1}, {0.05f, 2}, {0.1f, 3}, {0.2f, 4}, {0.4f, 5}, {0.85f, 6},
};
// Wider than the last band (and a width that is not a number).
inline constexpr int kWidestPeakWidthCode = 7;

// 0.005 gives 0, 0.03 gives 2, 0.85 gives 6, 1.0 gives 7.
int PeakWidthCodeOf(float widthMin);

// The detector's part of a method, with the stop time already chosen (the pump's or the section's own).
struct DadMethod {
    int startNm = 190;
    int endNm = 600;
    float intervalNm = 2.0f;
    int storeSpectra = 1;  // nonzero: "MEMO 0", 0: "MEMO 7"
    float peakWidthMin = 0.1f;
    float stopTimeMin = 0.0f;
    bool preRunBalance = false;
    bool postRunBalance = false;
};

// The lines of a method download, in the order they are sent:
//   "AT:PREP:DEL"                          clears the timed balance entries;
//   "AT:PREP 5.00,0"                       with a post-run balance: a balance at the stop time, the run
//                                          then stopping 0.01 min later so that the balance is inside it;
//   "WLRG 190,600,2.0;RAWF 0,271;RAWS 0;STPT 5.01;POST 0.00;PKWD 3;MEMO 0!"
//   "PREP"                                 with a pre-run balance.
std::vector<std::string> MethodLines(const DadMethod& method);

// --- Raw data records --------------------------------------------------------------------------------------

// The most bytes one read of the raw data unit takes, and so the longest record.
inline constexpr std::size_t kRawBlockBytes = 5012;
// The most points a spectrum keeps.
inline constexpr int kMaxSpectrumPoints = 10000;

// A record is a text part up to its first ";" and, for a spectrum, a binary part after it. Its kind is
// the first six characters of the text before the ";" (the text ending at the first zero byte).
enum class RawRecordKind {
    Other,     // no ";" in the text, or a kind not listed here: skipped
    RunStart,  // "RD RUN": the detector starts delivering a run
    RunEnd,    // "RD OFF": the run's data are complete
    Spectrum,  // "SL BIN": one spectrum
};

struct RawRecord {
    RawRecordKind kind = RawRecordKind::Other;
    // The bytes after the first ";", up to the end of the bytes read.
    std::span<const std::uint8_t> body;
};

RawRecord ClassifyRawRecord(std::span<const std::uint8_t> block);

// The binary part of a spectrum record. Every number is a signed 32-bit big-endian integer; offsets are
// from the start of the part:
//   12  retention time, ms
//   20  first wavelength, nm x 1000
//   24  wavelength step, nm x 1000
//   84  number of points N
//   88  N raw intensities, 4 bytes each
// (0 to 11, 16 to 19 and 28 to 83 are not used.)
inline constexpr std::size_t kRetentionTimeOffset = 12;
inline constexpr std::size_t kFirstWavelengthOffset = 20;
inline constexpr std::size_t kWavelengthStepOffset = 24;
inline constexpr std::size_t kPointCountOffset = 84;
inline constexpr std::size_t kFirstPointOffset = 88;

// How raw counts become intensities: raw x (1000 / 2^21) x magnify + offset, in double precision; with
// negativeIntensities 0 a result below 0 becomes 0.
inline constexpr double kCountsToIntensity = 0.000476837158203125;
struct SpectrumScale {
    int magnify = 1000;
    int offset = 0;
    int negativeIntensities = 1;
};

// The wavelengths kept from every spectrum: start <= wavelength <= end (nm); the interval is the one the
// detector was told.
struct WavelengthWindow {
    int startNm = 190;
    int endNm = 600;
    float intervalNm = 2.0f;
};

// The kept points of one spectrum: the first `points` entries of the arrays given to DecodeSpectrum.
struct SpectrumPoints {
    float timeMin = 0;
    int points = 0;
};

// Decodes a spectrum's binary part. The first wavelength and the step are truncated to whole nm; point
// i lies at first + i x step. The points inside the window are scaled and stored, in order, at most as
// many as the shorter array holds (and kMaxSpectrumPoints). nullopt, with nothing stored, for a part too
// short for its header, a negative N, or an N larger than the points the part carries.
std::optional<SpectrumPoints> DecodeSpectrum(std::span<const std::uint8_t> body, const SpectrumScale& scale,
                                             const WavelengthWindow& window, std::span<float> wavelengths,
                                             std::span<float> intensities);

}  // namespace ri1100::detectors::dad
