#include "oven/HP1100Oven.h"

#include <vector>

#include "comms/Configuration.h"
#include "comms/ModuleText.h"
#include "host/Exceptions.h"
#include "host/Registry.h"
#include "host/method/Method.h"
#include "oven/OvenProtocol.h"

namespace {

// The address value's path runs "Communications" straight into "Oven Address", with no backslash
// between them; settings already stored rely on that spelling.
std::string AddressPath() { return ConfigurationRoot() + "\\Communications" + "Oven Address"; }
std::string TimeOutPath() { return ConfigurationRoot() + "\\Communications" + "\\TimeOut"; }
std::string PauseTimePath() { return ConfigurationRoot() + "\\Communications" + "\\PauseTime"; }

}  // namespace

CHP1100Oven::CHP1100Oven() {
    ReadRegistryPath(AddressPath(), m_Address, HKEY_LOCAL_MACHINE);
    ReadRegistryPath(TimeOutPath(), m_TimeOut, HKEY_LOCAL_MACHINE);
    ReadRegistryPath(PauseTimePath(), m_PauseTime, HKEY_LOCAL_MACHINE);
    WriteRegistryPath(AddressPath(), m_Address, HKEY_LOCAL_MACHINE);
    WriteRegistryPath(TimeOutPath(), m_TimeOut, HKEY_LOCAL_MACHINE);
    WriteRegistryPath(PauseTimePath(), m_PauseTime, HKEY_LOCAL_MACHINE);
}

CHP1100Oven::~CHP1100Oven() = default;

void CHP1100Oven::Prepare() {}

int CHP1100Oven::Initialise() {
    // Failures pass to the pump driver unchanged; it reports them under its own heading.
    if (IsPCConnectionModule("OVEN") &&
        !OpenControlConnection(m_Address, static_cast<unsigned>(m_PauseTime), static_cast<unsigned>(m_TimeOut)))
        return 0;
    if (!FindOvenModule(m_ModuleDescription)) return 0;
    m_Comms.SetModule(m_ModuleDescription);
    return 1;
}

int CHP1100Oven::CloseComms() {
    m_Comms.CloseComms();
    return 1;
}

int CHP1100Oven::ReadStatus(CInletSystemStatus& status) {
    const std::string reply = m_Comms.SendCommand(ri1100::oven::kStatusQuery);
    m_Comms.ReadEvent();
    if (reply.empty()) return 0;

    const ri1100::oven::StatusReply parsed = ri1100::oven::ParseStatusReply(reply);
    if (parsed.notReady) status.GetNotReady() = 1;
    if (parsed.noError) {
        m_LastError.clear();
        status.GetError() = status.GetError() != 0 ? 1 : 0;
    } else {
        status.GetError() = 1;
        m_LastError = m_Comms.GetErrorEvent();
        status.SetErrorInfo(ModuleErrorText("OVEN", m_LastError));
    }
    if (!parsed.notReadyWord) return 1;

    if (parsed.temperatures) {
        status.GetTemperatureLeft() = parsed.temperatures->leftC;
        status.GetTemperatureRight() = parsed.temperatures->rightC;
    }
    if (status.GetNotReady() == 1) {
        const std::string text = ModuleNotReadyText("OVEN", *parsed.notReadyWord);
        const std::string info = status.GetNotReadyInfo();
        if (info.empty())
            status.SetNotReadyInfo(text);
        else if (!text.empty())
            status.SetNotReadyInfo(info + "\n" + text);
    }
    return 1;
}

int CHP1100Oven::DownloadTemperatures(HP1100Method& method) {
    try {
        const OvenParams* oven = method.GetOven();
        if (oven == nullptr) return 1;  // the method leaves the oven as it is
        const std::string line =
            ri1100::oven::TemperaturesCommand({oven->thermostat, oven->leftTemperature, oven->rightTemperature});
        // A module that does not answer has not taken the temperatures.
        return m_Comms.SendCommand(line).empty() ? 0 : 1;
    } catch (CCommunicationsException* e) {
        e->SetText(CommsErrorText("OVEN", e->GetErrorMessage()));
        throw;
    }
}

int CHP1100Oven::DownloadValveTimetable(HP1100Method& method) {
    std::vector<ri1100::oven::ValveEntry> entries;
    if (const ExternalEvents* events = method.GetExternalEvents()) {
        for (int index = 0; index < events->Count(); ++index) {
            const EventTimeTableEntry* entry = events->TableEntry(index);
            if (entry == nullptr) continue;
            entries.push_back({entry->time, entry->columnSwitchPosition});
        }
    }
    return m_Comms.SendCommand(ri1100::oven::ValveTimetableCommand(entries)).empty() ? 0 : 1;
}
