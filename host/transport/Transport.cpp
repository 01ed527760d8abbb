// Making a transport from an instrument address.
#include "host/transport/Transport.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string_view>

#include "host/Exceptions.h"
#include "host/Registry.h"
#include "host/Text.h"
#include "host/transport/TcpTransport.h"
#include "host/transport/Vxi11Settings.h"
#include "host/transport/Vxi11Transport.h"

namespace ri1100 {
namespace {

// Turns an instrument address into a transport. MakeTransport trims the text and tries the direct
// forms first; only when none matches does it split the text at a comma, look up the interface's
// gateway setting and run that setting through the same matcher. Refuse throws, so the code after
// each check relies on the check having passed. The simulator comes from a factory in a slot
// shared by the whole process, which has to be registered before a simulator address is made.
constexpr const char* kGatewaySetting = "Inlets\\InletKernel\\RI1100Videvuv\\Gateways\\";
constexpr const char* kAcceptedForms =
    "accepted forms are \"sim\", \"tcp://HOST:PORT\", \"vxi11://HOST[:PORT]/DEVICE\" and \"<interface>,<address>\" "
    "such as \"hpib7,22\"";

// The mutex guards the factory, since registering one and making a simulator may happen on
// different threads.
struct SimulatorSlot {
    std::mutex mutex;
    TransportFactory factory;
};

// A local static is built on first use, so a registration made during another file's static
// initialisation still finds a constructed slot.
SimulatorSlot& Simulator() {
    static SimulatorSlot slot;
    return slot;
}

[[noreturn]] void Refuse(const std::string& address, const std::string& why) {
    ThrowCCommunicationsException(kTransportFailure,
                                  "Instrument address \"" + address + "\": " + why + "; " + kAcceptedForms + ".");
}

std::unique_ptr<Transport> MakeSimulator(const std::string& address) {
    TransportFactory factory;
    {
        SimulatorSlot& slot = Simulator();
        std::lock_guard lock(slot.mutex);
        // The factory is copied under the lock and called after its release, so a slow factory
        // holds nobody up and one that registers another factory does not deadlock.
        factory = slot.factory;
    }
    if (!factory) Refuse(address, "the built-in simulator is not available in this program");
    return factory();
}

// "tcp://HOST:PORT" or "tcp://[IPv6]:PORT".
std::unique_ptr<Transport> MakeTcp(const std::string& address, const std::string& text, int timeoutMs) {
    // MakeDirect has already matched the six characters of the scheme, in either case.
    std::string rest = text.substr(6);
    std::string host;
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        // For "[::1]:5025" the bracket closes at index 4 and the colon stands at 5, giving host
        // "::1" and port "5025"; "[::1]" alone ends too early and is refused.
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            Refuse(address, "malformed TCP address");
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        // Splitting at the last colon leaves any other colon in the host, which shows an IPv6
        // address written without brackets.
        auto colon = rest.rfind(':');
        if (colon == std::string::npos) Refuse(address, "the TCP address has no port");
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (host.find(':') != std::string::npos) Refuse(address, "write an IPv6 host in brackets");
    }
    if (host.empty()) Refuse(address, "the TCP address has no host");
    auto isHostChar = [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '_'; };
    if (!std::all_of(host.begin(), host.end(), isHostChar))
        Refuse(address, "the host name holds characters a host name cannot have");
    // At most five characters, all digits, keeps std::stoi below from throwing or overflowing: the
    // largest value it can see is 99999.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
        Refuse(address, "the port is not a number");
    int number = std::stoi(port);
    if (number < 1 || number > 65535) Refuse(address, "the port is outside 1..65535");
    return std::make_unique<TcpTransport>(host, number, timeoutMs);
}

// "vxi11://HOST[:PORT]/DEVICE"; from a gateway setting (instrument: the instrument address, "hpib7,22") also
// "vxi11://HOST[:PORT]", the device then made from the interface's Device Template.
std::unique_ptr<Transport> MakeVxi11(const std::string& address, const std::string& text, int timeoutMs,
                                     const std::string* instrument) {
    Vxi11Endpoint endpoint;
    std::string why;
    if (!ParseVxi11Address(text, endpoint, why)) Refuse(address, why);
    std::string interfaceName;
    if (instrument != nullptr) {
        interfaceName = TrimCopy(std::string_view(*instrument).substr(0, instrument->find(',')));
    } else if (endpoint.device.empty()) {
        Refuse(address, "the VXI-11 address names no device (\"vxi11://HOST[:PORT]/DEVICE\")");
    } else {
        // "hpib7,22" gives "hpib7"; without a comma find returns npos and the whole device name is
        // taken.
        interfaceName = endpoint.device.substr(0, endpoint.device.find(','));
    }
    Vxi11Settings settings = ReadVxi11Settings(interfaceName);
    // An empty device gets this far only with an instrument, as the branch above refuses it
    // otherwise, so the pointer can be dereferenced here.
    if (endpoint.device.empty()) {
        endpoint.device = ExpandDeviceTemplate(settings.deviceTemplate, *instrument);
        if (!IsVxi11DeviceName(endpoint.device))
            Refuse(address, "the device template \"" + settings.deviceTemplate + "\" gives \"" + endpoint.device +
                                "\", which is not a device name");
    }
    return std::make_unique<Vxi11Transport>(std::move(endpoint), std::move(settings), timeoutMs);
}

// Null means only that the text has none of the known forms; a recognised form with a mistake in
// it throws instead. The substr calls are fine on shorter text, since they stop at its end.
std::unique_ptr<Transport> MakeDirect(const std::string& address, const std::string& text, int timeoutMs,
                                      const std::string* instrument = nullptr) {
    if (EqualsIgnoreCase(text, "sim")) return MakeSimulator(address);
    if (EqualsIgnoreCase(std::string_view(text).substr(0, 6), "tcp://")) return MakeTcp(address, text, timeoutMs);
    if (EqualsIgnoreCase(std::string_view(text).substr(0, 8), "vxi11://"))
        return MakeVxi11(address, text, timeoutMs, instrument);
    return nullptr;
}

}  // namespace

