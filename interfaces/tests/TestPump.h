// A pump with every abstract operation answered, so the default bodies of CPump can be called.
#pragma once

#include <string>

#include "interfaces/DeviceInterfaces.h"

namespace ri1100::testing {

class TestPump : public CPump {
public:
    int ReadStatus(CInletSystemStatus&) override { return 1; }
    int SwitchPump(Switch) override { return 1; }
    int StartMethod() override { return 1; }
    int StartMethod(const std::string&) override { return 1; }
    int StopMethod() override { return 1; }
    int GetMethodLength(const std::string&, float&) override { return 1; }
    int PumpOn() override { return 1; }
    int MethodRunning() override { return 0; }
    int PostRunning() override { return 0; }
    int NotReady(std::string&) override { return 1; }
    int Error(std::string&) override { return 1; }
};

}  // namespace ri1100::testing
