// The variable-wavelength UV detector driver behind the exported UV detector: connection, lamp, method
// download and status. The detector takes no part in run control.
#pragma once

#include <string>

#include "comms/Comms.h"
#include "host/Platform.h"
#include "interfaces/InletSystemStatus.h"

class HP1100Method;

class RI1100_EXPORT CHP1100UVDetector : public CWnd {
public:
    // Reads the address of instrument entry "DETECTOR<detectorNumber>" (its multiplexed entry on channel
    // `muxIndex` when that is 1 or more), the time-out and the pause time, with the defaults "hpib7,28",
    // 30000 and 40 when nothing is stored, and writes "UV Address", "TimeOut" and "PauseTime" back.
    CHP1100UVDetector(int muxIndex, int detectorNumber);
    ~CHP1100UVDetector() override = default;
    CHP1100UVDetector(const CHP1100UVDetector&) = delete;
    CHP1100UVDetector& operator=(const CHP1100UVDetector&) = delete;

    const char* GetRuntimeClassName() const override { return "CHP1100UVDetector"; }

    // Opens the control connection when the detector holds the PC connection, finds the UV detector and
    // hands it to the link. 1 when the link is ready; 0 when the connection did not open or there is no
    // UV detector (without a message).
    int InitialiseComms();
    // "LAMP 1" for 1, "LAMP 0" for any other value; the lamp state follows. 1; the reply is not looked at.
    int SwitchLamp(int state);
    // Lamp, not-ready and error state into the record. 0, with the record and the lamp state untouched,
    // when the module gave no reply.
    int ReadStatus(CInletSystemStatus& status);
    // "SIG1 s;PKWD r;AAT1 a;AZE1 z!" from the method's UV detector section. 1 when the module took it, or
    // when the method has no such section (nothing is sent); 0 when it did not answer or refused the line,
    // a refusal being shown to the operator with the reply.
    int LoadMethod(HP1100Method& method);
    int CloseComms();

    // 1 after "LAMP 1" or a status that showed the lamp lit, 0 otherwise.
    int LampState() const { return m_LampState; }
    int TimeOut() const { return m_TimeOut; }
    int PauseTime() const { return m_PauseTime; }
    const std::string& Address() const { return m_Address; }
    const std::string& LastErrorText() const { return m_LastError; }
    int MuxIndex() const { return m_MuxIndex; }
    int DetectorNumber() const { return m_DetectorNumber; }
    CHP1100Comms& Link() { return m_Comms; }

private:
    int m_LampState = 0;
    int m_TimeOut = 30000;  // ms
    int m_PauseTime = 40;   // ms
    std::string m_Address = "hpib7,28";
    std::string m_LastError;  // the newest error event, as ModuleErrorText reads it
    CModuleDescription m_ModuleDescription;
    CHP1100Comms m_Comms{"UVDETECTOR"};
    int m_MuxIndex;  // multiplexer channel of the address; 0 or less: none
    int m_DetectorNumber;
};
