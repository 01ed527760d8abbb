// status [--watch]: one merged status poll of pump, column oven and autosampler. A value whose reply could
// not be read is shown as unknown, an error is never shown without saying what is known of it, and the
// exit status says what the poll found (kExitInstrumentError for an instrument in error,
// kExitCommunication for a reply that could not be read).
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "interfaces/InletSystemStatus.h"

namespace ri1100::app {

// Replaces a "status" command added before (one without these guarantees) with this one.
void AddStatusCommand(CLI::App& app);

// A status record prepared for a poll: the values a reply sets are marked unread, so that what the reply
// did not carry can be told from what it did.
void MarkUnread(CInletSystemStatus& status);
bool WasRead(float value);

// What one poll of the pump (and the oven behind it) found.
struct StatusReading {
    CInletSystemStatus status;
    bool pumpReplyRead = false;  // the pump's reply carried its values
    bool ovenReplyRead = false;  // the oven's reply carried its temperatures (false without an oven)
};

// The exit status for a reading: kExitCommunication when a reply could not be read, kExitInstrumentError
// when a module reports an error, else kExitOk.
int ReadingExitCode(StatusReading& reading, bool oven);

// The printed status (with the autosampler's line, when there is one), and one live line prefixed by the
// wall-clock time.
std::string StatusText(StatusReading& reading, bool oven, const std::string& samplerLine);
std::string StatusLiveLine(StatusReading& reading, bool oven);

}  // namespace ri1100::app
