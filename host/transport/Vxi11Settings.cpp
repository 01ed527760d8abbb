// The VXI-11 transport's address and per-interface settings.
#include "host/transport/Vxi11Settings.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "host/Exceptions.h"
#include "host/Registry.h"
#include "host/Text.h"
#include "host/transport/Transport.h"

namespace ri1100 {
namespace {

// Each value: its name, its default as shown, and what it accepts.
struct SettingDefinition {
    const char* name;
    bool integer;
    // Held as text for every setting, the integer ones too, so that a default runs through the
    // same parsing and range checks as a stored value.
    const char* defaultValue;
    // Wording for people only: it ends the refusal message and fills the rows of
    // DescribeVxi11Settings. The checks themselves stand in ReadRoute and ReadVxi11Settings, so a
    // change to what is accepted has to be made in both places.
    const char* accepted;
};
// The defaults that count when settings are read from the registry: ReadVxi11Settings sets its
// fields from these texts. The initial values in the Vxi11Settings struct apply to a struct that
// was built without it, so the two sets are to be kept in step.
constexpr SettingDefinition kDefinitions[] = {
    {"Device Template", false, "{address}", "a device name with {address}, {interface} or {primary} in it"},
    {"Modules", false, "", "PRODUCT[=DEVICE] entries separated by ';', PRODUCT \"?\" to ask the Identify query"},
    {"Identify", false, "", "a query such as IDN?, or empty"},
    {"Unit IN", false, "shared", "shared or link:TEMPLATE"},
    {"Unit EV", false, "absent", "shared, link:TEMPLATE or absent"},
    {"Unit RD", false, "absent", "link:TEMPLATE or absent"},
    {"Unit LI", false, "absent", "shared, link:TEMPLATE or absent"},
    {"Shared Prefixes", false, "EV=EE", "UNIT=P1,P2; UNIT=P3 with UNIT EV or LI"},
    {"Write Terminator", false, "LF", "LF, CRLF, CR or none"},
    {"Write END", true, "1", "0 or 1"},
    {"Read Termination", false, "both", "END, LF or both"},
    {"Reply Wait ms", true, "0", "0 to 600000"},
    {"Poll Status Byte", true, "0", "0 or 1"},
    {"Clear At Open", true, "0", "0 or 1"},
    {"Portmapper Port", true, "111", "1 to 65535"},
};

// Looks a setting up by its exact, case-sensitive name. An unknown name is a mistake in the
// calling code and not in the registry, hence std::logic_error in place of the communications
// exception. The reference is to static storage and stays valid.
const SettingDefinition& Definition(std::string_view name) {
    for (const SettingDefinition& definition : kDefinitions) {
        if (name == definition.name) return definition;
    }
    throw std::logic_error("no VXI-11 setting " + std::string(name));
}

// Reads an interface's values and refuses the wrong ones.
class SettingsReader {
public:
    // The key ends in a backslash, so Path only has to append the value's name.
    explicit SettingsReader(std::string interfaceName) : key_(kVxi11SettingsKey + interfaceName + "\\") {}

    std::string Path(std::string_view name) const { return key_ + std::string(name); }

    // The stored text (integers in decimal), or nothing.
    std::optional<std::string> Stored(std::string_view name) const {
        // The integer form is tried first and turned into decimal text, so callers handle one type
        // whichever way the value was stored. Nothing is returned only if neither form can be
        // read, which keeps a stored value apart from a default.
        int number = 0;
        if (ReadRegistryPath(Path(name), number)) return std::to_string(number);
        std::string text;
        if (ReadRegistryPath(Path(name), text)) return text;
        return std::nullopt;
    }

    // A stored value wins even when it is empty; the default steps in only when nothing is stored.
    // Blanks around either are trimmed, so the checks that follow need not allow for them.
    std::string Text(std::string_view name) const {
        return TrimCopy(Stored(name).value_or(Definition(name).defaultValue));
    }

