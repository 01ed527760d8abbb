/*
 * Turns sampler methods, vial references and tray layouts into command lines and exchanges them
 * with the autosampler. Host records and rack data are first copied into plain structures
 * (SamplerMethod, TrayBed, DownloadSettings), the protocol functions make text from those, and
 * ReportedExchange wraps the sending. Initialise has to come before the downloads: it points
 * m_Comms at the module found and fills the pump description that Settings reads. Start, Stop and
 * ReadStatus share flags that live between calls, so the run state can be asked for without
 * another exchange.
 */
#include "autosampler/HP1100AutoSampler.h"

#include <algorithm>
#include <vector>

#include "comms/Configuration.h"
#include "comms/DriverSupport.h"
#include "comms/ModuleText.h"
#include "host/Clock.h"
#include "host/Exceptions.h"
#include "host/InletContext.h"
#include "host/Registry.h"
#include "host/method/Method.h"
#include "tray/RackControl.h"
#include "tray/TrayNames.h"

namespace ri1100::autosampler {

namespace {

// A bed holds at most three columns; a rack file that says more (or a column of more rows than there are
// plate letters) is read only that far.
constexpr int kMaxBedColumns = 3;

// Runs `build` and raises what the protocol refuses as the communication failure the drivers report.
template <typename F>
auto Refusing(F&& build) {
    // Only RefusedText is translated; other exceptions from `build` pass through unchanged. The
    // return type is deduced, so one wrapper serves a single line, a position and a list of tray
    // lines. The handler returns nothing and relies on the throw.
    try {
        return build();
    } catch (const RefusedText& refused) {
        ThrowCCommunicationsException(-1, refused.what());
    }
}

// Copies the plate that `plate` has open at this moment, so it belongs after a successful
// OpenPlate. ReadTrayBed uses one plate control for plate after plate, and the copy has to be
// taken before the next one is opened.
PlateGeometry GeometryOf(const CHP1100PlateControl& plate) {
    PlateGeometry geometry;
    geometry.name = plate.PlateName();
    geometry.rows = plate.Rows();
    geometry.columns = plate.Columns();
    geometry.numberingByColumns = plate.NumberingByColumns();
    geometry.serpentineNumbering = plate.SerpentineNumbering();
    geometry.geometryFlagC = plate.GeometryFlagC();
    geometry.xDimension = plate.XDimension();
    geometry.yDimension = plate.YDimension();
    geometry.zDimension = plate.ZDimension();
    geometry.topLeftVialXOffset = plate.TopLeftVialXOffset();
    geometry.topLeftVialYOffset = plate.TopLeftVialYOffset();
    geometry.vialSpacingRows = plate.VialSpacingRows();
    geometry.vialSpacingColumns = plate.VialSpacingColumns();
    geometry.vialDepth = plate.VialDepth();
    geometry.vialDiameter = plate.VialDiameter();
    geometry.offsetLength = plate.OffsetLength();
    geometry.firstVialPosition = plate.FirstVialPos();
    geometry.volumeUl = plate.Volume();
    geometry.isVialTray = plate.IsVialTray();
    return geometry;
}

}  // namespace

// The three sections are looked up separately, and a null one leaves its fields at the
// SamplerMethod defaults. A method with initial conditions but no wash section therefore gives its
// own volumes together with default wash values.
SamplerMethod SamplerMethodOf(const HP1100Method& method) {
    SamplerMethod sampler;
    if (const SamplerInitialCons* initial = method.GetSamplerInitialCons()) {
        sampler.vialNumber = initial->vialNumber;
        sampler.drawSpeed = initial->drawSpeed;
        sampler.injectionVolumeUl = initial->injectionVolume;
        sampler.nextInjectionVolumeUl = initial->nextInjectionVolume;
        sampler.ejectSpeed = initial->ejectSpeed;
        sampler.injectionPosition = initial->injectionPosition;
        sampler.stopTimeMin = initial->stopTime;
        sampler.sampleTemperatureC = initial->sampleTemperature;
        sampler.thermostatPower = initial->thermostatPower;
        sampler.vialReference = initial->vialReference;
        sampler.nextVialReference = initial->nextVialReference;
    }
    if (const SamplerInjectorParams* injector = method.GetSamplerInjectorParams()) {
        sampler.injectionMode = injector->injectionMode;
        sampler.bypass = injector->bypass;
        sampler.overlapEnabled = injector->overlapEnabled;
        sampler.overlapTimeGiven = injector->overlapTimeGiven;
        sampler.overlapTimeMin = injector->overlapTime;
        sampler.wtadValue = injector->wtadValue;
        sampler.sfofValue = injector->sfofValue;
        // Copies as many values as the injector section holds, so the array in SamplerMethod must
        // be at least that long.
        std::copy(std::begin(injector->mprmValues), std::end(injector->mprmValues), std::begin(sampler.mprmValues));
    }
    if (const SamplerWash* wash = method.GetSamplerWash()) {
        sampler.washValue1 = wash->washValue1;
        sampler.washVialReference = wash->washVialReference;
        sampler.washValue2 = wash->washValue2;
        sampler.washValue3 = wash->washValue3;
        sampler.programWashEnabled = wash->programWashEnabled;
        sampler.preDrawWashValue1 = wash->preDrawWashValue1;
        sampler.preDrawWashVialReference = wash->preDrawWashVialReference;
        sampler.preDrawWashValue2 = wash->preDrawWashValue2;
        sampler.preDrawWashValue3 = wash->preDrawWashValue3;
    }
    return sampler;
}

// The rack must already have a bed open. Rack columns and rows count from 1 while the vectors
// count from 0, so column 2, row 3 ends up in bed.columns[1][2].
TrayBed ReadTrayBed(CHP1100RackControl& rack) {
    TrayBed bed;
    // Taken from the rack as it stands, not counted from the locations read below, so the two can
    // differ when the limits cut the layout short.
    bed.numberOfPlates = rack.NumberOfPlates();
    CBedRecordSet& layout = rack.GetBedRecordSet();
    // A negative count becomes 0 and yields an empty bed; a count of 5 becomes 3.
    const int columns = std::clamp(layout.Columns(), 0, kMaxBedColumns);
    for (int column = 1; column <= columns; ++column) {
        const int rows = std::clamp(layout.NumberOfRowsInCol(column), 0, ri1100::tray::kMaxLetteredPlates);
        // The reference holds only until the next column is added, which is why the inner loop
        // appends to `locations` alone.
        std::vector<BedLocation>& locations = bed.columns.emplace_back();
        for (int row = 1; row <= rows; ++row) {
            BedLocation location;
            location.plateName = rack.GetPlateNameAt(column, row);
            location.xPos = layout.GetXPosForColumnRow(column, row);
            location.yPos = layout.GetYPosForColumnRow(column, row);
            if (!IsNoPlate(location.plateName) && rack.Plate().OpenPlate(location.plateName))
                location.plate = GeometryOf(rack.Plate());
            // Added even when the place is empty or its plate could not be opened. Leaving it out
            // would shift the later rows of the column to wrong indexes.
            locations.push_back(std::move(location));
        }
    }
    return bed;
}

}  // namespace ri1100::autosampler

