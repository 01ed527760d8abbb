// Reading a raw data file back, and recovering one that was left unfinished.
//
// The reader walks the spectra of an indexed mzML file as this library writes them (and any mzML that
// uses the same terms): each complete spectrum element is decoded (base64, zlib, 32- or 64-bit floats)
// and checked against its declared length. It also checks the index offsets and the file checksum.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/rawdata/MzmlWriter.h"

namespace ri1100 {

enum class RawChecksumState {
    Valid,       // the SHA-1 of the file up to the checksum matches it
    Invalid,     // it does not: the file was changed or damaged after it was finished
    Unfinished,  // no checksum: the file was never finished (recover it)
};

const char* RawChecksumStateName(RawChecksumState state);  // "valid", "invalid", "unfinished"

// One decoded spectrum.
struct RawScan {
    long index = 0;  // position in the file, from 0
    float timeMin = 0;
    std::vector<float> wavelengthsNm;
    std::vector<float> intensities;  // absorbance units
};

struct RawFileSummary {
    bool readable = false;  // false: error says why (cannot be opened, not mzML)
    std::string error;
    rawdata::RunDescription run;
    long scans = 0;              // complete spectra that decode
    long damagedScans = 0;       // complete spectrum elements that do not decode (left out of scans)
    bool truncatedScan = false;  // the file ends inside a spectrum
    long declaredScans = 0;      // the spectrumList count (0 while a file is being written)
    float firstTimeMin = 0;      // time range of the scans (scans > 0)
    float lastTimeMin = 0;
    bool hasWavelengths = false;   // a finite wavelength was seen
    float lowestWavelengthNm = 0;  // over the finite wavelengths of all scans
    float highestWavelengthNm = 0;
    RawChecksumState checksum = RawChecksumState::Unfinished;
    bool indexMatches = false;  // every index offset points at its spectrum and the index offset at the index

    // A finished file that says exactly what it holds.
    bool Complete() const {
        return readable && checksum == RawChecksumState::Valid && indexMatches && damagedScans == 0 && !truncatedScan &&
               declaredScans == scans;
    }
};

// Reads a file (or its bytes) and calls onScan for every spectrum that decodes, in file order. Never
// throws for bad input.
RawFileSummary ReadRawFile(const std::string& path, const std::function<void(const RawScan&)>& onScan = {});
RawFileSummary ReadRawBytes(std::string_view bytes, const std::function<void(const RawScan&)>& onScan = {});

struct RawFileRecovery {
    enum class Outcome {
        Recovered,        // the file was rewritten as a complete file
        AlreadyComplete,  // nothing to do: the file was left as it was
        Failed,           // error says why; the file was left as it was
    };
    Outcome outcome = Outcome::Failed;
    std::string error;
    long scansKept = 0;
    long scansDropped = 0;  // damaged spectra and a truncated last one
};

// Turns a raw data file that was left unfinished (the process was killed, the disk filled) into a
// complete indexed mzML file holding every spectrum that reached the file whole; a truncated last
// spectrum is dropped. The new file is written beside the old one ("<path>.recovering"), synced and
// renamed over it, so a failure part way leaves the original untouched. A finished file whose checksum
// does not match was changed after it was finished: it is refused (Failed) and left as it is.
RawFileRecovery RecoverRawFile(const std::string& path);

}  // namespace ri1100