    // An integer, stored as one or as decimal text.
    int Integer(std::string_view name, int low, int high) const {
        // The whole text has to be the number. "12ms" parses as 12 with 2 of 4 characters used and
        // is refused; an empty text, letters, or a number too large for long long (std::stoll
        // throws) end in the same refusal.
        const std::string text = Text(name);
        long long number = 0;
        std::size_t used = 0;
        bool ok = !text.empty();
        try {
            if (ok) number = std::stoll(text, &used, 10);
        } catch (const std::exception&) {
            ok = false;
        }
        if (!ok || used != text.size() || number < low || number > high) Refuse(name, text);
        // The range check has already held the number between two int bounds, so the cast loses
        // nothing.
        return static_cast<int>(number);
    }

    bool Flag(std::string_view name) const { return Integer(name, 0, 1) == 1; }

    // Does not return, and the callers build on that: they go on without a return or an else, as
    // if the value were now known to be good. The message gives the full registry path, the text
    // held, the reason if there is one, and the accepted values.
    [[noreturn]] void Refuse(std::string_view name, const std::string& held, const std::string& why = {}) const {
        ThrowCCommunicationsException(kTransportFailure, "VXI-11 setting \"" + Path(name) + "\" holds \"" + held +
                                                             "\"" + (why.empty() ? "" : " (" + why + ")") +
                                                             "; accepted: " + Definition(name).accepted + ".");
    }

private:
    std::string key_;
};

bool IsProductChar(unsigned char c) { return std::isalnum(c) != 0; }

// Whether every {placeholder} in text is one of the allowed names.
bool PlaceholdersAllowed(std::string_view text, std::initializer_list<std::string_view> allowed, std::string& why) {
    // The names in the allowed list include their braces, as in "{device}". A '{' inside another
    // placeholder is not taken apart: "{a{address}" is looked up as one name and refused. A '}'
    // standing alone passes here, but IsVxi11DeviceName turns it down afterwards.
    for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
        const std::size_t close = text.find('}', open);
        if (close == std::string_view::npos) {
            why = "a '{' without its '}'";
            return false;
        }
        const std::string_view name = text.substr(open, close - open + 1);
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
            why = "unknown placeholder " + std::string(name);
            return false;
        }
    }
    return true;
}

std::string Replace(std::string text, std::string_view what, std::string_view with) {
    // The search goes on behind the text just put in, so a replacement that contains the searched
    // text itself cannot make the loop run forever.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// Gives one part more than there are separators, each trimmed, and empty parts are kept: "A;;B"
// gives "A", "" and "B", and an empty text gives one empty part. Whether an empty part is skipped
// or refused is left to the caller.
std::vector<std::string> Split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t cut = text.find(separator, start);
        parts.push_back(
            TrimCopy(text.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start)));
        if (cut == std::string_view::npos) return parts;
        start = cut + 1;
    }
}

// Turns the text of one "Unit ..." setting into a route. The unit number is an index into
// kVxi11Units, so 0 is IN and 2 is RD in the checks below; changing the order of that array would
// move these rules to other units.
Vxi11UnitRoute ReadRoute(const SettingsReader& reader, int unit) {
    const std::string name = std::string("Unit ") + kVxi11Units[unit];
    const std::string text = reader.Text(name);
    if (EqualsIgnoreCase(text, "shared")) {
        if (unit == 2) reader.Refuse(name, text, "raw data blocks are binary and cannot share a link with lines");
        return {Vxi11UnitKind::Shared, {}};
    }
    if (EqualsIgnoreCase(text, "absent")) {
        if (unit == 0) reader.Refuse(name, text, "every module has its IN unit");
        return {Vxi11UnitKind::Absent, {}};
    }
    // substr cuts at the end of a shorter text, so a value of fewer than five characters simply
    // does not match.
    if (EqualsIgnoreCase(std::string_view(text).substr(0, 5), "link:")) {
        const std::string linkTemplate = TrimCopy(std::string_view(text).substr(5));
        std::string why;
        if (!PlaceholdersAllowed(linkTemplate, {"{device}"}, why)) reader.Refuse(name, text, why);
        // The module's device is not known here, so "x" stands in for it and only the template's
        // own characters are tested: "{device}-ev" becomes "x-ev" and passes. A bare "link:" gives
        // an empty name and is refused.
        if (!IsVxi11DeviceName(Replace(linkTemplate, "{device}", "x"))) reader.Refuse(name, text, "not a device name");
        return {Vxi11UnitKind::Own, linkTemplate};
    }
    reader.Refuse(name, text);
}

}  // namespace

