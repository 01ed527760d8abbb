// lc1100: plays the acquisition host for the HP 1100 library — identifies the modules, shows their
// status, downloads methods, runs the pump, keeps the tray, and serves the simulated stack over TCP.
#include <CLI/CLI.hpp>
#include <iostream>

#include "app/AppContext.h"
#include "app/BuiltInInstrument.h"
#include "app/ConfigCommands.h"
#include "app/DemoCommand.h"
#include "app/ModuleCommands.h"
#include "app/PumpCommands.h"
#include "app/RawCommands.h"
#include "app/SamplerCommands.h"
#include "app/SimulateCommand.h"
#include "app/TrayCommands.h"
#include "host/Exceptions.h"

namespace {

int RunCommand(int argc, char** argv) {
    CLI::App app{"lc1100 - HP 1100 LC control from the command line (built-in simulator unless configured)"};
    app.require_subcommand(1);
    ri1100::app::AddGlobalOptions(app);
    ri1100::app::AddModuleCommands(app);
    ri1100::app::AddConfigCommands(app);
    ri1100::app::AddSimulateCommand(app);
    ri1100::app::AddDemoCommand(app);
    AddTrayCommands(app);
    AddSamplerCommands(app);
    AddPumpCommands(app);
    ri1100::app::AddRawCommands(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::RuntimeError& error) {
        std::cerr << "error: " << error.what() << "\n";
        return error.get_exit_code();
    } catch (const CLI::Error& error) {
        return app.exit(error);
    } catch (CCommunicationsException* error) {
        std::cerr << "error: " << error->GetErrorMessage() << "\n";
        delete error;
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "error: " << error.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int status = RunCommand(argc, argv);
    // Whatever the command's outcome, the built-in instrument keeps the state it was left in.
    if (!ri1100::app::SaveBuiltInInstrument() && status == 0) return 1;
    return status;
}
