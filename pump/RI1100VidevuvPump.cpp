/*
 * Forwards the host's pump calls to one owned driver, which may be null; operations that need it
 * then give 0, while preparing and closing still give 1. Where a call names a method, the file is
 * loaded into a local HP1100Method first, so an unreadable file ends the call before anything
 * reaches the driver. Both downloading calls share one three-step sequence, and the overlay
 * variants take their mode from shared status.
 */
#include "pump/RI1100VidevuvPump.h"

#include <memory>
#include <new>

#include "comms/Configuration.h"
#include "host/Operator.h"
#include "host/SharedStatus.h"
#include "host/method/Method.h"
#include "pump/HP1100Pump.h"

namespace {

// Loads a method and applies the current sample's overlay to it; 0 when either fails.
int LoadWithOverlay(HP1100Method& method, const std::string& name, const std::string& overlay) {
    if (!LoadMethodFile(method, name)) return 0;
    int mode = 0;
    // The result is not checked: when the item is not published, mode keeps its 0 and the overlay
    // leaves the method as loaded.
    QvStatusGetInt(kPumpOverlayModeStatusItem, mode);
    return method.Overlay(overlay, mode) ? 1 : 0;
}

}  // namespace

// nothrow turns a failed allocation into a null m_Driver, which is why the calls below test for
// null.
CRI1100VidevuvPump::CRI1100VidevuvPump() : m_Driver(new (std::nothrow) CHP1100Pump) {}

CRI1100VidevuvPump::~CRI1100VidevuvPump() { delete m_Driver; }

int CRI1100VidevuvPump::InitialiseComms() { return m_Driver != nullptr ? m_Driver->Initialise() : 0; }

int CRI1100VidevuvPump::Initialise() {
    if (m_Driver != nullptr) m_Driver->Prepare();
    return 1;
}

int CRI1100VidevuvPump::ReadStatus(CInletSystemStatus& status) {
    return m_Driver != nullptr ? m_Driver->ReadStatus(status) : 0;
}

int CRI1100VidevuvPump::SwitchPump(Switch state) { return m_Driver != nullptr ? m_Driver->SwitchPump(state) : 0; }

// Dereferences m_Driver without a test, so callers must check it first. Each step runs only when
// the ones before it gave nonzero, yet the progress still moves through 33, 66 and 100.
int CRI1100VidevuvPump::Download(HP1100Method& method) {
    Progress progress("Pump Parameters   ");
    progress.SetProgress(33, "Initial conditions");
    const int initial = m_Driver->DownloadInitialConditions(method);
    progress.SetProgress(66, "Gradient timetable");
    const int gradient = initial != 0 ? m_Driver->DownloadGradientTimetable(method) : 0;
    progress.SetProgress(100, "External contacts");
    const int contacts = initial != 0 && gradient != 0 ? m_Driver->DownloadExternalContacts(method) : 0;
    return initial != 0 && gradient != 0 && contacts != 0 ? 1 : 0;
}

int CRI1100VidevuvPump::LoadMethod(const std::string& name) {
    if (m_Driver == nullptr) return 0;
    HP1100Method method;
    if (!LoadMethodFile(method, name)) return 0;
    return Download(method);
}

int CRI1100VidevuvPump::LoadMethod(const std::string& name, std::string overlay) {
    if (m_Driver == nullptr) return 0;
    HP1100Method method;
    if (!LoadWithOverlay(method, name, overlay)) return 0;
    return Download(method);
}

int CRI1100VidevuvPump::StartMethod() {
    if (m_Driver == nullptr) return 0;
    m_Driver->StartRun();
    return 1;
}

// Loading serves only as a check that the method can be read; its contents are not downloaded,
// just the start is passed on.
int CRI1100VidevuvPump::StartMethod(const std::string& name) {
    if (m_Driver == nullptr) return 0;
    HP1100Method method;
    if (!LoadMethodFile(method, name)) return 0;
    m_Driver->StartRun();
    return 1;
}

int CRI1100VidevuvPump::StopMethod() {
    if (m_Driver == nullptr) return 0;
    m_Driver->StopRun();
    return 1;
}

int CRI1100VidevuvPump::SendRemoteStart() { return m_Driver != nullptr ? m_Driver->SendRemoteStart() : 0; }

int CRI1100VidevuvPump::CloseDownComms() {
    if (m_Driver != nullptr) m_Driver->CloseComms();
    return 1;
}

int CRI1100VidevuvPump::GetMethodLength(const std::string& name, float& minutes) {
    if (m_Driver == nullptr) return 0;
    HP1100Method method;
    if (!LoadMethodFile(method, name)) return 0;
    // The only write to minutes, so the caller's value survives every failure.
    minutes = static_cast<float>(method.GetRunLength());
    return 1;
}

int CRI1100VidevuvPump::WriteExpRecord(CGenericExpRecord* record, const std::string& name, std::string text,
                                       eRunType runType) {
    (void)runType;
    // No driver is needed here, so a record can be written even when m_Driver is null.
    HP1100Method method;
    if (!LoadWithOverlay(method, name, text)) return 0;
    method.Print(record, "PUMP");
    return 1;
}

int CRI1100VidevuvPump::WriteExpRecord(CGenericExpRecord* record, const std::string& name) {
    HP1100Method method;
    if (!LoadMethodFile(method, name)) return 0;
    method.Print(record, "PUMP");
    return 1;
}
