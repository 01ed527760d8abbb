// The control connection and the modules' communication units over a Transport.
#include "host/transport/SocketControl.h"

#include <algorithm>

#include "host/Exceptions.h"
#include "host/Log.h"

CSocketControl::CSocketControl(unsigned pauseTime, unsigned timeOut) : pauseTime_(pauseTime), timeOut_(timeOut) {}

CSocketControl::~CSocketControl() = default;

// With the module list empty, units that still hold this control find no module and their
// transfers return 0.
void CSocketControl::Disconnect() {
    transport_.reset();
    modules_.clear();
    m_ModuleCount = 0;
}

void CSocketControl::SetTimings(unsigned pauseTime, unsigned timeOut) {
    pauseTime_ = pauseTime;
    timeOut_ = timeOut;
    // The value is limited before the cast because a larger unsigned number would not fit an int.
    // Without a transport the new time-out is just stored, and OpenControl passes it on.
    if (transport_) transport_->SetTimeout(static_cast<int>(std::min<unsigned>(timeOut_, 0x7FFFFFFF)));
}

int CSocketControl::OpenControl(const std::string& address) {
    // The old connection goes first, so a failed attempt leaves none open, not the previous one.
    Disconnect();
    address_ = address;
    try {
        transport_ = ri1100::MakeTransport(address, static_cast<int>(std::min<unsigned>(timeOut_, 0x7FFFFFFF)));
        transport_->SetTimeout(static_cast<int>(std::min<unsigned>(timeOut_, 0x7FFFFFFF)));
    } catch (CCommunicationsException* e) {
        // The exception arrives as a pointer that this handler must delete, so its text is copied
        // out first. The reset covers a throw from SetTimeout, when transport_ is already set.
        lastError_ = e->GetErrorMessage();
        delete e;
        transport_.reset();
        ri1100::LogInfo(lastError_);
        return 0;
    }
    // The modules are not listed yet: m_ModuleCount stays 0 until GetModuleDescriptions succeeds.
    lastError_.clear();
    ri1100::LogInfo("Instrument connection " + address + ": " + transport_->Describe());
    return 1;
}

int CSocketControl::GetModuleDescriptions() {
    // Clearing first means that a failure leaves an empty list rather than the modules of an
    // earlier call.
    modules_.clear();
    m_ModuleCount = 0;
    if (!transport_) {
        lastError_ = "The instrument connection is not open.";
        return 0;
    }
    try {
        modules_ = transport_->ListModules();
    } catch (CCommunicationsException* e) {
        // Unlike in OpenControl the transport is kept, so the listing can be tried again without
        // connecting anew.
        lastError_ = e->GetErrorMessage();
        delete e;
        ri1100::LogInfo(lastError_);
        return 0;
    }
    m_ModuleCount = static_cast<int>(modules_.size());
    return 1;
}

int CSocketControl::GetModule(std::string& productNumber, std::string& moduleInfo, int index) {
    // The index counts from 0. Outside the list both output strings stay as they were.
    if (index < 0 || static_cast<std::size_t>(index) >= modules_.size()) return 0;
    productNumber = modules_[static_cast<std::size_t>(index)].productNumber;
    moduleInfo = modules_[static_cast<std::size_t>(index)].moduleInfo;
    return 1;
}

std::string CSocketControl::Describe() const { return transport_ ? transport_->Describe() : "not connected"; }

bool CSocketControl::IsSimulator() const { return transport_ && transport_->IsSimulator(); }

int CSocketControl::ModuleIndex(const std::string& productNumber, const std::string& moduleInfo) const {
    // An exact match is sought through the whole list first, so that the info text tells two
    // modules with one product number apart. With (A, x) and (A, y) listed, (A, y) gives 1, while
    // (A, z) falls to the second loop and gives 0.
    for (std::size_t i = 0; i < modules_.size(); ++i) {
        if (modules_[i].productNumber == productNumber && modules_[i].moduleInfo == moduleInfo)
            return static_cast<int>(i);
    }
    // A module whose info text changed (firmware update) is still the module with that product number.
    for (std::size_t i = 0; i < modules_.size(); ++i) {
        // An empty product number is left out here, since it would pair up unrelated modules
        // without a number.
        if (!productNumber.empty() && modules_[i].productNumber == productNumber) return static_cast<int>(i);
    }
    return -1;
}

CSocketCommunicationUnit::CSocketCommunicationUnit(const std::string& name, const std::string& second, int setting1,
                                                   int setting2, int setting3, int setting4, int setting5, int flags,
                                                   const std::string& productNumber, const std::string& moduleInfo,
                                                   CSocketControl* control)
    : name_(name),
      second_(second),
      settings_{setting1, setting2, setting3, setting4, setting5},
      flags_(flags),
      productNumber_(productNumber),
      moduleInfo_(moduleInfo),
      control_(control) {}

