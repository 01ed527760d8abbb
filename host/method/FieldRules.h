// The fields of every method section, listed once through a visitor: the reader checks and stores them,
// the listing prints them, FieldLimits() reports their ranges. A field's key, unit and range live only
// here. Internal to the method library.
#pragma once

#include <limits>
#include <string>

namespace method_file {

// Both ends belong to the range unless aboveMin is set, which shuts out min itself: kFlow accepts
// 0 and 10.
struct NumberRule {
    double min;
    double max;
    bool aboveMin;  // the value must be strictly above min
    int decimals;   // shown in listings and messages
    const char* unit;
};

// Integer fields have neither decimals nor an exclusive minimum.
struct IntegerRule {
    long long min;
    long long max;
    const char* unit;
};

// The fields are held as int, so this bound means "no upper limit but the type's own". It is a
// long long to match IntegerRule.
constexpr long long kAnyInt = std::numeric_limits<int>::max();
constexpr NumberRule kPercent{0, 100, false, 1, "%"};
constexpr NumberRule kMinutes{0, 99999, false, 2, "min"};
constexpr NumberRule kFlow{0, 10, false, 3, "ml/min"};
constexpr IntegerRule kPressure{0, 400, "bar"};
// A range wide enough to leave ordinary values alone, for fields that have no narrower limit or
// unit here.
constexpr NumberRule kPassThrough{-1e9, 1e9, false, 2, ""};
constexpr IntegerRule kWashValue{0, kAnyInt, ""};
// The column compartment's settable range for both heat exchangers.
constexpr NumberRule kOvenTemperature{5, 80, false, 1, "°C"};

// V is the visitor and S the section, const or not, so one list serves both visitors that only
// look and visitors that store. Fields are visited in the order written, which is also the order
// of the FieldLimits() entries.
template <class V, class S>
void VisitPump(V& v, S& s) {
    v.Number("flow", s.flow, kFlow, "Flow");
    v.Integer("upper_pressure_limit", s.upperPressureLimit, kPressure, "Upper pressure limit");
    v.Integer("lower_pressure_limit", s.lowerPressureLimit, kPressure, "Lower pressure limit");
    v.Number("stop_time", s.stopTime, kMinutes, "Stop time");
    // Each share is ranged by itself and no rule here relates them: 60 for B and 60 for C both lie
    // within kPercent. Solvent A has no field of its own.
    v.Number("percent_b", s.compositionB, kPercent, "Solvent B");
    v.Number("percent_c", s.compositionC, kPercent, "Solvent C");
    v.Number("percent_d", s.compositionD, kPercent, "Solvent D");
    v.Integer("solvent_valve_a", s.solventValveA, IntegerRule{1, 2, ""}, "Solvent selection valve A");
    v.Integer("solvent_valve_b", s.solventValveB, IntegerRule{1, 2, ""}, "Solvent selection valve B");
}

// Flags carry no rule, so this section adds no entries to FieldLimits().
template <class V, class S>
void VisitChannels(V& v, S& s) {
    v.Flag("a", s.channelA, "Channel A");
    v.Flag("b", s.channelB, "Channel B");
    v.Flag("c", s.channelC, "Channel C");
    v.Flag("d", s.channelD, "Channel D");
}

// Shares its rule constants with VisitPump, so changing kFlow, kPressure or kPercent moves the
// limits of the initial conditions and of the gradient rows together.
template <class V, class S>
void VisitGradientEntry(V& v, S& s) {
    v.Number("time", s.time, kMinutes, "Time");
    v.Number("flow", s.flow, kFlow, "Flow");
    v.Integer("upper_pressure_limit", s.upperPressureLimit, kPressure, "Upper pressure limit");
    v.Number("percent_b", s.compositionB, kPercent, "Solvent B");
    v.Number("percent_c", s.compositionC, kPercent, "Solvent C");
    v.Number("percent_d", s.compositionD, kPercent, "Solvent D");
}

template <class V, class S>
void VisitEventEntry(V& v, S& s) {
    // Negative times are untimed settings, so the range starts below 0.
    v.Number("time", s.time, NumberRule{-1, 99999, false, 2, "min"}, "Time");
    // The rule applies to each element of the array: a contact is 0 or 1.
    v.Integers("contacts", s.contacts, IntegerRule{0, 1, ""}, "Contacts 0-3");
    v.Integer("valve", s.columnSwitchPosition, IntegerRule{1, 2, ""}, "Column switching valve");
}

template <class V, class S>
void VisitOven(V& v, S& s) {
    v.Flag("thermostat", s.thermostat, "Thermostat");
    // Both temperatures keep this range whether the thermostat flag is on or off.
    v.Number("left_temperature", s.leftTemperature, kOvenTemperature, "Left temperature");
    v.Number("right_temperature", s.rightTemperature, kOvenTemperature, "Right temperature");
}

template <class V, class S>
void VisitSamplerInitial(V& v, S& s) {
    v.Integer("vial", s.vialNumber, IntegerRule{0, kAnyInt, ""}, "Vial");
    // Draw speed is a Number and eject speed an Integer, though both run from 1 to 1000: a draw
    // speed of 1.5 fits its rule, while an eject speed must be whole.
    v.Number("draw_speed", s.drawSpeed, NumberRule{1, 1000, false, 1, "µl/min"}, "Draw speed");
    v.Number("injection_volume", s.injectionVolume, NumberRule{0, 100, false, 1, "µl"}, "Injection volume");
    v.Number("next_injection_volume", s.nextInjectionVolume, NumberRule{0, 100, false, 1, "µl"},
             "Next injection volume");
    v.Integer("eject_speed", s.ejectSpeed, IntegerRule{1, 1000, "µl/min"}, "Eject speed");
    v.Number("injection_position", s.injectionPosition, NumberRule{0, 30, false, 1, "mm"}, "Injection position");
    v.Number("stop_time", s.stopTime, kMinutes, "Stop time");
    v.Number("sample_temperature", s.sampleTemperature, NumberRule{4, 40, false, 1, "°C"}, "Sample temperature");
    v.Flag("thermostat", s.thermostatPower, "Sample thermostat");
    // Text fields pass through without a rule, so this list sets no limit on their length or
    // content.
    v.Text("vial_reference", s.vialReference, "Vial reference");
    v.Text("next_vial_reference", s.nextVialReference, "Next vial reference");
}

template <class V, class S>
void VisitSamplerInjector(V& v, S& s) {
    v.Integer("injection_mode", s.injectionMode, IntegerRule{0, 2, ""}, "Injection mode");
    v.Flag("bypass", s.bypass, "Bypass");
    v.Flag("overlap", s.overlapEnabled, "Overlapped injection");
    v.Flag("overlap_time_given", s.overlapTimeGiven, "Overlap at a given time");
    // The range holds whatever the two overlap flags say; the visitor does not make one field
    // depend on another.
    v.Number("overlap_time", s.overlapTime, kMinutes, "Overlap time");
    v.Number("wtad", s.wtadValue, kPassThrough, "WTAD");
    v.Number("sfof", s.sfofValue, kPassThrough, "SFOF");
    v.Numbers("mprm", s.mprmValues, kPassThrough, "MPRM");
}

// Wash values share kWashValue, so 0 is accepted and negative numbers are out of range. The
// pre-draw fields have keys of their own and are independent of the first set.
template <class V, class S>
void VisitSamplerWash(V& v, S& s) {
    v.Integer("wash_1", s.washValue1, kWashValue, "Wash value 1");
    v.Text("wash_vial_reference", s.washVialReference, "Wash vial");
    v.Integer("wash_2", s.washValue2, kWashValue, "Wash value 2");
    v.Integer("wash_3", s.washValue3, kWashValue, "Wash value 3");
    v.Flag("program_wash", s.programWashEnabled, "Wash in the injector program");
    v.Integer("pre_draw_wash_1", s.preDrawWashValue1, kWashValue, "Pre-draw wash value 1");
    v.Text("pre_draw_wash_vial_reference", s.preDrawWashVialReference, "Pre-draw wash vial");
    v.Integer("pre_draw_wash_2", s.preDrawWashValue2, kWashValue, "Pre-draw wash value 2");
    v.Integer("pre_draw_wash_3", s.preDrawWashValue3, kWashValue, "Pre-draw wash value 3");
}

template <class V, class S>
void VisitUV(V& v, S& s) {
    v.Integer("signal", s.signal, IntegerRule{190, 600, "nm"}, "Signal wavelength");
    v.Integer("response_time", s.responseTime, IntegerRule{1, 100000, "ms"}, "Response time");
    // The one field whose minimum is exclusive: 0 is refused, 0.01 is accepted, and so is 1e6.
    v.Number("attenuation", s.attenuation, NumberRule{0, 1e6, true, 2, "mAU"}, "Attenuation");
    v.Integer("zero", s.zero, IntegerRule{0, 100, ""}, "Zero offset");
}

template <class V, class S>
void VisitPDA(V& v, S& s) {
    // Start and end are ranged separately and their order is not part of these rules: 950 as start
    // and 190 as end each fit.
    v.Integer("start_wavelength", s.startWavelength, IntegerRule{190, 950, "nm"}, "Start wavelength");
    v.Integer("end_wavelength", s.endWavelength, IntegerRule{190, 950, "nm"}, "End wavelength");
    v.Number("interval", s.interval, NumberRule{1, 100, false, 1, "nm"}, "Interval");
    v.Flag("store_spectra", s.storeSpectra, "Store spectra in the detector");
    v.Number("peak_width", s.peakWidth, NumberRule{0, 100, false, 3, "min"}, "Peak width");
    v.Flag("stop_time_as_pump", s.stopTimeAsPump, "Stop time as pump");
    // When stop_time_as_pump is set and the method has a pump, HP1100Method::GetPDAStopTime()
    // returns the pump's stop time instead; otherwise this value counts.
    v.Number("stop_time", s.stopTime, kMinutes, "Stop time");
    v.Flag("prerun_balance", s.preRunBalance, "Balance before the run");
    v.Flag("postrun_balance", s.postRunBalance, "Balance after the run");
    v.Flag("spectrum_acquisition", s.spectrumAcquisition, "Spectrum acquisition");
}

// A value with its unit as messages and listings show it ("1.5 ml/min", "40 %").
std::string WithUnit(const std::string& value, const char* unit);
// A number with a fixed count of decimals, as listings show it.
std::string FormatNumber(double value, int decimals);
// A number for messages: as short as it reads in the file (seven digits, so that values held as floats
// read as written).
std::string ShortNumber(double value);

}  // namespace method_file
