/*
 * Runs the pump over one text link and carries the column oven along: a status poll and two of the
 * method downloads deal with the pump first, then pass on to the oven if there is one. The on,
 * running, post-run and channel flags are file-wide, so all pump objects share them. A status read
 * refreshes the first three, and the initial-conditions and gradient downloads refresh the
 * channels. Switching on trusts the flag from the last poll, so a poll has to come first for it to
 * be current.
 */
#include "pump/HP1100Pump.h"

#include <vector>

#include "comms/Configuration.h"
#include "comms/DriverSupport.h"
#include "comms/ModuleText.h"
#include "host/Clock.h"
#include "host/Registry.h"
#include "host/StringF.h"
#include "host/method/Method.h"
#include "oven/HP1100Oven.h"
#include "pump/PumpProtocol.h"

namespace {

int pumpOn = 0;
int running = 0;
int postRun = 0;
int channelEnabled[4] = {1, 1, 1, 1};

using ri1100::comms::ReportedExchange;
using ri1100::comms::SendDownloadLine;

// Keeps the method's channel flags for the composition texts and returns them.
ri1100::pump::SolventChannels StoreChannels(const HP1100Method& method) {
    // A method without this section leaves the flags of the previous method in force, or all four
    // enabled if none was stored.
    if (const SolventChannels* channels = method.GetSolventChannels()) {
        channelEnabled[0] = channels->channelA;
        channelEnabled[1] = channels->channelB;
        channelEnabled[2] = channels->channelC;
        channelEnabled[3] = channels->channelD;
    }
    return {channelEnabled[0] != 0, channelEnabled[1] != 0, channelEnabled[2] != 0, channelEnabled[3] != 0};
}

}  // namespace

int& PumpOnFlag() { return pumpOn; }
int& PumpRunningFlag() { return running; }
int& PumpPostRunFlag() { return postRun; }
// The mask wraps the index into the four flags: 5 gives channel 1 and -1 gives channel 3.
int& PumpChannelEnabled(int channel) { return channelEnabled[channel & 3]; }

CHP1100Pump::CHP1100Pump() {
    // Fetched before the settings table below, whose address entry is written only: it stores this
    // value and reads nothing over it.
    GetModuleAddress("PUMP", m_Address);
    using Field = ri1100::comms::SettingField;
    const Field settings[] = {
        {"\\Communications\\Pump Address", &m_Address, Field::Use::WrittenOnly},
        {"\\Communications\\TimeOut", &m_TimeOut},
        {"\\Communications\\PauseTime", &m_PauseTime},
        {"\\Communications\\Remote Sampler Delay", &m_RemoteSamplerDelay},
    };
    ri1100::comms::ReadSettings(settings);
}

// Defined here because the header only forward-declares the oven class, and deleting it needs the
// complete type. A null oven is fine.
CHP1100Pump::~CHP1100Pump() { delete m_Oven; }

std::string CHP1100Pump::Send(const std::string& line) {
    return ReportedExchange("PUMP", [&] { return m_Comms.SendCommand(line); });
}

void CHP1100Pump::Prepare() {
    if (m_Oven != nullptr) m_Oven->Prepare();
}

int CHP1100Pump::Initialise() {
    return ReportedExchange("PUMP", [&] {
        // Skipped when another module holds the PC connection; finding the pump then decides the
        // result alone.
        if (IsPCConnectionModule("PUMP") && !OpenControlConnection(m_Address, m_PauseTime, m_TimeOut)) return 0;
        if (!FindPumpModule(m_PumpDescription)) return 0;
        m_Comms.SetModule(m_PumpDescription);
        // Has to precede a method download, which sends the selection valve commands only for
        // gradient type 2.
        SetGradient(PumpGradientType(m_PumpDescription.m_ProductNumber));
        SendUpdateViewMessage("HP1100 LC", 0, 0);

        if (m_Oven == nullptr) m_Oven = new CHP1100Oven;
        if (!m_Oven->Initialise()) {
            // No column heater is no failure of the pump.
            delete m_Oven;
            // The other methods test this pointer before using the oven, and null also makes the
            // next status read look for one again.
            m_Oven = nullptr;
        } else {
            RegSetInstrumentMake("OVEN", "HP1100");
        }
        return 1;
    });
}