CSocketCommunicationUnit::~CSocketCommunicationUnit() = default;

int CSocketCommunicationUnit::ModuleIndex() const {
    // The index is looked up afresh for every operation and not stored, because a new listing may
    // put the module at another place. A null control also ends here, so callers may use control_
    // once they have an index of 0 or more.
    if (control_ == nullptr || !control_->IsConnected()) return -1;
    return control_->ModuleIndex(productNumber_, moduleInfo_);
}

namespace {

// The direction mark of a line read from a unit: events on "EV", replies elsewhere.
const char* ReadDirection(const std::string& unit) { return unit == "EV" ? "!" : "<"; }

void Trace(const std::string& module, const std::string& unit, const char* direction, const std::string& line) {
    if (ri1100::LinkTraceEnabled()) ri1100::TraceLink(module, unit, direction, line);
}

}  // namespace

int CSocketCommunicationUnit::Write(const std::string& line) {
    int index = ModuleIndex();
    if (index < 0) return 0;
    // The fifth setting of a command unit is the longest line it writes.
    if (settings_[4] > 0 && line.size() > static_cast<std::size_t>(settings_[4])) {
        ri1100::LogWarning("Line of " + std::to_string(line.size()) + " characters not written to " + productNumber_ +
                           " " + name_ + ": the unit writes at most " + std::to_string(settings_[4]));
        return 0;
    }
    // The trace comes before the write, so it also shows lines the transport then fails to write.
    Trace(productNumber_, name_, ">", line);
    return control_->GetTransport()->WriteLine(index, name_, line) ? 1 : 0;
}

std::string CSocketCommunicationUnit::ReadReply() {
    std::string line;
    // This does not wait. An empty result means either that no line was there or that the line
    // itself was empty.
    return ReadNoWait(line) != 0 ? line : std::string();
}

int CSocketCommunicationUnit::ReadLine(std::string& line, int waitMs) {
    int index = ModuleIndex();
    if (index < 0) return 0;
    auto read = control_->GetTransport()->ReadLine(index, name_, waitMs);
    // When nothing was read, line keeps its old contents, so callers must go by the return value.
    if (!read) return 0;
    line = *read;
    Trace(productNumber_, name_, ReadDirection(name_), line);
    return 1;
}

int CSocketCommunicationUnit::Read(std::string& line) {
    if (control_ == nullptr) return 0;
    return ReadLine(line, static_cast<int>(std::min<unsigned>(control_->TimeOut(), 0x7FFFFFFF)));
}

int CSocketCommunicationUnit::Read(unsigned char* buffer, int size) {
    int index = ModuleIndex();
    // The index test must come before control_->TimeOut() below, as it is what rules out a null
    // control.
    if (index < 0 || buffer == nullptr || size <= 0) return 0;
    int wait = static_cast<int>(std::min<unsigned>(control_->TimeOut(), 0x7FFFFFFF));
    return static_cast<int>(
        control_->GetTransport()->ReadBlock(index, name_, buffer, static_cast<std::size_t>(size), wait));
}

int CSocketCommunicationUnit::ReadNoWait(std::string& line) { return ReadLine(line, 0); }

unsigned CSocketCommunicationUnit::ReadNoWait(unsigned char* buffer, int size) {
    int index = ModuleIndex();
    // A result of 0 stands for bad arguments and a missing module as well as for no data yet.
    if (index < 0 || buffer == nullptr || size <= 0) return 0;
    return static_cast<unsigned>(
        control_->GetTransport()->ReadBlock(index, name_, buffer, static_cast<std::size_t>(size), 0));
}

int CSocketCommunicationUnit::Open() {
    int index = ModuleIndex();
    if (index < 0) {
        // A unit whose module is gone counts as closed, even if it was open before.
        open_ = false;
        return 0;
    }
    open_ = control_->GetTransport()->OpenUnit(index, name_);
    return open_ ? 1 : 0;
}

int CSocketCommunicationUnit::Close() {
    int index = ModuleIndex();
    // The transport is told only about a unit that Open had opened and whose module is still
    // listed. The flag is cleared in any case, so a second Close does nothing and also returns 1.
    if (index >= 0 && open_) control_->GetTransport()->CloseUnit(index, name_);
    open_ = false;
    return 1;
}

int CSocketCommunicationUnit::Setting(int n) const {
    // Settings count from 1 here but from 0 in the array: Setting(5) is settings_[4], the line
    // limit that Write checks. The 0 for a number out of range looks the same as a setting of 0.
    if (n < 1 || n > 5) return 0;
    return settings_[n - 1];
}