// The comparison is case-sensitive, so "ev" gives -1. Text from the settings has to be brought to
// the array's spelling before it gets here, as ReadVxi11Settings does for the shared prefixes.
int Vxi11UnitIndex(std::string_view unit) {
    for (int i = 0; i < kVxi11UnitCount; ++i) {
        if (unit == kVxi11Units[i]) return i;
    }
    return -1;
}

bool IsVxi11DeviceName(std::string_view name) {
    // Taking the character as unsigned char matters: std::isalnum is undefined for the negative
    // values a plain char can have.
    auto isDeviceChar = [](unsigned char c) { return std::isalnum(c) || c == ',' || c == '_' || c == '-' || c == '.'; };
    return !name.empty() && name.size() <= 255 && std::all_of(name.begin(), name.end(), isDeviceChar);
}

bool IsVxi11InterfaceName(std::string_view name) {
    return IsVxi11DeviceName(name) && name.find(',') == std::string_view::npos;
}

std::string ExpandDeviceTemplate(const std::string& pattern, const std::string& address) {
    // Only the first comma divides the address: "hpib7,22" gives interface "hpib7" and primary
    // "22", while "a,5,1" gives primary "5,1". Without a comma the whole address is the interface
    // and {primary} becomes empty. Blanks around the comma are dropped, so "hpib7 , 22" expands
    // {address} to "hpib7,22".
    const std::size_t comma = address.find(',');
    const std::string interfaceName = TrimCopy(std::string_view(address).substr(0, comma));
    const std::string primary = comma == std::string::npos ? std::string() : TrimCopy(address.substr(comma + 1));
    std::string device =
        Replace(pattern, "{address}", interfaceName + (comma == std::string::npos ? "" : "," + primary));
    device = Replace(device, "{interface}", interfaceName);
    return Replace(device, "{primary}", primary);
}