int CHP1100Pump::CloseComms() {
    m_Comms.CloseComms();
    return 1;
}

int CHP1100Pump::Running() { return running; }

int CHP1100Pump::PostRunning() { return postRun; }

int CHP1100Pump::SwitchPump(Switch state) {
    return ReportedExchange("PUMP", [&] {
        if (state != SwitchOn) {
            m_Comms.SendCommand("PUMP 0");
        } else {
            // Tests the flag of the last status read. This method does not set it, so the pump
            // counts as on only after the next poll.
            if (pumpOn != 0) return -1;
            if (GetCapillaryLC()) m_Comms.SendCommand(CStringF::Format("MODE %i", GetCapFlowMode()));
            m_Comms.SendCommand("PUMP 1");
        }
        return ri1100::pump::PumpStateFromReply(m_Comms.SendCommand(ri1100::pump::kPumpStateQuery));
    });
}

int CHP1100Pump::ReadStatus(CInletSystemStatus& status) {
    return ReportedExchange("PUMP", [&] {
        const std::string reply = m_Comms.SendCommand(ri1100::pump::kStatusQuery);
        m_Comms.ReadEvent();
        if (reply.empty()) return 0;

        using ri1100::pump::RunState;
        const ri1100::pump::StatusReply parsed = ri1100::pump::ParseStatusReply(reply, GetCapillaryLC() != 0);
        // Both run states are cleared first, so at most one is 1 afterwards; during a pre-run both
        // stay 0.
        status.GetRunning() = 0;
        status.GetPostRunning() = 0;
        running = 0;
        postRun = 0;
        pumpOn = parsed.pumpOn ? 1 : 0;
        status.GetPumpOn() = pumpOn;
        if (parsed.runState == RunState::PostRunning)
            status.GetPostRunning() = postRun = 1;
        else if (parsed.runState == RunState::Running)
            status.GetRunning() = running = 1;
        // Assigned rather than merged, which clears the previous poll's value. The oven, read
        // later, can only raise it.
        status.GetNotReady() = parsed.ready ? 0 : 1;

        ri1100::comms::MergeErrorState(status, parsed.noError, m_Comms, m_LastError, "PUMP");

        // The time comes from ACT:STPT during a run and ACT:POST during a post run, and is 0
        // otherwise or when the keyword is missing. The values below differ: a missing one leaves
        // the record's field as it was.
        if (running)
            status.GetTime() = parsed.stopTimeMin.value_or(0.0f);
        else if (postRun)
            status.GetTime() = parsed.postTimeMin.value_or(0.0f);
        else
            status.GetTime() = 0.0f;
        if (parsed.flowMlPerMin) status.GetFlow() = *parsed.flowMlPerMin;
        if (parsed.pressureBar) status.GetHighPressure() = *parsed.pressureBar;
        float* percent[4] = {&status.GetPercentA(), &status.GetPercentB(), &status.GetPercentC(),
                             &status.GetPercentD()};
        for (std::size_t channel = 0; channel < 4; ++channel)
            if (parsed.percent[channel]) *percent[channel] = *parsed.percent[channel];

        if (status.GetNotReady() == 1) {
            ri1100::comms::MergeNotReadyText(status, ModuleNotReadyText("PUMP", parsed.notReadyWord.value_or(0)));
        }

        // Repeated on each poll while there is no oven, so one that turns up later is taken on
        // without initialising the pump again.
        if (m_Oven == nullptr) {
            CModuleDescription oven;
            if (FindOvenModule(oven)) {
                m_Oven = new CHP1100Oven;  // its link finds the module at its first exchange
                RegSetInstrumentMake("OVEN", "HP1100");
            } else {
                RegSetInstrumentMake("OVEN", "");
            }
        }
        // The result is ignored on purpose of the return value's meaning: it speaks for the pump,
        // so a silent oven still gives 1.
        if (m_Oven != nullptr) m_Oven->ReadStatus(status);
        return 1;
    });
}

