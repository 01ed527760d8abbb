// The exported pump object: forwards to its driver and loads method files itself where an operation
// names a method.
#pragma once

#include <string>

#include "host/Platform.h"
#include "interfaces/DeviceInterfaces.h"

class CHP1100Pump;
class HP1100Method;

class RI1100_EXPORT CRI1100VidevuvPump : public CPump {
public:
    CRI1100VidevuvPump();  // creates the driver (none when that fails)
    ~CRI1100VidevuvPump() override;
    CRI1100VidevuvPump(const CRI1100VidevuvPump&) = delete;
    CRI1100VidevuvPump& operator=(const CRI1100VidevuvPump&) = delete;

    const char* GetRuntimeClassName() const override { return "CRI1100VidevuvPump"; }

    int InitialiseComms() override;
    int Initialise() override;
    int ReadStatus(CInletSystemStatus& status) override;
    int SwitchPump(Switch state) override;
    // Loads the method, applies the per-sample overlay (mode from shared status item 74), downloads.
    int LoadMethod(const std::string& name, std::string overlay) override;
    // Initial conditions, gradient timetable and external contacts under a progress display; 1 only
    // when all three were downloaded. A method that cannot be read gives 0 and sends nothing.
    int LoadMethod(const std::string& name) override;
    int StartMethod() override;
    int StartMethod(const std::string& name) override;
    int StopMethod() override;
    int SendRemoteStart() override;
    int CloseDownComms() override;
    int GetMethodLength(const std::string& name, float& minutes) override;
    int WriteExpRecord(CGenericExpRecord* record, const std::string& name, std::string text, eRunType runType) override;
    int WriteExpRecord(CGenericExpRecord* record, const std::string& name) override;
    int PumpOn() override { return 0; }
    int MethodRunning() override { return 0; }
    int PostRunning() override { return 0; }
    int NotReady(std::string&) override { return 1; }
    int Error(std::string&) override { return 1; }

    CHP1100Pump* Driver() { return m_Driver; }

protected:
    // Takes ownership of the driver (which may be null).
    explicit CRI1100VidevuvPump(CHP1100Pump* driver) : m_Driver(driver) {}

private:
    int Download(HP1100Method& method);

    CHP1100Pump* m_Driver = nullptr;
};

// The shared status item that holds the overlay mode of the current sample.
inline constexpr int kPumpOverlayModeStatusItem = 74;
