// The exported variable-wavelength UV detector: forwards connection, lamp, status and method download to
// its driver and gives fixed answers for run control, which the detector takes no part in.
#pragma once

#include <string>

#include "host/Platform.h"
#include "interfaces/DeviceInterfaces.h"

class CHP1100UVDetector;

class RI1100_EXPORT CRI1100VidevuvUVDetector : public CUVDetector {
public:
    // Creates the driver with the same two arguments (none when that fails).
    CRI1100VidevuvUVDetector(int muxIndex, int detectorNumber);
    ~CRI1100VidevuvUVDetector() override;
    CRI1100VidevuvUVDetector(const CRI1100VidevuvUVDetector&) = delete;
    CRI1100VidevuvUVDetector& operator=(const CRI1100VidevuvUVDetector&) = delete;

    const char* GetRuntimeClassName() const override { return "CRI1100VidevuvUVDetector"; }

    // The overloads left as the interface has them (LoadMethod with an overlay, WriteExpRecord with a run
    // type) reach the ones below.
    using CUVDetector::LoadMethod;
    using CUVDetector::StartMethod;
    using CUVDetector::WriteExpRecord;

    // Keeps the handle here and in the interface class.
    void SetUserInterfaceWindow(HWND window);

    int InitialiseComms() override;  // the driver's; 0 without a driver
    int Initialise() override { return 1; }
    int ReadStatus(CInletSystemStatus& status) override;  // the driver's; 0 without a driver
    int SwitchLamp(Switch state) override;                // the driver's; 1 without a driver
    // Downloads the method's UV detector section under a progress display ("UV Parameters"). 1 when the
    // detector took it; 0 without a driver, for a method that cannot be read (nothing sent), or when the
    // line was not answered or was refused.
    int LoadMethod(const std::string& name) override;
    int StartMethod() override { return 0; }
    int StartMethod(const std::string&) override { return 0; }
    int StopMethod() override { return 0; }
    int CloseDownComms() override;  // closes the driver's link; 1, or 0 without a driver
    // Appends the method's UV detector section to the record; 0 when the method cannot be read or there
    // is no record. Works without a driver.
    int WriteExpRecord(CGenericExpRecord* record, const std::string& name) override;
    int LampOn() override;  // the driver's lamp state; 0 without a driver
    int MethodRunning() override { return 0; }
    int PostRunning() override { return 0; }
    int NotReady(std::string&) override { return 1; }  // the text is not touched
    int Error(std::string&) override { return 1; }     // the text is not touched

    int MuxIndex() const { return m_MuxIndex; }
    int DetectorNumber() const { return m_DetectorNumber; }
    HWND UserInterfaceWindow() const { return m_UserInterfaceWindow; }
    CHP1100UVDetector* Driver() { return m_Driver; }

protected:
    // Takes ownership of the driver (which may be null).
    CRI1100VidevuvUVDetector(int muxIndex, int detectorNumber, CHP1100UVDetector* driver)
        : m_MuxIndex(muxIndex), m_DetectorNumber(detectorNumber), m_Driver(driver) {}

private:
    int m_MuxIndex;
    int m_DetectorNumber;
    CHP1100UVDetector* m_Driver = nullptr;
    HWND m_UserInterfaceWindow = nullptr;
};
