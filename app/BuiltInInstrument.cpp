#include "app/BuiltInInstrument.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "comms/Configuration.h"
#include "host/DataDirectory.h"
#include "host/Exceptions.h"
#include "host/FileWrite.h"
#include "host/Log.h"
#include "host/Operator.h"
#include "host/Registry.h"
#include "host/transport/Transport.h"
#include "sim/InProcessTransport.h"
#include "sim/Stack.h"
#include "sim/models/ModelTable.h"

namespace ri1100::app {

namespace {

// First line of the state file, then the time it was written, then the stack's own text.
constexpr const char* kHeader = "# lc1100 built-in simulator state";
constexpr const char* kSavedAtKey = "saved_at_unix_ms = ";

struct Lasting {
    bool fresh = false;
    bool used = false;      // this run connected to the built-in stack: its state is saved at the end
    bool keepFile = false;  // a state that could not be restored could not be moved aside either: keep it
    std::unique_ptr<FileLock> lock;
};

Lasting& State() {
    static Lasting lasting;
    return lasting;
}

// The product numbers, comma-separated, of the modules the built-in stack is made of.
constexpr const char* kModulesSetting = "Inlets\\InletKernel\\RI1100Videvuv\\Simulator\\Modules";

std::int64_t UnixMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

[[noreturn]] void Refuse(const std::string& why) {
    ThrowCCommunicationsException(kTransportFailure, "Built-in simulator: " + why);
}

// Takes the built-in instrument for this process, or says which process has it.
void Lock() {
    Lasting& lasting = State();
    if (lasting.lock) return;
    std::string holder;
    std::string error;
    lasting.lock = FileLock::TryTake(DataSubdirectory("simulator") + "/lock", holder, error);
    if (lasting.lock) return;
    if (holder.empty()) Refuse(error + ".");
    Refuse("in use by another run of lc1100 (process " + holder +
           "). Wait for it to end, or serve one simulated stack to several programs with 'lc1100 simulate' and "
           "--address tcp://127.0.0.1:5025.");
}

// A name beside the state file that no earlier state moved aside has taken: "<path>.<why>-<unix seconds>".
std::string AsideName(const std::string& path, const std::string& why) {
    const std::string stem = path + "." + why + "-" + std::to_string(UnixMs() / 1000);
    std::string name = stem;
    std::error_code ignored;
    for (int n = 2; std::filesystem::exists(name, ignored); ++n) name = stem + "-" + std::to_string(n);
    return name;
}

// Reads the time the state was saved from its second line; empty problem when it is one.
std::string SavedAt(const std::string& number, std::int64_t& savedAt) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(number.c_str(), &end, 10);
    if (number.empty() || end == nullptr || *end != '\0' || errno == ERANGE || value < 0)
        return "line 2: \"" + number + "\" is not a time";
    savedAt = value;
    return {};
}

std::string Joined(const std::vector<std::string>& products) {
    std::string text;
    for (const std::string& product : products) text += (text.empty() ? "" : ",") + product;
    return text;
}

std::vector<std::string> ProductsOf(const std::vector<ModuleIdentity>& modules) {
    std::vector<std::string> products;
    for (const ModuleIdentity& module : modules) products.push_back(module.productNumber);
    return products;
}

// The modules the setting lists, in its order, each with the identity the default stack gives it, else a
// serial number of its place in the stack. The default list is written when the setting is not there yet.
std::vector<ModuleIdentity> ConfiguredModules() {
    const std::vector<ModuleIdentity> defaults = sim::Stack::DefaultModules();
    std::string text;
    if (!ReadRegistryPath(kModulesSetting, text)) {
        WriteRegistryPath(kModulesSetting, Joined(ProductsOf(defaults)));
        return defaults;
    }
    std::vector<ModuleIdentity> modules;
    std::stringstream list(text);
    for (std::string product; std::getline(list, product, ',');) {
        product.erase(0, product.find_first_not_of(" \t"));
        product.erase(product.find_last_not_of(" \t") + 1);
        if (product.empty()) continue;
        const sim::ModelEntry* model = sim::FindModel(product);
        if (model == nullptr)
            Refuse("the setting " + std::string(kModulesSetting) + " names \"" + product +
                   "\", a module the simulator has no model of (known: " + sim::KnownProductPrefixes() + ")");
        const auto known = std::find_if(defaults.begin(), defaults.end(),
                                        [&](const ModuleIdentity& module) { return module.productNumber == product; });
        const std::string serial = "DE1" + std::string(7 - std::to_string(modules.size() + 1).size(), '0') +
                                   std::to_string(modules.size() + 1);
        modules.push_back(known != defaults.end()
                              ? *known
                              : ModuleIdentity{product, serial + " A.06.10 " + std::string(model->description)});
    }
    if (modules.empty()) Refuse("the setting " + std::string(kModulesSetting) + " names no module");
    return modules;
}

// The product numbers of the modules a saved state holds ("modules = 2", "0.product = G1311A", ...), in their
// order; empty when it does not hold them all.
std::vector<std::string> SavedProducts(const std::string& state) {
    std::vector<std::string> products;
    std::string count;
    std::istringstream lines(state);
    for (std::string line; std::getline(lines, line);) {
        const std::string key = std::to_string(products.size()) + ".product = ";
        if (line.compare(0, key.size(), key) == 0) products.push_back(line.substr(key.size()));
        if (line.rfind("modules = ", 0) == 0) count = line.substr(std::strlen("modules = "));
    }
    if (count != std::to_string(products.size())) return {};
    return products;
}

// What this data directory notes about what it put into the instrument (key below the configuration root,
// value): the bed and the tray lines that `tray define` or an injection last sent to the autosampler. An
// instrument that starts new holds none of it.
constexpr const char* kInstrumentHeldValues[][2] = {
    {"\\Autosampler", "Defined Bed"},
    {"\\Autosampler", "Defined Tray"},
};

void ForgetWhatTheInstrumentHeld() {
    for (const auto& [key, name] : kInstrumentHeldValues)
        Settings().DeleteValue(HKEY_LOCAL_MACHINE, ConfigurationRoot() + key, name);
}

// A product number as a part of a file name.
std::string FileWord(const std::string& product) {
    std::string word = product;
    for (char& c : word)
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
    return word;
}

// A saved state of another module list is of another instrument: it is moved aside under a name that says
// whose it is ("state.txt.modules-G1311A,G1316A-<time>"), so that nothing of it is lost, and the stack starts
// new.
void SetAsideAnotherInstrument(const std::string& path, const std::vector<std::string>& saved,
                               const std::vector<std::string>& configured) {
    std::vector<std::string> words;
    for (const std::string& product : saved) words.push_back(FileWord(product));
    const std::string aside = AsideName(path, "modules-" + Joined(words));
    const std::string what = "The built-in simulator's modules are now " + Joined(configured) + " (setting " +
                             kModulesSetting + "), its saved state is of " + Joined(saved) +
                             ": it starts as a new instrument";
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
        // Never overwrite the other instrument's state: this run's state is not saved.
        State().keepFile = true;
        SendMessageBox(what + ". That state could not be moved aside (" + std::strerror(errno) +
                           "), so this run's state is not saved and " + path + " is kept.",
                       MB_ICONEXCLAMATION);
        return;
    }
    SendMessageBox(what + "; that state was moved to " + aside + ".", MB_OK);
}

