// HP 1100 methods: the method object that the drivers load from a method file, its module sections, and
// the printed listing of a section for the experiment record.
//
// A method file is TOML ("<name>.HP1100.toml"), one table per module section; docs/method-files.md lists
// every key with its type, unit and allowed range. A file loads whole or not at all: on any problem (TOML
// syntax, an unknown or missing key, a wrong type, an impossible value, timetable times that do not
// ascend) the object stays empty and the problem is reported as "<file>:<line>:<column>: <problem>".
//
// A module whose table is absent from the file has no section: Has<Module>() is false and the section
// accessors return null, so a driver can tell "this method does not set the oven" from a default.
#pragma once

#include <string>
#include <vector>

#include "host/Platform.h"

class CGenericExpRecord;
namespace method_file {
struct Builder;
}

// Pump initial conditions ([pump]).
struct RI1100_EXPORT PumpInitialCons {
    float flow = 0.0f;             // ml/min, 0 to 10 (as the method holds it, also on a capillary system)
    int upperPressureLimit = 400;  // bar, 0 to 400
    int lowerPressureLimit = 0;    // bar, 0 to the upper limit
    float stopTime = 0.0f;         // minutes, 0 or more
    float compositionB = 0.0f;     // percent of solvent B, 0 to 100
    float compositionC = 0.0f;     // percent of solvent C, 0 to 100
    float compositionD = 0.0f;     // percent of solvent D, 0 to 100 (A is the rest; B + C + D at most 100)
    int solventValveA = 1;         // solvent selection valve of channel A: 1 or 2 (bottle A1 or A2)
    int solventValveB = 1;         // solvent selection valve of channel B: 1 or 2 (bottle B1 or B2)
};

// Which solvent channels the pump uses ([pump.channels]); flags are 0 or 1. A disabled channel holds
// 0 % everywhere in the method, and with channel A disabled B + C + D make exactly 100 %.
struct RI1100_EXPORT SolventChannels {
    int channelA = 1;
    int channelB = 1;
    int channelC = 0;
    int channelD = 0;
};

// One line of the pump's gradient timetable ([[pump.gradient]]).
struct RI1100_EXPORT GradTimeTableEntry {
    float time = 0.0f;             // minutes from the start of the run, 0 or more, strictly ascending
    float flow = 0.0f;             // ml/min, 0 to 10
    int upperPressureLimit = 400;  // bar, 0 to 400
    float compositionB = 0.0f;     // percent, as in PumpInitialCons
    float compositionC = 0.0f;
    float compositionD = 0.0f;
};

// The pump's gradient timetable, in table order. Empty for an isocratic method.
class RI1100_EXPORT PumpGradient {
public:
    int Count() const { return static_cast<int>(entries_.size()); }
    // The entry at index 0 .. Count()-1, or null outside that range.
    GradTimeTableEntry* TableEntry(int index);
    const GradTimeTableEntry* TableEntry(int index) const;

    std::vector<GradTimeTableEntry>& Entries() { return entries_; }
    const std::vector<GradTimeTableEntry>& Entries() const { return entries_; }

private:
    std::vector<GradTimeTableEntry> entries_;
};

// One line of the external events timetable ([[events]]): the pump's four contacts and the column
// oven's switching valve change together at the entry's time.
struct RI1100_EXPORT EventTimeTableEntry {
    float time = 0.0f;               // minutes; below 0: set at once when the method is downloaded (untimed)
    int contacts[4] = {0, 0, 0, 0};  // states of contacts 0 to 3: 0 open, 1 closed
    int columnSwitchPosition = 1;    // column switching valve position: 1 or 2
};

// The external events timetable, in table order (times strictly ascending; untimed entries first).
class RI1100_EXPORT ExternalEvents {
public:
    int Count() const { return static_cast<int>(entries_.size()); }
    // The entry at index 0 .. Count()-1, or null outside that range.
    EventTimeTableEntry* TableEntry(int index);
    const EventTimeTableEntry* TableEntry(int index) const;

    std::vector<EventTimeTableEntry>& Entries() { return entries_; }
    const std::vector<EventTimeTableEntry>& Entries() const { return entries_; }

private:
    std::vector<EventTimeTableEntry> entries_;
};

// Column oven ([oven]).
struct RI1100_EXPORT OvenParams {
    int thermostat = 0;              // 1: both heat exchangers thermostatted, 0: off
    float leftTemperature = 40.0f;   // °C, 5 to 80 (the column compartment's settable range)
    float rightTemperature = 40.0f;  // °C, 5 to 80
};

