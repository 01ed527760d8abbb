/*
 * Serves the host's autosampler calls by passing them to a driver it owns, which may be null, and
 * loads the method file where a call names one. LoadMethod sends a method's values as they stand;
 * StartMethod with a vial and volume puts the sample into a copy of them, sends that and starts
 * the injection. Both take their list of downloads from the detected autosampler type, so
 * InitialiseComms has to come first.
 */
#include "autosampler/RI1100VidevuvAutoSampler.h"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <new>
#include <optional>

#include "autosampler/AutosamplerProtocol.h"
#include "autosampler/HP1100AutoSampler.h"
#include "comms/Configuration.h"
#include "host/InletContext.h"
#include "host/Operator.h"
#include "host/Profile.h"
#include "host/method/Method.h"

namespace {

using ri1100::autosampler::Download;
using ri1100::autosampler::SamplerMethod;

constexpr const char* kSection = "AUTOSAMPLER";
constexpr const char* kProgressTitle = "Sampler Parameters";

// Where the progress display stands while each download goes down, and what it says.
struct DownloadStep {
    Download download;
    // Shown before the download is sent, so it marks the step being worked on, not one completed.
    int percent;
    const char* text;
};

// Wash and micro parameters can share 50 because a type uses one or the other: the display runs
// 25, 50, 100 or 50, 100. The initial conditions stay last, as StepOf falls back on the last
// entry.
constexpr DownloadStep kDownloadSteps[] = {
    {Download::InjectorParameters, 25, "Injector parameters"},
    {Download::Wash, 50, "Needle wash"},
    {Download::MicroParameters, 50, "Micro parameters"},
    {Download::InitialConditions, 100, "Initial conditions"},
};

const DownloadStep& StepOf(Download download) {
    const auto* step = std::find_if(std::begin(kDownloadSteps), std::end(kDownloadSteps),
                                    [download](const DownloadStep& s) { return s.download == download; });
    // Stops a debug build when a new Download value has no entry. With assertions off, the last
    // entry is used instead of reading past the table.
    assert(step != std::end(kDownloadSteps) && "every download has its progress step");
    return step != std::end(kDownloadSteps) ? *step : kDownloadSteps[std::size(kDownloadSteps) - 1];
}

// One download of a loaded method (which sends nothing without autosampler tables) or of sampler values
// filled in for a sample.
template <typename Method>
int SendDownload(CHP1100AutoSampler& driver, Download download, const Method& method) {
    // The argument type picks the driver overload: a loaded method may be skipped for want of
    // autosampler tables, while sample values go on to be sent.
    switch (download) {
    case Download::InjectorParameters:
        return driver.DownloadInjectorParameters(method);
    case Download::Wash:
        return driver.DownloadWash(method);
    case Download::MicroParameters:
        return driver.DownloadMicroParameters(method);
    case Download::InitialConditions:
        return driver.DownloadInitialConditions(method);
    }
    // Reached only by a value outside the cases above; 0 makes the callers treat it as a failed
    // download.
    return 0;
}

// An injection started or a run the module reported; 0 without a driver.
int UnderWay(const CHP1100AutoSampler* driver) {
    // Either flag is enough. Right after Start the started flag is 1 while the running flag still
    // waits for a status poll, so the injection counts at once.
    if (driver == nullptr) return 0;
    return driver->Running() != 0 || driver->Started() != 0 ? 1 : 0;
}

// The run after the one being acquired, read from its run line in the host's acquisition context; none on
// the last run of a batch or outside one (the method's next sample then stays).
std::optional<ri1100::autosampler::NextSample> NextSampleFromContext() {
    std::string text;
    // While sample 3 is being acquired, the run line of sample 4 is asked for.
    if (GetAcqString(text, GetAcquisitionSampleNumber() + 1) == 0) return std::nullopt;
    InletRun next;
    if (GetInletRunData(text, next) == 0) return std::nullopt;
    return ri1100::autosampler::NextSample{next.vial, next.injectionVolume};
}

}  // namespace

// A failed allocation gives a null driver instead of an exception, which is why the methods below
// test m_Driver.
CRI1100VidevuvAutoSampler::CRI1100VidevuvAutoSampler() : m_Driver(new (std::nothrow) CHP1100AutoSampler) {}

CRI1100VidevuvAutoSampler::~CRI1100VidevuvAutoSampler() { delete m_Driver; }

int CRI1100VidevuvAutoSampler::InitialiseComms() { return m_Driver != nullptr ? m_Driver->Initialise() : 0; }

// Sends nothing; the connection is made by InitialiseComms.
int CRI1100VidevuvAutoSampler::Initialise() { return 1; }

int CRI1100VidevuvAutoSampler::GenericOp(unsigned int operation, long value) {
    (void)operation;
    if (value != 1) return 1;
    if (m_Driver == nullptr) return 0;
    std::string bed;
    // Looked up on each call, so a bed chosen since the last one is what gets defined.
    ReadIniFileFullPath("Current Bed Layouts", "Current Bed", bed, GetRackIniFilePath());
    return m_Driver->DefineTray(bed);
}

