/*
 * Shared driver steps that carry module replies and stored settings into driver state and operator
 * texts. Settings pass through two visitors, one for each direction, chosen by the pointer type a
 * field's variant holds. Error and refusal texts are picked by module name from the tables in
 * ModuleKinds and ModuleText. Nothing is kept here between calls: the last error text belongs to
 * the caller, who must pass the same string on each status read.
 */
#include "comms/DriverSupport.h"

#include <algorithm>

#include "comms/ModuleKinds.h"
#include "comms/ModuleText.h"
#include "host/Operator.h"
#include "host/Registry.h"

namespace ri1100::comms {

namespace {

struct FieldReader {
    std::string path;
    void operator()(std::string* value) const { ReadRegistryPath(path, *value, HKEY_LOCAL_MACHINE); }
    void operator()(int* value) const { ReadRegistryPath(path, *value, HKEY_LOCAL_MACHINE); }
    void operator()(unsigned* value) const {
        // Stored as a 32-bit integer, as the signed fields are.
        int stored = static_cast<int>(*value);
        // The field is assigned only when the read reports success, so otherwise it keeps its
        // default.
        if (ReadRegistryPath(path, stored, HKEY_LOCAL_MACHINE)) *value = static_cast<unsigned>(stored);
    }
};

struct FieldWriter {
    std::string path;
    void operator()(std::string* value) const { WriteRegistryPath(path, *value, HKEY_LOCAL_MACHINE); }
    void operator()(int* value) const { WriteRegistryPath(path, *value, HKEY_LOCAL_MACHINE); }
    void operator()(unsigned* value) const { WriteRegistryPath(path, static_cast<int>(*value), HKEY_LOCAL_MACHINE); }
};

}  // namespace

void MergeNotReadyText(CInletSystemStatus& status, const std::string& text) {
    const std::string info = status.GetNotReadyInfo();
    if (info.empty())
        status.SetNotReadyInfo(text);
    else if (!text.empty())
        status.SetNotReadyInfo(info + "\n" + text);
}

void ReadSettings(std::span<const SettingField> fields) {
    for (const SettingField& field : fields) {
        if (field.use == SettingField::Use::WrittenOnly) continue;
        std::visit(FieldReader{ConfigurationRoot() + field.path}, field.target);
    }
    // This pass does not look at use, so WrittenOnly fields are stored too.
    for (const SettingField& field : fields) std::visit(FieldWriter{ConfigurationRoot() + field.path}, field.target);
}

// The prefix test runs first, so substr never starts past the end. "RA 0012" is refused, "RA 0000"
// is not, and a bare "RA " has an empty code and counts as refused.
bool IsRefusedReply(std::string_view reply) {
    // "RA " then a four-digit code; "0000" is the only code that says the command was taken.
    return reply.starts_with("RA ") && reply.substr(3, 4) != "0000";
}

void MergeErrorState(CInletSystemStatus& status, bool noError, CHP1100Comms& link, std::string& lastError,
                     const char* moduleName) {
    if (noError) {
        lastError.clear();
        status.GetError() = status.GetError() != 0 ? 1 : 0;
        return;
    }
    status.GetError() = 1;
    const std::string event = link.GetErrorEvent();
    // An empty event must not overwrite the stored one, or the text would vanish while the error
    // lasts.
    if (!event.empty()) lastError = event;
    status.SetErrorInfo(ModuleErrorText(moduleName, lastError));
}

int SendDownloadLine(CHP1100Comms& link, const std::string& line) {
    std::string reply = link.SendCommand(line);
    // No answer ends here without a message box; only a refusal is shown.
    if (reply.empty()) return 0;
    // A split line is refused when any of its parts was.
    const auto& parts = link.PartReplies();
    const auto refused =
        std::find_if(parts.begin(), parts.end(), [](const std::string& part) { return IsRefusedReply(part); });
    if (refused == parts.end()) return 1;
    // The operator sees the first refused part, not the reply SendCommand returned.
    reply = *refused;
    const ModuleType* type = FindModuleType(link.ModuleTypeName());
    SendMessageBox(std::string(type != nullptr ? type->commsHeading : "") +
                       "The module refused the method download.\nReply: " + reply,
                   MB_ICONEXCLAMATION);
    return 0;
}

}  // namespace ri1100::comms
