#include "detectors/HP1100DAD.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include "comms/Configuration.h"
#include "comms/DriverSupport.h"
#include "comms/ModuleText.h"
#include "host/Clock.h"
#include "host/Log.h"
#include "host/Operator.h"
#include "host/Registry.h"
#include "host/SharedStatus.h"
#include "host/StringF.h"
#include "host/Text.h"
#include "host/method/Method.h"
#include "host/rawdata/RawDataManager.h"

namespace {

namespace dad = ri1100::detectors::dad;
using ri1100::comms::ReportedExchange;
using ri1100::comms::SendDownloadLine;

// Items of the shared status library that the run number watch reads: the host's run state (1 and 3:
// a run of the sample list is under way) and its run number.
constexpr int kRunStateStatusItem = 28;
constexpr int kRunNumberStatusItem = 29;
// The make of sampler or pump that does not start the detector with the run: the detector is then
// started on every new run number.
constexpr const char* kMakeNeedingDetectorStart = "SHIMADZU";

constexpr int kOpenFileWaitMs = 30000;

// One copy for the process, whichever diode array driver acquires.
struct Acquisition {
    CRawHandle fileHandle;  // the handle the raw data manager opens the acquisition's file on
    CRawHandle scanHandle;  // joins the file handle; spectra are written through it
    dad::WavelengthWindow window;
    // The kept points of the spectrum being decoded: from the first spectrum to the end of the acquisition.
    std::unique_ptr<float[]> wavelengths;
    std::unique_ptr<float[]> intensities;
    int keptPoints = 0;
    std::array<std::uint8_t, dad::kRawBlockBytes> readBuffer{};
    std::array<std::uint8_t, dad::kRawBlockBytes> drainBuffer{};
};

Acquisition& State() {
    static Acquisition state;
    return state;
}

// One read of the raw data unit into buffer, without waiting: the bytes it gave, 0 when nothing was
// waiting or the unit is absent or closed. The link's ReadDataBlock gives only the text up to the first
// zero byte, and a spectrum's binary part goes on past it: the driver needs the count of bytes, so that
// it never reads a record past its end.
std::size_t ReadRawBlock(CHP1100Comms& link, std::span<std::uint8_t> buffer) {
    link.CheckInitialised();
    CCommunicationUnit* unit = nullptr;
    if (!link.Units().Lookup("RD", unit) || unit == nullptr) return 0;
    if (!unit->Open()) return 0;
    const unsigned got = unit->ReadNoWait(buffer.data(), static_cast<int>(buffer.size()));
    if (got == 0) return 0;
    if (!link.KeepOpen()) unit->Close();
    return std::min<std::size_t>(got, buffer.size());
}

// A read that gave nothing, or a record whose text is empty, ends a read loop.
bool EndsReading(std::span<const std::uint8_t> block) { return block.empty() || block[0] == 0; }

bool IsMakeNeedingDetectorStart(const char* module) {
    std::string make;
    RegGetInstrumentMake(module, make);
    return ri1100::ToUpperAscii(make) == kMakeNeedingDetectorStart;
}

}  // namespace

ri1100::detectors::dad::WavelengthWindow& DadWavelengthWindow() { return State().window; }
CRawHandle& DadFileHandle() { return State().fileHandle; }
CRawHandle& DadScanHandle() { return State().scanHandle; }

