// status [--watch]: one merged status poll of pump, column oven and autosampler. A value whose reply could
// not be read is shown as unknown, an error is never shown without saying what is known of it, and the
// exit status says what the poll found (kExitInstrumentError for an instrument in error,
// kExitCommunication for a reply that could not be read).
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "interfaces/InletSystemStatus.h"

class CRI1100VidevuvPump;

namespace ri1100::app {

// Adds "status" to the app.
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

// One status poll of the pump and the oven behind it (`oven`): what the replies did not carry stays unread,
// and the state found is logged when it changed. Ends the command (kExitCommunication) when the pump gives
// no answer at all.
StatusReading PollPump(CRI1100VidevuvPump& pump, bool oven);

// True when the pump's reply was read and reports an error; its text, never empty while one is reported.
bool ReportsError(StatusReading& reading);
std::string ErrorText(StatusReading& reading);

// The exit status for a reading: kExitCommunication when a reply could not be read, kExitInstrumentError
// when a module reports an error, else kExitOk.
int ReadingExitCode(StatusReading& reading, bool oven);

// The printed status (with the autosampler's line, when there is one); one line of the values (unknown ones
// said so); and that line prefixed by the wall-clock time.
std::string StatusText(StatusReading& reading, bool oven, const std::string& samplerLine);
std::string StatusValuesLine(StatusReading& reading, bool oven);
std::string StatusLiveLine(StatusReading& reading, bool oven);

}  // namespace ri1100::app
