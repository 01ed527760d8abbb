// The diode array detector driver behind the exported diode array detector: connection, lamp, method
// download, status with the run states, stopping a run, and the acquisition of the spectra that the
// module's raw data unit delivers into raw data files.
//
// The acquisition state is process-wide, one copy for every diode array driver: the two raw handles,
// the wavelength window of the last method download, the point arrays of the spectrum being decoded and
// the read buffers.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "comms/Comms.h"
#include "detectors/DadProtocol.h"
#include "host/Platform.h"
#include "interfaces/InletSystemStatus.h"

class CInletRawDataManager;
class CRawHandle;
class HP1100Method;

class RI1100_EXPORT CHP1100DAD : public CWnd {
public:
    // Reads the address of instrument entry "DETECTOR<detectorNumber>" (its multiplexed entry on channel
    // `muxIndex` when that is 1 or more) and the settings below "Communications" and "PDA Data
    // Acquisition", corrects values out of range (magnify outside 1 to 10000 becomes 1000, offset outside
    // 0 to 10000 becomes 0, negative intensities other than 0 or 1 becomes 1, a raw buffer size below 1
    // becomes 5), gives the raw buffer size to both raw handles and writes every value back.
    CHP1100DAD(int muxIndex, int detectorNumber);
    // Resets the acquisition as ResetAcquisition does.
    ~CHP1100DAD() override;
    CHP1100DAD(const CHP1100DAD&) = delete;
    CHP1100DAD& operator=(const CHP1100DAD&) = delete;

    const char* GetRuntimeClassName() const override { return "CHP1100DAD"; }

    // Opens the control connection when the detector holds the PC connection, finds the diode array
    // detector and hands it to the link. 1 when the link is ready; 0 when the connection did not open or
    // there is no diode array detector (without a message).
    int InitialiseComms();
    // Clears the module's raw data store ("RAWD:RSET"). 1.
    int Initialise();
    // "LAMP 1" for 1, "LAMP 0" for any other value. 1; the lamp state follows the next status read.
    int SwitchLamp(int state);
    // Downloads the method's diode array section (MethodLines) and keeps its wavelength window for the
    // acquisition. 1 when the module took every line, or when the method has no such section (nothing is
    // sent); 0 when a line was not answered or was refused (the operator is shown the refusal), the lines
    // after it not being sent.
    int LoadMethod(HP1100Method& method);
    // Lamp, raw data, not-ready, error and run state into the record; then, while the detector is not
    // acquiring, the run number watch. 0, with the record untouched, when the module gave no reply.
    int ReadStatus(CInletSystemStatus& status);
    // Stops the run and clears the raw data store, closes the acquisition's file, ends the acquisition
    // and empties the raw data unit. 1.
    int StopMethod();
    int CloseComms();

    // 0 only after a status that said "ACT:LAMP 0".
    int LampState() const { return m_LampState; }
    // The last status said RUN, or spectra are being written.
    int MethodRunning() const;
    // The last status said POSTRUN, or spectra are being written.
    int PostRunning() const;

    // --- Acquisition --------------------------------------------------------------------------------------
    // Keeps the first manager given that is not null.
    void SetRawDataManager(CInletRawDataManager* manager);
    // Has the raw data manager open the file for the acquisition and waits for it (30 s at most). 1 when
    // the file is open, or without a manager; 0 when it did not open: the operator is told once, and the
    // run goes on with its spectra counted but not written.
    int OpenAcquisitionFile(const std::string& fileName, int startNm, int endNm);
    // Reads the raw data unit until it gives nothing, discarding what it held; the scan count starts again.
    void EmptyRawDataUnit();
    // While the module holds raw data or delivers a run: reads and processes records until the unit is
    // empty, the run ends or the data read time (clock ticks) has passed.
    void ReadData();
    // Ends the scan handle's part of the file and releases the point arrays; the file stays open.
    void EndAcquisition();
    // Closes the acquisition's file, then ends the acquisition.
    void ResetAcquisition();

    // --- Settings and state, for the facade and tests --------------------------------------------------------
    const std::string& Address() const { return m_Address; }
    int TimeOut() const { return m_TimeOut; }
    int PauseTime() const { return m_PauseTime; }
    int Magnify() const { return m_Magnify; }
    int Offset() const { return m_Offset; }
    int DataReadTime() const { return m_DataReadTime; }
    int NegativeIntensities() const { return m_NegativeIntensities; }
    int RawBufferSize() const { return m_RawBufferSize; }
    int ScanCount() const { return m_ScanCount; }
    int LastRunNumber() const { return m_LastRunNumber; }
    int PrerunFlag() const { return m_Prerun; }
    int RunningFlag() const { return m_Running; }
    int PostrunFlag() const { return m_Postrun; }
    int ReadingFlag() const { return m_Reading; }
    int RawDataPendingFlag() const { return m_RawDataPending; }
    const std::string& LastErrorText() const { return m_LastError; }
    CInletRawDataManager* RawDataManager() const { return m_RawDataManager; }
    int MuxIndex() const { return m_MuxIndex; }
    int DetectorNumber() const { return m_DetectorNumber; }
    CHP1100Comms& Link() { return m_Comms; }

private:
    // EmptyRawDataUnit inside an exchange that reports its own failures.
    void DrainRawDataUnit();
    void ProcessRecord(std::span<const std::uint8_t> block);
    void DecodeAndWriteSpectrum(std::span<const std::uint8_t> body);
    void WriteScan(float timeMin, int points);
    void WatchRunNumber();

    std::string m_Address = "hpib7,26";
    int m_TimeOut = 30000;  // ms
    int m_PauseTime = 40;   // ms
    int m_Magnify = 1000;
    int m_Offset = 0;
    int m_DataReadTime = 20000;     // clock ticks one ReadData may keep reading
    int m_NegativeIntensities = 1;  // 1: kept as they are, 0: clipped to 0
    int m_ScanCount = 0;            // spectra seen in the current run
    int m_SkippedSpectra = 0;       // spectrum records of the current run that could not be decoded
    int m_LastRunNumber = -1;
    int m_LampState = 0;
    int m_Postrun = 0;
    int m_Running = 0;
    int m_Prerun = 0;
    int m_Reading = 0;         // the raw data unit is delivering a run
    int m_RawDataPending = 0;  // the module's raw data store holds data to read
    std::string m_LastError;   // the newest error event, as ModuleErrorText reads it
    int m_RawBufferSize = 5;
    CModuleDescription m_ModuleDescription;
    CHP1100Comms m_Comms{"PDADETECTOR"};
    CInletRawDataManager* m_RawDataManager = nullptr;  // not owned
    int m_MuxIndex;                                    // multiplexer channel of the address; 0 or less: none
    int m_DetectorNumber;
};

// The process-wide acquisition state shared by every diode array driver.
RI1100_EXPORT ri1100::detectors::dad::WavelengthWindow& DadWavelengthWindow();
RI1100_EXPORT CRawHandle& DadFileHandle();
RI1100_EXPORT CRawHandle& DadScanHandle();
