// The exported autosampler object: forwards to its driver, loads method files itself where an operation
// names a method, and fills in the sample's vial and volume when it starts an injection.
#pragma once

#include <string>

#include "host/Platform.h"
#include "interfaces/DeviceInterfaces.h"

class CHP1100AutoSampler;
class HP1100Method;

class RI1100_EXPORT CRI1100VidevuvAutoSampler : public CAutoSampler {
public:
    CRI1100VidevuvAutoSampler();  // creates the driver (none when that fails)
    ~CRI1100VidevuvAutoSampler() override;
    CRI1100VidevuvAutoSampler(const CRI1100VidevuvAutoSampler&) = delete;
    CRI1100VidevuvAutoSampler& operator=(const CRI1100VidevuvAutoSampler&) = delete;

    const char* GetRuntimeClassName() const override { return "CRI1100VidevuvAutoSampler"; }

    // The overloads this class leaves as the interface has them (LoadMethod with an overlay, StartMethod
    // with a parameter structure, WriteExpRecord with a run type) reach the ones below.
    using CAutoSampler::LoadMethod;
    using CAutoSampler::StartMethod;
    using CAutoSampler::WriteExpRecord;

    int InitialiseComms() override;
    int Initialise() override;
    // With value 1 sends the current bed (the rack INI file's "Current Bed") to the autosampler as its
    // tray definition and returns the driver's result; 0 without a driver. Any other value: 1, nothing
    // sent. The operation code is not looked at. A bed that cannot be opened leaves as a communication
    // failure (code -1).
    int GenericOp(unsigned int operation, long value) override;
    int ReadStatus(CInletSystemStatus& status) override;
    // The downloads of the autosampler type under a progress display ("Sampler Parameters"): injector
    // parameters and wash, or the micro parameters, then the initial conditions. A download that fails
    // ends the sequence, the progress still reaching 100, and gives 0. A method that cannot be read
    // gives 0 and sends nothing; a method without autosampler tables sends nothing and gives 1.
    int LoadMethod(const std::string& name) override;
    int StartMethod() override;  // "STRT"
    // 0 when the method cannot be read; otherwise starts as StartMethod() does.
    int StartMethod(const std::string& name) override;
    // Starts the injection of one sample: the method's sampler values with the sample's volume and vial
    // (a tray position on the well-plate samplers, the vial number read from `vial` on the others). With
    // overlapped injection on a well-plate sampler, the next sample is the one the host published in the
    // acquisition context; with none published the method's next sample stays. The downloads of the type
    // go down and then "STRT". 0, and no "STRT", when the method cannot be read or a download was not
    // taken; a vial reference that cannot be used leaves as a communication failure before the line
    // holding it is sent, and no injection is started.
    int StartMethod(const std::string& name, const std::string& vial, float volume) override;
    int StopMethod() override;     // "STOP"
    int ResetInjector() override;  // "RSET"
    int CloseDownComms() override;
    // Appends the method's autosampler section to the record; 0 when the method cannot be read or there
    // is no record. Works without a driver.
    int WriteExpRecord(CGenericExpRecord* record, const std::string& name) override;
    // As the interface gives it; a null record is left alone.
    void WriteInjectionVolume(CGenericExpRecord* record, float volume) override;
    // An injection is under way from "STRT" until the module reports no analysis or its run, or
    // StopMethod; the run itself from the module's run state until its post-run or pre-run.
    int Injecting() override;
    int MethodRunning() override;
    int PostRunning() override;
    int NotReady(std::string& text) override;  // 1 with a driver; the text is not touched
    int Error(std::string& text) override;     // 1 with a driver; the text is not touched

    // Checks that the method can be read; sends nothing. 1 when it can (0 without a driver).
    virtual int StartMethod(const std::string& name, int vial, float volume);

    CHP1100AutoSampler* Driver() { return m_Driver; }

protected:
    // Takes ownership of the driver (which may be null).
    explicit CRI1100VidevuvAutoSampler(CHP1100AutoSampler* driver) : m_Driver(driver) {}

private:
    CHP1100AutoSampler* m_Driver = nullptr;
};
