// What the VXI-11 transport is told: the gateway's address ("vxi11://HOST[:PORT]/DEVICE") and the settings of
// an interface below "Inlets\InletKernel\RI1100Videvuv\VXI-11\<interface>\" (docs/vxi11.md lists them
// with their defaults). Every value is optional; a value that is there and wrong is refused, naming the
// setting and the values it accepts.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ri1100 {

constexpr const char* kVxi11SettingsKey = "Inlets\\InletKernel\\RI1100Videvuv\\VXI-11\\";

// The units of a module, in the order of Vxi11Settings::units.
inline constexpr const char* kVxi11Units[] = {"IN", "EV", "RD", "LI"};
constexpr int kVxi11UnitCount = 4;
// The index of a unit name in kVxi11Units, or -1.
int Vxi11UnitIndex(std::string_view unit);

enum class Vxi11UnitKind {
    Shared,  // the module's control link
    Own,     // a link of its own (linkTemplate, "{device}" the module's device)
    Absent,  // opens; reads give nothing, writes are refused
};
struct Vxi11UnitRoute {
    Vxi11UnitKind kind = Vxi11UnitKind::Absent;
    std::string linkTemplate;
};

enum class Vxi11ReadTermination { End, Lf, Both };

struct Vxi11ModuleEntry {
    std::string product;  // "G1311A"; "?": asked with the Identify query
    std::string device;   // empty: the control device
};

struct Vxi11Settings {
    std::string interfaceName;
    std::string deviceTemplate = "{address}";
    std::vector<Vxi11ModuleEntry> modules;  // empty: one module on the control device, identified
    std::string identify;
    Vxi11UnitRoute units[kVxi11UnitCount] = {{Vxi11UnitKind::Shared, {}},
                                             {Vxi11UnitKind::Absent, {}},
                                             {Vxi11UnitKind::Absent, {}},
                                             {Vxi11UnitKind::Absent, {}}};
    // On a control link, a line beginning with one of these prefixes belongs to that (shared) unit.
    std::vector<std::pair<std::string, std::string>> sharedPrefixes = {{"EV", "EE"}};
    std::string writeTerminator = "\n";
    bool writeEnd = true;
    Vxi11ReadTermination readTermination = Vxi11ReadTermination::Both;
    int replyWaitMs = 0;
    bool pollStatusByte = false;
    bool clearAtOpen = false;
    int portmapperPort = 111;
};

// Longest Reply Wait ms (and longest wait of any read).
constexpr int kVxi11MaxWaitMs = 10 * 60 * 1000;

// Reads the settings of an interface. Throws CCommunicationsException* (kTransportFailure) for a value
// that is wrong, naming the setting, what it holds and the accepted values.
Vxi11Settings ReadVxi11Settings(const std::string& interfaceName);

// One row of `lc1100 config vxi11 INTERFACE`: the value as stored (stored false: the default applies).
struct Vxi11SettingRow {
    std::string name;
    bool stored = false;
    std::string value;  // as stored, integers in decimal
    std::string defaultValue;
    std::string accepted;
};
std::vector<Vxi11SettingRow> DescribeVxi11Settings(const std::string& interfaceName);

// A device name as the gateway is asked for it: letters, digits and , _ - . (1 to 255 of them).
bool IsVxi11DeviceName(std::string_view name);

// An interface name: a device name's part before its first comma (letters, digits and _ - ., 1 to 255),
// as in "hpib7" of "hpib7,22" or "my.dev" of the address "vxi11://HOST/my.dev".
bool IsVxi11InterfaceName(std::string_view name);

// The control device from the Device Template and the instrument address ("hpib7,22"): {address} the
// address, {interface} its part before the first comma, {primary} the part after it.
std::string ExpandDeviceTemplate(const std::string& pattern, const std::string& address);

struct Vxi11Endpoint {
    std::string host;
    int port = 0;        // 0: asked of the portmapper
    std::string device;  // empty: none in the address
};
// "vxi11://HOST[:PORT][/DEVICE]", HOST a name, an IPv4 address or [IPv6]. False with the reason.
bool ParseVxi11Address(std::string_view text, Vxi11Endpoint& endpoint, std::string& why);

}  // namespace ri1100