int CRI1100VidevuvAutoSampler::ReadStatus(CInletSystemStatus& status) {
    return m_Driver != nullptr ? m_Driver->ReadStatus(status) : 0;
}

int CRI1100VidevuvAutoSampler::LoadMethod(const std::string& name) {
    if (m_Driver == nullptr) return 0;
    HP1100Method method;
    if (!LoadMethodFile(method, name)) return 0;
    // The type decides which downloads are sent and in what order.
    const ri1100::autosampler::SamplerType& type = ri1100::autosampler::SamplerTypeOf(GetHP1100AutosamplerType());
    Progress progress(kProgressTitle);
    int ok = 1;
    for (const Download download : type.downloads) {
        const DownloadStep& step = StepOf(download);
        progress.SetProgress(step.percent, step.text);
        // The loop is not left on a failure, so the display still runs to its end. If the wash
        // fails at 50, the initial conditions move it to 100 but are not sent.
        if (ok != 0) ok = SendDownload(*m_Driver, download, method) != 0 ? 1 : 0;
    }
    return ok;
}

int CRI1100VidevuvAutoSampler::StartMethod() {
    if (m_Driver == nullptr) return 0;
    return m_Driver->Start();
}

int CRI1100VidevuvAutoSampler::StartMethod(const std::string& name) {
    if (m_Driver == nullptr) return 0;
    HP1100Method method;
    // Loading only proves that the file can be read. Its values are not sent, so the module starts
    // with what it already holds, normally from an earlier LoadMethod.
    if (!LoadMethodFile(method, name)) return 0;
    return StartMethod();
}

int CRI1100VidevuvAutoSampler::StartMethod(const std::string& name, const std::string& vial, float volume) {
    if (m_Driver == nullptr) return 0;
    HP1100Method method;
    if (!LoadMethodFile(method, name)) return 0;
    const int typeNumber = GetHP1100AutosamplerType();
    const ri1100::autosampler::SamplerType& type = ri1100::autosampler::SamplerTypeOf(typeNumber);

    // A method without autosampler tables injects with the sampler's default values.
    SamplerMethod sample = ri1100::autosampler::SamplerMethodOf(method);
    std::optional<ri1100::autosampler::NextSample> next;
    // The acquisition context is consulted only when the type uses tray positions and the method
    // overlaps injections; otherwise `next` stays empty.
    if (type.trayPositions && sample.overlapEnabled != 0) next = NextSampleFromContext();
    // Has to come before the downloads, which read the vial and volume from `sample`. The method
    // file itself is not changed.
    ri1100::autosampler::ApplySample(sample, typeNumber, vial, volume, next);

    // The injection starts only once the module holds this sample's values: a line it did not take
    // would leave the previous sample's vial or volume in place.
    for (const Download download : type.downloads)
        if (SendDownload(*m_Driver, download, sample) == 0) return 0;
    return m_Driver->Start();
}

// An integer vial selects this overload instead of the one taking a string, and no injection
// follows from it.
int CRI1100VidevuvAutoSampler::StartMethod(const std::string& name, int vial, float volume) {
    (void)vial;
    (void)volume;
    if (m_Driver == nullptr) return 0;
    HP1100Method method;
    return LoadMethodFile(method, name) != 0 ? 1 : 0;
}

int CRI1100VidevuvAutoSampler::StopMethod() {
    if (m_Driver == nullptr) return 0;
    return m_Driver->Stop();
}

int CRI1100VidevuvAutoSampler::ResetInjector() {
    if (m_Driver == nullptr) return 0;
    return m_Driver->Reset();
}

int CRI1100VidevuvAutoSampler::CloseDownComms() {
    // The driver object is kept, so InitialiseComms can be called on it again.
    if (m_Driver != nullptr) m_Driver->CloseComms();
    return 1;
}

int CRI1100VidevuvAutoSampler::WriteExpRecord(CGenericExpRecord* record, const std::string& name) {
    HP1100Method method;
    if (!LoadMethodFile(method, name)) return 0;
    return method.Print(record, kSection);
}

void CRI1100VidevuvAutoSampler::WriteInjectionVolume(CGenericExpRecord* record, float volume) {
    if (record == nullptr) return;
    CAutoSampler::WriteInjectionVolume(record, volume);
}

// Gives the same answer as MethodRunning: both cover the time from the start command through the
// run.
int CRI1100VidevuvAutoSampler::Injecting() { return UnderWay(m_Driver); }

int CRI1100VidevuvAutoSampler::MethodRunning() { return UnderWay(m_Driver); }

int CRI1100VidevuvAutoSampler::PostRunning() { return m_Driver != nullptr ? m_Driver->PostRunning() : 0; }

// The result depends only on there being a driver. The module's actual readiness and errors reach
// the host through the record that ReadStatus fills.
int CRI1100VidevuvAutoSampler::NotReady(std::string&) { return m_Driver != nullptr ? 1 : 0; }

int CRI1100VidevuvAutoSampler::Error(std::string&) { return m_Driver != nullptr ? 1 : 0; }
