/*
 * Lists the modules of the connected instrument and passes single raw command lines to one of
 * them. Both commands start the host and connect before they do anything else, and the product
 * number lookups share one table of module kinds. A sent line is logged, its reply and events are
 * printed, and only then is the outcome turned into an exit status, so the user sees what the
 * module answered even when the command fails.
 */
#include "app/ModuleCommands.h"

#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "app/AppContext.h"
#include "app/ExitCodes.h"
#include "comms/Comms.h"
#include "comms/DriverSupport.h"
#include "comms/ModuleKinds.h"
#include "comms/ModuleText.h"
#include "host/Exceptions.h"
#include "host/Log.h"

namespace ri1100::app {

namespace {

void ListModules() {
    StartHost();
    ConnectInstrument();
    CSocketControl& control = ControlConnection();
    if (control.m_ModuleCount < 1) {
        std::cout << "No modules reported.\n";
        return;
    }
    std::cout << std::left << std::setw(4) << "#" << std::setw(10) << "product" << std::setw(13) << "driver"
              << "kind\n";
    for (int index = 0; index < control.m_ModuleCount; ++index) {
        std::string product;
        std::string info;
        control.GetModule(product, info, index);
        // Null for a product number the table does not know; such a module is still listed, with
        // "-" as its driver.
        const comms::ModuleKind* kind = comms::FindModuleKind(product);
        std::cout << std::left << std::setw(4) << index + 1 << std::setw(10) << product << std::setw(13)
                  << (kind ? kind->moduleType : "-") << (kind ? kind->description : "unknown module");
        if (!info.empty()) std::cout << "  (" << info << ")";
        std::cout << "\n";
    }
}

// An error event: "EE" then the error's number.
bool IsErrorEvent(const std::string& event) { return event.rfind("EE", 0) == 0; }

// Prints the reply and the events that came with it; the exit status says whether the module took the
// command: no reply is a communication failure, a refusal ("RA" with a code other than 0000) or an error
// event an instrument error.
void SendOne(const std::string& moduleType, const std::string& command) {
    StartHost();
    ConnectInstrument();
    CHP1100Comms link(moduleType.c_str());
    std::string reply;
    std::vector<std::string> errors;
    try {
        link.CheckInitialised();
        // Logged before the line goes out, so the logbook holds the attempt even when SendCommand
        // throws.
        LogEntry(LogKind::Action, "send " + moduleType + " " + EscapeBytes(command));
        reply = link.SendCommand(command);
        std::cout << (reply.empty() ? std::string("(no reply)") : EscapeBytes(reply)) << "\n";
        // Reads until an empty event says there are no more. Errors are collected and not thrown
        // here, so that the events behind the first error are printed too.
        for (std::string event = link.ReadEvent(); !event.empty(); event = link.ReadEvent()) {
            std::cout << "event: " << EscapeBytes(event) << "\n";
            if (IsErrorEvent(event)) errors.push_back(event);
        }
    } catch (CCommunicationsException* e) {
        // The exception arrives as a pointer that this handler must delete. The unique_ptr does so
        // when FailWith throws out of the block, after the message has been copied from it.
        std::unique_ptr<CCommunicationsException> owned(e);
        FailWith(kExitCommunication, moduleType + ": " + e->GetErrorMessage());
    }
    // The outcomes are tested in a fixed order: no reply first, then a refusal, then error events.
    // A refused command that also raised an error event is therefore reported as refused.
    if (reply.empty())
        FailWith(kExitCommunication, moduleType + ": no reply within the time-out (" +
                                         std::to_string(kInstrumentTimeoutMs / 1000) +
                                         " s), or the line was not written (see the warning above, if any)");
    // Comes before the refusal test, which throws, so that the text of each error is shown and
    // logged in either case. An event without a known text is logged as its escaped bytes.
    for (const std::string& event : errors) {
        const std::string text = ModuleErrorText(moduleType, event);
        if (!text.empty()) std::cerr << text << (text.back() == '\n' ? "" : "\n");
        LogEntry(LogKind::Error, moduleType + ": " + (text.empty() ? EscapeBytes(event) : text));
    }
    if (ri1100::comms::IsRefusedReply(reply))
        FailWith(kExitInstrumentError, moduleType + " refused the command: " + EscapeBytes(reply));
    // Names the first error only; the loop above has logged them all.
    if (!errors.empty())
        FailWith(kExitInstrumentError, moduleType + " reported an error: " + EscapeBytes(errors.front()));
}

}  // namespace

std::string ModuleKind(const std::string& productNumber) {
    const comms::ModuleKind* kind = comms::FindModuleKind(productNumber);
    return kind ? kind->description : "unknown module";
}

// The empty string stands for an unknown product number, so callers can test for it without a null
// check.
std::string ModuleTypeOf(const std::string& productNumber) {
    const comms::ModuleKind* kind = comms::FindModuleKind(productNumber);
    return kind ? kind->moduleType : "";
}

void AddModuleCommands(CLI::App& app) {
    auto* modules = app.add_subcommand("modules", "Connect to the instrument and list its modules");
    modules->callback(ListModules);

    auto* send = app.add_subcommand("send", "Send one raw command line to a module and print the reply");
    // Static because the parser keeps references to these variables and the callback, which
    // captures nothing, reads them after this function has returned.
    static std::string moduleType;
    static std::string command;
    send->add_option("MODULE", moduleType, "PUMP, AUTOSAMPLER, OVEN, UVDETECTOR or PDADETECTOR")
        ->required()
        ->check(CLI::IsMember({"PUMP", "AUTOSAMPLER", "OVEN", "UVDETECTOR", "PDADETECTOR"}));
    send->add_option("COMMAND", command, "Command line, e.g. \"ACT:PUMP?!\"")->required();
    send->callback([] {
        std::string line = command;
        // Adds the closing "!" only when it is missing: ACT:PUMP? becomes ACT:PUMP?!, while
        // ACT:PUMP?! stays as it is.
        if (line.empty() || line.back() != '!') line += '!';
        SendOne(moduleType, line);
    });
}

}  // namespace ri1100::app
