/*
 * Puts the host's detector interface in front of a diode array driver that it owns. Method names
 * are turned into HP1100Method objects here, while the exchanges with the module are left to the
 * driver. The acquisition calls build on one another: InitialiseNewDataAcquisition opens the file,
 * PreStartDataAcquisition discards old raw data, ReadData collects spectra,
 * TerminateDataAcquisition ends the acquisition and ResetDataAcquisition closes the file.
 */
#include "detectors/RI1100VidevuvPDADetector.h"

#include <new>

#include "comms/Configuration.h"
#include "detectors/DadProtocol.h"
#include "detectors/HP1100DAD.h"
#include "host/Operator.h"
#include "host/method/Method.h"

namespace {

// The title ends in four blanks, as the host's progress display lays it out.
constexpr const char* kProgressTitle = "PDA Parameters    ";

// The driver, or none when it cannot be created (the facade then answers as without a driver).
CHP1100DAD* MakeDriver(int muxIndex, int detectorNumber) {
    // Catches every exception, not just a failed allocation, because the driver's constructor also
    // reads and writes settings. If it throws, new releases the memory and the caller gets null.
    try {
        return new CHP1100DAD(muxIndex, detectorNumber);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

CRI1100VidevuvPDADetector::CRI1100VidevuvPDADetector(int muxIndex, int detectorNumber)
    : m_MuxIndex(muxIndex), m_DetectorNumber(detectorNumber), m_Driver(MakeDriver(muxIndex, detectorNumber)) {}

CRI1100VidevuvPDADetector::~CRI1100VidevuvPDADetector() { delete m_Driver; }

void CRI1100VidevuvPDADetector::SetUserInterfaceWindow(HWND window) {
    m_UserInterfaceWindow = window;
    // The qualified name is needed: without it the function would call itself without end.
    CPDADetector::SetUserInterfaceWindow(window);
}

int CRI1100VidevuvPDADetector::InitialiseComms() { return m_Driver != nullptr ? m_Driver->InitialiseComms() : 0; }

int CRI1100VidevuvPDADetector::Initialise() {
    if (m_Driver == nullptr) return 0;
    m_Driver->Initialise();
    return 1;
}

int CRI1100VidevuvPDADetector::ReadStatus(CInletSystemStatus& status) {
    return m_Driver != nullptr ? m_Driver->ReadStatus(status) : 0;
}

int CRI1100VidevuvPDADetector::SwitchLamp(Switch state) {
    return m_Driver != nullptr ? m_Driver->SwitchLamp(state) : 0;
}

int CRI1100VidevuvPDADetector::LoadMethod(const std::string& name) {
    if (m_Driver == nullptr) return 0;
    HP1100Method method;
    // The method is read before the progress display is created, so an unreadable one shows no
    // display. The display then lasts until the driver's download has returned.
    if (!LoadMethodFile(method, name)) return 0;
    Progress progress(kProgressTitle);
    progress.SetProgress(100, "");
    return m_Driver->LoadMethod(method) != 0 ? 1 : 0;
}

int CRI1100VidevuvPDADetector::StopMethod() {
    if (m_Driver == nullptr) return 0;
    m_Driver->StopMethod();
    return 1;
}

int CRI1100VidevuvPDADetector::CloseDownComms() {
    if (m_Driver == nullptr) return 0;
    return m_Driver->CloseComms();
}

void CRI1100VidevuvPDADetector::InitialiseRawDataManager(CInletRawDataManager* manager) {
    if (m_Driver != nullptr) m_Driver->SetRawDataManager(manager);
}

int CRI1100VidevuvPDADetector::InitialiseNewDataAcquisition(const std::string& rawFile, const std::string& methodName) {
    if (m_Driver == nullptr) return 0;
    HP1100Method method;
    if (!LoadMethodFile(method, methodName)) return 0;
    const PDADetectorParams* pda = method.GetPDADetector();
    // A method without the section, or with spectrumAcquisition at 0, opens no file and still
    // gives 1, so the result does not tell the caller whether a file is open.
    if (pda != nullptr && pda->spectrumAcquisition != 0)
        m_Driver->OpenAcquisitionFile(rawFile, pda->startWavelength, pda->endWavelength);
    return 1;
}

int CRI1100VidevuvPDADetector::PreStartDataAcquisition() {
    // Belongs before the run: it throws away whatever the unit holds and restarts the scan count,
    // so a call during a run would lose spectra.
    if (m_Driver != nullptr) m_Driver->EmptyRawDataUnit();
    return 1;
}

int CRI1100VidevuvPDADetector::ReadData() {
    // Can hold the caller for some time, as one call may go on reading for up to 20000 clock ticks
    // by default.
    if (m_Driver != nullptr) m_Driver->ReadData();
    return 1;
}

int CRI1100VidevuvPDADetector::TerminateDataAcquisition() {
    // The file is still open afterwards; ResetDataAcquisition, or deleting the driver, closes it.
    if (m_Driver != nullptr) m_Driver->EndAcquisition();
    return 1;
}

int CRI1100VidevuvPDADetector::ResetDataAcquisition() {
    if (m_Driver != nullptr) m_Driver->ResetAcquisition();
    return 1;
}

// Tells only whether there is a driver; the raw data unit is not asked.
int CRI1100VidevuvPDADetector::ReadBufferReady() { return m_Driver != nullptr ? 1 : 0; }

int CRI1100VidevuvPDADetector::WriteExpRecord(CGenericExpRecord* record, const std::string& name) {
    HP1100Method method;
    if (!LoadMethodFile(method, name)) return 0;
    return method.Print(record, ri1100::detectors::dad::kModuleName) != 0 ? 1 : 0;
}

int CRI1100VidevuvPDADetector::LampOn() { return m_Driver != nullptr ? m_Driver->LampState() : 0; }

// While spectra are being written, this and PostRunning are both true, whatever the last status
// said.
int CRI1100VidevuvPDADetector::MethodRunning() { return m_Driver != nullptr ? m_Driver->MethodRunning() : 0; }

int CRI1100VidevuvPDADetector::PostRunning() { return m_Driver != nullptr ? m_Driver->PostRunning() : 0; }
