// The exported diode array detector: forwards connection, lamp, status, method download, stopping a
// run and the acquisition of spectra into raw data files to its driver. The detector is started by the
// other modules of the LC system, so StartMethod sends nothing.
#pragma once

#include <string>

#include "host/Platform.h"
#include "interfaces/DeviceInterfaces.h"

class CHP1100DAD;

class RI1100_EXPORT CRI1100VidevuvPDADetector : public CPDADetector {
public:
    // Creates the driver with the same two arguments (none when that fails).
    CRI1100VidevuvPDADetector(int muxIndex, int detectorNumber);
    // Deletes the driver, which resets the acquisition.
    ~CRI1100VidevuvPDADetector() override;
    CRI1100VidevuvPDADetector(const CRI1100VidevuvPDADetector&) = delete;
    CRI1100VidevuvPDADetector& operator=(const CRI1100VidevuvPDADetector&) = delete;

    const char* GetRuntimeClassName() const override { return "CRI1100VidevuvPDADetector"; }

    // The overloads left as the interface has them (LoadMethod with an overlay, WriteExpRecord with a run
    // type) reach the ones below.
    using CPDADetector::LoadMethod;
    using CPDADetector::StartMethod;
    using CPDADetector::WriteExpRecord;

    // Keeps the handle here and in the interface class.
    void SetUserInterfaceWindow(HWND window);

    // Without a driver each of these answers as its comment says.
    int InitialiseComms() override;                       // the driver's; 0
    int Initialise() override;                            // clears the raw data store; 1, 0
    int ReadStatus(CInletSystemStatus& status) override;  // the driver's; 0
    int SwitchLamp(Switch state) override;                // the driver's; 0
    // Downloads the method's diode array section under a progress display ("PDA Parameters"). 1 when the
    // detector took it; 0 without a driver, for a method that cannot be read (nothing sent), or when a
    // line was not answered or was refused.
    int LoadMethod(const std::string& name) override;
    int StartMethod() override { return 0; }
    int StartMethod(const std::string&) override { return 0; }
    int StopMethod() override;      // the driver's, then 1; 0
    int CloseDownComms() override;  // closes the driver's link; 1, 0

    // The driver keeps the first manager given that is not null.
    void InitialiseRawDataManager(CInletRawDataManager* manager) override;
    // Opens the raw data file when the method's diode array section asks for spectra, with the section's
    // wavelength window. 1 whether or not the file opened (a file that does not open is reported to the
    // operator and its spectra are counted, not stored); 0 without a driver or for a method that cannot
    // be read.
    int InitialiseNewDataAcquisition(const std::string& rawFile, const std::string& methodName) override;
    int PreStartDataAcquisition() override;   // empties the raw data unit; 1
    int ReadData() override;                  // reads what the raw data unit holds; 1
    int TerminateDataAcquisition() override;  // ends the acquisition, the file staying open; 1
    int ResetDataAcquisition() override;      // closes the file and ends the acquisition; 1
    int ReadBufferReady() override;           // 1; 0
    // Appends the method's diode array section to the record; 0 when the method cannot be read or there
    // is no record. Works without a driver.
    int WriteExpRecord(CGenericExpRecord* record, const std::string& name) override;
    int LampOn() override;                             // the driver's lamp state; 0
    int MethodRunning() override;                      // the driver's; 0
    int PostRunning() override;                        // the driver's; 0
    int NotReady(std::string&) override { return 1; }  // the text is not touched
    int Error(std::string&) override { return 1; }     // the text is not touched

    int MuxIndex() const { return m_MuxIndex; }
    int DetectorNumber() const { return m_DetectorNumber; }
    HWND UserInterfaceWindow() const { return m_UserInterfaceWindow; }
    CHP1100DAD* Driver() { return m_Driver; }

protected:
    // Takes ownership of the driver (which may be null).
    CRI1100VidevuvPDADetector(int muxIndex, int detectorNumber, CHP1100DAD* driver)
        : m_MuxIndex(muxIndex), m_DetectorNumber(detectorNumber), m_Driver(driver) {}

private:
    int m_MuxIndex;
    int m_DetectorNumber;
    CHP1100DAD* m_Driver = nullptr;
    HWND m_UserInterfaceWindow = nullptr;
};
