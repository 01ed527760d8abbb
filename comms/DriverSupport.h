// What every module driver does the same way: report a communication failure under its module's
// heading, add its not-ready text to the status record, read its settings field by field, and send a
// method download line that the module may refuse.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "comms/Comms.h"
#include "comms/Configuration.h"
#include "host/Exceptions.h"
#include "host/Platform.h"
#include "interfaces/InletSystemStatus.h"

namespace ri1100::comms {

// Runs one exchange of a driver with its module and returns its result. A communication failure leaves
// with its text replaced by CommsErrorText(moduleName, text), which also shows it to the operator once;
// every other exception, the user exception among them, passes unchanged.
template <typename F>
auto ReportedExchange(const char* moduleName, F&& exchange) {
    try {
        return exchange();
    } catch (CCommunicationsException* e) {
        e->SetText(CommsErrorText(moduleName, e->GetErrorMessage()));
        throw;
    }
}

// Adds a module's not-ready text to the record's: an empty record text becomes the module's, otherwise a
// non-empty module text goes after it on a line of its own.
RI1100_EXPORT void MergeNotReadyText(CInletSystemStatus& status, const std::string& text);

// The error part of a status read for a module whose error stays reported until it says NO_ERROR again:
// with NO_ERROR the last error is forgotten and the record's error flag is only normalised to 0 or 1;
// otherwise the flag is set and the record's error text is the module's newest "EE" event, or, when the
// module reported none since, the one it reported before.
RI1100_EXPORT void MergeErrorState(CInletSystemStatus& status, bool noError, CHP1100Comms& link, std::string& lastError,
                                   const char* moduleName);

// One driver setting in the settings store.
struct SettingField {
    enum class Use {
        ReadAndWritten,
        WrittenOnly,  // stored for the operator to see; the driver takes the value from elsewhere
    };
    // Below the configuration root, joined to it as it stands: "\\Communications\\TimeOut".
    const char* path;
    // The driver's field. Its value before the read is the default, kept when the store has no value
    // of the field's type.
    std::variant<std::string*, int*, unsigned*> target;
    Use use = Use::ReadAndWritten;
};

// Reads every field that is read, in table order, then writes every field back in table order, so that
// a first start stores every default.
RI1100_EXPORT void ReadSettings(std::span<const SettingField> fields);

// True for a reply in which the module refused the command: "RA " followed by a code other than "0000".
RI1100_EXPORT bool IsRefusedReply(std::string_view reply);

// Sends one line of a method download. 1 when the module took it. 0 when it did not answer, or when it
// refused the line: then the operator is shown the link's module heading, that the module refused the
// download, and the reply.
RI1100_EXPORT int SendDownloadLine(CHP1100Comms& link, const std::string& line);

}  // namespace ri1100::comms