CHP1100DAD::CHP1100DAD(int muxIndex, int detectorNumber) : m_MuxIndex(muxIndex), m_DetectorNumber(detectorNumber) {
    // Both leave the default in place when the entry is not configured.
    const std::string entry = CStringF::Format("DETECTOR%d", m_DetectorNumber);
    if (m_MuxIndex >= 1)
        RegGetMuxInstrumentAddress(entry, m_Address, m_MuxIndex);
    else
        RegGetInstrumentAddress(entry, m_Address);

    using Field = ri1100::comms::SettingField;
    const Field communications[] = {
        {"\\Communications\\TimeOut", &m_TimeOut},
        {"\\Communications\\PauseTime", &m_PauseTime},
        {"\\Communications\\PDA Address", &m_Address, Field::Use::WrittenOnly},
    };
    ri1100::comms::ReadSettings(communications);

    // These are corrected between the read and the write-back, so that the store holds what is used.
    struct AcquisitionSetting {
        const char* name;
        int* field;
    };
    const AcquisitionSetting acquisition[] = {
        {"Offset", &m_Offset},
        {"Magnify", &m_Magnify},
        {"Data Read Time", &m_DataReadTime},
        {"Negative Intensities", &m_NegativeIntensities},
        {"Raw Buffer Size", &m_RawBufferSize},
    };
    const std::string key = ConfigurationRoot() + "\\PDA Data Acquisition\\";
    for (const AcquisitionSetting& setting : acquisition) ReadRegistryPath(key + setting.name, *setting.field);
    if (m_Magnify < 1 || m_Magnify > 10000) m_Magnify = 1000;
    if (m_Offset < 0 || m_Offset > 10000) m_Offset = 0;
    if (m_NegativeIntensities != 0 && m_NegativeIntensities != 1) m_NegativeIntensities = 1;
    if (m_RawBufferSize < 1) m_RawBufferSize = 5;
    DadFileHandle().m_BufferSize = m_RawBufferSize;
    DadScanHandle().m_BufferSize = m_RawBufferSize;
    for (const AcquisitionSetting& setting : acquisition) WriteRegistryPath(key + setting.name, *setting.field);
}

CHP1100DAD::~CHP1100DAD() { ResetAcquisition(); }

int CHP1100DAD::InitialiseComms() {
    return ReportedExchange(dad::kModuleName, [&] {
        if (IsPCConnectionModule(dad::kModuleName) &&
            !OpenControlConnection(m_Address, static_cast<unsigned>(m_PauseTime), static_cast<unsigned>(m_TimeOut)))
            return 0;
        if (!FindPDADetectorModule(m_ModuleDescription)) return 0;
        m_Comms.SetModule(m_ModuleDescription);
        return 1;
    });
}

int CHP1100DAD::Initialise() {
    return ReportedExchange(dad::kModuleName, [&] {
        m_Comms.SendCommand(dad::kResetRawStoreCommand);
        return 1;
    });
}

int CHP1100DAD::SwitchLamp(int state) {
    return ReportedExchange(dad::kModuleName, [&] {
        m_Comms.SendCommand(dad::LampCommand(state));
        return 1;
    });
}

int CHP1100DAD::LoadMethod(HP1100Method& method) {
    return ReportedExchange(dad::kModuleName, [&] {
        const PDADetectorParams* pda = method.GetPDADetector();
        if (pda == nullptr) return 1;  // the method leaves the detector as it is
        dad::DadMethod lines;
        lines.startNm = pda->startWavelength;
        lines.endNm = pda->endWavelength;
        lines.intervalNm = pda->interval;
        lines.storeSpectra = pda->storeSpectra;
        lines.peakWidthMin = pda->peakWidth;
        lines.stopTimeMin = method.GetPDAStopTime();
        lines.preRunBalance = pda->preRunBalance != 0;
        lines.postRunBalance = pda->postRunBalance != 0;
        for (const std::string& line : dad::MethodLines(lines)) {
            // The window changes with the line that sets the detector's range, so a download that fails
            // before it leaves the window of the last one.
            if (line.rfind("WLRG", 0) == 0) DadWavelengthWindow() = {lines.startNm, lines.endNm, lines.intervalNm};
            if (!SendDownloadLine(m_Comms, line)) return 0;
        }
        return 1;
    });
}

int CHP1100DAD::ReadStatus(CInletSystemStatus& status) {
    return ReportedExchange(dad::kModuleName, [&] {
        m_Postrun = 0;
        const std::string reply = m_Comms.SendCommand(dad::kStatusQuery);
        m_Comms.ReadEvent();  // keeps the link's recent events current for the error text
        const std::optional<dad::StatusReply> parsed = dad::ParseStatusReply(reply);
        if (!parsed) return 0;

        m_LampState = parsed->lampOn ? 1 : 0;
        m_RawDataPending = parsed->rawDataPending ? 1 : 0;
        // Only set here: the caller clears the record between polls.
        if (parsed->notReady) status.GetNotReady() = 1;
        ri1100::comms::MergeErrorState(status, parsed->noError, m_Comms, m_LastError, dad::kModuleName);

        switch (parsed->runState) {
        case dad::RunState::Prerun:
            m_Prerun = 1;
            m_Running = 0;
            break;
        case dad::RunState::Postrun:
            m_Prerun = 0;
            m_Running = 0;
            m_Postrun = 1;
            break;
        case dad::RunState::Errorrun:
            m_Prerun = 0;
            m_Running = 0;
            break;
        case dad::RunState::Running:
            m_Prerun = 0;
            m_Running = 1;
            break;
        case dad::RunState::Unchanged:
            break;
        }
        if (parsed->runState != dad::RunState::Unchanged) status.SetStatusInfo(dad::RunStateText(parsed->runState));
        // Spectra still arriving after the module has left RUN.
        if (m_Reading && !m_Running) status.SetStatusInfo("Reading");

        status.GetDadScan() = m_ScanCount;
        status.GetLamp() = m_LampState;
        status.DADAcquiring() = MethodRunning() || PostRunning() ? 1 : 0;
        if (status.GetNotReady() == 1)
            ri1100::comms::MergeNotReadyText(status, ModuleNotReadyText(dad::kModuleName, parsed->notReadyWord));
        if (status.DADAcquiring() == 0) WatchRunNumber();
        return 1;
    });
}

