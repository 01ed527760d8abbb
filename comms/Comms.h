// The communications link of one module driver: finds its module among those the instrument reports,
// opens the module's four units and exchanges command lines, events and raw data blocks with it.
#pragma once

#include <list>
#include <map>
#include <string>
#include <vector>

#include "host/Platform.h"
#include "host/transport/SocketControl.h"

// Product number and module info of a found module.
class RI1100_EXPORT CModuleDescription : public CObject {
public:
    std::string m_ProductNumber;  // "G1311A": its first five characters identify the kind
    std::string m_ModuleInfo;     // handed to each unit, read by nothing else
};

// Units by two-letter name. Owns its units: destruction deletes every unit and empties the map.
class RI1100_EXPORT CCommunicationUnitMap : public CObject {
public:
    CCommunicationUnitMap() = default;
    CCommunicationUnitMap(const CCommunicationUnitMap&) = delete;
    CCommunicationUnitMap& operator=(const CCommunicationUnitMap&) = delete;
    ~CCommunicationUnitMap() override;

    bool Lookup(const std::string& name, CCommunicationUnit*& unit) const;
    void SetAt(const std::string& name, CCommunicationUnit* unit);
    bool RemoveKey(const std::string& name);
    int GetCount() const { return static_cast<int>(units_.size()); }
    void RemoveAll();  // deletes the units

private:
    std::map<std::string, CCommunicationUnit*> units_;
};

class RI1100_EXPORT CHP1100Comms : public CObject {
public:
    static constexpr int kEventHistoryLength = 20;

    explicit CHP1100Comms(const char* moduleTypeName);
    ~CHP1100Comms() override = default;

    void SetModule(const CModuleDescription& description);
    void CheckInitialised();
    void CreateUnits();
    int IdentifyModule();

    std::string SendCommand(const std::string& command);
    std::string SendCommand(const char* command);
    static void SplitCommand(const std::string& command, std::string& first, std::string& rest);

    std::string ReadEvent();
    std::string GetErrorEvent();
    std::string ReadDataBlock(unsigned char* buffer, int size);
    void CloseComms();

    // Read access for drivers and tests.
    const std::list<std::string>& EventHistory() const { return m_EventHistory; }
    // The reply to each line written by the last SendCommand, in order: one, or one per part of a command
    // that was split; SendCommand returns the last.
    const std::vector<std::string>& PartReplies() const { return m_PartReplies; }
    const CModuleDescription& ModuleDescription() const { return m_ModuleDescription; }
    const std::string& ModuleTypeName() const { return m_ModuleTypeName; }
    int UnitsCreated() const { return m_UnitsCreated; }
    int& KeepOpen() { return m_KeepOpen; }
    CCommunicationUnitMap& Units() { return m_UnitMap; }

private:
    std::string SendParts(const std::string& command);
    std::string PassOverLateReplies(CCommunicationUnit& unit, const std::string& command, std::string reply);

    std::list<std::string> m_EventHistory;  // newest first
    std::vector<std::string> m_PartReplies;
    CModuleDescription m_ModuleDescription;
    CCommunicationUnitMap m_UnitMap;
    int m_KeepOpen = 1;
    std::string m_ModuleTypeName;
    int m_UnitsCreated = 0;
};

// The process-wide control connection.
RI1100_EXPORT int OpenControlConnection(const std::string& address, unsigned pauseTime, unsigned timeOut);
RI1100_EXPORT void CloseControlConnection();
RI1100_EXPORT int IsControlOpen();
RI1100_EXPORT CSocketControl& ControlConnection();

// Module search: 1 and the description of the first module of the kind, else 0.
RI1100_EXPORT int FindPumpModule(CModuleDescription& description);
RI1100_EXPORT int FindAutosamplerModule(CModuleDescription& description);
RI1100_EXPORT int FindOvenModule(CModuleDescription& description);
RI1100_EXPORT int FindUVDetectorModule(CModuleDescription& description);
RI1100_EXPORT int FindPDADetectorModule(CModuleDescription& description);
// Gradient type of a pump product number: 4 quaternary, 2 binary, 1 isocratic.
RI1100_EXPORT int PumpGradientType(const std::string& productNumber);
// Sends the update view message to the named inlet editor view.
RI1100_EXPORT void SendUpdateViewMessage(const std::string& editorName, WPARAM wParam, LPARAM lParam);
