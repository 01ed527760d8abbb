// Fuzzes the simulator's reader of the command language and the generic model's answer to any line.
#include <cstdlib>
#include <string>

#include "host/Clock.h"
#include "sim/CommandLanguage.h"
#include "sim/GenericModule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    ri1100::sim::CommandLine parsed = ri1100::sim::ParseCommandLine(line);
    if (parsed.error.empty() && parsed.commands.empty()) std::abort();
    ri1100::sim::GenericModule module({"G9999A", "fuzz"});
    ri1100::sim::Replies replies;
    module.HandleLine("IN", line, replies);
    if (replies.lines.size() != 1 || replies.lines[0].compare(0, 3, "RA ") != 0) std::abort();
    return 0;
}