void CHP1100DAD::WatchRunNumber() {
    int runState = 0;
    QvStatusGetInt(kRunStateStatusItem, runState);
    if (runState != 1 && runState != 3) {
        // Between runs: the next run number is always a new one.
        m_LastRunNumber = -1;
        return;
    }
    int runNumber = m_LastRunNumber;  // an item the host does not publish is no change
    QvStatusGetInt(kRunNumberStatusItem, runNumber);
    if (runNumber == m_LastRunNumber) return;
    if (IsMakeNeedingDetectorStart("AUTOSAMPLER") || IsMakeNeedingDetectorStart("PUMP"))
        m_Comms.SendCommand(dad::kStartRunCommand);
    m_LastRunNumber = runNumber;
}

int CHP1100DAD::StopMethod() {
    return ReportedExchange(dad::kModuleName, [&] {
        m_Comms.SendCommand(dad::kStopCommand);
        if (m_RawDataManager != nullptr) {
            RawCommandCloseData close;
            close.m_pHandle = &DadFileHandle();
            m_RawDataManager->AddCloseCommand(close);
        }
        EndAcquisition();
        DrainRawDataUnit();
        return 1;
    });
}

int CHP1100DAD::CloseComms() {
    m_Comms.CloseComms();
    return 1;
}

int CHP1100DAD::MethodRunning() const { return m_Running != 0 || DadScanHandle().m_Open != 0 ? 1 : 0; }

int CHP1100DAD::PostRunning() const { return m_Postrun != 0 || DadScanHandle().m_Open != 0 ? 1 : 0; }

// --- Acquisition ------------------------------------------------------------------------------------------

void CHP1100DAD::SetRawDataManager(CInletRawDataManager* manager) {
    if (m_RawDataManager == nullptr) m_RawDataManager = manager;
}

int CHP1100DAD::OpenAcquisitionFile(const std::string& fileName, int startNm, int endNm) {
    if (m_RawDataManager == nullptr) return 1;
    RawCommandOpenData open;
    open.m_pHandle = &DadFileHandle();
    open.m_FileName = fileName;
    open.m_StartWavelength = startNm;
    open.m_EndWavelength = endNm;
    // The spectra carry mAU times magnify, plus the offset: the file stores them in AU.
    open.m_IntensityPerAu = 1000.0 * m_Magnify;
    open.m_IntensityOffset = m_Offset;
    m_RawDataManager->AddOpenCommand(open);
    m_RawDataManager->WaitForFlush(kOpenFileWaitMs);
    if (DadFileHandle().m_Open != 0) return 1;
    std::string reason = m_RawDataManager->LastError();
    if (reason.empty()) reason = "the raw data manager did not open it in time";
    SendMessageBox("HP1100 PDA Detector Data Acquisition.\n\nThe raw data file \"" + fileName +
                       "\" could not be opened: " + reason + "\nThe run goes on; its spectra are not stored.",
                   MB_ICONEXCLAMATION);
    return 0;
}

void CHP1100DAD::EmptyRawDataUnit() {
    ReportedExchange(dad::kModuleName, [&] { DrainRawDataUnit(); });
}

void CHP1100DAD::DrainRawDataUnit() {
    std::span<std::uint8_t> buffer(State().drainBuffer);
    while (!EndsReading(buffer.first(ReadRawBlock(m_Comms, buffer)))) {
    }
    m_ScanCount = 0;
}