namespace {

using ri1100::autosampler::Refusing;
using ri1100::autosampler::SamplerMethod;
using ri1100::comms::ReportedExchange;
using ri1100::comms::SendDownloadLine;

constexpr const char* kModule = "AUTOSAMPLER";

// Waits after the tray lines, for the autosampler to take in a plate definition or position.
constexpr DWORD kAfterPlateDefinitionMs = 50;
constexpr DWORD kAfterPlatePositionMs = 10;

}  // namespace

// The address has to be in m_Address before ReadSettings runs, because its entry is WrittenOnly:
// the value found here is what gets stored. The time-out and pause time start from the defaults in
// the class.
CHP1100AutoSampler::CHP1100AutoSampler() {
    GetModuleAddress(kModule, m_Address);
    using Field = ri1100::comms::SettingField;
    const Field settings[] = {
        {"\\Communications\\Sampler Address", &m_Address, Field::Use::WrittenOnly},
        {"\\Communications\\TimeOut", &m_TimeOut},
        {"\\Communications\\PauseTime", &m_PauseTime},
    };
    ri1100::comms::ReadSettings(settings);
}

// For commands whose answer decides nothing: Start, Stop and Reset drop the returned reply.
// Downloads use SendDownloadLine instead, which judges the reply.
std::string CHP1100AutoSampler::Send(const std::string& line) {
    return ReportedExchange(kModule, [&] { return m_Comms.SendCommand(line); });
}

int CHP1100AutoSampler::Initialise() {
    return ReportedExchange(kModule, [&] {
        // The connection is opened only when the autosampler holds it. Otherwise the test ends at
        // its first half and the search for the module goes ahead.
        if (IsPCConnectionModule(kModule) && !OpenControlConnection(m_Address, m_PauseTime, m_TimeOut)) return 0;
        if (!FindAutosamplerModule(m_ModuleDescription)) return 0;
        // The result is ignored, so a system in which no pump is found still initialises.
        FindPumpModule(m_PumpDescription);  // for its identification; runs the capillary check too
        m_Comms.SetModule(m_ModuleDescription);
        return 1;
    });
}

