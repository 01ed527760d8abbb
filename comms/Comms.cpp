#include "comms/Comms.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "comms/Configuration.h"
#include "comms/LibraryState.h"
#include "comms/ModuleKinds.h"
#include "host/Clock.h"
#include "host/Exceptions.h"
#include "host/InletContext.h"
#include "host/Log.h"
#include "host/Operator.h"

namespace {

// The four units of a module: name and the five settings handed to the instrument communications library.
struct UnitDefinition {
    const char* name;
    int settings[5];
};

constexpr std::array<UnitDefinition, 4> kUnits{{
    {"IN", {2, 1, 1, 255, 255}},  // commands and their replies; 255 is the longest line written
    {"LI", {1, 1, 0, 512, 0}},
    {"RD", {1, 1, 0, 4216, 0}},  // raw data blocks
    {"EV", {1, 1, 0, 32, 0}},    // module events
}};

constexpr int kReplyWaitMs = 200;
constexpr int kEmptyReplyWaitMs = 500;

// A command keyword as the module echoes it: without a leading '*', in capitals ("*idn" and "IDN" are one).
std::string KeywordName(std::string_view word) {
    if (!word.empty() && word.front() == '*') word.remove_prefix(1);
    std::string name(word);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// True for a word that can be a keyword: a letter (after an optional '*'), then letters, digits, ':' or '_'.
bool IsKeyword(std::string_view word) {
    if (!word.empty() && word.front() == '*') word.remove_prefix(1);
    if (word.empty() || !std::isalpha(static_cast<unsigned char>(word.front()))) return false;
    return std::all_of(word.begin(), word.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '_'; });
}

// The keyword that a command's first group asks for: "ACT:FLOW" for "ACT:FLOW?;ACT:PRES?!". Empty when
// the first group is a setting ("PUMP 1") or no keyword.
std::string FirstQueryKeyword(std::string_view command) {
    const std::size_t start = command.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    command.remove_prefix(start);
    const std::size_t end = command.find_first_of(" ?;!");
    if (end == std::string_view::npos || command[end] != '?') return {};
    const std::string_view keyword = command.substr(0, end);
    return IsKeyword(keyword) ? KeywordName(keyword) : std::string();
}

// The keyword a reply echoes first: "ACT:PUMP" for "RA 0000 ACT:PUMP 0", "ACT:FLOW" for the refusal
// "RA 0002 ACT:FLOW?! SYNTAX". Empty for a reply without an echo: "RA 0000", "RA 0000 4.0", a plain line.
std::string EchoedKeyword(std::string_view reply) {
    if (reply.substr(0, 3) != "RA ") return {};
    reply.remove_prefix(3);
    const std::size_t status = reply.find_first_not_of("0123456789");
    if (status == 0 || status == std::string_view::npos || reply[status] != ' ') return {};
    reply.remove_prefix(status + 1);
    std::string_view word = reply.substr(0, reply.find_first_of(" ;"));
    while (!word.empty() && (word.back() == '?' || word.back() == '!')) word.remove_suffix(1);
    return IsKeyword(word) ? KeywordName(word) : std::string();
}

// Walks the modules the control found and stops at the first one the given driver takes.
int FindModule(CModuleDescription& description, std::string_view moduleType) {
    CSocketControl& control = ControlConnection();
    for (int index = 0; index < control.m_ModuleCount; ++index) {
        control.GetModule(description.m_ProductNumber, description.m_ModuleInfo, index);
        const ri1100::comms::ModuleKind* kind = ri1100::comms::FindModuleKind(description.m_ProductNumber);
        if (kind != nullptr && kind->moduleType == moduleType) return 1;
    }
    return 0;
}

}  // namespace

// ---- unit map --------------------------------------------------------------------------------------------

CCommunicationUnitMap::~CCommunicationUnitMap() { RemoveAll(); }

