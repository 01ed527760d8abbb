// lc1100: plays the acquisition host for the HP 1100 library — identifies the modules, shows their
// status, downloads methods, runs the pump, keeps the tray, and serves the simulated stack over TCP.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/AppContext.h"
#include "app/BuiltInInstrument.h"
#include "app/CommandLine.h"
#include "app/ConfigCommands.h"
#include "app/DemoCommand.h"
#include "app/DetectorCommands.h"
#include "app/ExitCodes.h"
#include "app/Interrupt.h"
#include "app/LogCommand.h"
#include "app/MethodCheck.h"
#include "app/ModuleCommands.h"
#include "app/PumpCommands.h"
#include "app/RawCommands.h"
#include "app/SamplerCommands.h"
#include "app/SimulateCommand.h"
#include "app/StatusCommand.h"
#include "app/StopCommand.h"
#include "app/TrayCommands.h"
#include "app/batch/RunCommand.h"
#include "host/Exceptions.h"
#include "host/Log.h"

#ifndef RI1100_VERSION
#define RI1100_VERSION "unknown"
#endif

namespace {

using namespace ri1100::app;

constexpr const char* kExitCodesFooter =
    "Exit status: 0 done; 1 failed (bad input: a method file, a setting, a file, the data directory); 2 the\n"
    "instrument reported an error; 3 communication failure (no connection, no reply, an unreadable reply);\n"
    "64 wrong command line; 130 interrupted (Ctrl-C); 141 standard output closed; 143 terminated.\n"
    "Every command and its outcome is in the logbook: lc1100 log";

// The error's text on stderr, unless the operator was just shown the same text as a message.
void PrintError(const std::string& message) {
    if (!AlreadyShown(message)) std::cerr << "error: " << message << "\n";
}

struct Outcome {
    int status = kExitOk;
    std::string message;
};

Outcome RunCommand(int argc, char** argv) {
    CLI::App app{"lc1100 - HP 1100 LC control from the command line (built-in simulator unless configured)"};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("lc1100 ") + RI1100_VERSION);
    app.footer(kExitCodesFooter);
    AddGlobalOptions(app);
    AddModuleCommands(app);
    AddConfigCommands(app);
    AddSimulateCommand(app);
    AddDemoCommand(app);
    AddTrayCommands(app);
    AddSamplerCommands(app);
    AddPumpCommands(app);
    AddStatusCommand(app);
    AddMethodCheckCommand(app);
    AddStopCommand(app);
    AddRunCommand(app);
    AddRawCommands(app);
    AddDetectorCommands(app);
    AddLogCommand(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::RuntimeError& error) {
        // A reader that went away is told nothing more.
        if (error.get_exit_code() != kExitOutputClosed) PrintError(error.what());
        return {error.get_exit_code(), error.what()};
    } catch (const CLI::CallForHelp& help) {
        return {app.exit(help), ""};
    } catch (const CLI::CallForAllHelp& help) {
        return {app.exit(help), ""};
    } catch (const CLI::CallForVersion& version) {
        return {app.exit(version), ""};
    } catch (const CLI::ParseError& error) {
        const std::string message = UsageProblem(app, argc, argv, error);
        std::cerr << "error: " << message << "\n";
        return {kExitUsage, message};
    } catch (CCommunicationsException* error) {
        std::unique_ptr<CCommunicationsException> owned(error);
        const std::string message = error->GetErrorMessage();
        PrintError(message);
        return {kExitCommunication, message};
    } catch (const std::exception& error) {
        PrintError(error.what());
        return {kExitFailure, error.what()};
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    SetUpOutput();
    SetCommandLine(std::vector<std::string>(argv, argv + argc));
    Outcome outcome = RunCommand(argc, argv);
    // Whatever the command's outcome, the built-in instrument keeps the state it was left in.
    if (!SaveBuiltInInstrument() && outcome.status == kExitOk)
        outcome = {kExitFailure, "the simulator state was not saved"};
    // A signal that came after the command's last look at it (its run ended by itself at the same moment, or
    // while the state was saved) still ends the program with its status.
    if (const int signal = EndOfProgramSignal(); signal != 0 && outcome.status != InterruptExitStatus(signal)) {
        outcome = {InterruptExitStatus(signal), "interrupted by " + InterruptName(signal) + " as the command ended" +
                                                    (outcome.message.empty() ? "" : " (" + outcome.message + ")")};
        PrintError(outcome.message);
    }
    if (OutputClosed() && outcome.status == kExitOk) outcome = {kExitOutputClosed, "standard output was closed"};
    if (HostStarted()) {
        std::string end = "exit " + std::to_string(outcome.status) + " (" + ExitCodeName(outcome.status) + ")";
        if (!outcome.message.empty()) end += ": " + outcome.message;
        if (outcome.status == kExitOk)
            ri1100::LogEntry(ri1100::LogKind::End, end);
        else
            ri1100::LogToLogbook(ri1100::LogLevel::Error, "end: " + end);
    }
    return outcome.status;
}