// Autosampler initial conditions ([autosampler]). Vial references are the sample-area texts that the
// autosampler driver turns into tray positions; they never hold ';', '!', quotes or control characters.
struct RI1100_EXPORT SamplerInitialCons {
    int vialNumber = 1;                // vial of a plain-vial sampler, 0 or more
    float drawSpeed = 200.0f;          // µl/min, above 0 (sent with the fraction cut off)
    float injectionVolume = 1.0f;      // µl, 0 or more
    float nextInjectionVolume = 0.0f;  // µl, 0 or more (overlapped injection)
    int ejectSpeed = 200;              // µl/min, above 0
    float injectionPosition = 0.0f;    // needle height offset, mm, 0 or more
    float stopTime = 0.0f;             // minutes, 0 or more
    float sampleTemperature = 4.0f;    // °C, -10 to 80 (sent with the fraction cut off)
    int thermostatPower = 0;           // 1: sample thermostat on
    std::string vialReference;         // vial of a well-plate sampler, may be empty (the sample list fills it)
    std::string nextVialReference;     // next sample's vial for overlapped injection; empty: no next sample
};

// Autosampler injector parameters ([autosampler.injector]).
struct RI1100_EXPORT SamplerInjectorParams {
    int injectionMode = 0;     // 0 standard, 1 injector program from the method, 2 program from the settings
    int bypass = 0;            // 1: valve to bypass
    int overlapEnabled = 0;    // 1: overlapped injection
    int overlapTimeGiven = 0;  // 1: overlap at overlapTime, 0: when the sample flush-out is done
    float overlapTime = 0.0f;  // minutes, 0 or more
    float wtadValue = 0.0f;    // passed to the sampler as the method holds it
    float sfofValue = 0.0f;    // passed to the sampler as the method holds it
    float mprmValues[3] = {0.0f, 0.0f, 0.0f};  // passed to the sampler as the method holds them
};

// Autosampler needle wash ([autosampler.wash]). The wash values are the sampler's own and pass through.
struct RI1100_EXPORT SamplerWash {
    int washValue1 = 0;  // 0 or more; nonzero: wash in a vial (the wash vial is sent)
    std::string washVialReference;
    int washValue2 = 0;          // 0 or more
    int washValue3 = 0;          // 0 or more
    int programWashEnabled = 0;  // 1: the injector program carries the washes
    int preDrawWashValue1 = 0;   // 0 or more
    std::string preDrawWashVialReference;
    int preDrawWashValue2 = 0;  // 0 or more
    int preDrawWashValue3 = 0;  // 0 or more
};

// Variable-wavelength UV detector ([uv_detector]).
struct RI1100_EXPORT UVDetectorParams {
    int signal = 254;             // wavelength, nm, 190 to 600
    int responseTime = 2000;      // ms; 60, 120, 250, 500, 1000, 2000, 4000 or 8000 (other values: 120)
    float attenuation = 1000.0f;  // full scale, mAU, above 0
    int zero = 0;                 // zero offset, sent as the method holds it
};

// Diode array detector ([pda_detector]).
struct RI1100_EXPORT PDADetectorParams {
    int startWavelength = 190;    // nm, 190 to 950, below endWavelength
    int endWavelength = 600;      // nm, 190 to 950
    float interval = 2.0f;        // nm between spectrum points, above 0 up to 100
    int storeSpectra = 1;         // 1: spectra stored on the detector's side too (MEMO), 0: not stored
    float peakWidth = 0.1f;       // minutes, 0 or more
    int stopTimeAsPump = 1;       // 1: the run stops with the pump's stop time (needs a [pump] table)
    float stopTime = 0.0f;        // minutes, 0 or more; used when stopTimeAsPump is 0
    int preRunBalance = 0;        // 1: balance before the run
    int postRunBalance = 0;       // 1: balance after the run
    int spectrumAcquisition = 1;  // 1: spectra are acquired into the raw data file
};

class RI1100_EXPORT HP1100Method {
public:
    HP1100Method() = default;

    // Reads a method file. Nonzero when it was read; otherwise the object is empty, LastError() holds
    // "<path>:<line>:<column>: <problem>" and the same text was shown to the operator as a warning.
    int GetMethodFromDiskFile(const std::string& path);
    // Reads a method from text (tests, tools); sourceName stands for the file in messages. Shows nothing
    // to the operator; the result and LastError() are as for a file.
    int LoadFromString(const std::string& text, const std::string& sourceName = "<string>");
    // "" when the file is a valid method, else the message GetMethodFromDiskFile would give. Shows nothing.
    static std::string Validate(const std::string& path);
    static std::string ValidateString(const std::string& text, const std::string& sourceName = "<string>");
    // Every problem of a method file in file order, each as "<path>:<line>:<column>: <problem>" (a file that
    // cannot be read or is not TOML has one); empty for a valid method. Shows nothing.
    static std::vector<std::string> ProblemsOf(const std::string& path);
    static std::vector<std::string> ProblemsOfString(const std::string& text,
                                                     const std::string& sourceName = "<string>");