// Reads the values one after another and throws at the first wrong one, so a caller gets either a
// complete set of settings or an exception. Nothing is written back to the registry.
Vxi11Settings ReadVxi11Settings(const std::string& interfaceName) {
    const SettingsReader reader(interfaceName);
    Vxi11Settings settings;
    settings.interfaceName = interfaceName;

    settings.deviceTemplate = reader.Text("Device Template");
    std::string why;
    if (!PlaceholdersAllowed(settings.deviceTemplate, {"{address}", "{interface}", "{primary}"}, why))
        reader.Refuse("Device Template", settings.deviceTemplate, why);
    // The real instrument address is not known here, so a sample one is filled in to see whether
    // the template can give a device name at all.
    if (!IsVxi11DeviceName(ExpandDeviceTemplate(settings.deviceTemplate, "hpib7,22")))
        reader.Refuse("Device Template", settings.deviceTemplate, "not a device name");

    settings.identify = reader.Text("Identify");
    const std::string modules = reader.Text("Modules");
    // Remembers whether some product number has to come from the instrument. That is so for an
    // empty list, which means one module on the control device, and for any entry whose product is
    // "?".
    bool asks = modules.empty();
    if (!modules.empty()) {
        for (const std::string& entry : Split(modules, ';')) {
            if (entry.empty()) continue;  // "A; B;" and "A;; B" read as meant
            const std::size_t equals = entry.find('=');
            Vxi11ModuleEntry module;
            // Without '=' the position is npos and the whole entry is the product; the device then
            // stays empty, which means the control device. With '=' a device has to follow, so
            // "G1311A=" is refused below.
            module.product = TrimCopy(std::string_view(entry).substr(0, equals));
            if (equals != std::string::npos) module.device = TrimCopy(std::string_view(entry).substr(equals + 1));
            const bool productOk =
                module.product == "?" || (!module.product.empty() && module.product.size() <= 32 &&
                                          std::all_of(module.product.begin(), module.product.end(), IsProductChar));
            if (!productOk) reader.Refuse("Modules", modules, "\"" + module.product + "\" is not a product number");
            if (equals != std::string::npos && !IsVxi11DeviceName(module.device))
                reader.Refuse("Modules", modules, "\"" + module.device + "\" is not a device name");
            asks = asks || module.product == "?";
            settings.modules.push_back(std::move(module));
        }
        // Reached with no module when the text held nothing but separators, such as ";". That is
        // refused, because an empty list would pass for the setting being left out.
        if (settings.modules.empty()) reader.Refuse("Modules", modules, "no module in it");
    }
    // Both values are needed for this check, so it waits until the module list is read. With both
    // at their empty defaults the interface is refused too, since nothing would then tell the
    // product number.
    if (asks && settings.identify.empty())
        ThrowCCommunicationsException(
            kTransportFailure,
            "VXI-11 settings of " + interfaceName + ": \"" + reader.Path("Modules") +
                "\" leaves a product number to the identification query, and \"" + reader.Path("Identify") +
                "\" is empty; set the product numbers (\"G1311A\" for a module on the control device) or the "
                "query (\"IDN?\").");
    // The transport adds the write terminator to the query itself, so a line break inside it would
    // make more than one line of it.
    if (settings.identify.find_first_of("\r\n") != std::string::npos)
        reader.Refuse("Identify", settings.identify, "one line");

    for (int unit = 0; unit < kVxi11UnitCount; ++unit) settings.units[unit] = ReadRoute(reader, unit);

    const std::string prefixes = reader.Text("Shared Prefixes");
    // The struct starts out with a prefix of its own. Clearing the list first makes the setting
    // replace it, so a stored empty value leaves no prefix at all.
    settings.sharedPrefixes.clear();
    for (const std::string& entry : Split(prefixes, ';')) {
        if (entry.empty()) continue;
        const std::size_t equals = entry.find('=');
        std::string unit = TrimCopy(std::string_view(entry).substr(0, equals));
        // Brings the unit to the spelling in kVxi11Units, since Vxi11UnitIndex, through which the
        // transport later looks it up, compares exactly.
        for (const char* name : {"EV", "LI"}) {
            if (EqualsIgnoreCase(unit, name)) unit = name;
        }
        if (equals == std::string::npos || (unit != "EV" && unit != "LI"))
            reader.Refuse("Shared Prefixes", prefixes, "\"" + entry + "\" is not EV=... or LI=...");
        // One pair for each prefix: "EV=EE,ER" gives (EV, EE) and (EV, ER). The order is kept and
        // counts, because the transport takes the first prefix that matches a line. An empty
        // prefix would match every line, so it is refused.
        for (const std::string& prefix : Split(std::string_view(entry).substr(equals + 1), ',')) {
            if (prefix.empty()) reader.Refuse("Shared Prefixes", prefixes, "an empty prefix");
            settings.sharedPrefixes.emplace_back(unit, prefix);
        }
    }

    const std::string terminator = reader.Text("Write Terminator");
    if (EqualsIgnoreCase(terminator, "LF")) {
        settings.writeTerminator = "\n";
    } else if (EqualsIgnoreCase(terminator, "CRLF")) {
        settings.writeTerminator = "\r\n";
    } else if (EqualsIgnoreCase(terminator, "CR")) {
        settings.writeTerminator = "\r";
    } else if (EqualsIgnoreCase(terminator, "none")) {
        settings.writeTerminator.clear();
    } else {
        reader.Refuse("Write Terminator", terminator);
    }
    settings.writeEnd = reader.Flag("Write END");

    const std::string termination = reader.Text("Read Termination");
    if (EqualsIgnoreCase(termination, "END")) {
        settings.readTermination = Vxi11ReadTermination::End;
    } else if (EqualsIgnoreCase(termination, "LF")) {
        settings.readTermination = Vxi11ReadTermination::Lf;
    } else if (EqualsIgnoreCase(termination, "both")) {
        settings.readTermination = Vxi11ReadTermination::Both;
    } else {
        reader.Refuse("Read Termination", termination);
    }

    settings.replyWaitMs = reader.Integer("Reply Wait ms", 0, kVxi11MaxWaitMs);
    settings.pollStatusByte = reader.Flag("Poll Status Byte");
    settings.clearAtOpen = reader.Flag("Clear At Open");
    settings.portmapperPort = reader.Integer("Portmapper Port", 1, 65535);
    return settings;
}

