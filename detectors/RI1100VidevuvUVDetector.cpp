/*
 * Connects the host's UV detector interface to a driver that it creates and deletes. LoadMethod
 * and WriteExpRecord each read the named method afresh, so no method is kept between calls; the
 * first hands it to the driver, the second prints its UV section and needs no driver.
 */
#include "detectors/RI1100VidevuvUVDetector.h"

#include <new>

#include "comms/Configuration.h"
#include "detectors/HP1100UVDetector.h"
#include "detectors/UVDetectorProtocol.h"
#include "host/Operator.h"
#include "host/method/Method.h"

namespace {

// The title ends in five blanks, as the host's progress display lays it out.
constexpr const char* kProgressTitle = "UV Parameters     ";
constexpr const char* kProgressText = "UV Detector";

}  // namespace

// std::nothrow gives a null driver when memory runs out, which is why the forwarding methods test
// the pointer.
CRI1100VidevuvUVDetector::CRI1100VidevuvUVDetector(int muxIndex, int detectorNumber)
    : m_MuxIndex(muxIndex),
      m_DetectorNumber(detectorNumber),
      m_Driver(new (std::nothrow) CHP1100UVDetector(muxIndex, detectorNumber)) {}

CRI1100VidevuvUVDetector::~CRI1100VidevuvUVDetector() { delete m_Driver; }

void CRI1100VidevuvUVDetector::SetUserInterfaceWindow(HWND window) {
    m_UserInterfaceWindow = window;
    CUVDetector::SetUserInterfaceWindow(window);
}

int CRI1100VidevuvUVDetector::InitialiseComms() { return m_Driver != nullptr ? m_Driver->InitialiseComms() : 0; }

int CRI1100VidevuvUVDetector::ReadStatus(CInletSystemStatus& status) {
    return m_Driver != nullptr ? m_Driver->ReadStatus(status) : 0;
}

// Without a driver this answers 1, while the other forwarding calls answer 0.
int CRI1100VidevuvUVDetector::SwitchLamp(Switch state) { return m_Driver != nullptr ? m_Driver->SwitchLamp(state) : 1; }

int CRI1100VidevuvUVDetector::LoadMethod(const std::string& name) {
    if (m_Driver == nullptr) return 0;
    HP1100Method method;
    if (!LoadMethodFile(method, name)) return 0;
    Progress progress(kProgressTitle);
    // Set to 100 before the download starts, so the display does not follow its course; the driver
    // sends the whole section as one line.
    progress.SetProgress(100, kProgressText);
    return m_Driver->LoadMethod(method) != 0 ? 1 : 0;
}

int CRI1100VidevuvUVDetector::CloseDownComms() {
    if (m_Driver == nullptr) return 0;
    return m_Driver->CloseComms();
}

int CRI1100VidevuvUVDetector::WriteExpRecord(CGenericExpRecord* record, const std::string& name) {
    HP1100Method method;
    if (!LoadMethodFile(method, name)) return 0;
    return method.Print(record, ri1100::detectors::kUVModuleName) != 0 ? 1 : 0;
}

int CRI1100VidevuvUVDetector::LampOn() { return m_Driver != nullptr ? m_Driver->LampState() : 0; }
