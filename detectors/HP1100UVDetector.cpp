/*
 * Talks to the UV detector over one module link, with each exchange run inside ReportedExchange
 * under the UV module name. The constructor settles the address and timings, InitialiseComms finds
 * the module and gives it to the link, and the lamp, status and method calls then send their lines
 * through that link. The lamp state has two writers: SwitchLamp stores what was asked for, and
 * ReadStatus replaces it with what the module reports.
 */
#include "detectors/HP1100UVDetector.h"

#include "comms/Configuration.h"
#include "comms/DriverSupport.h"
#include "comms/ModuleText.h"
#include "detectors/UVDetectorProtocol.h"
#include "host/Registry.h"
#include "host/StringF.h"
#include "host/method/Method.h"

namespace {

using ri1100::comms::ReportedExchange;
using ri1100::detectors::kUVModuleName;

}  // namespace

CHP1100UVDetector::CHP1100UVDetector(int muxIndex, int detectorNumber)
    : m_MuxIndex(muxIndex), m_DetectorNumber(detectorNumber) {
    // Both leave the default in place when the entry is not configured.
    const std::string entry = CStringF::Format("DETECTOR%d", m_DetectorNumber);
    if (m_MuxIndex >= 1)
        RegGetMuxInstrumentAddress(entry, m_Address, m_MuxIndex);
    else
        RegGetInstrumentAddress(entry, m_Address);

    using Field = ri1100::comms::SettingField;
    // The address entry is only written, so the value found above is stored and never replaced by
    // an older one. The table holds pointers to the members, so the lookup above has to come
    // first.
    const Field settings[] = {
        {"\\Communications\\UV Address", &m_Address, Field::Use::WrittenOnly},
        {"\\Communications\\TimeOut", &m_TimeOut},
        {"\\Communications\\PauseTime", &m_PauseTime},
    };
    ri1100::comms::ReadSettings(settings);
}

int CHP1100UVDetector::InitialiseComms() {
    return ReportedExchange(kUVModuleName, [&] {
        // A detector that does not hold the PC connection skips the opening and goes straight to
        // the search.
        if (IsPCConnectionModule(kUVModuleName) &&
            !OpenControlConnection(m_Address, static_cast<unsigned>(m_PauseTime), static_cast<unsigned>(m_TimeOut)))
            return 0;
        if (!FindUVDetectorModule(m_ModuleDescription)) return 0;
        m_Comms.SetModule(m_ModuleDescription);
        return 1;
    });
}

int CHP1100UVDetector::SwitchLamp(int state) {
    return ReportedExchange(kUVModuleName, [&] {
        m_Comms.SendCommand(ri1100::detectors::LampCommand(state));
        // A state of 2, for example, sends "LAMP 0" and is stored as 0.
        m_LampState = state == 1 ? 1 : 0;
        return 1;
    });
}

int CHP1100UVDetector::ReadStatus(CInletSystemStatus& status) {
    return ReportedExchange(kUVModuleName, [&] {
        const std::string reply = m_Comms.SendCommand(ri1100::detectors::kStatusQuery);
        m_Comms.ReadEvent();  // keeps the link's recent events current for the error text
        const std::optional<ri1100::detectors::StatusReply> parsed = ri1100::detectors::ParseStatusReply(reply);
        // Has to stay ahead of the writes below, so that a reply that cannot be parsed changes
        // neither the record nor the lamp state.
        if (!parsed) return 0;

        m_LampState = parsed->lampOn ? 1 : 0;
        // Only set here: the caller clears the record between polls.
        if (parsed->notReady) status.GetNotReady() = 1;
        // An error already in the record survives a good reply: 0 stays 0, and any other value
        // becomes 1.
        if (parsed->noError) {
            status.GetError() = status.GetError() != 0 ? 1 : 0;
        } else {
            status.GetError() = 1;
            m_LastError = m_Comms.GetErrorEvent();
            status.SetErrorInfo(ModuleErrorText(kUVModuleName, m_LastError));
        }
        status.GetLamp() = m_LampState;
        // Tests the record, not this reply, so it also holds when the flag was set before this
        // call.
        if (status.GetNotReady() == 1)
            ri1100::comms::MergeNotReadyText(status, ModuleNotReadyText(kUVModuleName, parsed->notReadyWord));
        return 1;
    });
}

int CHP1100UVDetector::LoadMethod(HP1100Method& method) {
    return ReportedExchange(kUVModuleName, [&] {
        const UVDetectorParams* uv = method.GetUVDetector();
        if (uv == nullptr) return 1;  // the method leaves the detector as it is
        // Filled by position, so the order of the four values must match the members of UVMethod.
        const ri1100::detectors::UVMethod line{uv->signal, uv->responseTime, uv->attenuation, uv->zero};
        return ri1100::comms::SendDownloadLine(m_Comms, ri1100::detectors::MethodCommand(line));
    });
}

int CHP1100UVDetector::CloseComms() {
    m_Comms.CloseComms();
    return 1;
}
