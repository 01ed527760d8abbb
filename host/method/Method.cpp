/*
 * Loads, checks and overlays methods, and answers questions about their run times. Text is parsed
 * into a TOML table and BuildMethod fills the method from it; a failure leaves its message in
 * lastError_. Loading replaces the current method even when it fails, while an overlay replaces it
 * only on success. The source text and the overlays taken are kept, because each new overlay
 * rebuilds the method from them.
 */
#include "host/method/Method.h"

#include <toml++/toml.h>

#include <algorithm>

#include "host/Operator.h"
#include "host/method/MethodBuilder.h"
#include "host/method/MethodReader.h"

using namespace method_file;

// An index below 0 or from Count() upwards gives nullptr. Otherwise the pointer leads to the
// stored entry itself, so writing through it changes the gradient.
GradTimeTableEntry* PumpGradient::TableEntry(int index) {
    return index >= 0 && index < Count() ? &entries_[static_cast<std::size_t>(index)] : nullptr;
}
const GradTimeTableEntry* PumpGradient::TableEntry(int index) const {
    return index >= 0 && index < Count() ? &entries_[static_cast<std::size_t>(index)] : nullptr;
}
EventTimeTableEntry* ExternalEvents::TableEntry(int index) {
    return index >= 0 && index < Count() ? &entries_[static_cast<std::size_t>(index)] : nullptr;
}
const EventTimeTableEntry* ExternalEvents::TableEntry(int index) const {
    return index >= 0 && index < Count() ? &entries_[static_cast<std::size_t>(index)] : nullptr;
}

void HP1100Method::Clear() {
    // The assignment below resets every member, so the last error is moved aside first and
    // survives the clearing.
    std::string error = std::move(lastError_);
    *this = HP1100Method();
    lastError_ = std::move(error);
}

int HP1100Method::LoadFromString(const std::string& text, const std::string& sourceName) {
    Clear();
    toml::table doc;
    std::string error = Parse(text, sourceName, doc);
    if (error.empty()) error = BuildMethod(doc, sourceName, *this);
    if (!error.empty()) {
        // BuildMethod writes straight into this object, so a failure may leave it half filled. The
        // message is stored after the clearing.
        Clear();
        lastError_ = error;
        return 0;
    }
    loaded_ = true;
    sourceName_ = sourceName;
    sourceText_ = text;
    lastError_.clear();
    return 1;
}

int HP1100Method::GetMethodFromDiskFile(const std::string& path) {
    Clear();
    std::string text;
    std::string error;
    if (ReadWholeFile(path, text, error) && LoadFromString(text, path)) return 1;
    // An empty error here means that the file was read but its text was refused, and then
    // LoadFromString left the message in lastError_.
    if (error.empty()) error = lastError_;
    Clear();
    lastError_ = error;
    SendMessageBox("The method could not be loaded.\n" + error, MB_ICONEXCLAMATION);
    return 0;
}

std::string HP1100Method::Validate(const std::string& path) {
    std::string text;
    std::string error;
    if (!ReadWholeFile(path, text, error)) return error;
    return ValidateString(text, path);
}

// Loads into a temporary method, so no loaded method is touched. The result is empty for a valid
// text, as a successful load clears the error.
std::string HP1100Method::ValidateString(const std::string& text, const std::string& sourceName) {
    HP1100Method method;
    method.LoadFromString(text, sourceName);
    return method.LastError();
}

std::vector<std::string> HP1100Method::ProblemsOf(const std::string& path) {
    std::string text;
    std::string error;
    if (!ReadWholeFile(path, text, error)) return {error};
    return ProblemsOfString(text, path);
}

std::vector<std::string> HP1100Method::ProblemsOfString(const std::string& text, const std::string& sourceName) {
    toml::table doc;
    // Text that does not parse yields this one message, since there is no table to look for
    // further problems in.
    if (std::string error = Parse(text, sourceName, doc); !error.empty()) return {error};
    HP1100Method method;
    std::vector<std::string> all;
    BuildMethod(doc, sourceName, method, &all);
    return all;
}

int HP1100Method::Overlay(const std::string& overlay, int mode) {
    // Nothing to apply counts as success, even when no method is loaded.
    if (mode == 0 || overlay.empty()) return 1;
    std::string error;
    if (!loaded_) {
        error = "<overlay>: no method is loaded to apply the overlay to";
    } else {
        // The method is rebuilt from its own text and every overlay in turn, so that each problem still
        // points at the line it comes from. The new overlay is parsed (and checked for size and depth) first,
        // so that one that is not TOML costs no more; the method's own text and the overlays taken before
        // passed those checks when they were taken.
        auto overlayName = [](std::size_t i) {
            return i == 0 ? std::string("<overlay>") : "<overlay " + std::to_string(i + 1) + ">";
        };
        toml::table latest;
        // The name uses the position the overlay will take once accepted: with two already stored,
        // the new one is "<overlay 3>".
        error = Parse(overlay, overlayName(overlays_.size()), latest);
        toml::table doc;
        if (error.empty()) error = ParseChecked(sourceText_, sourceName_, doc);
        for (std::size_t i = 0; error.empty() && i < overlays_.size(); ++i) {
            toml::table changes;
            error = ParseChecked(overlays_[i], overlayName(i), changes);
            if (error.empty()) Merge(doc, changes);
        }
        if (error.empty()) Merge(doc, latest);
        // Works on a copy, so a refused overlay does not stay in overlays_ and spoil the next
        // rebuild.
        std::vector<std::string> overlays = overlays_;
        overlays.push_back(overlay);
        HP1100Method merged;
        if (error.empty()) error = BuildMethod(doc, sourceName_, merged);
        if (error.empty()) {
            merged.loaded_ = true;
            merged.sourceName_ = sourceName_;
            merged.sourceText_ = sourceText_;
            merged.overlays_ = std::move(overlays);
            *this = std::move(merged);
            return 1;
        }
    }
    lastError_ = error;
    SendMessageBox("The method overlay could not be applied.\n" + error, MB_ICONEXCLAMATION);
    return 0;
}

// The longest stop time among the modules present, or 0 without any: pump 10, autosampler 12 and a
// detector that follows the pump give 12.
double HP1100Method::GetRunLength() const {
    double length = 0;
    if (hasPump_) length = std::max(length, static_cast<double>(pump_.stopTime));
    if (hasAutosampler_) length = std::max(length, static_cast<double>(samplerInitial_.stopTime));
    if (hasPDA_) length = std::max(length, static_cast<double>(GetPDAStopTime()));
    return length;
}

float HP1100Method::GetPDAStopTime() const {
    if (!hasPDA_) return 0.0f;
    // The flag needs a pump to follow; without one the detector's own stop time applies.
    if (pda_.stopTimeAsPump && hasPump_) return pump_.stopTime;
    return pda_.stopTime;
}
