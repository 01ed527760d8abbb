/*
 * Drives the column oven over its own link, on behalf of the pump driver. Construction loads the
 * link settings, and initialisation finds the module and hands it to the link. Status reads and
 * downloads exchange text lines whose wording and parsing are left to the oven protocol functions.
 * A status read adds to a record the pump has already filled, so it has to come after the pump's
 * part.
 */
#include "oven/HP1100Oven.h"

#include <vector>

#include "comms/Configuration.h"
#include "comms/DriverSupport.h"
#include "comms/ModuleText.h"
#include "host/method/Method.h"
#include "oven/OvenProtocol.h"

CHP1100Oven::CHP1100Oven() {
    using Field = ri1100::comms::SettingField;
    // The address value's path runs "Communications" straight into "Oven Address", with no backslash
    // between them; settings already stored rely on that spelling.
    const Field settings[] = {
        {"\\Communications"
         "Oven Address",
         &m_Address},
        {"\\Communications\\TimeOut", &m_TimeOut},
        {"\\Communications\\PauseTime", &m_PauseTime},
    };
    ri1100::comms::ReadSettings(settings);
}

CHP1100Oven::~CHP1100Oven() = default;

void CHP1100Oven::Prepare() {}

int CHP1100Oven::Initialise() {
    // Failures pass to the pump driver unchanged; it reports them under its own heading.
    if (IsPCConnectionModule("OVEN") &&
        !OpenControlConnection(m_Address, static_cast<unsigned>(m_PauseTime), static_cast<unsigned>(m_TimeOut)))
        return 0;
    // On 0 the pump driver deletes this object and carries on without an oven.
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
        // An error the pump has already put in the record survives an oven without one: nonzero
        // becomes 1, 0 stays 0.
        status.GetError() = status.GetError() != 0 ? 1 : 0;
    } else {
        status.GetError() = 1;
        m_LastError = m_Comms.GetErrorEvent();
        status.SetErrorInfo(ModuleErrorText("OVEN", m_LastError));
    }
    if (!parsed.notReadyWord) return 1;

    // Missing when the keywords came out of order, even though the word was read; the record then
    // keeps its earlier temperatures.
    if (parsed.temperatures) {
        status.GetTemperatureLeft() = parsed.temperatures->leftC;
        status.GetTemperatureRight() = parsed.temperatures->rightC;
    }
    // The record's flag may come from the pump alone, so the oven's word can be turned into text
    // here even when the oven itself is ready.
    if (status.GetNotReady() == 1)
        ri1100::comms::MergeNotReadyText(status, ModuleNotReadyText("OVEN", *parsed.notReadyWord));
    return 1;
}

int CHP1100Oven::DownloadTemperatures(HP1100Method& method) {
    return ri1100::comms::ReportedExchange("OVEN", [&] {
        const OvenParams* oven = method.GetOven();
        if (oven == nullptr) return 1;  // the method leaves the oven as it is
        return ri1100::comms::SendDownloadLine(
            m_Comms,
            ri1100::oven::TemperaturesCommand({oven->thermostat, oven->leftTemperature, oven->rightTemperature}));
    });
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
    // With no entries the line is just "AT:VALV:DEL!", so positions from an earlier method do not
    // stay in the table.
    return ri1100::comms::SendDownloadLine(m_Comms, ri1100::oven::ValveTimetableCommand(entries));
}