void CHP1100DAD::ReadData() {
    if (!m_RawDataPending && !m_Reading) return;
    ReportedExchange(dad::kModuleName, [&] {
        std::span<std::uint8_t> buffer(State().readBuffer);
        const long start = ClockTicks();
        for (;;) {
            const std::span<const std::uint8_t> block = buffer.first(ReadRawBlock(m_Comms, buffer));
            if (EndsReading(block)) return;
            ProcessRecord(block);
            if (!m_Reading) return;
            if (ClockTicks() - start >= m_DataReadTime) return;
        }
    });
}

void CHP1100DAD::ProcessRecord(std::span<const std::uint8_t> block) {
    const dad::RawRecord record = dad::ClassifyRawRecord(block);
    switch (record.kind) {
    case dad::RawRecordKind::RunStart:
        m_Reading = 1;
        m_RawDataPending = 0;
        m_ScanCount = 0;
        return;
    case dad::RawRecordKind::RunEnd:
        EndAcquisition();
        return;
    case dad::RawRecordKind::Spectrum:
        DecodeAndWriteSpectrum(record.body);
        return;
    case dad::RawRecordKind::Other:
        return;
    }
}

void CHP1100DAD::DecodeAndWriteSpectrum(std::span<const std::uint8_t> body) {
    Acquisition& state = State();
    constexpr auto kPoints = static_cast<std::size_t>(dad::kMaxSpectrumPoints);
    if (!state.wavelengths) state.wavelengths.reset(new (std::nothrow) float[kPoints]);
    if (!state.intensities) state.intensities.reset(new (std::nothrow) float[kPoints]);
    if (!state.wavelengths || !state.intensities) return;  // no memory for the points: the spectrum is dropped

    const dad::SpectrumScale scale{m_Magnify, m_Offset, m_NegativeIntensities};
    const std::optional<dad::SpectrumPoints> spectrum = dad::DecodeSpectrum(
        body, scale, state.window, {state.wavelengths.get(), kPoints}, {state.intensities.get(), kPoints});
    if (!spectrum) {
        // Short, or claiming more points than it carries: it is not a spectrum that can be stored.
        ++m_SkippedSpectra;
        return;
    }
    state.keptPoints = spectrum->points;
    WriteScan(spectrum->timeMin, spectrum->points);
}

void CHP1100DAD::WriteScan(float timeMin, int points) {
    CRawHandle& fileHandle = DadFileHandle();
    CRawHandle& scanHandle = DadScanHandle();
    if (scanHandle.m_Open == 0 && fileHandle.m_Open == 0) {
        ++m_ScanCount;
        return;
    }
    // From the first spectrum of a run on, the scan handle's own open indication decides.
    if (m_ScanCount == 0) scanHandle.JoinFile(&fileHandle);
    if (scanHandle.m_Open == 0 || m_RawDataManager == nullptr) {
        ++m_ScanCount;
        return;
    }
    // The first spectrum of a run is never written.
    if (m_ScanCount == 0) {
        m_ScanCount = 1;
        return;
    }
    RawCommandWriteScanData scan;
    scan.m_pHandle = &scanHandle;
    scan.m_RetentionTime = timeMin;
    scan.m_PointCount = points;
    scan.m_pWavelengths = State().wavelengths.get();
    scan.m_pIntensities = State().intensities.get();
    scan.m_IntensityUnit = 1;
    m_RawDataManager->AddWriteScanCommand(scan);
    ++m_ScanCount;
}

void CHP1100DAD::EndAcquisition() {
    if (m_RawDataManager != nullptr) {
        RawCommandCloseData close;
        close.m_pHandle = &DadScanHandle();
        m_RawDataManager->AddCloseCommand(close);
    }
    Acquisition& state = State();
    state.wavelengths.reset();
    state.intensities.reset();
    state.keptPoints = 0;
    if (m_SkippedSpectra != 0)
        ri1100::LogWarning(
            CStringF::Format("diode array: %d spectrum records were too short for what they "
                             "claimed and were skipped",
                             m_SkippedSpectra));
    m_SkippedSpectra = 0;
    m_ScanCount = 0;
    m_Reading = 0;
}

void CHP1100DAD::ResetAcquisition() {
    if (m_RawDataManager != nullptr) {
        RawCommandCloseData close;
        close.m_pHandle = &DadFileHandle();
        m_RawDataManager->AddCloseCommand(close);
    }
    EndAcquisition();
}