int CHP1100AutoSampler::CloseComms() {
    m_Comms.CloseComms();
    return 1;
}

int CHP1100AutoSampler::ReadStatus(CInletSystemStatus& status) {
    return ReportedExchange(kModule, [&] {
        const std::string reply = m_Comms.SendCommand(ri1100::autosampler::kStatusQuery);
        // Done before the reply is examined, so the event is read even on a poll whose reply turns
        // out to be unusable.
        m_Comms.ReadEvent();
        const std::optional<ri1100::autosampler::StatusReply> parsed = ri1100::autosampler::ParseStatusReply(reply);
        // Nothing has been written to the record or the flags yet, so a failed parse leaves the
        // last known state standing.
        if (!parsed) return 0;

        // Cleared before the next line copies it, so the poll that reports the end of the
        // injection already shows it as over.
        if (parsed->injectionOver) m_Started = 0;
        status.GetInjecting() = m_Started;
        // Raises the flag but does not lower it: a 1 already in the record stays even when the
        // autosampler is ready.
        if (!parsed->ready) status.GetNotReady() = 1;
        ri1100::comms::MergeErrorState(status, parsed->noError, m_Comms, m_LastError, kModule);

        using ri1100::autosampler::RunWord;
        // The flags keep their values between polls, and a reply without a run word changes
        // neither. Successive words PreRun, Run, None, PostRun give m_Running 0, 1, 1, 0 and
        // m_PostRunning 0, 0, 0, 1.
        switch (parsed->runWord) {
        case RunWord::PostRun:
            m_PostRunning = 1;
            m_Running = 0;
            break;
        case RunWord::PreRun:
            m_PostRunning = m_Running = 0;
            break;
        case RunWord::Run:
            m_Running = 1;
            break;
        case RunWord::None:
            break;
        }

        // Tests the record rather than this reply, so a flag already at 1 on entry also leads
        // here. A reply without a not-ready word is looked up as 0.
        if (status.GetNotReady() == 1) {
            ri1100::comms::MergeNotReadyText(status, ModuleNotReadyText(kModule, parsed->notReadyWord.value_or(0)));
        }
        if (GetHasTempControlledAutosampler()) {
            const std::string temperature = m_Comms.SendCommand(ri1100::autosampler::kTemperatureQuery);
            // A missing or cut answer leaves the last temperature shown.
            if (auto value = ri1100::autosampler::SampleTemperatureFromReply(temperature))
                status.SampleTemperature() = *value;
        }
        return 1;
    });
}

// The flag is set after the send, so an exception from the link leaves it as it was. It then holds
// until Stop or a poll that reports the injection over.
int CHP1100AutoSampler::Start() {
    Send(ri1100::autosampler::kStartCommand);
    m_Started = 1;
    return 1;
}

int CHP1100AutoSampler::Stop() {
    Send(ri1100::autosampler::kStopCommand);
    // Only the started flag is cleared here; m_Running and m_PostRunning wait for the run word of
    // a later poll.
    m_Started = 0;
    return 1;
}

int CHP1100AutoSampler::Reset() {
    Send(ri1100::autosampler::kResetCommand);
    return 1;
}

// The configuration is read again on each call, so a changed setting reaches the next download.
// The pump's values are those recorded by Initialise and are not asked for again.
ri1100::autosampler::DownloadSettings CHP1100AutoSampler::Settings() const {
    ri1100::autosampler::DownloadSettings settings;
    settings.temperatureControlled = GetHasTempControlledAutosampler() != 0;
    const std::string configuration = ConfigurationRoot() + "\\Configuration";
    ReadRegistryPath(configuration + "\\Cooled Sampler NRMD", settings.nrmd);
    ReadRegistryPath(configuration + "\\UserDefinedInjectionProgram", settings.userDefinedProgram);
    settings.pumpProductNumber = m_PumpDescription.m_ProductNumber;
    settings.pumpSerial = ri1100::autosampler::SerialFromModuleInfo(m_PumpDescription.m_ModuleInfo);
    return settings;
}

ri1100::autosampler::PositionOf CHP1100AutoSampler::Positions() {
    // The function holds `this`, so it must not outlive the driver. Each call opens the current
    // bed anew and may throw.
    return [this](const std::string& reference) { return VialPosition(reference); };
}

// The overloads taking an HP1100Method stop at a method without autosampler tables and count that
// as success. The SamplerMethod overloads have no such check, so default values passed to them do
// get sent.
int CHP1100AutoSampler::DownloadInitialConditions(const HP1100Method& method) {
    if (!method.HasAutosampler()) return 1;
    return DownloadInitialConditions(ri1100::autosampler::SamplerMethodOf(method));
}

