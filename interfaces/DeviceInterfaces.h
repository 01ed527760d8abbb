// The device interface classes the host programs against: one abstract class per kind of LC device. The
// host holds only pointers to these classes and calls their virtual operations by slot, so the order in
// which the virtual operations are declared below is part of the interface and must not change. Operations
// that the tables of the interface leave in free order within a group are declared in this order:
//   CPump:        PumpOn, MethodRunning, PostRunning; then NotReady, Error.
//   CDetector:    LampOn, MethodRunning, PostRunning; then NotReady, Error.
//   CAutoSampler: Inject (after WriteInjectionVolume), InitialiseRawDataManager, Injecting,
//                 WaitingToInject, MethodRunning, PostRunning; then NotReady, Error.
//   COven:        OvenOn, MethodRunning, PostRunning; then NotReady, Error.
//   CGCSystem:    the order and names given at its declaration.
// Overloads of one name (LoadMethod, StartMethod, WriteExpRecord) keep the order given here as well.
//
// Results of type int are 1 for success and 0 for failure unless an operation says otherwise. A class
// that overrides one overload of an operation should bring the others into scope with a using-declaration
// (using CDetector::StartMethod;) so that calls through the derived class still reach them.
#pragma once

#include <string>

#include "host/ExpRecord.h"
#include "host/Platform.h"
#include "interfaces/InletSystemStatus.h"

class CInletRawDataManager;  // the raw data manager that writes acquired scans

// Argument of SwitchPump, SwitchLamp, SwitchOven and SwitchWash. Only the value 1 means on; every other
// value is taken as off.
enum Switch : int {
    SwitchOff = 0,
    SwitchOn = 1,
};

// The host's kind of run, passed to the four-argument WriteExpRecord. None of the default bodies reads it.
enum eRunType : int {
    RunTypeSample = 0,
    RunTypeBlank = 1,
    RunTypeStandard = 2,
    RunTypeQC = 3,
};

class RI1100_EXPORT CPump : public CWnd {
public:
    CPump();
    ~CPump() override;

    const char* GetRuntimeClassName() const override { return "CPump"; }

    void SetUserInterfaceWindow(HWND window) { m_userInterfaceWindow = window; }

    virtual int InitialiseComms();                                 // 1
    virtual int Initialise();                                      // 1
    virtual int GenericOp(unsigned int operation, long argument);  // 1
    virtual int ReadStatus(CInletSystemStatus& status) = 0;
    virtual int SwitchPump(Switch state) = 0;
    virtual int LoadMethod(const std::string& name, std::string overlay);  // 1
    virtual int LoadMethod(const std::string& name);                       // 1
    virtual int StartMethod() = 0;
    virtual int StartMethod(const std::string& name) = 0;
    virtual int StopMethod() = 0;
    virtual int SendRemoteStart();  // 0
    virtual int CloseDownComms();   // 1
    virtual int GetMethodLength(const std::string& name, float& minutes) = 0;
    virtual int WriteExpRecord(CGenericExpRecord* record, const std::string& name, std::string text,
                               eRunType runType);                                    // 0
    virtual int WriteExpRecord(CGenericExpRecord* record, const std::string& name);  // 0
    virtual void InitialiseRawDataManager(CInletRawDataManager* manager);            // does nothing
    // Replaces output with the solvent monitor XML text for the record's flow and composition; always true.
    virtual bool FormatSolventMonitorUpdate(CInletSystemStatus& status, std::string& output, std::string pumpName);
    virtual int PumpOn() = 0;
    virtual int MethodRunning() = 0;
    virtual int PostRunning() = 0;
    virtual int NotReady(std::string& text) = 0;
    virtual int Error(std::string& text) = 0;
    virtual int& PumpStopOnExit();  // the pump-stop-on-exit flag, 0 after construction

protected:
    HWND m_userInterfaceWindow = nullptr;
    int m_pumpStopOnExit = 0;
};

class RI1100_EXPORT CDetector : public CWnd {
public:
    CDetector();
    ~CDetector() override;

    const char* GetRuntimeClassName() const override { return "CDetector"; }

