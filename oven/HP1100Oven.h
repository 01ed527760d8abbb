// The column oven driver, owned and called by the pump driver: the oven has no control object of its own
// on the host's side.
#pragma once

#include <string>

#include "comms/Comms.h"
#include "host/Platform.h"
#include "interfaces/InletSystemStatus.h"

class HP1100Method;

class RI1100_EXPORT CHP1100Oven : public CWnd {
public:
    // Reads the address, time-out and pause time from the settings (defaults "hpib7,28", 30000, 40) and
    // writes all three back.
    CHP1100Oven();
    ~CHP1100Oven() override;
    CHP1100Oven(const CHP1100Oven&) = delete;
    CHP1100Oven& operator=(const CHP1100Oven&) = delete;

    const char* GetRuntimeClassName() const override { return "CHP1100Oven"; }

    // Does nothing: the pump driver forwards its own first operation here.
    virtual void Prepare();
    // Opens the control connection when the oven holds the PC connection, finds the column heater and
    // hands it to the link. 1 when the oven is ready for exchanges, 0 when there is none.
    virtual int Initialise();
    virtual int CloseComms();

    // Reads state, temperatures and not-ready bits into the record. 0 (record untouched) on an empty reply.
    int ReadStatus(CInletSystemStatus& status);
    // The downloads return 1 when the module took the line; 0 when it did not answer, or refused it (the
    // operator is shown the reply).
    // "THRM n;SEP 1;TEMP l;RTMP r!" from the method's oven section; 1 without one, sending nothing.
    int DownloadTemperatures(HP1100Method& method);
    // "AT:VALV:DEL" and the method's column switching valve entries.
    int DownloadValveTimetable(HP1100Method& method);

    CHP1100Comms& Link() { return m_Comms; }
    const std::string& Address() const { return m_Address; }
    int TimeOut() const { return m_TimeOut; }
    int PauseTime() const { return m_PauseTime; }
    const std::string& LastErrorText() const { return m_LastError; }

private:
    std::string m_Address = "hpib7,28";
    int m_TimeOut = 30000;
    int m_PauseTime = 40;
    CModuleDescription m_ModuleDescription;
    std::string m_LastError;
    CHP1100Comms m_Comms{"OVEN"};
};
