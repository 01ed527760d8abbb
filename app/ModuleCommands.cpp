#include "app/ModuleCommands.h"

#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>

#include "app/AppContext.h"
#include "comms/Comms.h"
#include "comms/ModuleKinds.h"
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
        const comms::ModuleKind* kind = comms::FindModuleKind(product);
        std::cout << std::left << std::setw(4) << index + 1 << std::setw(10) << product << std::setw(13)
                  << (kind ? kind->moduleType : "-") << (kind ? kind->description : "unknown module");
        if (!info.empty()) std::cout << "  (" << info << ")";
        std::cout << "\n";
    }
}

void SendOne(const std::string& moduleType, const std::string& command) {
    StartHost();
    ConnectInstrument();
    CHP1100Comms link(moduleType.c_str());
    try {
        link.CheckInitialised();
        const std::string reply = link.SendCommand(command);
        std::cout << (reply.empty() ? std::string("(no reply)") : EscapeBytes(reply)) << "\n";
        for (std::string event = link.ReadEvent(); !event.empty(); event = link.ReadEvent()) {
            std::cout << "event: " << EscapeBytes(event) << "\n";
        }
    } catch (CCommunicationsException* e) {
        std::unique_ptr<CCommunicationsException> owned(e);
        throw CLI::RuntimeError(moduleType + ": " + e->GetErrorMessage(), 2);
    }
}

}  // namespace

std::string ModuleKind(const std::string& productNumber) {
    const comms::ModuleKind* kind = comms::FindModuleKind(productNumber);
    return kind ? kind->description : "unknown module";
}

std::string ModuleTypeOf(const std::string& productNumber) {
    const comms::ModuleKind* kind = comms::FindModuleKind(productNumber);
    return kind ? kind->moduleType : "";
}

void AddModuleCommands(CLI::App& app) {
    auto* modules = app.add_subcommand("modules", "Connect to the instrument and list its modules");
    modules->callback(ListModules);

    auto* send = app.add_subcommand("send", "Send one raw command line to a module and print the reply");
    static std::string moduleType;
    static std::string command;
    send->add_option("MODULE", moduleType, "PUMP, AUTOSAMPLER, OVEN, UVDETECTOR or PDADETECTOR")
        ->required()
        ->check(CLI::IsMember({"PUMP", "AUTOSAMPLER", "OVEN", "UVDETECTOR", "PDADETECTOR"}));
    send->add_option("COMMAND", command, "Command line, e.g. \"ACT:PUMP?!\"")->required();
    send->callback([] {
        std::string line = command;
        if (line.empty() || line.back() != '!') line += '!';
        SendOne(moduleType, line);
    });
}

}  // namespace ri1100::app