    void SetDetectorNumber(int number) { m_detectorNumber = number; }
    void SetUserInterfaceWindow(HWND window) { m_userInterfaceWindow = window; }

    virtual int InitialiseComms() = 0;
    virtual int Initialise();                                      // 1
    virtual int GenericOp(unsigned int operation, long argument);  // 1
    virtual int ReadStatus(CInletSystemStatus& status) = 0;
    virtual int SwitchLamp(Switch state) = 0;
    virtual int LoadMethod(const std::string& name, std::string overlay);  // LoadMethod(name)
    virtual int LoadMethod(const std::string& name) = 0;
    virtual int StartMethod() = 0;
    virtual int StartMethod(const std::string& name) = 0;
    virtual int StopMethod() = 0;
    virtual int FinishMethod();                                            // StopMethod()
    virtual int Balance();                                                 // 0
    virtual int CloseDownComms();                                          // 1
    virtual void InitialiseRawDataManager(CInletRawDataManager* manager);  // does nothing
    virtual int EndDataAcquisition();                                      // 1
    virtual int InitialiseNewDataAcquisition(const std::string& rawFile, const std::string& sampleText);  // 0
    virtual int PreStartDataAcquisition();                                                                // 1
    virtual int ReadData();                                                                               // 1
    virtual int TerminateDataAcquisition();                                                               // 1
    virtual int ResetDataAcquisition();                                                                   // 1
    virtual int ReadBufferReady();                                                                        // 0
    virtual int WriteExpRecord(CGenericExpRecord* record, const std::string& name, std::string& text,
                               eRunType runType);                                    // WriteExpRecord(record, name)
    virtual int WriteExpRecord(CGenericExpRecord* record, const std::string& name);  // 0
    virtual int LampOn() = 0;
    virtual int MethodRunning() = 0;
    virtual int PostRunning() = 0;
    virtual int NotReady(std::string& text) = 0;
    virtual int Error(std::string& text) = 0;

protected:
    int m_detectorNumber = 0;
    HWND m_userInterfaceWindow = nullptr;
};

// The diode array detector's interface: acquisition into raw files is its own to implement.
class RI1100_EXPORT CPDADetector : public CDetector {
public:
    CPDADetector();
    ~CPDADetector() override;

    const char* GetRuntimeClassName() const override { return "CPDADetector"; }

    // Stores the handle in this class's own field; the detector base keeps its own.
    void SetUserInterfaceWindow(HWND window) { m_pdaUserInterfaceWindow = window; }

    int InitialiseComms() override;  // 1
    int InitialiseNewDataAcquisition(const std::string& rawFile, const std::string& sampleText) override = 0;
    int TerminateDataAcquisition() override = 0;
    int ResetDataAcquisition() override = 0;

protected:
    HWND m_pdaUserInterfaceWindow = nullptr;
};

// The variable-wavelength UV detector's interface.
class RI1100_EXPORT CUVDetector : public CDetector {
public:
    CUVDetector();
    ~CUVDetector() override;

    const char* GetRuntimeClassName() const override { return "CUVDetector"; }

    // Stores the handle in this class's own field; the detector base keeps its own.
    void SetUserInterfaceWindow(HWND window) { m_uvUserInterfaceWindow = window; }

    int InitialiseComms() override;  // 1

protected:
    HWND m_uvUserInterfaceWindow = nullptr;
};

class RI1100_EXPORT CAutoSampler : public CWnd {
public:
    // What the host hands over to start an injection: the vial reference and the injection volume (µl).
    struct StartMethodParams {
        std::string vial;
        float injectionVolume = 0.0f;
    };

    // Also offers the vials 1 to 10000 to the host (SetVialRange(1, 10000)).
    CAutoSampler();
    ~CAutoSampler() override;

    const char* GetRuntimeClassName() const override { return "CAutoSampler"; }

    void SetUserInterfaceWindow(HWND window) { m_userInterfaceWindow = window; }