int CHP1100Pump::SendRemoteStart() {
    return ReportedExchange("PUMP", [&] {
        // The delay is spent twice, before closing and before opening, so the default of 10000 ms
        // makes the call last about 20 seconds.
        Pause(static_cast<DWORD>(m_RemoteSamplerDelay), 1);
        m_Comms.SendCommand("EC1 1");
        Pause(static_cast<DWORD>(m_RemoteSamplerDelay), 1);
        m_Comms.SendCommand("EC1 0");
        return 1;
    });
}

int CHP1100Pump::DownloadInitialConditions(HP1100Method& method) {
    return ReportedExchange("PUMP", [&] {
        // Done even when the method has no pump section. In that case no line goes to the pump,
        // but the oven still gets its temperatures.
        const ri1100::pump::SolventChannels channels = StoreChannels(method);
        if (const PumpInitialCons* pump = method.GetPumpInitialCons()) {
            ri1100::pump::InitialConditions conditions;
            conditions.flowMlPerMin = pump->flow;
            conditions.upperPressureLimitBar = pump->upperPressureLimit;
            conditions.lowerPressureLimitBar = pump->lowerPressureLimit;
            conditions.stopTimeMin = pump->stopTime;
            conditions.percentB = pump->compositionB;
            conditions.percentC = pump->compositionC;
            conditions.percentD = pump->compositionD;
            conditions.selectionValveA = pump->solventValveA;
            conditions.selectionValveB = pump->solventValveB;
            const std::string line = ri1100::pump::InitialConditionsCommand(conditions, channels, GetGradient() == 2);
            if (!SendDownloadLine(m_Comms, line)) return 0;
        }
        return m_Oven != nullptr ? m_Oven->DownloadTemperatures(method) : 1;
    });
}

int CHP1100Pump::DownloadGradientTimetable(HP1100Method& method) {
    return ReportedExchange("PUMP", [&] {
        // Stored again here, so the timetable's compositions do not depend on the initial
        // conditions having been downloaded first.
        const ri1100::pump::SolventChannels channels = StoreChannels(method);
        std::vector<ri1100::pump::GradientEntry> entries;
        if (const PumpGradient* gradient = method.GetPumpGradient()) {
            for (int index = 0; index < gradient->Count(); ++index) {
                const GradTimeTableEntry* entry = gradient->TableEntry(index);
                if (entry == nullptr) continue;
                entries.push_back({entry->time, entry->flow, entry->upperPressureLimit, entry->compositionB,
                                   entry->compositionC, entry->compositionD});
            }
        }
        return SendDownloadLine(m_Comms, ri1100::pump::GradientTimetableCommand(entries, channels));
    });
}

int CHP1100Pump::DownloadExternalContacts(HP1100Method& method) {
    return ReportedExchange("PUMP", [&] {
        std::vector<ri1100::pump::ContactEntry> entries;
        if (const ExternalEvents* events = method.GetExternalEvents()) {
            for (int index = 0; index < events->Count(); ++index) {
                const EventTimeTableEntry* entry = events->TableEntry(index);
                if (entry == nullptr) continue;
                entries.push_back(
                    {entry->time, {entry->contacts[0], entry->contacts[1], entry->contacts[2], entry->contacts[3]}});
            }
        }
        // The same event table feeds both modules: the contacts go to the pump here, the valve
        // positions to the oven next. If the pump's line fails, the oven's is not sent.
        if (!SendDownloadLine(m_Comms, ri1100::pump::ExternalContactsCommand(entries))) return 0;
        return m_Oven != nullptr ? m_Oven->DownloadValveTimetable(method) : 1;
    });
}

// The reply is dropped and the running flag is not touched; it changes with the next status read.
void CHP1100Pump::StartRun() { Send("RUNL"); }

void CHP1100Pump::StopRun() { Send("STOP"); }
