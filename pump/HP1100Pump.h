// The pump driver behind the exported pump: connection, on/off, status (with the column oven's, which the
// pump driver owns and polls), remote start and the pump method downloads.
#pragma once

#include <string>

#include "comms/Comms.h"
#include "host/Platform.h"
#include "interfaces/DeviceInterfaces.h"
#include "interfaces/InletSystemStatus.h"

class CHP1100Oven;
class HP1100Method;

class RI1100_EXPORT CHP1100Pump : public CWnd {
public:
    // Reads the address, time-out, pause time and remote sampler delay from the settings and writes them
    // all back, so that a first start stores every default.
    CHP1100Pump();
    ~CHP1100Pump() override;  // deletes the oven, then the link
    CHP1100Pump(const CHP1100Pump&) = delete;
    CHP1100Pump& operator=(const CHP1100Pump&) = delete;

    const char* GetRuntimeClassName() const override { return "CHP1100Pump"; }

    // Forwards to the oven driver's first operation (which does nothing) when there is an oven.
    virtual void Prepare();
    // Opens the control connection when the pump holds the PC connection, finds the pump, records its
    // gradient type and finds (or drops) the column oven. 0 when there is no connection or no pump.
    virtual int Initialise();
    virtual int CloseComms();
    // The process-wide running and post-run flags of the last status read.
    virtual int Running();
    virtual int PostRunning();

    // The pump state after switching (0 to 3), -1 for no or an unknown answer; switching on while the
    // last status showed the pump on sends nothing and gives -1.
    int SwitchPump(Switch state);
    // One status poll of the pump, then of the oven, into the record. 0 when the pump gave no reply.
    int ReadStatus(CInletSystemStatus& status);
    // Closes and opens external contact 1, a remote sampler delay apart each time. 1.
    int SendRemoteStart();

    // The method downloads, in the order a method load runs them. Each returns 1 when the module (and the
    // oven, for the two that go on to it) took every line; 0 when one was not answered or was refused, a
    // refusal being shown to the operator with the module's reply.
    int DownloadInitialConditions(HP1100Method& method);  // then the oven's temperatures
    int DownloadGradientTimetable(HP1100Method& method);
    int DownloadExternalContacts(HP1100Method& method);  // then the oven's valve timetable
    // Run control words: "RUNL" starts a run, "STOP" stops it.
    void StartRun();
    void StopRun();

    CHP1100Comms& Link() { return m_Comms; }
    CHP1100Oven* Oven() { return m_Oven; }
    const std::string& Address() const { return m_Address; }
    unsigned TimeOut() const { return m_TimeOut; }
    unsigned PauseTime() const { return m_PauseTime; }
    int RemoteSamplerDelay() const { return m_RemoteSamplerDelay; }
    const std::string& LastErrorText() const { return m_LastError; }

private:
    // Sends one line, reporting a communication failure under the pump's heading.
    std::string Send(const std::string& line);

    std::string m_Address = "hpib7,22";
    unsigned m_TimeOut = 30000;
    unsigned m_PauseTime = 40;
    CModuleDescription m_PumpDescription;
    std::string m_LastError;
    CHP1100Oven* m_Oven = nullptr;
    CHP1100Comms m_Comms{"PUMP"};
    int m_RemoteSamplerDelay = 10000;  // ms
};

// Pump state shared by the whole process: written by the status read, read by the other operations.
RI1100_EXPORT int& PumpOnFlag();
RI1100_EXPORT int& PumpRunningFlag();
RI1100_EXPORT int& PumpPostRunFlag();
// The method's four channel-enabled flags (A to D), kept by the initial-conditions download for the
// composition texts.
RI1100_EXPORT int& PumpChannelEnabled(int channel);