bool CCommunicationUnitMap::Lookup(const std::string& name, CCommunicationUnit*& unit) const {
    const auto found = units_.find(name);
    if (found == units_.end()) return false;
    unit = found->second;
    return true;
}

void CCommunicationUnitMap::SetAt(const std::string& name, CCommunicationUnit* unit) {
    auto& slot = units_[name];
    if (slot != nullptr && slot != unit) delete slot;
    slot = unit;
}

bool CCommunicationUnitMap::RemoveKey(const std::string& name) { return units_.erase(name) > 0; }

void CCommunicationUnitMap::RemoveAll() {
    for (auto& entry : units_) delete entry.second;
    units_.clear();
}

// ---- control connection ----------------------------------------------------------------------------------

CSocketControl& ControlConnection() { return *ri1100::Library().control; }

int IsControlOpen() { return ri1100::Library().controlOpen; }

int OpenControlConnection(const std::string& address, unsigned pauseTime, unsigned timeOut) {
    ri1100::LibraryState& library = ri1100::Library();
    if (library.controlOpen) return 1;
    CSocketControl& control = *library.control;
    control.Disconnect();
    control.SetTimings(pauseTime, timeOut);
    if (!control.OpenControl(address)) {
        ri1100::LogInfo("cannot open the instrument connection: " + control.LastError());
        return 0;
    }
    const int result = control.GetModuleDescriptions();
    if (!result) {
        ri1100::LogInfo("the instrument at " + address + " did not report its modules");
        return 0;
    }
    library.controlOpen = 1;
    return result;
}

void CloseControlConnection() {
    ri1100::LibraryState& library = ri1100::Library();
    library.control->Disconnect();
    library.controlOpen = 0;
}

void SendUpdateViewMessage(const std::string& editorName, WPARAM wParam, LPARAM lParam) {
    SendMessage(FindInletEditorViewWindow(editorName), ri1100::Library().updateViewMessage, wParam, lParam);
}

// ---- module search ---------------------------------------------------------------------------------------

int FindPumpModule(CModuleDescription& description) {
    if (!FindModule(description, "PUMP")) return 0;
    const int capillary = ri1100::comms::FindModuleKind(description.m_ProductNumber)->capillary ? 1 : 0;
    if (capillary != GetCapillaryLC()) {
        SetCapillaryLC(capillary);
        SendUpdateViewMessage("HP1100 LC", 1, 0);
    }
    return 1;
}

int FindAutosamplerModule(CModuleDescription& description) {
    if (!FindModule(description, "AUTOSAMPLER")) return 0;
    const ri1100::comms::ModuleKind* kind = ri1100::comms::FindModuleKind(description.m_ProductNumber);
    SetHasTempControlledAutoSampler(kind->temperatureControlled ? 1 : 0);
    SetAutosamplerType(kind->autosamplerType);
    SendUpdateViewMessage("HP1100 Autosampler", 0, 0);
    return 1;
}

int FindOvenModule(CModuleDescription& description) { return FindModule(description, "OVEN"); }

int FindUVDetectorModule(CModuleDescription& description) { return FindModule(description, "UVDETECTOR"); }

int FindPDADetectorModule(CModuleDescription& description) { return FindModule(description, "PDADETECTOR"); }

int PumpGradientType(const std::string& productNumber) {
    const ri1100::comms::ModuleKind* kind = ri1100::comms::FindModuleKind(productNumber);
    return kind != nullptr ? kind->gradientType : 1;
}

// ---- communications link ---------------------------------------------------------------------------------

CHP1100Comms::CHP1100Comms(const char* moduleTypeName) : m_ModuleTypeName(moduleTypeName ? moduleTypeName : "") {}

void CHP1100Comms::SetModule(const CModuleDescription& description) {
    m_ModuleDescription.m_ProductNumber = description.m_ProductNumber;
    m_ModuleDescription.m_ModuleInfo = description.m_ModuleInfo;
    CheckInitialised();
}