void RegisterSimulatorTransport(TransportFactory factory) {
    SimulatorSlot& slot = Simulator();
    std::lock_guard lock(slot.mutex);
    slot.factory = std::move(factory);
}

std::unique_ptr<Transport> MakeTransport(const std::string& address) { return MakeTransport(address, 30000); }

std::unique_ptr<Transport> MakeTransport(const std::string& address, int timeoutMs) {
    std::string text = TrimCopy(address);
    if (text.empty()) Refuse(address, "the address is empty");
    // This must come before the search for a comma, because a VXI-11 device such as "hpib7,22"
    // holds one too.
    if (auto transport = MakeDirect(address, text, timeoutMs)) return transport;
    auto comma = text.find(',');
    if (comma == std::string::npos) Refuse(address, "unknown address form");
    std::string interface = TrimCopy(std::string_view(text).substr(0, comma));
    // The name becomes the last part of the setting's path, where a backslash would lead to a
    // different key.
    auto isNameChar = [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; };
    if (interface.empty() || !std::all_of(interface.begin(), interface.end(), isNameChar))
        Refuse(address, "the interface name before ',' must be letters, digits, '_' or '-'");
    std::string gateway = "sim";
    ReadRegistryPath(kGatewaySetting + interface, gateway);
    std::string resolved = TrimCopy(gateway);
    // The setting names a transport directly; it cannot point at another interface.
    const std::string instrument = interface + "," + TrimCopy(std::string_view(text).substr(comma + 1));
    // The extended address makes any refusal name both what the caller wrote and the setting that
    // was followed.
    auto transport = MakeDirect(address + " (gateway setting of " + interface + ": \"" + resolved + "\")", resolved,
                                timeoutMs, &instrument);
    if (!transport)
        Refuse(address, "the gateway setting \"" + std::string(kGatewaySetting) + interface + "\" holds \"" + gateway +
                            "\", which is none of \"sim\", \"tcp://HOST:PORT\" and \"vxi11://HOST[:PORT][/DEVICE]\"");
    return transport;
}

}  // namespace ri1100