// Restores the saved state into the stack; false when the stack starts new. A state that cannot be restored
// is kept aside, never lost, and so is one of another module list.
bool Restore(sim::Stack& stack) {
    const std::string path = BuiltInStatePath();
    std::error_code missing;
    if (!std::filesystem::exists(path, missing)) return false;
    std::string problem;
    std::string text;
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    if (in) buffer << in.rdbuf();
    if (!in || in.bad()) problem = std::string("it cannot be read: ") + std::strerror(errno);
    text = buffer.str();
    in.close();

    std::size_t body = 0;
    std::int64_t savedAt = 0;
    const std::size_t headerEnd = text.find('\n');
    const std::size_t savedEnd = headerEnd == std::string::npos ? headerEnd : text.find('\n', headerEnd + 1);
    const bool headed = headerEnd != std::string::npos && text.compare(0, headerEnd, kHeader) == 0 &&
                        savedEnd != std::string::npos &&
                        text.compare(headerEnd + 1, std::strlen(kSavedAtKey), kSavedAtKey) == 0;
    if (problem.empty() && !headed) {
        problem = "it does not begin with the lines \"" + std::string(kHeader) + "\" and \"" + kSavedAtKey + "...\"";
    } else if (problem.empty()) {
        const std::string number =
            text.substr(headerEnd + 1 + std::strlen(kSavedAtKey), savedEnd - headerEnd - 1 - std::strlen(kSavedAtKey));
        problem = SavedAt(number, savedAt);
        body = savedEnd + 1;
    }
    if (problem.empty()) {
        const std::vector<std::string> saved = SavedProducts(text.substr(body));
        const std::vector<std::string> configured = ProductsOf(stack.ListModules());
        if (!saved.empty() && saved != configured) {
            SetAsideAnotherInstrument(path, saved, configured);
            return false;
        }
    }
    if (problem.empty()) {
        // A clock set back gives no negative time; a state from the future is taken as just saved.
        const std::int64_t elapsed = std::max<std::int64_t>(0, UnixMs() - savedAt);
        try {
            stack.RestoreState(text.substr(body), elapsed);
            LogInfo("Built-in simulator: state restored from " + path + ", " + std::to_string(elapsed / 1000) +
                    " s after it was saved");
            return true;
        } catch (const std::exception& error) {
            problem = error.what();
        }
    }
    const std::string aside = AsideName(path, "damaged");
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
        // Never overwrite what could not be read: this run's state is not saved.
        State().keepFile = true;
        SendMessageBox("The saved state of the built-in simulator could not be restored (" + problem +
                           ") nor moved aside (" + std::strerror(errno) +
                           "); the simulator starts as a new instrument and this run's state is not saved, so "
                           "that " +
                           path + " is kept.",
                       MB_ICONEXCLAMATION);
        return false;
    }
    SendMessageBox("The saved state of the built-in simulator could not be restored (" + problem +
                       "); it was moved to " + aside + " and the simulator starts as a new instrument.",
                   MB_ICONEXCLAMATION);
    return false;
}