void CHP1100Comms::CheckInitialised() {
    if (!IsControlOpen()) ThrowCCommunicationsException(-1, "Failed to initialize communications.\n");
    if (!m_UnitsCreated) CreateUnits();
}

void CHP1100Comms::CreateUnits() {
    if (m_ModuleDescription.m_ProductNumber.empty()) IdentifyModule();
    for (const UnitDefinition& definition : kUnits) {
        CCommunicationUnit* unit = nullptr;
        if (!m_UnitMap.Lookup(definition.name, unit)) continue;
        m_UnitMap.RemoveKey(definition.name);
        unit->Close();
        delete unit;
    }
    CSocketControl* control = &ControlConnection();
    for (const UnitDefinition& definition : kUnits) {
        const int* s = definition.settings;
        m_UnitMap.SetAt(definition.name, new CSocketCommunicationUnit(definition.name, "", s[0], s[1], s[2], s[3], s[4],
                                                                      0, m_ModuleDescription.m_ProductNumber,
                                                                      m_ModuleDescription.m_ModuleInfo, control));
    }
    CCommunicationUnit* events = nullptr;
    if (m_UnitMap.Lookup("EV", events)) events->Open();
    m_UnitsCreated = 1;
}

int CHP1100Comms::IdentifyModule() {
    int found = 0;
    if (m_ModuleTypeName == "PUMP") {
        found = FindPumpModule(m_ModuleDescription);
        if (found) {
            SetGradient(PumpGradientType(m_ModuleDescription.m_ProductNumber));
            SendUpdateViewMessage("HP1100 LC", 0, 0);
        }
    } else if (m_ModuleTypeName == "AUTOSAMPLER") {
        found = FindAutosamplerModule(m_ModuleDescription);
    } else if (m_ModuleTypeName == "UVDETECTOR") {
        found = FindUVDetectorModule(m_ModuleDescription);
    } else if (m_ModuleTypeName == "PDADETECTOR") {
        found = FindPDADetectorModule(m_ModuleDescription);
    } else if (m_ModuleTypeName == "OVEN") {
        found = FindOvenModule(m_ModuleDescription);
    }
    if (found) return 1;

    m_ModuleDescription.m_ProductNumber.clear();
    m_ModuleDescription.m_ModuleInfo.clear();
    const ri1100::comms::ModuleType* type = ri1100::comms::FindModuleType(m_ModuleTypeName);
    ThrowCCommunicationsException(
        0, type != nullptr ? std::string(type->notRecognised) : "Unknown instrument :- " + m_ModuleTypeName);
}

std::string CHP1100Comms::SendCommand(const char* command) { return SendCommand(std::string(command ? command : "")); }

std::string CHP1100Comms::SendCommand(const std::string& command) {
    m_PartReplies.clear();
    return SendParts(command);
}

std::string CHP1100Comms::SendParts(const std::string& command) {
    CheckInitialised();
    CCommunicationUnit* unit = nullptr;
    if (!m_UnitMap.Lookup("IN", unit) || unit == nullptr) return {};
    if (!unit->Open()) return {};

    // Replies left over from an earlier exchange would be taken for this command's answer.
    while (!unit->ReadReply().empty()) {
    }
    std::string reply;

    const std::size_t limit = static_cast<std::size_t>(std::max(unit->Setting(5) - 4, 1));
    // A command with no ';' in its first half cannot be cut between keyword groups: it goes whole.
    const bool splittable = command.substr(0, command.size() / 2).find(';') != std::string::npos;
    if (command.size() > limit && splittable) {
        std::string first;
        std::string rest;
        SplitCommand(command, first, rest);
        if (!SendParts(first).empty()) return SendParts(rest);
    }

    const int written = unit->Write(command);
    Sleep(kReplyWaitMs);
    if (written) reply = unit->ReadReply();
    Sleep(kReplyWaitMs);

    if (!m_KeepOpen) unit->Close();
    if (reply.empty()) {
        Pause(kEmptyReplyWaitMs, 1);
        unit->Read(reply);
    }
    reply = PassOverLateReplies(*unit, command, reply);
    m_PartReplies.push_back(reply);
    return reply;
}