int CHP1100AutoSampler::DownloadMicroParameters(const HP1100Method& method) {
    if (!method.HasAutosampler()) return 1;
    return DownloadMicroParameters(ri1100::autosampler::SamplerMethodOf(method));
}

int CHP1100AutoSampler::DownloadInjectorParameters(const HP1100Method& method) {
    if (!method.HasAutosampler()) return 1;
    return DownloadInjectorParameters(ri1100::autosampler::SamplerMethodOf(method));
}

int CHP1100AutoSampler::DownloadWash(const HP1100Method& method) {
    if (!method.HasAutosampler()) return 1;
    return DownloadWash(ri1100::autosampler::SamplerMethodOf(method));
}

std::string CHP1100AutoSampler::DownloadInjectorProgram(const HP1100Method& method) {
    // There is no HasAutosampler check here: a method without tables yields a program made from
    // the SamplerMethod defaults.
    return ri1100::autosampler::InjectorProgram(ri1100::autosampler::SamplerMethodOf(method), Positions());
}

int CHP1100AutoSampler::DownloadInitialConditions(const SamplerMethod& method) {
    // The line is built inside the exchange, so an unusable vial reference is reported under the
    // autosampler's heading like a failure of the link.
    return ReportedExchange(kModule, [&] {
        const std::string line = Refusing([&] {
            return ri1100::autosampler::InitialConditionsLine(GetHP1100AutosamplerType(), method, Settings(),
                                                              Positions());
        });
        return SendDownloadLine(m_Comms, line);
    });
}

int CHP1100AutoSampler::DownloadMicroParameters(const SamplerMethod& method) {
    // Made from the method values alone, without settings or a vial position to look up.
    const std::string line = ri1100::autosampler::MicroParametersLine(method);
    return ReportedExchange(kModule, [&] { return SendDownloadLine(m_Comms, line); });
}

int CHP1100AutoSampler::DownloadInjectorParameters(const SamplerMethod& method) {
    // Built before the exchange begins, so a refusal leaves without the autosampler's heading, and
    // nothing has been sent by then.
    const std::string line = Refusing([&] {
        return ri1100::autosampler::InjectorParametersLine(GetHP1100AutosamplerType(), method, Settings(), Positions());
    });
    return ReportedExchange(kModule, [&] { return SendDownloadLine(m_Comms, line); });
}

int CHP1100AutoSampler::DownloadWash(const SamplerMethod& method) {
    // No Refusing is needed for the vial references, since VialPosition, which Positions calls,
    // already turns a refusal into a communication failure. An absent line counts as success so
    // that a download sequence carries on.
    const std::optional<std::string> line = ri1100::autosampler::WashLine(method, Positions());
    if (!line) return 1;
    return ReportedExchange(kModule, [&] { return SendDownloadLine(m_Comms, *line); });
}

// Reads the whole bed on each call and keeps nothing, so a change of bed or plate file counts from
// the next lookup.
std::string CHP1100AutoSampler::VialPosition(const std::string& reference) {
    CHP1100RackControl rack;
    if (!rack.OpenCurrentBed()) ThrowCCommunicationsException(-1, ri1100::autosampler::kBedNotOpened);
    const ri1100::autosampler::TrayBed bed = ri1100::autosampler::ReadTrayBed(rack);
    return Refusing([&] { return ri1100::autosampler::VialPosition(reference, bed); });
}

int CHP1100AutoSampler::DefineTray(std::string bedName) {
    CHP1100RackControl rack;
    if (!rack.OpenBed(bedName)) ThrowCCommunicationsException(-1, ri1100::autosampler::kBedNotOpened);
    // Reading the bed and building the lines both finish before the exchange starts, so a refused
    // plate cannot leave the module with half a tray.
    const std::vector<ri1100::autosampler::TrayLine> lines =
        Refusing([&] { return ri1100::autosampler::TrayDefinitionLines(ri1100::autosampler::ReadTrayBed(rack)); });
    return ReportedExchange(kModule, [&] {
        using ri1100::autosampler::TrayLineKind;
        for (const ri1100::autosampler::TrayLine& line : lines) {
            // The reply is not examined; the result 1 means that the lines went out, not that the
            // module accepted them.
            m_Comms.SendCommand(line.text);
            // The waits add up line by line: two plate definitions and two positions take 2 x 50 +
            // 2 x 10 = 120 ms on top of the exchanges.
            if (line.kind == TrayLineKind::PlateDefinition) Sleep(kAfterPlateDefinitionMs);
            if (line.kind == TrayLineKind::PlatePosition) Sleep(kAfterPlatePositionMs);
        }
        return 1;
    });
}