    // Per-sample changes on top of the loaded method. With mode 0 (or an empty text) nothing changes.
    // Otherwise `overlay` is TOML with the tables and keys of a method file, holding only what changes:
    // each value replaces the method's value, a timetable given replaces the whole timetable, and a table
    // the method lacks must then be complete. The result is checked as a whole method file is; on a
    // problem ("<overlay>:<line>:<column>: ..."; lines of the method itself name the method file) the
    // method stays as it was, the problem is shown to the operator and in LastError(), and 0 is returned.
    // 1 when the method holds the overlay (or nothing was to be done).
    int Overlay(const std::string& overlay, int mode);

    // Run length in minutes: the longest stop time of the method's sections (pump, autosampler, diode
    // array), 0 for an empty method.
    double GetRunLength() const;

    // Appends a readable listing of one section ("PUMP", "OVEN", "AUTOSAMPLER", "UVDETECTOR",
    // "PDADETECTOR") to the record. A section the method lacks is listed as absent. Returns 0 (and
    // appends nothing) for a null record or an unknown section name, else 1.
    int Print(CGenericExpRecord* record, const std::string& sectionName) const;

    bool IsLoaded() const { return loaded_; }
    const std::string& LastError() const { return lastError_; }
    // The path (or source name) the method was read from; empty when nothing is loaded.
    const std::string& SourceName() const { return sourceName_; }

    bool HasPump() const { return hasPump_; }
    bool HasExternalEvents() const { return hasEvents_; }
    bool HasOven() const { return hasOven_; }
    bool HasAutosampler() const { return hasAutosampler_; }
    bool HasUVDetector() const { return hasUV_; }
    bool HasPDADetector() const { return hasPDA_; }

    // Section accessors: null when the method has no such section.
    PumpInitialCons* GetPumpInitialCons() { return hasPump_ ? &pump_ : nullptr; }
    const PumpInitialCons* GetPumpInitialCons() const { return hasPump_ ? &pump_ : nullptr; }
    SolventChannels* GetSolventChannels() { return hasPump_ ? &channels_ : nullptr; }
    const SolventChannels* GetSolventChannels() const { return hasPump_ ? &channels_ : nullptr; }
    // Present with the pump section; empty when the method has no gradient timetable.
    PumpGradient* GetPumpGradient() { return hasPump_ ? &gradient_ : nullptr; }
    const PumpGradient* GetPumpGradient() const { return hasPump_ ? &gradient_ : nullptr; }
    // Present whenever a method is loaded; empty when the file has no [[events]] table (so the drivers
    // clear the contact and valve timetables).
    ExternalEvents* GetExternalEvents() { return loaded_ ? &events_ : nullptr; }
    const ExternalEvents* GetExternalEvents() const { return loaded_ ? &events_ : nullptr; }
    OvenParams* GetOven() { return hasOven_ ? &oven_ : nullptr; }
    const OvenParams* GetOven() const { return hasOven_ ? &oven_ : nullptr; }
    SamplerInitialCons* GetSamplerInitialCons() { return hasAutosampler_ ? &samplerInitial_ : nullptr; }
    const SamplerInitialCons* GetSamplerInitialCons() const { return hasAutosampler_ ? &samplerInitial_ : nullptr; }
    SamplerInjectorParams* GetSamplerInjectorParams() { return hasAutosampler_ ? &samplerInjector_ : nullptr; }
    const SamplerInjectorParams* GetSamplerInjectorParams() const {
        return hasAutosampler_ ? &samplerInjector_ : nullptr;
    }
    SamplerWash* GetSamplerWash() { return hasAutosampler_ ? &samplerWash_ : nullptr; }
    const SamplerWash* GetSamplerWash() const { return hasAutosampler_ ? &samplerWash_ : nullptr; }
    UVDetectorParams* GetUVDetector() { return hasUV_ ? &uv_ : nullptr; }
    const UVDetectorParams* GetUVDetector() const { return hasUV_ ? &uv_ : nullptr; }
    PDADetectorParams* GetPDADetector() { return hasPDA_ ? &pda_ : nullptr; }
    const PDADetectorParams* GetPDADetector() const { return hasPDA_ ? &pda_ : nullptr; }
    // The diode array's stop time in minutes: the pump's when the section says so, else its own; 0
    // without a diode array section.
    float GetPDAStopTime() const;

private:
    friend struct method_file::Builder;
    void Clear();

    bool loaded_ = false;
    std::string sourceName_;
    std::string sourceText_;             // kept for overlays
    std::vector<std::string> overlays_;  // overlays applied so far, in order
    std::string lastError_;

    bool hasPump_ = false;
    bool hasEvents_ = false;
    bool hasOven_ = false;
    bool hasAutosampler_ = false;
    bool hasUV_ = false;
    bool hasPDA_ = false;

    PumpInitialCons pump_;
    SolventChannels channels_;
    PumpGradient gradient_;
    ExternalEvents events_;
    OvenParams oven_;
    SamplerInitialCons samplerInitial_;
    SamplerInjectorParams samplerInjector_;
    SamplerWash samplerWash_;
    UVDetectorParams uv_;
    PDADetectorParams pda_;
};
