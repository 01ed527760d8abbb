// The exported column oven object.
#pragma once

#include <string>

#include "host/Platform.h"
#include "interfaces/DeviceInterfaces.h"

// The exported column oven. The oven is driven through the pump; this object only prints the method's
// oven section and otherwise answers with fixed values.
class RI1100_EXPORT CRI1100VidevuvOven : public COven {
public:
    CRI1100VidevuvOven() = default;
    ~CRI1100VidevuvOven() override = default;

    const char* GetRuntimeClassName() const override { return "CRI1100VidevuvOven"; }

    int InitialiseComms() override { return 1; }
    int Initialise() override { return 1; }
    int ReadStatus(CInletSystemStatus&) override { return 1; }
    int SwitchOven(Switch) override { return 1; }
    int LoadMethod(const std::string&) override { return 1; }
    int StartMethod() override { return 1; }
    int StartMethod(const std::string&) override { return 1; }
    int StopMethod() override { return 1; }
    int CloseDownComms() override { return 1; }
    // Loads the method and prints its oven section into the record; 0 when the method cannot be read.
    int WriteExpRecord(CGenericExpRecord* record, const std::string& name) override;
    int OvenOn() override { return 0; }
    int MethodRunning() override { return 0; }
    int PostRunning() override { return 0; }
    int NotReady(std::string&) override { return 1; }
    int Error(std::string&) override { return 1; }
};
