// The raw data manager: writes the diode array's scans into raw data files (indexed mzML, MzmlWriter.h)
// on a writer thread of its own, so that the acquisition never waits for the disk.
//
// The acquisition talks to it through two handles and queued commands:
//   open (file handle, file name, wavelength window) -> the writer creates the file and sets the file
//     handle's open indication;
//   the scan handle joins the file handle (JoinFile, on the caller's thread) and reads back its own open
//     indication;
//   write scan (scan handle, time, points, wavelengths, intensities, unit) -> one spectrum;
//   close (scan handle) ends the scan handle's part, close (file handle) finishes the file: spectrum
//     count, index and checksum.
// WaitForFlush blocks until everything queued before it has been carried out and written.
//
// The queue is bounded: a caller that finds it full waits until a quarter of it is free again, so no
// scan is ever dropped to make room. While a quarter of the queue is waiting, the writer stores arrays
// uncompressed (still zlib streams, MzmlWriter.h) to catch up; otherwise it compresses them. Commands
// copy what they carry (the file name, both point arrays), so the caller may reuse or free its arrays as
// soon as the call returns.
//
// Crash safety. The writer hands what it has written to the operating system whenever its queue runs
// empty (at a diode array's few dozen scans a second: after every scan), and at the latest after a
// handle's buffer size in scans; a killed process therefore loses only the scans still queued and at
// most that many more. It also syncs each open file to the disk at least every flush interval (setting
// "Inlets\\InletKernel\\Raw Data Manager\\Flush Interval", milliseconds, default 1000; 0 syncs after every
// scan), so a power failure loses at most the scans of the last interval. A file left unfinished is
// made whole by RecoverRawFile (RawFile.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "host/Platform.h"

namespace ri1100::rawdata {
struct HandleState;
}

// A handle on a raw data file. The file handle is the one that the open and close commands name; a scan
// handle joins a file handle and writes its scans into that file.
class RI1100_EXPORT CRawHandle {
public:
    CRawHandle();
    virtual ~CRawHandle();
    CRawHandle(const CRawHandle&) = delete;
    CRawHandle& operator=(const CRawHandle&) = delete;

    // Makes this handle write its scans into the file that fileHandle has open, from the next queued
    // write scan command on. Sets this handle's open indication to fileHandle's and returns it (1: the
    // scans will be written). A null fileHandle detaches the handle (0).
    virtual int JoinFile(CRawHandle* fileHandle);

    // The number of scans the writer may keep in memory before it hands them to the operating system
    // (below 1: no count limit, only the queue running empty and the flush interval).
    int m_BufferSize = 5;
    // 1 while the handle's file is open: set by the raw data manager's writer for a file handle, by
    // JoinFile and the writer for a scan handle.
    std::atomic<int> m_Open{0};

private:
    friend class CInletRawDataManager;
    std::shared_ptr<ri1100::rawdata::HandleState> m_State;
};

// Fields in the order the acquisition fills them.
struct CommonRawCommand {
    CRawHandle* m_pHandle = nullptr;
};

struct RawCommandOpenData : CommonRawCommand {
    std::string m_FileName;     // used as given: the host chooses the path; an existing file is not replaced
    int m_StartWavelength = 0;  // nm, the acquisition's wavelength window (recorded in the file)
    int m_EndWavelength = 0;
    // How the intensities of unit-1 scans written into this file relate to absorbance: the value a scan
    // carries at 1 AU and at 0 AU. The diode array scales its spectra by its magnify factor (1000 mAU per
    // AU times magnify) and adds its offset; the file holds (value - offset) / per-AU in AU.
    double m_IntensityPerAu = 1000.0;
    double m_IntensityOffset = 0.0;
};

struct RawCommandWriteScanData : CommonRawCommand {
    float m_RetentionTime = 0;              // minutes; a scan at a non-finite time is refused
    int m_PointCount = 0;                   // 0 is a scan without points
    const float* m_pWavelengths = nullptr;  // nm, m_PointCount values (copied)
    const float* m_pIntensities = nullptr;  // m_PointCount values (copied); non-finite values are kept
    int m_IntensityUnit = 1;                // 1: the intensities are scaled as the file's open command says (by
                                            // default mAU), 0: they are in absorbance units (AU). Files hold AU:
                                            // scaled values are converted when queued.
};

struct RawCommandCloseData : CommonRawCommand {
    int m_Reserved = 0;  // always 0
};

class RI1100_EXPORT CInletRawDataManager {
public:
    static constexpr std::size_t kDefaultQueueCapacity = 1024;
    static constexpr int kDefaultFlushIntervalMs = 1000;
    // Where the flush interval is read (and the default stored on a first start), below HKEY_LOCAL_MACHINE.
    static constexpr const char* kFlushIntervalSetting = "Inlets\\InletKernel\\Raw Data Manager\\Flush Interval";

    // Reads the flush interval from the settings store and starts the writer thread. queueCapacity
    // bounds the commands waiting for the writer (at least 1).
    explicit CInletRawDataManager(std::size_t queueCapacity = kDefaultQueueCapacity);
    // Carries out everything still queued, finishes the files still open and stops the writer.
    virtual ~CInletRawDataManager();
    CInletRawDataManager(const CInletRawDataManager&) = delete;
    CInletRawDataManager& operator=(const CInletRawDataManager&) = delete;

    // Each queues one command, waiting while the queue is full, and returns 1; 0 when the command is
    // refused (no handle, a negative point count, more points than rawdata::kMaxScanPoints, missing
    // arrays, a non-finite time), with the reason in
    // LastError and the log. Outcomes of the file work itself show in the handles' open indications.
    int AddOpenCommand(const RawCommandOpenData& command);
    int AddWriteScanCommand(const RawCommandWriteScanData& command);
    int AddCloseCommand(const RawCommandCloseData& command);

    // Waits until every command queued before the call has been carried out and the files' bytes handed
    // to the operating system. 1 when done, 0 when milliseconds passed first (negative: no limit). The
    // wait is in real time, whatever clock the host installed: the writer works in real time.
    int WaitForFlush(int milliseconds);

    // The last failure (a file that could not be created or written, a refused command), or "".
    std::string LastError() const;
    // Scans whose bytes reached their file, and scans that never will: refused, queued for a handle
    // without an open file, or lost with a write that failed.
    long ScansWritten() const;
    long ScansLost() const;
    int FlushIntervalMs() const;

private:
    struct Writer;
    std::unique_ptr<Writer> m_Writer;
};