    virtual int InitialiseComms();                                 // 1
    virtual int Initialise();                                      // 1
    virtual int GenericOp(unsigned int operation, long argument);  // 1
    virtual int ReadStatus(CInletSystemStatus& status) = 0;
    virtual int LoadMethod(const std::string& name, std::string overlay);  // LoadMethod(name)
    virtual int LoadMethod(const std::string& name) = 0;
    virtual int StartMethod() = 0;
    virtual int StartMethod(const std::string& name) = 0;
    virtual int StartMethod(const std::string& name, const std::string& vial, float volume);  // 0
    // StartMethod(name, params.vial, params.injectionVolume)
    virtual int StartMethod(const std::string& name, const StartMethodParams& params);
    virtual int StopMethod() = 0;
    virtual int SwitchWash(Switch state);  // 0
    virtual int ResetInjector();           // 0
    virtual int CloseDownComms();          // 1
    virtual int WriteExpRecord(CGenericExpRecord* record, const std::string& name, std::string& text,
                               eRunType runType);                                    // WriteExpRecord(record, name)
    virtual int WriteExpRecord(CGenericExpRecord* record, const std::string& name);  // 0
    // Appends the "Sample Run Injection Parameter" block with the volume (µl, two decimals).
    virtual void WriteInjectionVolume(CGenericExpRecord* record, float volume);
    virtual int Inject();                                                  // 1
    virtual void InitialiseRawDataManager(CInletRawDataManager* manager);  // does nothing
    virtual int Injecting() = 0;
    virtual int WaitingToInject();  // 1
    virtual int MethodRunning() = 0;
    virtual int PostRunning() = 0;
    virtual int NotReady(std::string& text) = 0;
    virtual int Error(std::string& text) = 0;
    virtual std::string& RunMessage();  // the run message, empty after construction

protected:
    HWND m_userInterfaceWindow = nullptr;
    std::string m_runMessage;
};

class RI1100_EXPORT COven : public CWnd {
public:
    COven();
    ~COven() override;

    const char* GetRuntimeClassName() const override { return "COven"; }

    virtual int InitialiseComms();                                 // 1
    virtual int Initialise();                                      // 1
    virtual int GenericOp(unsigned int operation, long argument);  // 1
    virtual int ReadStatus(CInletSystemStatus& status) = 0;
    virtual int SwitchOven(Switch state) = 0;
    virtual int LoadMethod(const std::string& name) = 0;
    virtual int StartMethod() = 0;
    virtual int StartMethod(const std::string& name) = 0;
    virtual int StopMethod() = 0;
    virtual int CloseDownComms();                                                    // 1
    virtual int WriteExpRecord(CGenericExpRecord* record, const std::string& name);  // 0
    virtual int OvenOn() = 0;
    virtual int MethodRunning() = 0;
    virtual int PostRunning() = 0;
    virtual int NotReady(std::string& text) = 0;
    virtual int Error(std::string& text) = 0;
};

// A gas chromatograph as a whole. Nothing in this library derives from it; the names of its abstract
// operations are the host's.
class RI1100_EXPORT CGCSystem : public CWnd {
public:
    CGCSystem();
    ~CGCSystem() override;

    const char* GetRuntimeClassName() const override { return "CGCSystem"; }

    void SetUserInterfaceWindow(HWND window) { m_userInterfaceWindow = window; }

    virtual int InitialiseComms();                                 // 1
    virtual int Initialise();                                      // 1
    virtual int GenericOp(unsigned int operation, long argument);  // 1
    virtual int ReadStatus(CInletSystemStatus& status) = 0;
    virtual int LoadMethod(const std::string& name) = 0;
    virtual int StartMethod() = 0;
    virtual int StartMethod(const std::string& name) = 0;
    virtual int StopMethod() = 0;
    virtual int GetMethodLength(const std::string& name, float& minutes) = 0;
    virtual int CloseDownComms();  // 1
    virtual int Inject() = 0;
    virtual int WriteExpRecord(CGenericExpRecord* record, const std::string& name);  // 0
    virtual int Injecting() = 0;
    virtual int MethodRunning() = 0;
    virtual int PostRunning() = 0;
    virtual int NotReady(std::string& text) = 0;
    virtual int Error(std::string& text) = 0;

protected:
    HWND m_userInterfaceWindow = nullptr;
};