// Uses Stored and none of the checks, so a value that ReadVxi11Settings would refuse is still
// listed here as it is held, next to the accepted ones.
std::vector<Vxi11SettingRow> DescribeVxi11Settings(const std::string& interfaceName) {
    const SettingsReader reader(interfaceName);
    std::vector<Vxi11SettingRow> rows;
    for (const SettingDefinition& definition : kDefinitions) {
        Vxi11SettingRow row;
        row.name = definition.name;
        const auto stored = reader.Stored(definition.name);
        row.stored = stored.has_value();
        // The stored text is shown untrimmed; only a missing value shows the default.
        row.value = stored.value_or(definition.defaultValue);
        row.defaultValue = definition.defaultValue;
        row.accepted = definition.accepted;
        rows.push_back(std::move(row));
    }
    return rows;
}

bool ParseVxi11Address(std::string_view text, Vxi11Endpoint& endpoint, std::string& why) {
    if (!EqualsIgnoreCase(text.substr(0, 8), "vxi11://")) {
        why = "not a VXI-11 address";
        return false;
    }
    std::string_view rest = text.substr(8);
    const std::size_t slash = rest.find('/');
    std::string_view hostPort = rest.substr(0, slash);
    // Resets what the caller passed in, so port 0 and an empty device mean "not given". After a
    // later failure the endpoint may be partly filled; only a true result makes it usable.
    endpoint = {};
    if (slash != std::string_view::npos) {
        endpoint.device = TrimCopy(rest.substr(slash + 1));
        if (!IsVxi11DeviceName(endpoint.device)) {
            why = endpoint.device.empty() ? "the VXI-11 address has an empty device name after '/'"
                                          : "the device name \"" + endpoint.device +
                                                "\" holds characters other than letters, digits and , _ - .";
            return false;
        }
    }
    std::string_view port;
    if (!hostPort.empty() && hostPort.front() == '[') {
        // For "[::1]:1024" the bracket closes at 4, the host is the 3 characters from 1, "::1",
        // and the port starts at 6. After the bracket only the end of the text or a ':' may
        // follow.
        const std::size_t close = hostPort.find(']');
        if (close == std::string_view::npos || (close + 1 < hostPort.size() && hostPort[close + 1] != ':')) {
            why = "malformed VXI-11 address";
            return false;
        }
        endpoint.host = std::string(hostPort.substr(1, close - 1));
        if (close + 1 < hostPort.size()) port = hostPort.substr(close + 2);
        if (close + 1 < hostPort.size() && port.empty()) {
            why = "the VXI-11 address has ':' and no port";
            return false;
        }
    } else {
        const std::size_t colon = hostPort.find(':');
        endpoint.host = std::string(hostPort.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = hostPort.substr(colon + 1);
            // A second colon without brackets, as in "::1", could be part of an IPv6 address or
            // the start of a port, so it is refused and not guessed at.
            if (port.find(':') != std::string_view::npos) {
                why = "write an IPv6 host in brackets";
                return false;
            }
            if (port.empty()) {
                why = "the VXI-11 address has ':' and no port";
                return false;
            }
        }
    }
    if (endpoint.host.empty()) {
        why = "the VXI-11 address has no host";
        return false;
    }
    // The ':' is here for bracketed IPv6 hosts; an unbracketed host has already been cut at its
    // first colon.
    auto isHostChar = [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '_'; };
    if (!std::all_of(endpoint.host.begin(), endpoint.host.end(), isHostChar)) {
        why = "the host name holds characters a host name cannot have";
        return false;
    }
    if (!port.empty()) {
        // At most five digits and no sign, so std::stoi can neither throw nor overflow: the
        // largest value is 99999, which the range check then refuses. An explicit port 0 is
        // refused as well, since 0 in the endpoint means that the portmapper is to be asked.
        if (port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
            why = "the port is not a number";
            return false;
        }
        endpoint.port = std::stoi(std::string(port));
        if (endpoint.port < 1 || endpoint.port > 65535) {
            why = "the port is outside 1..65535";
            return false;
        }
    }
    return true;
}

}  // namespace ri1100