std::unique_ptr<Transport> Connect() {
    Lasting& lasting = State();
    sim::Stack& stack = sim::BuiltInStack();
    if (!lasting.used) {
        Lock();
        const std::vector<ModuleIdentity> modules = ConfiguredModules();
        if (ProductsOf(stack.ListModules()) != ProductsOf(modules)) stack.Reset(modules);
        // However it starts new (--fresh, no saved state, one that could not be restored, one of another
        // module list), the instrument holds nothing this data directory put into it before.
        if (lasting.fresh || !Restore(stack)) ForgetWhatTheInstrumentHeld();
        lasting.used = true;
        // With the link trace on, what the simulated modules refuse is in the logbook beside the lines.
        stack.SetRefusalObserver([](const sim::StackRefusal& refused) {
            if (!LinkTraceEnabled()) return;
            LogInfo("Simulated " + refused.productNumber + " refused on " + refused.refusal.unit + ": " +
                    EscapeBytes(refused.refusal.line) + " (" + refused.refusal.reason + ")");
        });
    }
    return std::make_unique<sim::InProcessTransport>(stack);
}

}  // namespace

std::string BuiltInStatePath() { return DataSubdirectory("simulator") + "/state.txt"; }

std::string BuiltInInstrumentHolder() {
    if (State().lock) return {};
    std::string error;
    // Only asked: a process starting to use the instrument is never refused because of the question.
    return FileLock::Holder(DataSubdirectory("simulator") + "/lock", error);
}

void UseLastingBuiltInInstrument(bool fresh) {
    State().fresh = fresh;
    RegisterSimulatorTransport(Connect);
}

bool SaveBuiltInInstrument() {
    Lasting& lasting = State();
    if (!lasting.used || lasting.keepFile) return true;
    std::string text = std::string(kHeader) + "\n" + kSavedAtKey + std::to_string(UnixMs()) + "\n";
    std::string error;
    try {
        text += sim::BuiltInStack().SaveState();
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error.empty() && WriteFileAtomically(BuiltInStatePath(), text, error)) return true;
    SendMessageBox("The built-in simulator's state could not be saved to " + BuiltInStatePath() + ": " + error +
                       ". The next run of lc1100 starts from the state saved before.",
                   MB_ICONEXCLAMATION);
    return false;
}

}  // namespace ri1100::app