// A module that answers after the exchange gave up leaves its reply for the next command to find. A reply
// that echoes another keyword than the one this command asks for first is such a late reply: it is logged
// and passed over, and the exchange waits for its own reply up to the control's time-out (polling at the
// control's pause time). Replies without an echo, and the replies to settings, are taken as they come.
std::string CHP1100Comms::PassOverLateReplies(CCommunicationUnit& unit, const std::string& command, std::string reply) {
    const std::string asked = FirstQueryKeyword(command);
    if (asked.empty() || reply.empty()) return reply;
    std::string echoed = EchoedKeyword(reply);
    if (echoed.empty() || echoed == asked) return reply;

    const CSocketControl& control = ControlConnection();
    const std::int64_t deadline = ri1100::CurrentClock().NowMs() + control.TimeOut();
    const DWORD poll = std::max(control.PauseTime(), 1u);
    if (!m_KeepOpen) unit.Open();
    for (;;) {
        ri1100::LogInfo(m_ModuleTypeName + ": passed over a late reply to " + echoed +
                        " while waiting for the reply to " + asked + "?: " + ri1100::EscapeBytes(reply));
        // Every turn waits once at least, so that a stream of late replies still ends at the time-out.
        reply.clear();
        while (reply.empty() && ri1100::CurrentClock().NowMs() < deadline) {
            Sleep(poll);
            reply = unit.ReadReply();
        }
        echoed = EchoedKeyword(reply);
        if (reply.empty() || echoed.empty() || echoed == asked) break;
    }
    if (!m_KeepOpen) unit.Close();
    return reply;
}

void CHP1100Comms::SplitCommand(const std::string& command, std::string& first, std::string& rest) {
    const std::string half = command.substr(0, command.size() / 2);
    const std::size_t cut = half.rfind(';');
    if (cut == std::string::npos) {
        first = "!";
        rest = command;
        return;
    }
    first = command.substr(0, cut) + "!";
    rest = command.substr(cut + 1);
}

std::string CHP1100Comms::ReadEvent() {
    CheckInitialised();
    CCommunicationUnit* unit = nullptr;
    if (!m_UnitMap.Lookup("EV", unit) || unit == nullptr) return {};
    if (!unit->Open()) return {};
    std::string line = unit->ReadReply();
    if (line.empty() && !unit->ReadNoWait(line)) return {};
    if (!m_KeepOpen) unit->Close();
    if (static_cast<int>(m_EventHistory.size()) >= kEventHistoryLength) m_EventHistory.pop_back();
    m_EventHistory.push_front(line);
    return line;
}

std::string CHP1100Comms::GetErrorEvent() {
    ReadEvent();
    for (const std::string& line : m_EventHistory) {
        if (line.compare(0, 2, "EE") == 0) return line;
    }
    return {};
}

std::string CHP1100Comms::ReadDataBlock(unsigned char* buffer, int size) {
    CheckInitialised();
    CCommunicationUnit* unit = nullptr;
    if (buffer == nullptr || size <= 0) return {};
    if (!m_UnitMap.Lookup("RD", unit) || unit == nullptr) return {};
    if (!unit->Open()) return {};
    const unsigned got = unit->ReadNoWait(buffer, size);
    if (got == 0) return {};
    if (!m_KeepOpen) unit->Close();
    // The text of a block ends at its first zero byte, and never past the bytes the buffer holds.
    const auto length = ::strnlen(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(size));
    return std::string(reinterpret_cast<const char*>(buffer), length);
}

void CHP1100Comms::CloseComms() {
    CloseControlConnection();
    m_UnitsCreated = 0;
}
