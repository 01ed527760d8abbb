// The autosampler driver behind the exported autosampler: connection, status, run control, the sampler
// method downloads, vial positions and the tray definition. The command lines come from
// AutosamplerProtocol.h; this class gathers their inputs (method, settings, tray store) and sends them.
#pragma once

#include <string>

#include "autosampler/AutosamplerProtocol.h"
#include "comms/Comms.h"
#include "host/Platform.h"
#include "interfaces/InletSystemStatus.h"

class CHP1100RackControl;
class HP1100Method;

namespace ri1100::autosampler {

// The method's sampler sections as the downloads read them; the defaults of SamplerMethod when the method
// has no autosampler table.
SamplerMethod SamplerMethodOf(const HP1100Method& method);

// The bed the rack control stands on, with every plate it names read from its plate file (a plate that
// cannot be read is left absent, and only a line or position that needs it fails).
TrayBed ReadTrayBed(CHP1100RackControl& rack);

}  // namespace ri1100::autosampler

class RI1100_EXPORT CHP1100AutoSampler : public CWnd {
public:
    // Reads the address (from the module addresses), time-out and pause time from the settings and writes
    // back "Sampler Address", "TimeOut" and "PauseTime".
    CHP1100AutoSampler();
    ~CHP1100AutoSampler() override = default;
    CHP1100AutoSampler(const CHP1100AutoSampler&) = delete;
    CHP1100AutoSampler& operator=(const CHP1100AutoSampler&) = delete;

    const char* GetRuntimeClassName() const override { return "CHP1100AutoSampler"; }

    // Opens the control connection when the autosampler holds the PC connection, finds the autosampler
    // (recording its type and thermostat) and the pump (whose identification the injector parameters
    // carry). 0 when there is no connection or no autosampler.
    int Initialise();
    int CloseComms();

    // One status poll into the record (and the sample temperature of a thermostatted sampler). 0, and the
    // record untouched, when the module gave no reply.
    int ReadStatus(CInletSystemStatus& status);
    // "STRT", "STOP", "RSET"; 1. Starting sets the started flag, stopping clears it.
    int Start();
    int Stop();
    int Reset();

    // The method downloads. Each returns 1 when the module took its line (or there was nothing to send),
    // 0 when it did not answer or refused it, a refusal being shown to the operator with the reply. A vial
    // reference that cannot be used leaves as a communication failure (code -1) before anything is sent:
    // under the autosampler's heading from the initial conditions, unchanged from the others.
    int DownloadInitialConditions(const HP1100Method& method);
    int DownloadMicroParameters(const HP1100Method& method);
    int DownloadInjectorParameters(const HP1100Method& method);
    int DownloadWash(const HP1100Method& method);
    // The injector program text of the method; sends nothing.
    std::string DownloadInjectorProgram(const HP1100Method& method);
    // The same downloads from sampler sections already filled in for a sample (ApplySample).
    int DownloadInitialConditions(const ri1100::autosampler::SamplerMethod& method);
    int DownloadMicroParameters(const ri1100::autosampler::SamplerMethod& method);
    int DownloadInjectorParameters(const ri1100::autosampler::SamplerMethod& method);
    int DownloadWash(const ri1100::autosampler::SamplerMethod& method);

    // The tray position of a vial reference on the current bed. Throws a communication failure (code -1)
    // when there is no current bed, the reference cannot be used or its plate cannot be read.
    std::string VialPosition(const std::string& reference);
    // Sends the current bed's plates and their positions to the autosampler (`bedName` is the name the
    // caller read as the current bed). Every line is built before the first is sent: a bed that cannot be
    // opened, an unreadable plate or a plate name that cannot be sent throws a communication failure (code
    // -1) and sends nothing. 1 when the lines were sent.
    int DefineTray(std::string bedName);

    CHP1100Comms& Link() { return m_Comms; }
    const std::string& Address() const { return m_Address; }
    unsigned TimeOut() const { return m_TimeOut; }
    unsigned PauseTime() const { return m_PauseTime; }
    int Started() const { return m_Started; }
    int Running() const { return m_Running; }
    int PostRunning() const { return m_PostRunning; }
    const std::string& LastErrorText() const { return m_LastError; }
    const CModuleDescription& PumpDescription() const { return m_PumpDescription; }

private:
    std::string Send(const std::string& line);
    ri1100::autosampler::DownloadSettings Settings() const;
    ri1100::autosampler::PositionOf Positions();

    int m_PostRunning = 0;
    int m_Running = 0;
    int m_Started = 0;
    std::string m_LastError;
    std::string m_Address = "hpib7,28";
    unsigned m_TimeOut = 30000;
    unsigned m_PauseTime = 40;
    CModuleDescription m_ModuleDescription;
    CModuleDescription m_PumpDescription;
    CHP1100Comms m_Comms{"AUTOSAMPLER"};
};
