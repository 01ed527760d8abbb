/*
 * Supplies the default behaviour of the device interfaces, so that a concrete device overrides
 * just the operations it supports. Most defaults touch no hardware and return a fixed result:
 * setup and shutdown steps report success so a device with nothing to do there does not hold up
 * the host, while actions such as a remote start report failure. A few overloads instead forward
 * to a simpler virtual one, which reaches the derived class's override.
 */
#include "interfaces/DeviceInterfaces.h"

#include "host/InletContext.h"
#include "host/StringF.h"

// CPump

CPump::CPump() = default;
CPump::~CPump() = default;

int CPump::InitialiseComms() { return 1; }
int CPump::Initialise() { return 1; }
int CPump::GenericOp(unsigned int, long) { return 1; }
// Does not forward to the one-name overload, unlike the detector and autosampler versions, so a
// pump that is loaded with an overlay must override this one too.
int CPump::LoadMethod(const std::string&, std::string) { return 1; }
int CPump::LoadMethod(const std::string&) { return 1; }
int CPump::SendRemoteStart() { return 0; }
int CPump::CloseDownComms() { return 1; }
int CPump::WriteExpRecord(CGenericExpRecord*, const std::string&, std::string, eRunType) { return 0; }
int CPump::WriteExpRecord(CGenericExpRecord*, const std::string&) { return 0; }
void CPump::InitialiseRawDataManager(CInletRawDataManager*) {}
// Returns the member itself, so a caller can set the flag through the reference as well as read
// it; the reference lasts only as long as the pump.
int& CPump::PumpStopOnExit() { return m_pumpStopOnExit; }

// CDetector

CDetector::CDetector() = default;
CDetector::~CDetector() = default;

int CDetector::Initialise() { return 1; }
int CDetector::GenericOp(unsigned int, long) { return 1; }
// Drops the overlay and dispatches to the derived class's one-name overload.
int CDetector::LoadMethod(const std::string& name, std::string) { return LoadMethod(name); }
// Finishing is the same as stopping unless a detector overrides it.
int CDetector::FinishMethod() { return StopMethod(); }
int CDetector::Balance() { return 0; }
int CDetector::CloseDownComms() { return 1; }
void CDetector::InitialiseRawDataManager(CInletRawDataManager*) {}
int CDetector::EndDataAcquisition() { return 1; }
// Fails by default, so a detector without its own acquisition cannot begin a raw file, although
// the other acquisition steps succeed.
int CDetector::InitialiseNewDataAcquisition(const std::string&, const std::string&) { return 0; }
int CDetector::PreStartDataAcquisition() { return 1; }
int CDetector::ReadData() { return 1; }
int CDetector::TerminateDataAcquisition() { return 1; }
int CDetector::ResetDataAcquisition() { return 1; }
int CDetector::ReadBufferReady() { return 0; }
// The text and run type are ignored, and the caller's text is left unchanged.
int CDetector::WriteExpRecord(CGenericExpRecord* record, const std::string& name, std::string&, eRunType) {
    return WriteExpRecord(record, name);
}
int CDetector::WriteExpRecord(CGenericExpRecord*, const std::string&) { return 0; }

CPDADetector::CPDADetector() = default;
CPDADetector::~CPDADetector() = default;
int CPDADetector::InitialiseComms() { return 1; }

CUVDetector::CUVDetector() = default;
CUVDetector::~CUVDetector() = default;
int CUVDetector::InitialiseComms() { return 1; }

// CAutoSampler

CAutoSampler::CAutoSampler() { SetVialRange(1, 10000); }
CAutoSampler::~CAutoSampler() = default;

int CAutoSampler::InitialiseComms() { return 1; }
int CAutoSampler::Initialise() { return 1; }
int CAutoSampler::GenericOp(unsigned int, long) { return 1; }
int CAutoSampler::LoadMethod(const std::string& name, std::string) { return LoadMethod(name); }
int CAutoSampler::StartMethod(const std::string&, const std::string&, float) { return 0; }
// Unpacks the parameters into the three-argument overload, so overriding that one serves both
// calls: vial "12" with volume 5 becomes StartMethod(name, "12", 5.0f).
int CAutoSampler::StartMethod(const std::string& name, const StartMethodParams& params) {
    return StartMethod(name, params.vial, params.injectionVolume);
}
int CAutoSampler::SwitchWash(Switch) { return 0; }
int CAutoSampler::ResetInjector() { return 0; }
int CAutoSampler::CloseDownComms() { return 1; }
int CAutoSampler::WriteExpRecord(CGenericExpRecord* record, const std::string& name, std::string&, eRunType) {
    return WriteExpRecord(record, name);
}
int CAutoSampler::WriteExpRecord(CGenericExpRecord*, const std::string&) { return 0; }

// The record must not be null. A volume of 5 is written as "5.00".
void CAutoSampler::WriteInjectionVolume(CGenericExpRecord* record, float volume) {
    record->AddText("\n");
    record->AddText("Sample Run Injection Parameter\n\n");
    // The formatted string is a temporary, so its pointer is valid only until this statement ends.
    record->AddText(CStringF::Format("Injection Volume (ul)   -   %.2f\n", static_cast<double>(volume)).c_str());
}

int CAutoSampler::Inject() { return 1; }
void CAutoSampler::InitialiseRawDataManager(CInletRawDataManager*) {}
// A sampler that does not track this state counts as waiting.
int CAutoSampler::WaitingToInject() { return 1; }
std::string& CAutoSampler::RunMessage() { return m_runMessage; }

// COven

COven::COven() = default;
COven::~COven() = default;

int COven::InitialiseComms() { return 1; }
int COven::Initialise() { return 1; }
int COven::GenericOp(unsigned int, long) { return 1; }
int COven::CloseDownComms() { return 1; }
// Leaves the record untouched and reports failure; an oven with settings to log overrides it.
int COven::WriteExpRecord(CGenericExpRecord*, const std::string&) { return 0; }

// CGCSystem

CGCSystem::CGCSystem() = default;
CGCSystem::~CGCSystem() = default;

int CGCSystem::InitialiseComms() { return 1; }
int CGCSystem::Initialise() { return 1; }
int CGCSystem::GenericOp(unsigned int, long) { return 1; }
int CGCSystem::CloseDownComms() { return 1; }
int CGCSystem::WriteExpRecord(CGenericExpRecord*, const std::string&) { return 0; }
